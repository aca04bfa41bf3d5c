// Task: everything the service knows about one migration task.
//
// A Task is shared by reference (std::shared_ptr<Task>) between the registry
// and every request of that task. The record fields keep the names of the task
// file and of the protocol. Thread-safety: the mutable record fields are read
// and written only while holding `Mutex`; `ID` is fixed once the task is
// registered and may be read without it. SetupVolumes, GetBootDevice and
// FindRootDevice take `Mutex` themselves; MarshalToDisk and LogTask do not (the
// caller holds `Mutex` or the task is not shared yet).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "log/logger.h"
#include "proc/runner.h"
#include "task/target_files.h"
#include "wire/records.h"

namespace kestrova::task {

class Task;

// One volume write admitted by Task::AdmitWrite, under way for as long as the
// token lives. Movable, not copyable.
class WriteToken {
 public:
  WriteToken(WriteToken&& other) noexcept : task_(other.task_) {
    other.task_ = nullptr;
  }
  WriteToken& operator=(WriteToken&&) = delete;
  WriteToken(const WriteToken&) = delete;
  ~WriteToken();

 private:
  friend class Task;
  explicit WriteToken(Task* task) : task_(task) {}
  Task* task_;
};

// Waits between partition-table re-reads; tests replace it to run instantly.
using Sleeper = std::function<void(std::chrono::seconds)>;

class Task {
 public:
  // `paths` names the device tree and the partition tool, `runner` runs every
  // tool of the volume layout, `logger` receives the task's lines.
  Task(Paths paths, std::shared_ptr<proc::Runner> runner, log::Logger logger);

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // --- Record (persisted in the task file in this order) ---
  std::string ID;
  std::string ConductorAddr;
  std::string TransportAddr;
  std::string HostAddr;
  std::string HostOsType;
  std::string HostOsName;
  std::string KernelVer;
  std::vector<wire::VolumeInfo> VolumeInfos;
  // Source volume path -> device or partition receiving its blocks.
  std::map<std::string, std::string> VolumeMap;
  bool Compressed = false;
  int32_t SnapshotTimes = 0;
  int64_t SnapshotSize = 0;
  int64_t Progress = 0;
  bool NeedBootFill = false;
  bool IsV2VRunning = false;
  bool NeedV2V = false;
  bool Agent = false;
  bool LowRedHatVersion = false;
  int64_t LastPredictDoneRecordTime = 0;
  int64_t LastReceivedSize = 0;
  std::mutex Mutex;
  uint16_t SecsPerTrack = 0;
  uint16_t Headers = 0;
  // The firmware the source booted with and the one its target is laid out
  // and converted for: "bios" or "uefi". Decided once at set-up, since the
  // layout depends on it; empty in a task file written before the decision
  // existed, which means "bios". Written to the task file only when set.
  std::string SourceFirmware;
  std::string TargetFirmware;
  log::Logger Logger;

  // --- Cycle state kept in memory only (not in the task file) ---
  // The largest AlreadySend of the current cycle's PushData requests, which
  // may arrive out of order; 0 at a new cycle and after a restart.
  int64_t MaxAlreadySend = 0;
  // Unix second at which the data path last wrote the progress fields to
  // the task file; 0 when it has not yet.
  int64_t ProgressPersistedAt = 0;
  // Volume writes admitted (AdmitWrite) and not yet finished.
  int WritesInFlight = 0;
  // Set by Registry::Remove: a request that found the task before it was
  // removed may still finish, but its task file must never come back, or
  // the next start would load the removed task again.
  bool Removed = false;
  // A relay task whose first snapshot the source side has not accepted yet;
  // its file is written only once it has, so a refused relay leaves nothing
  // that a restart would load.
  bool Provisional = false;

  // --- Operations ---

  // Logs "Task details" with the identity and progress fields. Caller holds
  // Mutex (or the task is not shared yet).
  void LogTask() const;

  // Writes the task file `dir` + "/task_" + ID (mode 0660), replacing the old
  // one atomically; does nothing for a Removed or Provisional task. Never
  // fails: encoding and write failures are logged and the in-memory task
  // stays authoritative. Caller holds Mutex (or the task is not shared yet),
  // so the file holds one consistent state.
  void MarshalToDisk(const std::string& dir) const;

  // Maps every volume onto its target device and partitions the target disks
  // (layout.cc) for TargetFirmware, which the caller sets first: for "uefi"
  // and a partition root the root's disk gets a GPT label with the source's
  // EFI System Partition as partition 1; otherwise that partition's data is
  // dropped (see firmware.h). Takes Mutex for the whole run, including the tool
  // runs and the one-second waits between partition-table re-reads. Before any
  // tool runs it refuses volumes written over each other (CheckTargetsOfTask)
  // and then calls `before_layout` (when set) with every device resolved in
  // VolumeInfos; an error of it ends the set-up there. On failure returns the
  // error to report to the conductor; disks may be partly partitioned
  // (unless it came before the tools) and the task must not be registered.
  Status SetupVolumes(std::vector<wire::VolumeInfo> volume_infos,
                      const std::function<Status()>& before_layout = nullptr);

  // The device receiving the source's boot data: the last "boot" volume's
  // MappedDevice, else the last "root" volume's; an EFI System Partition laid
  // out apart from the other volumes (firmware.h) is no "boot" volume. Fails
  // with "root device not found". Takes Mutex.
  Result<std::string> GetBootDevice();

  // Copies of every "root" volume in list order. Fails with "root mapeed
  // device not exists: <dev>" at the first whose device is missing, or "root
  // devcie not found" when there is none. Takes Mutex.
  Result<std::vector<wire::VolumeInfo>> FindRootDevice();

  // Admits one write of volume data unless the task is being converted
  // (IsV2VRunning): the token marks the write under way until it is
  // destroyed. nullopt: refused. Takes Mutex.
  std::optional<WriteToken> AdmitWrite();

  // Blocks until no admitted write is under way. Called by a conversion
  // after IsV2VRunning is set, so that a write admitted just before cannot
  // land while the conversion rewrites the target. Takes Mutex.
  void WaitForWrites();

  // --- Environment (not persisted) ---
  const Paths& paths() const { return paths_; }
  proc::Runner& runner() const { return *runner_; }
  const std::shared_ptr<proc::Runner>& runner_ptr() const { return runner_; }
  void set_sleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }
  // Write descriptors of the targets, kept open between the task's requests.
  TargetFiles& targets() { return targets_; }

 private:
  friend class WriteToken;

  Paths paths_;
  std::shared_ptr<proc::Runner> runner_;
  Sleeper sleep_;
  std::condition_variable writes_drained_;  // WritesInFlight reached 0
  TargetFiles targets_;
};

// Path of a task's file inside the tasks directory.
std::string TaskFilePath(const std::string& dir, const std::string& id);

}  // namespace kestrova::task
