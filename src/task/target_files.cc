#include "task/target_files.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrova::task {

TargetFiles::~TargetFiles() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  if (closer_.joinable()) closer_.join();
}

Result<TargetFiles::Handle> TargetFiles::Acquire(
    const std::string& path, const std::string& uuid, const Opener& open,
    std::chrono::milliseconds idle) {
  const auto now = std::chrono::steady_clock::now();
  Handle replaced;  // closed after the lock is released
  std::unique_lock<std::mutex> lock(mu_);
  idle_ = idle;
  if (auto it = entries_.find(path); it != entries_.end()) {
    if (it->second.uuid == uuid) {
      it->second.last_used = now;
      return it->second.fd;
    }
    replaced = std::move(it->second.fd);
    entries_.erase(it);
  }
  // The open runs unlocked: a device open can take its time (or be held,
  // as by a permission event), and a removal's CloseAll must not wait for
  // it. A CloseAll meanwhile means the descriptor is not to be kept.
  const uint64_t generation = generation_;
  lock.unlock();
  ASSIGN_OR_RETURN(UniqueFd opened, open(path, uuid));
  auto fd = std::make_shared<const UniqueFd>(std::move(opened));
  lock.lock();
  if (generation != generation_) return fd;
  if (auto it = entries_.find(path); it != entries_.end()) {
    // Another request opened it meanwhile: share that one.
    if (it->second.uuid == uuid) {
      it->second.last_used = now;
      return it->second.fd;
    }
    replaced = std::move(it->second.fd);
    entries_.erase(it);
  }
  if (idle.count() > 0 && !closer_running_ && !stop_) {
    // A closer that found nothing left has returned, or is about to without
    // taking the lock again: joining it here cannot wait for this lock.
    if (closer_.joinable()) closer_.join();
    try {
      closer_ = std::thread([this] { CloseIdle(); });
      closer_running_ = true;
    } catch (const std::system_error&) {
      return fd;  // nothing could close it for idleness: not kept
    }
  }
  entries_[path] = Entry{uuid, fd, now};
  lock.unlock();
  changed_.notify_all();
  return fd;
}

void TargetFiles::CloseAll() {
  std::vector<Handle> dropped;  // closed after the lock is released
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [path, entry] : entries_) dropped.push_back(std::move(entry.fd));
    entries_.clear();
    ++generation_;
  }
  changed_.notify_all();
}

size_t TargetFiles::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void TargetFiles::CloseIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_ && !entries_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Handle> dropped;
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto expires = it->second.last_used + idle_;
      if (idle_.count() > 0 && expires <= now) {
        dropped.push_back(std::move(it->second.fd));
        it = entries_.erase(it);
      } else {
        if (idle_.count() > 0) next = std::min(next, expires);
        ++it;
      }
    }
    if (!dropped.empty()) {
      lock.unlock();
      dropped.clear();
      lock.lock();
      continue;
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
  }
  closer_running_ = false;
}

}  // namespace kestrova::task
