// Black-box harness: runs the built daemon as a child process with its own
// configuration, certificate, log file and tasks directory in a temporary
// directory, and talks to it over TLS as a peer would.
//
// When a fake /sys/block tree is given, the daemon runs in a private mount
// namespace (unshare -m) with that tree bind-mounted over /sys/block, so the
// machine's own disks are never seen. That needs root; tests that need it skip
// without it.
//
// Not thread-safe: one test thread drives one Daemon.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/testing/temp_dir.h"

namespace kestrova::e2e {

std::string BuildDir();
std::string BinPath(const std::string& name);
bool IsRoot();
// A free TCP port on 127.0.0.1 (bound and released).
std::string FreePort();

using TempDir = ::kestrova::testing::TempDir;

struct DaemonOptions {
  std::string bind = "127.0.0.1";
  std::string port;               // empty: a free port
  std::string extra_config;       // appended TOML lines
  std::string fake_sys_block;     // empty: the daemon sees the real /sys/block
  // Non-empty: tmpfs mount options (e.g. "size=64k"); the tasks directory is
  // then a tmpfs of its own, mounted in the daemon's private mount namespace
  // (root only), so it disappears with the daemon. The test reaches it
  // through InDaemonView().
  std::string tasks_tmpfs;
  std::vector<std::string> args;  // empty: -config <generated file>
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions opts = {});
  ~Daemon();  // kills the daemon if still running

  // Starts the daemon and waits for "Listening for signals" (or its exit).
  Status Start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Starts without waiting (for start-up failures).
  Status Spawn();
  // Stops the daemon with SIGTERM (SIGKILL when it has not exited within
  // `timeout`) and starts it again with the same configuration, port and
  // tasks directory. The previous run's log is moved to "transport.log.<n>"
  // (n = 1, 2, ...), so LogLines and WaitForLog see the new run only.
  Status Restart(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Kills the daemon with SIGKILL and waits for it to die, tidying nothing
  // up: whatever the killed run left on disk stays for the next one, which
  // Restart starts (it finds the daemon already stopped).
  Status Kill(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Signal(int sig);
  pid_t Pid() const { return pid_; }
  // `path` as the running daemon sees it (through /proc/<pid>/root), for
  // mounts made in its private namespace.
  std::string InDaemonView(const std::string& path) const {
    return "/proc/" + std::to_string(pid_) + "/root" + path;
  }
  // Exit status, or -1 when it did not exit before the timeout.
  int Wait(std::chrono::milliseconds timeout);

  std::string Addr() const { return opts_.bind + ":" + opts_.port; }
  const std::string& CertPath() const { return cert_; }
  const TempDir& Dir() const { return dir_; }
  std::string TasksDir() const { return dir_ / "tasks"; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Every log line parsed; a line that is not valid JSON fails the test via a "__invalid" entry.
  std::vector<nlohmann::json> LogLines() const;
  // Waits until a log line with this msg appears.
  bool WaitForLog(const std::string& msg, std::chrono::milliseconds timeout) const;

 private:
  DaemonOptions opts_;
  TempDir dir_;
  std::string cert_;
  pid_t pid_ = -1;
  int status_ = -1;
  int restarts_ = 0;
};

// One request/response exchange with the daemon. Returns the answer's type
// and value.
Result<std::pair<uint8_t, std::string>> Exchange(const std::string& addr, const std::string& ca,
                                                 uint8_t type, const std::string& value);
// Sends raw bytes on a fresh TLS connection, then (with close_write) tells
// the daemon nothing more comes, and reads whatever comes back until the
// daemon closes the connection.
Result<std::string> SendRaw(const std::string& addr, const std::string& ca, const std::string& bytes,
                            bool close_write = true);

}  // namespace kestrova::e2e
