// TargetFiles: the write descriptors of one task's targets, kept open from the
// first request that writes to a target until the end of the transfer cycle,
// the task's removal, the start of its conversion, or a time without use.
//
// Every close of a block device opened for writing makes udev probe it again
// (a "change" event); opened and closed by each request, a target would be
// probed about once a second for a whole transfer. Kept open, it is probed
// once per cycle.
//
// Thread-safety: all methods may be called from any thread, with or without
// the task's Mutex held; one lock of its own guards the descriptors and no
// other lock is taken under it. A descriptor handed out by Acquire stays open
// for as long as its holder keeps the handle, even after the cache dropped it,
// so a write under way never meets a closed or reused descriptor number.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/fd.h"
#include "common/result.h"

namespace kestrova::task {

class TargetFiles {
 public:
  // An open target; closed when the cache and every holder have let go.
  using Handle = std::shared_ptr<const UniqueFd>;
  // Opens target `path` of the volume whose MappedUuid is `uuid` (see
  // OpenTarget in device.h), or fails with the error to answer.
  using Opener = std::function<Result<UniqueFd>(const std::string& path,
                                                const std::string& uuid)>;

  TargetFiles() = default;
  // Stops the idle closer; kept descriptors close with their last holder.
  ~TargetFiles();

  TargetFiles(const TargetFiles&) = delete;
  TargetFiles& operator=(const TargetFiles&) = delete;

  // The descriptor kept for target `path` of MappedUuid `uuid`; when none is
  // kept for that pair it is opened with `open` (under the cache's lock, so
  // concurrent requests open a target once) and kept. A descriptor kept for
  // `path` under another MappedUuid is dropped first: the volume now names
  // another disk, whose serial must be checked anew. One kept `idle` long
  // without an Acquire is closed by a thread of the cache's own, which ends
  // when nothing is kept; `idle` of zero or less: never closed for
  // idleness. Fails with `open`'s error; nothing is kept then. Should the
  // idle closer fail to start, the descriptor is handed out without being
  // kept, as if each request opened its own.
  Result<Handle> Acquire(const std::string& path, const std::string& uuid,
                         const Opener& open, std::chrono::milliseconds idle);

  // Drops every kept descriptor; each closes once no request holds it.
  void CloseAll();

  // Number of descriptors kept.
  size_t Size() const;

 private:
  struct Entry {
    std::string uuid;
    Handle fd;
    std::chrono::steady_clock::time_point last_used;
  };

  // Body of the idle closer: closes what was unused for `idle_`, sleeping
  // until the next entry would expire; returns once nothing is kept.
  void CloseIdle();

  mutable std::mutex mu_;
  std::condition_variable changed_;       // stop_ or the entries changed
  std::map<std::string, Entry> entries_;  // by path; guarded by mu_
  uint64_t generation_ = 0;            // CloseAll calls so far; guarded by mu_
  std::chrono::milliseconds idle_{0};  // guarded by mu_
  bool closer_running_ = false;        // guarded by mu_
  bool stop_ = false;                  // guarded by mu_
  std::thread closer_;
};

}  // namespace kestrova::task
