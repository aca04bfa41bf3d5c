// Registry: the service's map from task ID to the shared Task (`TasksMap`).
//
// One instance, owned by the server and created empty before the task files
// are loaded. Thread-safe: one lock guards the map and is held only inside
// the methods below. Lock order: a task's Mutex before the registry's lock
// (Remove takes both in that order); nothing takes a task's Mutex while
// holding the registry's lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "task/task.h"

namespace kestrova::task {

class Registry {
 public:
  // The registered task. Fails with "args not excepted" for an empty ID and
  // "task not exists: <id>" (Errc::kNotFound) for an unregistered one.
  Result<std::shared_ptr<Task>> GetTask(const std::string& id) const;

  // Registers `task` under its ID unless that ID is taken; the task already
  // registered stays (the first one wins).
  void AddTask(std::shared_ptr<Task> task);

  // Unregisters `task` (when it is the one registered under its ID), marks
  // it Removed, and moves its file `dir`/task_<ID> into `dir`/deleted/
  // (created 0700 when missing), all under the task's Mutex, so no request
  // still holding the task can write the file again. Does nothing when the
  // ID is not registered. Never fails: a file that cannot be moved is logged
  // as "remove task file err" through the task's logger. Takes the task's
  // Mutex: the caller must not hold it.
  void Remove(Task& task, const std::string& dir);

  // Number of registered tasks (the empty ID included).
  size_t Size() const;

  // The registered tasks at this moment, in ID order.
  std::vector<std::shared_ptr<Task>> Tasks() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Task>> TasksMap;
};

}  // namespace kestrova::task
