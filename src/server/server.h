// Server: the network face of the service. Open loads the certificate,
// listens, prepares the process for conversions and starts the accept loop;
// Close stops it.
//
// Thread-safety: NewServer/WithLogger/Open/Close are called from the owner's
// thread, once each and in that order. Err() may be read from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "log/logger.h"
#include "proc/runner.h"
#include "server/conversion.h"
#include "server/dispatch.h"
#include "server/metrics.h"
#include "server/rpc_handler.h"
#include "server/services.h"

namespace kestrova::server {

// How long Close waits for stopped conversions (their 301 included); inside
// the process's 30-second shutdown bound.
inline constexpr std::chrono::seconds kConversionStopBound{25};
// How much longer a stop waits for commits of overlays under way; the unit's
// TimeoutStopSec leaves room for it.
inline constexpr std::chrono::seconds kCommitStopBound{240};

class Server {
 public:
  // Copies the settings it needs; `runner` runs every external tool.
  Server(const config::Config& config, Settings settings, std::shared_ptr<proc::Runner> runner);
  ~Server();

  // Derives a logger that adds service=transport to every entry.
  void WithLogger(const log::Logger& logger);

  // Fails with the certificate loader's, the listener's, the rename's or the
  // metrics endpoint's error ("metrics-address <address>: <reason>").
  Status Open();
  // Stops the accept loop, waits for every connection thread, then stops the
  // conversion runs (bounded by kConversionStopBound). Always succeeds.
  Status Close();

  // Errors posted by background work; nothing posts to it at present.
  // (Kept so the process's error monitor has one place to watch.)
  std::string Addr() const { return addr_text_; }
  // The port of the metrics endpoint; 0 when it is off.
  int MetricsPort() const {
    return metrics_endpoint_ ? metrics_endpoint_->Port() : 0;
  }

  const Services& services() const { return services_; }

  // What the service manager's status line shows; 0 before Open.
  size_t TaskCount() const;
  size_t ConnectionCount() const;
  // Conversion runs writing their overlays into their targets right now.
  int CommitsUnderWay() const;

 private:
  void RegisterHandlers();
  // What a scrape reads of the tasks, the connections and the budget.
  Metrics::State MetricsState() const;

  Services services_;
  std::unique_ptr<ConversionSupervisor> conversions_;
  std::string addr;
  std::string rpcPort;
  std::string cert;
  std::string addr_text_;
  Dispatcher dispatcher_;
  std::unique_ptr<RPCHandler> handler_;
  // The /metrics endpoint, when metrics-address is set.
  std::unique_ptr<MetricsEndpoint> metrics_endpoint_;
  log::Logger Logger;
};

}  // namespace kestrova::server
