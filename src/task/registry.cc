#include "task/registry.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace kestrova::task {
namespace {

// Removed task files are kept for the operators only.
constexpr mode_t kDeletedDirMode = 0700;

// mkdir -p: creates `path` and its missing parents with `mode`.
void MkdirAll(const std::string& path, mode_t mode) {
  // Stops at each slash and at the end: "/a/b" tries "/a", then "/a/b". Starting at 1 passes over
  // the root slash.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    struct stat st;
    if (::stat(part.c_str(), &st) == 0) continue;
    // EEXIST means someone else created it after the stat; any other error gives up, and the
    // rename in Remove then reports the trouble.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

Result<std::shared_ptr<Task>> Registry::GetTask(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (id.empty()) return Error("args not excepted", Errc::kInvalid);
  auto it = TasksMap.find(id);
  if (it == TasksMap.end())
    return Error("task not exists: " + id, Errc::kNotFound);
  return it->second;
}

bool Registry::AddTask(std::shared_ptr<Task> task) {
  std::vector<Target> targets = MappedTargets(task->VolumeInfos);
  std::lock_guard<std::mutex> lock(mu_);
  const std::string id = task->ID;
  if (!TasksMap.try_emplace(id, std::move(task)).second) return false;
  targets_[id] = std::move(targets);
  return true;
}

void Registry::Remove(Task& task, const std::string& dir) {
  // The task's lock first: a request that still holds the task writes its
  // file only under that lock, so once Removed is set under it no write can
  // land after the file was moved aside.
  std::lock_guard<std::mutex> task_lock(task.Mutex);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = TasksMap.find(task.ID);
  if (it == TasksMap.end() || it->second.get() != &task) return;
  TasksMap.erase(it);
  targets_.erase(task.ID);
  task.Removed = true;

  const std::string deleted = dir + "/deleted";
  struct stat st;
  if (::stat(deleted.c_str(), &st) != 0) MkdirAll(deleted, kDeletedDirMode);

  const std::string from = TaskFilePath(dir, task.ID);
  const std::string to = TaskFilePath(deleted, task.ID);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    Error err(fmt::format("rename {} {}: {}", from, to, ErrnoMessage(e)),
              std::error_code(e, std::generic_category()));
    task.Logger.Error("remove task file err", log::F("TaskID", task.ID),
                      log::Err(err));
  }
}

void Registry::Unregister(const Task& task) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = TasksMap.find(task.ID);
  if (it == TasksMap.end() || it->second.get() != &task) return;
  TasksMap.erase(it);
  targets_.erase(task.ID);
}

Result<TargetClaim> Registry::ClaimTargets(const std::string& id,
                                           const std::vector<Target>& targets) {
  const std::error_code busy(EBUSY, std::generic_category());
  std::lock_guard<std::mutex> lock(mu_);
  for (const Target& want : targets) {
    for (const auto& [other_id, held] : targets_) {
      if (other_id == id) continue;
      for (const Target& t : held) {
        if (t.key != want.key) continue;
        return Error(fmt::format("target disk {} of volume {:?} is already "
                                 "mapped by task {}",
                                 want.device, want.volume, other_id),
                     busy);
      }
    }
    for (const auto& [claim_id, claim] : claims_) {
      for (const Target& t : claim.targets) {
        if (t.key != want.key) continue;
        return Error(fmt::format("target disk {} of volume {:?} is being set "
                                 "up for task {}",
                                 want.device, want.volume, claim.task_id),
                     busy);
      }
    }
  }
  const uint64_t claim_id = next_claim_++;
  claims_.emplace(claim_id, Claim{id, targets});
  return TargetClaim(this, claim_id);
}

void Registry::Release(uint64_t claim_id) {
  std::lock_guard<std::mutex> lock(mu_);
  claims_.erase(claim_id);
}

TargetClaim::~TargetClaim() {
  if (registry_ != nullptr) registry_->Release(id_);
}

size_t Registry::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return TasksMap.size();
}

std::vector<std::shared_ptr<Task>> Registry::Tasks() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<Task>> out;
  out.reserve(TasksMap.size());
  // Copies the pointers, so callers can iterate without the lock and the tasks outlive a removal.
  for (const auto& [id, t] : TasksMap) out.push_back(t);
  return out;
}

}  // namespace kestrova::task
