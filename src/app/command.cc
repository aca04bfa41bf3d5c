#include "app/command.h"

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "app/cli.h"
#include "app/notify.h"
#include "config/config.h"

#ifndef KESTROVA_GITCOMMIT
#define KESTROVA_GITCOMMIT ""
#endif

namespace kestrova::app {

using log::F;

const char* const gitcommit = KESTROVA_GITCOMMIT;

void Event::Raise() {
  std::lock_guard<std::mutex> l(mu_);
  raised_ = true;
  cv_.notify_all();
}

bool Event::Raised() const {
  std::lock_guard<std::mutex> l(mu_);
  return raised_;
}

bool Event::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_until(l, deadline, [&] { return raised_; });
}

Result<std::string> ParseFlags(const std::vector<std::string>& args) {
  std::string value;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" && i + 1 == args.size()) break;
    if (a.size() < 2 || a[0] != '-' || a == "--") {
      const std::string& word = a == "--" ? args[i + 1] : a;
      return i == 0 ? Error("unknown command \"" + word + "\"")
                    : Error("unexpected argument \"" + word + "\"");
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error("bad flag syntax: " + a);
    }
    std::string v;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      v = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      return Error("flag: help requested\nUsage of kestrova-transport:\n  -config string\n"
                   "    \tpath of the configuration file (default \"/etc/kestrova/transport.conf\")");
    }
    if (name != "config") return Error("flag provided but not defined: -" + name);
    if (!has_value) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: -config");
      v = args[++i];
    }
    value = v;
  }
  return value;
}

Command::Command() = default;

Command::~Command() {
  closing.Raise();
  if (monitor_.joinable()) monitor_.join();
}

Status Command::Run(const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(std::string option, ParseFlags(args));
  auto cfg = config::ParseConfig(config::GetConfigPath(option), Logger);
  if (!cfg) return cfg.error().Wrap("parse config: %s");

  auto logger = log::Logger::Open(cfg->LogFile, log::ParseLevel(cfg->LogLevel));
  if (!logger) return logger.error().Wrap("logger configuration failed: %s");
  Logger = *logger;
  Logger.Info("Transport starting");

  server::Settings settings;
  settings.V2VDebugLog = cfg->V2VDebugLog;
  settings.ProfileLoggingInterval = cfg->ProfileLoggingInterval;

  auto srv = std::make_unique<server::Server>(*cfg, settings, proc::NewRealRunner());
  srv->WithLogger(Logger);
  if (auto st = srv->Open(); !st) return st.error().Wrap("open server: %s");
  Server = std::move(srv);
  monitor_ = std::thread([this] { monitorServerErrors(); });
  return Ok();
}

void Command::monitorServerErrors() {
  // Nothing posts server errors at present; the monitor only lives until
  // shutdown so that a future poster has a reader.
  while (!closing.WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(24))) {
  }
}

Status Command::Close() {
  closing.Raise();
  Status result;
  if (Server) result = Server->Close();
  Closed.Raise();
  return result;
}

namespace {

void StderrLine(const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(2, line.data(), line.size());
}

// SIGHUP: the operator's log rotation moved the log file away.
void ReopenLogs(const Command& cmd) {
  if (auto st = cmd.Logger.Reopen(); !st) {
    // Still written to the old file, and to the journal.
    StderrLine(st.error().Wrap("reopen log: %s").text());
    cmd.Logger.Warn("Log file reopen failed", log::Err(st.error()));
    return;
  }
  cmd.Logger.Info("Log file reopened");
}

void Notify(const Command& cmd, const Result<bool>& sent) {
  if (!sent) cmd.Logger.Warn("systemd notification failed", log::Err(sent.error()));
}

std::string ServingStatus(const Command& cmd) {
  return notify::ServingStatus(cmd.Server->TaskCount(), cmd.Server->ConnectionCount());
}

// Serves until SIGINT or SIGTERM and returns it; reopens the logs on SIGHUP
// and refreshes the service manager's status line meanwhile (`shown` is the
// line it has now).
int WaitForStopSignal(const sigset_t& set, const Command& cmd, std::string shown) {
  constexpr timespec kStatusPeriod{5, 0};
  for (;;) {
    int sig = sigtimedwait(&set, nullptr, &kStatusPeriod);
    if (sig == SIGHUP) {
      ReopenLogs(cmd);
    } else if (sig > 0) {
      return sig;
    } else if (std::string now = ServingStatus(cmd); now != shown) {
      shown = now;
      Notify(cmd, notify::UpdateStatus(shown));
    }
  }
}

}  // namespace

int Main(const std::vector<std::string>& args, std::chrono::steady_clock::duration shutdown_limit) {
  // -h, --version and the operator subcommands never start the service.
  {
    std::string out, err;
    if (std::optional<int> status = RunOneShot(args, out, err)) {
      std::fputs(out.c_str(), stdout);
      std::fputs(err.c_str(), stderr);
      return *status;
    }
  }
  // Block the two signals in every thread; the main thread takes them with
  // sigtimedwait. This must happen before any thread is started.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writes to a peer that went away must fail with EPIPE, not kill the daemon.
  signal(SIGPIPE, SIG_IGN);

  auto cmd = std::make_unique<Command>();
  if (auto st = cmd->Run(args); !st) {
    StderrLine(st.error().Wrap("run: %s").text());
    return 1;
  }
  std::printf("kestrova version: %s\n", gitcommit);
  std::fflush(stdout);
  cmd->Logger.Info(fmt::format("kestrova version: {}", gitcommit));
  // The listener accepts: a Type=notify unit counts as started from here.
  std::string status = ServingStatus(*cmd);
  Notify(*cmd, notify::Ready(status));
  cmd->Logger.Info("Listening for signals");

  WaitForStopSignal(set, *cmd, std::move(status));
  cmd->Logger.Info("Signal received, initializing clean shutdown...");
  Notify(*cmd, notify::Stopping("Shutting down"));
  std::thread closer([c = cmd.get()] { (void)c->Close(); });
  cmd->Logger.Info("Waiting for clean shutdown...");

  const auto started = std::chrono::steady_clock::now();
  auto deadline = started + shutdown_limit;
  bool second = false;
  bool closed = false;
  for (;;) {
    if (cmd->Closed.WaitUntil(std::min(deadline, std::chrono::steady_clock::now() +
                                                     std::chrono::milliseconds(50)))) {
      closed = true;
      break;
    }
    timespec zero{0, 0};
    if (int sig = sigtimedwait(&set, nullptr, &zero); sig == SIGHUP) {
      ReopenLogs(*cmd);
    } else if (sig > 0) {
      second = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // A commit of a conversion's overlays is never cut by the bound: a
      // target half written is neither the source nor the conversion.
      if (cmd->Server && cmd->Server->CommitsUnderWay() > 0 &&
          std::chrono::steady_clock::now() <
              started + shutdown_limit + server::kCommitStopBound) {
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        continue;
      }
      break;
    }
  }
  if (closed) {
    cmd->Logger.Info("Server shutdown completed");
    closer.join();
    return 0;
  }
  cmd->Logger.Info(second ? "Second signal received, initializing hard shutdown"
                          : "Time limit reached, initializing hard shutdown");
  // Hard stop: end the process with whatever is still running.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace kestrova::app
