/*
 * Runs the built transport daemon as a child process for the tests and talks to it over TLS.
 * Constructing a Daemon prepares a directory with certificate, configuration and tasks directory;
 * Start then forks the process and polls its JSON log until it reports that it is up. The process
 * id and exit status are shared by the control methods: a negative status means the child has not
 * been reaped, and once it is set no more signals are sent. Exchange and SendRaw are independent
 * of that state and need just an address and a CA file.
 */
#include "e2e/harness.h"

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "net/selfsigned.h"
#include "net/tls.h"
#include "wire/frame.h"

namespace kestrova::e2e {
namespace {

// The tests play the daemon's peers. A connection the daemon closed (while
// it shuts down, say) must fail the peer's write with EPIPE, as it does in
// the daemon and the simulator, not kill the test with SIGPIPE.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // The value itself is not used; initialising it is what runs the lambda when the test binary
  // starts.
  return true;
}();

}  // namespace

// The environment variable takes precedence over the default set at compile time.
std::string BuildDir() {
  const char* d = std::getenv("KESTROVA_BUILD_DIR");
  return d ? d : KESTROVA_BUILD_DIR_DEFAULT;
}

std::string BinPath(const std::string& name) { return BuildDir() + "/bin/" + name; }

bool IsRoot() { return ::geteuid() == 0; }

// Binds to port 0 on loopback so that the kernel picks an unused port, then reads the number back.
// The socket is closed again, so the port is not reserved and should be used soon.
std::string FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return std::to_string(ntohs(a.sin_port));
}

// Writes everything the daemon needs but starts nothing, so a test can read the port and paths
// first.
Daemon::Daemon(DaemonOptions opts) : opts_(std::move(opts)) {
  if (opts_.port.empty()) opts_.port = FreePort();
  cert_ = dir_ / "transport.pem";
  (void)net::WriteSelfSignedPem(cert_, {"127.0.0.1", "127.0.0.2", "localhost"});
  std::filesystem::create_directories(TasksDir());
  // Defaults for a test daemon; a key set in extra_config replaces its default.
  std::vector<std::pair<std::string, std::string>> defaults = {
      {"bind-address", opts_.bind},
      {"rpc-port", opts_.port},
      {"https-certificate", cert_},
      {"log-file", dir_ / "transport.log"},
      {"log-level", "debug"},
      {"tasks-dir", TasksDir()},
      {"setfiles-path", ""},
  };
  std::ofstream conf(dir_ / "transport.conf");
  for (const auto& [key, value] : defaults) {
    // A plain text search for the key followed by " =", so an override must be written with that
    // space. "metrics-address =" does not contain "bind-address =" and leaves that default in
    // place.
    if (opts_.extra_config.find(key + " =") != std::string::npos) continue;
    conf << key << " = \"" << value << "\"\n";
  }
  conf << opts_.extra_config << "\n";
}

// Kills a child that is still running and waits for it, so that no process or zombie outlives the
// object.
Daemon::~Daemon() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

Status Daemon::Spawn() {
  std::vector<std::string> argv;
  std::string bin = BinPath("kestrova-transport");
  std::vector<std::string> daemon_args =
      opts_.args.empty() ? std::vector<std::string>{"-config", dir_ / "transport.conf"} : opts_.args;
  // The mounts are made in a private mount namespace, so the host does not see them and they
  // vanish with the daemon. An empty option makes the script skip that mount. After "shift 3" the
  // remaining arguments are the daemon's command line, and exec keeps the process id, so signals
  // sent to pid_ reach the daemon itself.
  if (!opts_.fake_sys_block.empty() || !opts_.tasks_tmpfs.empty()) {
    // The paths travel as arguments, never inside the script text.
    argv = {"/usr/bin/unshare",
            "-m",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "sys=$1 opts=$2 tasks=$3; shift 3; "
            "if [ -n \"$sys\" ]; then mount --bind \"$sys\" /sys/block || exit 1; fi; "
            "if [ -n \"$opts\" ]; then mount -t tmpfs -o \"$opts\" kestrova-tasks \"$tasks\" || exit 1; "
            "fi; exec \"$@\"",
            "sh",
            opts_.fake_sys_block,
            opts_.tasks_tmpfs,
            TasksDir(),
            bin};
  } else {
    argv = {bin};
  }
  argv.insert(argv.end(), daemon_args.begin(), daemon_args.end());
  pid_t pid = ::fork();
  if (pid < 0) return SysError("fork", errno);
  if (pid == 0) {
    // Opened with "w", so Stdout() and Stderr() show the latest run after a restart.
    std::string out = dir_ / "stdout", err = dir_ / "stderr";
    (void)!std::freopen(out.c_str(), "w", stdout);
    (void)!std::freopen(err.c_str(), "w", stderr);
    ::chdir(dir_.path().c_str());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    // execv needs a null pointer at the end. The other pointers refer to the strings in argv,
    // which must stay unchanged until the call.
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    // Goes to the redirected stderr, so Start can include it in its error together with exit code
    // 127.
    std::perror("execv");
    ::_exit(127);
  }
  pid_ = pid;
  return Ok();
}

// Polls every 20 ms for the log line or an early exit, so a daemon that dies at once is reported
// with its stderr and not as a timeout. After a timeout the process is still running and is left
// to the destructor or the caller.
Status Daemon::Start(std::chrono::milliseconds timeout) {
  RETURN_IF_ERROR(Spawn());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (WaitForLog("Listening for signals", std::chrono::milliseconds(0))) return Ok();
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Death by signal is mapped as in a shell: SIGKILL, 9, becomes 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return Error("daemon exited with " + std::to_string(status_) + ": " + Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Error("daemon did not start in time");
}

Status Daemon::Restart(std::chrono::milliseconds timeout) {
  Signal(SIGTERM);
  if (Wait(timeout) < 0) {
    Signal(SIGKILL);
    if (Wait(timeout) < 0) return Error("daemon did not stop for the restart");
  }
  // The old log must be moved before Start, which would otherwise find the previous run's
  // "Listening for signals" and return too early. The first restart leaves it as transport.log.1.
  ++restarts_;
  std::error_code ec;
  std::filesystem::rename(dir_ / "transport.log", dir_ / ("transport.log." + std::to_string(restarts_)),
                          ec);
  if (ec) return Error("move the log aside: " + ec.message());
  // Without this reset Wait would return the old run's status and Signal would do nothing.
  pid_ = -1;
  status_ = -1;
  return Start(timeout);
}

Status Daemon::Kill(std::chrono::milliseconds timeout) {
  Signal(SIGKILL);
  if (Wait(timeout) < 0) return Error("daemon did not die of SIGKILL");
  return Ok();
}

void Daemon::Signal(int sig) {
  // The guard matters: kill with -1 addresses every process the user may signal, and the id of a
  // reaped child may already belong to another process.
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

// A child can be reaped just once, so the status is stored and later calls return it at once.
// Stored values are zero or more, which leaves -1 free to mean a timeout.
int Daemon::Wait(std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string Daemon::Stdout() const { return fs::ReadFile(dir_ / "stdout").value_or(""); }
std::string Daemon::Stderr() const { return fs::ReadFile(dir_ / "stderr").value_or(""); }

std::vector<nlohmann::json> Daemon::LogLines() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(fs::ReadFile(dir_ / "transport.log").value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // A line that does not parse is kept under "__invalid" so that a test can notice it; a line
    // still being written may show up this way too.
    if (j.is_discarded()) j = nlohmann::json{{"__invalid", line}};
    out.push_back(std::move(j));
  }
  return out;
}

bool Daemon::WaitForLog(const std::string& msg, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The log is read at least once even with a zero timeout, which Start relies on. The message
  // must match in full, not in part.
  do {
    for (const auto& j : LogLines()) {
      if (j.contains("msg") && j["msg"] == msg) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (true);
  return false;
}

namespace {

// Loading the system trust store costs tens of milliseconds, so each CA file
// gets one client context for the whole test binary.
Result<std::shared_ptr<net::TlsContext>> ClientContext(const std::string& ca) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<net::TlsContext>> cache;
  std::lock_guard<std::mutex> l(mu);
  // The key is the file's path, so a CA file rewritten under the same path keeps its earlier
  // context.
  if (auto it = cache.find(ca); it != cache.end()) return it->second;
  ASSIGN_OR_RETURN(auto ctx, net::TlsContext::NewClient(ca));
  cache[ca] = ctx;
  return ctx;
}

}  // namespace

Result<std::pair<uint8_t, std::string>> Exchange(const std::string& addr, const std::string& ca,
                                                 uint8_t type, const std::string& value) {
  // One request per connection: the value is sent with its type, then the reply's type is read
  // before its length and value, in the order of the frame.
  ASSIGN_OR_RETURN(auto ctx, ClientContext(ca));
  ASSIGN_OR_RETURN(auto conn, net::Dial(addr, *ctx));
  RETURN_IF_ERROR(wire::WriteTLV(*conn, type, value));
  ASSIGN_OR_RETURN(uint8_t got, wire::ReadType(*conn));
  ASSIGN_OR_RETURN(std::string body, wire::ReadLV(*conn));
  return std::make_pair(got, std::move(body));
}

Result<std::string> SendRaw(const std::string& addr, const std::string& ca, const std::string& bytes,
                            bool close_write) {
  ASSIGN_OR_RETURN(auto ctx, ClientContext(ca));
  ASSIGN_OR_RETURN(auto conn, net::Dial(addr, *ctx));
  RETURN_IF_ERROR(conn->Write(bytes.data(), bytes.size()));
  // Closing just the sending side tells the daemon that no more input follows, while its answer
  // can still be read.
  if (close_write) conn->CloseWrite();
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = conn->Read(buf, sizeof buf);
    // A read error ends the loop just like an orderly close, so the result is whatever arrived
    // until then, possibly nothing.
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

}  // namespace kestrova::e2e
