// Services: what the request handlers share, owned by the Server and built
// once in Open before the accept loop starts. Everything here is read-only
// afterwards or guarded by its own lock (the task registry), so handlers on
// connection threads use it without further locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/paths.h"
#include "config/config.h"
#include "log/logger.h"
#include "peers/client.h"
#include "proc/runner.h"
#include "server/ingest/notifier.h"
#include "server/ingest/profile.h"
#include "server/metrics.h"
#include "task/registry.h"

namespace kestrova::server {

// Settings copied from the configuration at start and never changed after.
struct Settings {
  bool V2VDebugLog = false;
  int32_t ProfileLoggingInterval = 5;
  int64_t PredictDoneTimeCalculatePeriod = 10;
};

struct Services {
  config::Config config;
  // The listener's bound address ("127.0.0.1:9901", "[::]:9901"), set in
  // Open before the accept loop starts; empty before (handlers then go by
  // bind-address and rpc-port).
  std::string listen_addr;
  Paths paths;
  Settings settings;
  log::Logger logger;  // carries service=transport
  std::shared_ptr<proc::Runner> runner;
  // The task registry (created empty in Open, before the task files load).
  std::shared_ptr<task::Registry> registry;
  // Every call to a peer goes through this router.
  std::shared_ptr<peers::Client> client;
  // Raised when shutdown begins: open-ended waits (notification retries,
  // refused writes) give up so connections can finish.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  // Write-throughput counters of every data request (created with the Server).
  std::shared_ptr<ingest::Profiles> profiles;
  // Counters for operators' monitoring; always present (they cost a relaxed
  // atomic add each), served only when metrics-address is set.
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  // Starts (or queues, see server/conversion.h) one conversion run of a task
  // and returns at once; the run clears the task's IsV2VRunning when it ends.
  // Called with the task's Mutex held, so it must not take it. The Server
  // installs the real driver; tests install their own.
  std::function<void(std::shared_ptr<task::Task>)> start_conversion;
  // Sends the progress reports of data requests to the conductor in order,
  // on a thread of its own (see ingest/notifier.h). Created in Open; without
  // it (tests of one handler) a report is sent before its request is
  // answered. Last, so it is destroyed first: its thread uses the members
  // above.
  std::shared_ptr<ingest::Notifier> notifier;
};

// Paths derived from the configuration keys that operators may move.
Paths PathsFromConfig(const config::Config& cfg);

}  // namespace kestrova::server
