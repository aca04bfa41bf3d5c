// RPCHandler: the accept loop and per-connection dispatch.
//
// Every accepted connection is served on its own thread: one frame is read,
// dispatched by type code, answered once, and the connection is closed.
// A frame's value is read only once its bytes fit the in-flight budget, and a
// connection that moves no byte for the idle limit is closed.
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

struct ConnLimits {
  // Bytes of request values held at once (InflightBudget).
  size_t inflight_bytes = size_t{2048} << 20;
  // A connection that moves no byte this long is closed; zero: never.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(300);
  // Counts requests, bytes read and idle closes; may be null.
  Metrics* metrics = nullptr;
};

class RPCHandler {
 public:
  RPCHandler(const Dispatcher* dispatcher, log::Logger logger,
             ConnLimits limits = {})
      : dispatcher_(dispatcher),
        idle_timeout_(limits.idle_timeout),
        metrics_(limits.metrics),
        budget_(limits.inflight_bytes),
        Logger(std::move(logger)) {}
  ~RPCHandler();

  // Takes the listener and starts the accept loop on its own thread.
  void Start(std::unique_ptr<net::Listener> ln);
  // Raises Done, stops accepting, shuts open connections down, and waits.
  void Close();
  // Connections open at this moment.
  size_t ConnectionCount() const;

  // For the metrics: the in-flight budget.
  const InflightBudget& budget() const { return budget_; }

 private:
  void serve();
  void handleConn(std::unique_ptr<net::Conn> conn);

  const Dispatcher* dispatcher_;
  const std::chrono::milliseconds idle_timeout_;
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

 public:
  log::Logger Logger;
};

}  // namespace kestrova::server
