// What an operator's tools see of a running daemon: the service manager's
// notifications (readiness, status line, shutdown) and log rotation with the
// shipped logrotate configuration while requests keep logging.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "common/fd.h"
#include "common/fs.h"
#include "e2e/harness.h"
#include "wire/codes.h"
#include "wire/records.h"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string SourceDir() {
  const char* d = std::getenv("KESTROVA_SOURCE_DIR");
  return d ? d : KESTROVA_SOURCE_DIR_DEFAULT;
}

// The service manager's notification socket, named in NOTIFY_SOCKET for the
// daemons started while it lives.
class FakeNotifySocket {
 public:
  explicit FakeNotifySocket(const TempDir& dir) : path_(dir / "notify") {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path_.copy(sa.sun_path, sizeof sa.sun_path - 1);
    bound_ =
        fd_.valid() && path_.size() < sizeof sa.sun_path &&
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~FakeNotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }
  bool bound() const { return bound_; }

  // The next message, or "" when none arrives within `timeout`.
  std::string Next(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool bound_ = false;
};

// A plain TCP connection to the daemon's port (it counts as a connection
// from the accept on). Invalid when refused.
UniqueFd Connect(const std::string& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return UniqueFd();
  return fd;
}

TEST(OperationsTest, ServiceManagerNotifications) {
  TempDir tmp("kestrova-notify");
  FakeNotifySocket manager(tmp);
  ASSERT_TRUE(manager.bound());
  Daemon d;
  ASSERT_TRUE(d.Spawn());

  // Ready means accepting: a connection made right after READY=1 succeeds.
  EXPECT_EQ(manager.Next(10s),
            "READY=1\nSTATUS=Serving: 0 tasks, 0 connections");
  const std::string port = d.Addr().substr(d.Addr().rfind(':') + 1);
  UniqueFd held = Connect(port);
  ASSERT_TRUE(held.valid());

  // The status line follows what the daemon serves (refreshed every 5 s).
  EXPECT_EQ(manager.Next(12s), "STATUS=Serving: 0 tasks, 1 connection");
  held.Reset();
  EXPECT_EQ(manager.Next(12s), "STATUS=Serving: 0 tasks, 0 connections");

  d.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(10s), "STOPPING=1\nSTATUS=Shutting down");
  EXPECT_EQ(d.Wait(40s), 0);
}

// Every line of a log file and its rotated copies (gzip ones through zcat).
std::vector<std::string> ReadLogLines(const std::string& path) {
  std::string text;
  if (path.ends_with(".gz")) {
    std::string cmd = "zcat '" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
  } else {
    auto r = fs::ReadFile(path);
    if (r) text = *r;
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n')
      << path << " ends inside a line";
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The shipped logrotate configuration, rotating the test daemon's log: only
// the paths and the signal's route (the daemon is not a systemd unit here)
// differ from what the package installs.
std::string TestRotateConfig(const Daemon& d) {
  auto shipped =
      fs::ReadFile(SourceDir() + "/packaging/logrotate/kestrova-transport");
  EXPECT_TRUE(shipped);
  if (!shipped) return "";
  std::string conf = *shipped;
  auto replace = [&](const std::string& from, const std::string& to) {
    size_t at = conf.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) conf.replace(at, from.size(), to);
  };
  replace("/var/log/kestrova/transport.log", d.Dir() / "transport.log");
  replace("/var/log/kestrova/v2v/", d.Dir() / "v2v/");
  replace(
      "systemctl kill --kill-whom=main --signal=HUP kestrova-transport.service",
      "kill -HUP " + std::to_string(d.Pid()));
  return conf;
}

TEST(OperationsTest, LogRotationUnderLoadKeepsEveryLineWhole) {
  if (!IsRoot()) GTEST_SKIP() << "logrotate's create of root:root needs root";
  if (!std::filesystem::exists("/usr/sbin/logrotate")) {
    GTEST_SKIP() << "logrotate is not installed (dev.sh installs it)";
  }
  Daemon d;
  ASSERT_TRUE(d.Start());
  const std::string conf = d.Dir() / "logrotate.conf";
  ASSERT_TRUE(fs::WriteFile(conf, TestRotateConfig(d), 0644));

  // Requests that each log one line naming their own ID, paced below the
  // logger's sampling threshold (100 lines of one message per second) so
  // that none is sampled away.
  constexpr int kSenders = 2;
  constexpr auto kPace = 24ms;  // per sender: about 83 lines a second
  std::atomic<bool> stop{false};
  std::vector<std::vector<std::string>> answered(kSenders);
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; !stop; ++i) {
        wire::AskTransportV2VRequest req;
        req.TaskID = "rot-" + std::to_string(s) + "-" + std::to_string(i);
        auto bytes = req.Marshal();
        if (!bytes) break;
        // An unknown task: the answer is an error, the log line is what counts.
        if (Exchange(d.Addr(), d.CertPath(), wire::kAskTransportV2VRequest,
                     *bytes)) {
          answered[s].push_back(req.TaskID);
        }
        next += kPace;
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Three rotations: transport.log.1, .2.gz and .3.gz (delayed compression).
  for (int r = 0; r < 3; ++r) {
    std::this_thread::sleep_for(700ms);
    std::string out = d.Dir() / ("logrotate." + std::to_string(r) + ".out");
    std::string cmd = "/usr/sbin/logrotate -f -s '" +
                      (d.Dir() / "logrotate.state") + "' '" + conf + "' >'" +
                      out + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << fs::ReadFile(out).value_or("");
  }
  std::this_thread::sleep_for(700ms);
  stop = true;
  senders.clear();
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(40s), 0);

  std::map<std::string, int> seen;
  int reopened = 0;
  for (const char* name : {"transport.log.3.gz", "transport.log.2.gz",
                           "transport.log.1", "transport.log"}) {
    ASSERT_TRUE(std::filesystem::exists(d.Dir() / name)) << name;
    for (const auto& line : ReadLogLines(d.Dir() / name)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << name << ": torn line: " << line;
      if (j.value("msg", "") == "Log file reopened") ++reopened;
      if (j.value("msg", "") == "AskTransportV2VReqeust recevied")
        ++seen[j.value("TaskID", "")];
    }
  }
  EXPECT_EQ(reopened, 3);
  size_t total = 0;
  for (const auto& ids : answered) {
    EXPECT_GT(ids.size(), 50u);  // the senders ran through the rotations
    total += ids.size();
    for (const auto& id : ids)
      ASSERT_EQ(seen[id], 1) << id << " lost or doubled";
  }
  EXPECT_EQ(seen.size(), total);
}

}  // namespace
}  // namespace kestrova::e2e
