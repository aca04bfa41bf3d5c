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

std::string TaskFilePath(const std::string& dir, const std::string& id) {
  return dir + "/task_" + id;
}

}  // namespace kestrova::task
