// Command: the process itself. Parses the command line and the configuration,
// builds the logger, opens the server, prints the banner, tells the service
// manager it is ready, waits for SIGINT or SIGTERM (reopening its log on
// SIGHUP meanwhile) and shuts down within a bounded time.
//
// Thread-safety: Run, Close and Main are called from the main thread; the
// error monitor runs on its own thread until Close begins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "log/logger.h"
#include "proc/runner.h"
#include "server/server.h"

namespace kestrova::app {

// A one-shot signal: raised once, waited on by anyone.
class Event {
 public:
  void Raise();
  bool Raised() const;
  // True when raised before `deadline`.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// The version shown in the banner; fixed at build time, empty unless set.
extern const char* const gitcommit;

// Parses "-config <path>", "-config=<path>" and the "--" spellings. Returns
// the option's value (empty when absent) or the parser's error: an unknown
// option, a missing value, or any argument that is not an option ("unknown
// command" when it comes first, "unexpected argument" after options); a
// final "--" is allowed.
Result<std::string> ParseFlags(const std::vector<std::string>& args);

class Command {
 public:
  Command();
  ~Command();

  // The whole start sequence; returns once the server is open or on the first failure.
  Status Run(const std::vector<std::string>& args);
  // Shutdown: raises closing, closes the server, raises Closed on every path.
  Status Close();

  Event closing;
  Event Closed;
  log::Logger Logger;
  std::unique_ptr<server::Server> Server;

 private:
  void monitorServerErrors();
  std::thread monitor_;
};

// The process entry: returns the exit status. `shutdown_limit` is the bound
// on a clean shutdown after the first signal.
int Main(const std::vector<std::string>& args,
         std::chrono::steady_clock::duration shutdown_limit = std::chrono::seconds(30));

}  // namespace kestrova::app
