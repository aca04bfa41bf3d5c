// Registry: the service's map from task ID to the shared Task (`TasksMap`).
//
// Besides the map it knows the target disks of every registered task and of
// every set-up under way, so that no disk is laid out for two tasks.
//
// One instance, owned by the server and created empty before the task files
// are loaded. Thread-safe: one lock guards the map and the targets; it is
// held only inside the methods below. Lock order: a task's Mutex before the
// registry's lock (Remove takes both in that order); nothing takes a task's
// Mutex while holding the registry's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "task/target.h"
#include "task/task.h"

namespace kestrova::task {

class Registry;

// The target disks a set-up has reserved (Registry::ClaimTargets) until it
// registered its task or gave up. Released on destruction. Movable.
class TargetClaim {
 public:
  TargetClaim(TargetClaim&& other) noexcept
      : registry_(other.registry_), id_(other.id_) {
    other.registry_ = nullptr;
  }
  TargetClaim& operator=(TargetClaim&&) = delete;
  TargetClaim(const TargetClaim&) = delete;
  ~TargetClaim();

 private:
  friend class Registry;
  TargetClaim(Registry* registry, uint64_t id) : registry_(registry), id_(id) {}
  Registry* registry_;
  uint64_t id_;
};

class Registry {
 public:
  // The registered task. Fails with "args not excepted" for an empty ID and
  // "task not exists: <id>" (Errc::kNotFound) for an unregistered one.
  Result<std::shared_ptr<Task>> GetTask(const std::string& id) const;

  // Registers `task` under its ID unless that ID is taken; the task already
  // registered stays (the first one wins). Returns whether `task` was
  // registered. Its targets (MappedTargets of VolumeInfos, which are fixed
  // from now on) are read here without the task's Mutex, so the caller must
  // not have shared the task yet.
  bool AddTask(std::shared_ptr<Task> task);

  // Unregisters `task` (when it is the one registered under its ID), marks
  // it Removed, and moves its file `dir`/task_<ID> into `dir`/deleted/
  // (created 0700 when missing), all under the task's Mutex, so no request
  // still holding the task can write the file again. Does nothing when the
  // ID is not registered. Never fails: a file that cannot be moved is logged
  // as "remove task file err" through the task's logger. Takes the task's
  // Mutex: the caller must not hold it.
  void Remove(Task& task, const std::string& dir);

  // Unregisters `task`, when it is the one registered under its ID, without
  // touching any file: for a task that was never stored. Caller holds the
  // task's Mutex or not, either is fine.
  void Unregister(const Task& task);

  // Reserves `targets` for a set-up of task `id` until the claim is
  // destroyed. Fails with EBUSY, before anything is reserved, when one of
  // them is a target disk of another registered task ("target disk <dev> of
  // volume <path> is already mapped by task <id>") or of a set-up under way
  // ("target disk <dev> of volume <path> is being set up for task <id>").
  // The registered task with the same ID is not "another": its set-up may
  // be repeated.
  Result<TargetClaim> ClaimTargets(const std::string& id,
                                   const std::vector<Target>& targets);

  // Number of registered tasks (the empty ID included).
  size_t Size() const;

  // The registered tasks at this moment, in ID order.
  std::vector<std::shared_ptr<Task>> Tasks() const;

 private:
  friend class TargetClaim;
  struct Claim {
    std::string task_id;
    std::vector<Target> targets;
  };
  void Release(uint64_t claim_id);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Task>> TasksMap;
  // The target disks of each registered task, by task ID.
  std::map<std::string, std::vector<Target>> targets_;
  // Set-ups under way, by claim number.
  std::map<uint64_t, Claim> claims_;
  uint64_t next_claim_ = 1;
};

}  // namespace kestrova::task
