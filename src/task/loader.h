// Reload of the task files at start.
//
// Runs once when the server opens, after the registry was created and before
// connections are accepted; needs no locking beyond the registry's own.
#pragma once

#include <memory>
#include <string>

#include "common/paths.h"
#include "log/logger.h"
#include "proc/runner.h"
#include "task/registry.h"

namespace kestrova::task {

// Loads every file "task_*" of `dir` (name order; directories and other names
// skipped) into `registry`, re-finding each volume's disk by its serial under
// `paths` and correcting device paths that moved (the file is then rewritten
// once). Temporaries of task-file writes cut off by a crash
// (".task_<id>.XXXXXX") are removed first. Tasks get `logger`, `paths` and
// `runner` as their environment.
// Returns nothing: an unreadable directory, an unreadable or malformed file
// and a task whose disks cannot be found are logged and skipped; a skipped
// file stays untouched so a later start tries it again.
void LoadTasksFromDisk(const std::string& dir, Registry& registry,
                       const log::Logger& logger, const Paths& paths,
                       std::shared_ptr<proc::Runner> runner);

}  // namespace kestrova::task
