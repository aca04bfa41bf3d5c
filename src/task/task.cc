/*
 * Builds a Task, logs its summary, and keeps volume writes apart from a conversion: admitted
 * writes are counted under Mutex, and a waiter sleeps until the count is back at 0.
 */
#include "task/task.h"

#include <thread>

namespace kestrova::task {

Task::Task(Paths paths, std::shared_ptr<proc::Runner> runner,
           log::Logger logger)
    : Logger(std::move(logger)),
      paths_(std::move(paths)),
      runner_(std::move(runner)),
      sleep_([](std::chrono::seconds d) { std::this_thread::sleep_for(d); }) {}

void Task::LogTask() const {
  Logger.Info(
      "Task details", log::F("TaskID", ID),
      log::F("ConductorAddr", ConductorAddr),
      log::F("TransportAddr", TransportAddr), log::F("HostAddr", HostAddr),
      log::F("HostOsType", HostOsType), log::F("Compressed", Compressed),
      log::F("SnapshotTimes", SnapshotTimes),
      log::F("SnapshotSize", SnapshotSize), log::F("Progress", Progress));
}

std::optional<WriteToken> Task::AdmitWrite() {
  std::lock_guard<std::mutex> lock(Mutex);
  if (IsV2VRunning) return std::nullopt;
  ++WritesInFlight;
  // The temporary is moved into the optional and destroyed while `lock` is still held; its null
  // task_ keeps the destructor from locking Mutex again.
  return WriteToken(this);
}

void Task::WaitForWrites() {
  std::unique_lock<std::mutex> lock(Mutex);
  // Waiting releases Mutex, which token destructors need to lower the count.
  writes_drained_.wait(lock, [this] { return WritesInFlight == 0; });
}

WriteToken::~WriteToken() {
  if (task_ == nullptr) return;
  std::lock_guard<std::mutex> lock(task_->Mutex);
  if (--task_->WritesInFlight == 0) task_->writes_drained_.notify_all();
}

std::string TaskFilePath(const std::string& dir, const std::string& id) {
  return dir + "/task_" + id;
}

}  // namespace kestrova::task
