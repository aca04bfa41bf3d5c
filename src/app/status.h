// The `status` subcommand: one line per task, read from the task files of the
// configured tasks directory, so it works whether the daemon runs or not.
//
// It shows only what a task file records. Not recorded there, and so never
// shown: the source's host name (the file has its address), the transfer
// speed, whether a finished conversion succeeded, and a task's last error;
// the service log has those.
//
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace kestrova::app {

struct VolumeStatus {
  std::string Path;     // the source volume
  std::string UseType;  // "root", "boot", "data", ...
  int64_t Capacity = 0;
  std::string Target;  // device or partition receiving it; "" when unmapped
};

// One task file. When `Error` is set the file could not be read or decoded
// and only `File` and `ChangedAt` mean anything.
struct TaskStatus {
  std::string File;
  std::string Error;
  int64_t ChangedAt = 0;  // the file's last modification, Unix seconds
  std::string TaskID;
  std::string HostAddr;
  std::string HostOsType;
  std::string HostOsName;
  std::vector<VolumeStatus> Volumes;
  int32_t SnapshotTimes = 0;  // the current cycle
  int64_t SnapshotSize = 0;
  int64_t Progress = 0;  // percent of the cycle's snapshot landed
  bool Compressed = false;
  bool NeedV2V = false;
  // The conversion's running mark; the service clears a stale one (a run cut
  // off by a crash) at its next start.
  bool IsV2VRunning = false;
  int64_t LastPredictDoneRecordTime = 0;
  int64_t LastReceivedSize = 0;
};

// Every task file ("task_*", not a directory) of `dir` in name order. Fails
// with "open <dir>: <message>" when the directory cannot be listed; a file
// that cannot be read or decoded is returned with its Error.
Result<std::vector<TaskStatus>> ReadTaskStatuses(const std::string& dir);

// The human table: a header and one line per task, times in local time,
// then a note of what the task files do not record. Broken files are left
// out (the caller reports them).
std::string FormatStatusTable(const std::vector<TaskStatus>& tasks);

// One JSON object: "TasksDir", "NotRecorded", "Tasks" (one object per line,
// record names as keys, "ChangedAt" in RFC 3339 local time) and "Errors"
// (the broken files, each with "File" and "Error").
std::string FormatStatusJson(const std::string& dir,
                             const std::vector<TaskStatus>& tasks);

// `kestrova-transport status [--json] [-config <path>]`, the arguments after
// "status". Returns the exit status: 0, 1 when the configuration or the
// tasks directory cannot be read or a task file is broken (the others are
// still shown), 2 on a bad command line.
int RunStatus(const std::vector<std::string>& args, std::string& out,
              std::string& err);

}  // namespace kestrova::app
