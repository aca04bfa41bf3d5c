// RPCHandler: the accept loop and per-connection dispatch.
//
// Every accepted connection is served on its own thread: one frame is read,
// dispatched by type code, answered once, and the connection is closed.
// A frame's value is read as the in-flight budget lets it, and a connection
// that moves no byte for the idle limit is closed.
//
// At most max_connections are open at once; past that the loop stops
// accepting, so new connections wait in the listen queue (logged once per
// interval). A connection whose thread cannot start is closed, and the loop
// goes on. When accepting fails for want of descriptors or memory, the
// loop pauses (100 ms, doubling up to 1 s) instead of retrying at once, and
// logs once per interval.
// Close() stops the loop at once (it closes the listener rather than waiting
// for a next connection), shuts every open connection down, and waits for
// the loop and all connection threads to end.
//
// Thread-safety: Start and Close are called once each from the owner's
// thread; everything else runs on the threads this class starts.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "net/tls.h"
#include "server/dispatch.h"
#include "server/inflight_budget.h"
#include "server/metrics.h"
#include "wire/buffer_pool.h"

namespace kestrova::server {

// Counts running threads; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard<std::mutex> l(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard<std::mutex> l(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// The connection limit for `configured` (max-connections): its value when
// positive, otherwise kDefaultMaxConnections.
inline constexpr size_t kDefaultMaxConnections = 256;
inline size_t MaxConnections(int64_t configured) {
  return configured > 0 ? static_cast<size_t>(configured)
                        : kDefaultMaxConnections;
}

struct ConnLimits {
  // Bytes of request values held at once (InflightBudget).
  size_t inflight_bytes = size_t{2048} << 20;
  // Connections open at once; more wait in the listen queue.
  size_t max_connections = kDefaultMaxConnections;
  // A connection that moves no byte this long is closed; zero: never.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(300);
  // Counts requests, bytes read and idle closes; may be null.
  Metrics* metrics = nullptr;
};

class RPCHandler {
 public:
  RPCHandler(const Dispatcher* dispatcher, log::Logger logger,
             ConnLimits limits = {});
  ~RPCHandler();

  // Takes the listener and starts the accept loop on its own thread. Fails
  // when that thread cannot start ("start accept loop: <reason>").
  Status Start(std::unique_ptr<net::Listener> ln);
  // Raises Done, stops accepting, shuts open connections down, and waits.
  void Close();
  // Connections open at this moment.
  size_t ConnectionCount() const;

  // For the metrics: the in-flight budget.
  const InflightBudget& budget() const { return budget_; }

  // Said at most once per interval; counts what it kept quiet meanwhile.
  // Used by one thread.
  class Every {
   public:
    explicit Every(std::chrono::steady_clock::duration interval)
        : interval_(interval) {}
    // Whether to say it now; `*quiet` is set to the times it was not said
    // since the last time it was.
    bool Due(uint64_t* quiet);

   private:
    const std::chrono::steady_clock::duration interval_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    uint64_t quiet_ = 0;
  };

 private:
  void serve();
  void handleConn(std::unique_ptr<net::Conn> conn);
  // Waits for a free connection slot and takes it; false once Done.
  bool TakeSlot();
  void ReleaseSlot();
  // Serves `conn` on a thread of its own, which gives the slot back. When
  // the thread cannot start, closes `conn`, gives the slot back and
  // returns false.
  bool StartConn(std::unique_ptr<net::Conn> conn);
  // Waits `d`, or less when Close begins.
  void Pause(std::chrono::milliseconds d);
  // Called by each connection thread when its connection is gone: once the
  // budget has drained, gives the memory of freed frames and connections back
  // to the system (the allocator keeps what it freed for reuse otherwise).
  // One thread at a time does it, a moment later, so at most once per that
  // moment.
  void TrimFreedMemory();

  const Dispatcher* dispatcher_;
  const std::chrono::milliseconds idle_timeout_;
  const size_t max_connections_;
  Metrics* const metrics_;
  InflightBudget budget_;
  std::unique_ptr<net::Listener> Ln;
  std::atomic<bool> Done{false};
  WaitGroup wg_;
  // Frame buffers stay warm across connections: a fresh 20 MiB buffer per
  // request would cost more in first-touch page faults than hashing it. Only
  // a few are kept, so a burst of parallel streams does not pin its memory.
  wire::BufferPool buffers_{4};
  // Data requests in flight whose frames were hashed while they arrived. The
  // hashing thread pays only while a core is free for it: with as many data
  // requests in flight as cores, the receiving threads keep every core busy
  // and more threads would only add switches, so further frames are hashed
  // after they arrive.
  std::atomic<unsigned> hashing_{0};
  const unsigned max_hashing_ = std::max(1u, std::thread::hardware_concurrency());
  mutable std::mutex conns_mu_;
  std::set<net::Conn*> conns_;  // open connections, shut down by Close
  std::mutex slots_mu_;
  std::condition_variable slots_cv_;  // a slot came free, or Close began
  size_t slots_taken_ = 0;            // guarded by slots_mu_
  Every limit_said_{std::chrono::seconds(10)};   // accept loop only
  Every start_said_{std::chrono::seconds(10)};   // accept loop only
  Every accept_said_{std::chrono::seconds(10)};  // accept loop only
  std::atomic<bool> trim_wanted_{
      false};                          // the budget drained since the last trim
  std::atomic<bool> trimming_{false};  // a thread is about to trim

 public:
  log::Logger Logger;
};

}  // namespace kestrova::server
