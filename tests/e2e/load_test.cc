// The daemon under hostile or bursty load: a flood of connections that
// announce large frames and stall, a burst of full frames, idle connections
// and a slow sender. Memory figures come from the daemon's /proc status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "e2e/harness.h"
#include "e2e/peer_fixture.h"
#include "net/tls.h"
#include "sim/image.h"
#include "sim/migrate.h"
#include "wire/codes.h"
#include "wire/frame.h"
#include "wire/records.h"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kLargest = 20 * kMiB - 1;  // the largest frame value accepted

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // its quarantine and shadow memory hide RSS
#else
constexpr bool kSanitized = false;
#endif

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
int64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  int64_t value = -1;
  while (in >> key) {
    if (key == field + ":") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

// The CPU time (user and system) of process `pid` so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses.
  std::istringstream f(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && f >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The frame head (type and length) of a PushData request of `length` bytes.
std::string Head(int64_t length) {
  std::string h(1, static_cast<char>(wire::kPushDataRequest));
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  return h;
}

// A write to a connection the daemon has closed must fail, not end the test.
[[maybe_unused]] const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::shared_ptr<net::TlsContext> Client(const Daemon& d) {
  auto ctx = net::TlsContext::NewClient(d.CertPath());
  EXPECT_TRUE(ctx) << ctx.error().text();
  return ctx ? *ctx : nullptr;
}

// Connections that each send a frame head and part of its value from a
// thread of their own, then hold; Shutdown() ends them all.
class Flood {
 public:
  Flood(const std::string& addr, std::shared_ptr<net::TlsContext> ctx, int n, int64_t announce,
        int64_t send)
      : payload_(static_cast<size_t>(send), '\x5a') {
    for (int i = 0; i < n; ++i) {
      auto conn = net::Dial(addr, *ctx);
      if (!conn) {
        ADD_FAILURE() << "dial " << i << ": " << conn.error().text();
        break;
      }
      conns_.push_back(std::move(conn).value());
    }
    const std::string head = Head(announce);
    for (auto& c : conns_) {
      threads_.emplace_back([&c, head, this] {
        if (!c->Write(head.data(), head.size())) return;
        (void)c->Write(payload_.data(), payload_.size());
      });
    }
  }
  ~Flood() { Shutdown(); }

  void Shutdown() {
    for (auto& c : conns_) c->Shutdown();
    for (auto& t : threads_) t.join();
    threads_.clear();
    conns_.clear();
  }
  size_t size() const { return conns_.size(); }

 private:
  const std::string payload_;
  std::vector<std::unique_ptr<net::Conn>> conns_;
  std::vector<std::thread> threads_;
};

TEST(LoadTest, StalledLargeFramesStayWithinTheBudgetAndQueriesGoOn) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace over /sys/block";
  TempDir sys;
  std::filesystem::create_directory(sys / "vda");
  DaemonOptions opts;
  opts.fake_sys_block = sys.path();
  opts.extra_config = "max-inflight-mib = 64\n";
  Daemon d(opts);
  ASSERT_TRUE(d.Start());
  auto ctx = Client(d);
  ASSERT_TRUE(ctx);

  // 200 peers announce the largest frame, send 2 MiB of it and stall.
  Flood flood(d.Addr(), ctx, 200, kLargest, 2 * kMiB);
  ASSERT_EQ(flood.size(), 200u);
  std::this_thread::sleep_for(3s);  // let every connection reach its wait

  const auto start = std::chrono::steady_clock::now();
  auto r = Exchange(d.Addr(), d.CertPath(), wire::kGetTransportFreeAttachNumRequest, "");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, wire::kGetTransportFreeAttachNumResponse);
  // Without the small-request lane the query would wait for the stalled
  // frames forever; the bound is loose for slow machines.
  EXPECT_LT(took, 5s);
  std::printf("query during the flood answered in %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  const int64_t peak = StatusKiB(d.Pid(), "VmHWM");
  std::printf("peak RSS during the flood: %lld MiB (budget 64 MiB)\n",
              static_cast<long long>(peak / 1024));
  if (!kSanitized) {
    EXPECT_LE(peak, (64 + 64) * 1024);
  }

  flood.Shutdown();
  // The daemon is whole afterwards.
  auto again = Exchange(d.Addr(), d.CertPath(), wire::kGetTransportFreeAttachNumRequest, "");
  ASSERT_TRUE(again) << again.error().text();
}

TEST(LoadTest, MemoryOfABurstGoesBackToTheSystem) {
  DaemonOptions opts;
  opts.extra_config = "max-inflight-mib = 512\n";
  Daemon d(opts);
  ASSERT_TRUE(d.Start());
  auto ctx = Client(d);
  ASSERT_TRUE(ctx);

  // Twelve full frames at once (refused by the decoder, but read whole).
  const std::string value(static_cast<size_t>(kLargest), '\x5a');
  std::vector<std::thread> senders;
  std::atomic<int> answered{0};
  for (int i = 0; i < 12; ++i) {
    senders.emplace_back([&] {
      auto conn = net::Dial(d.Addr(), *ctx);
      if (!conn) return;
      if (!wire::WriteTLV(**conn, wire::kPushDataRequest, value)) return;
      if (auto t = wire::ReadType(**conn); t && *t == wire::kPushDataResponse) ++answered;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(answered.load(), 12);

  const int64_t peak = StatusKiB(d.Pid(), "VmHWM");
  // Four buffers stay warm for the next requests; the rest is given back.
  // Anonymous memory only: the executable's pages (its debug data is read
  // for the stack traces of error entries) are page cache the kernel can
  // take back at any time.
  const int64_t bound = (64 + 4 * 20) * 1024;
  int64_t rss = StatusKiB(d.Pid(), "RssAnon");
  for (int i = 0; i < 100 && rss > bound; ++i) {
    std::this_thread::sleep_for(100ms);
    rss = StatusKiB(d.Pid(), "RssAnon");
  }
  std::printf("burst of 12 full frames: peak RSS %lld MiB, afterwards %lld MiB anonymous, "
              "%lld MiB in all\n",
              static_cast<long long>(peak / 1024), static_cast<long long>(rss / 1024),
              static_cast<long long>(StatusKiB(d.Pid(), "VmRSS") / 1024));
  if (kSanitized) return;
  EXPECT_GT(peak, bound) << "the burst never held more than the pool keeps; it proves nothing";
  EXPECT_LE(rss, bound);
}

// A flood of connections leaves the allocator with the memory their TLS
// states, threads and partly read frames used; once they are gone it goes
// back to the system rather than staying with the daemon for good.
TEST(LoadTest, MemoryOfAConnectionFloodGoesBackToTheSystem) {
  DaemonOptions opts;
  opts.extra_config = "max-inflight-mib = 256\n";
  Daemon d(opts);
  ASSERT_TRUE(d.Start());
  auto ctx = Client(d);
  ASSERT_TRUE(ctx);
  // The flood's truncated frames are logged with stack traces; the symbol
  // tables read for the first one stay for the life of the process, so they
  // are in before the baseline is taken.
  (void)SendRaw(d.Addr(), d.CertPath(), std::string(1, '\x06') + "\x00\x00");
  ASSERT_TRUE(d.WaitForLog("unable to read length-value", 5s));
  std::this_thread::sleep_for(500ms);
  const int64_t before = StatusKiB(d.Pid(), "RssAnon");
  int64_t during = 0;
  {
    Flood flood(d.Addr(), ctx, 200, kLargest, 1 * kMiB);
    ASSERT_EQ(flood.size(), 200u);
    std::this_thread::sleep_for(3s);
    during = StatusKiB(d.Pid(), "RssAnon");
  }
  int64_t after = StatusKiB(d.Pid(), "RssAnon");
  for (int i = 0; i < 50 && after > before + 32 * 1024; ++i) {
    std::this_thread::sleep_for(100ms);
    after = StatusKiB(d.Pid(), "RssAnon");
  }
  std::printf(
      "flood of 200 connections: %lld MiB anonymous before, %lld during, %lld "
      "after\n",
      static_cast<long long>(before / 1024),
      static_cast<long long>(during / 1024),
      static_cast<long long>(after / 1024));
  if (kSanitized) return;
  EXPECT_GT(during, before + 64 * 1024)
      << "the flood held little; it proves nothing";
  // The four warm frame buffers and the allocator's working set stay.
  EXPECT_LE(after, before + 32 * 1024);
}

int CountMsg(const std::vector<nlohmann::json>& lines, const std::string& msg) {
  int n = 0;
  for (const auto& l : lines)
    if (l.value("msg", "") == msg) ++n;
  return n;
}

// A bare TCP connection to the daemon that never speaks (not even the TLS
// handshake); invalid when the connect failed.
UniqueFd RawConnect(const std::string& addr) {
  auto [host, port] = *net::SplitHostPort(addr);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return UniqueFd();
  return fd;
}

TEST(LoadTest, IdleConnectionsAreClosedAndSlowSendersAreNot) {
  DaemonOptions opts;
  opts.extra_config = "idle-timeout-seconds = 1\n";
  Daemon d(opts);
  ASSERT_TRUE(d.Start());

  UniqueFd fd = RawConnect(d.Addr());
  ASSERT_TRUE(fd.valid());
  timeval tv{10, 0};  // the test's own bound on waiting for the close
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  const auto start = std::chrono::steady_clock::now();
  const ssize_t got = ::recv(fd.get(), &c, 1, 0);
  EXPECT_LE(got, 0) << "the daemon sent something to a silent peer";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s) << "the idle connection was not closed";
  ASSERT_TRUE(d.WaitForLog("close idle connection", 5s));

  // A sender that takes three times the limit but never pauses that long.
  auto ctx = Client(d);
  ASSERT_TRUE(ctx);
  auto conn = net::Dial(d.Addr(), *ctx);
  ASSERT_TRUE(conn) << conn.error().text();
  const int64_t total = 600 * 1024;
  const std::string head = Head(total), piece(10 * 1024, '\x5a');
  ASSERT_TRUE((*conn)->Write(head.data(), head.size()));
  for (int64_t sent = 0; sent < total; sent += static_cast<int64_t>(piece.size())) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE((*conn)->Write(piece.data(), piece.size())) << "cut after " << sent << " bytes";
  }
  auto type = wire::ReadType(**conn);
  ASSERT_TRUE(type) << type.error().text();
  EXPECT_EQ(*type, wire::kPushDataResponse);
  EXPECT_EQ(CountMsg(d.LogLines(), "close idle connection"), 1);
  for (const auto& l : d.LogLines()) {
    if (l.value("msg", "") != "close idle connection") continue;
    EXPECT_EQ(l.value("level", ""), "info");
    EXPECT_NE(l.value("remoteaddr", ""), "");
  }
}

// Whether the daemon process is still there (not exited, not a zombie).
bool Alive(Daemon& d) { return d.Wait(0ms) < 0; }

// A field of /proc/<pid>/status as a number ("Threads"); -1 when absent.
int64_t StatusField(pid_t pid, const std::string& field) {
  return StatusKiB(pid, field);
}

TEST(LoadTest, ConnectionsPastTheLimitWaitInTheListenQueue) {
  if (!IsRoot())
    GTEST_SKIP() << "needs root for a private mount namespace over /sys/block";
  TempDir sys;
  DaemonOptions opts;
  opts.fake_sys_block = sys.path();
  opts.extra_config = "max-connections = 4\n";
  Daemon d(opts);
  ASSERT_TRUE(d.Start());

  std::vector<UniqueFd> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(RawConnect(d.Addr()));
    ASSERT_TRUE(idle.back().valid());
  }
  ASSERT_TRUE(
      d.WaitForLog("connection limit reached; new connections wait", 5s));
  // A query now waits for a free slot instead of being refused ...
  auto query = std::async(std::launch::async, [&] {
    return Exchange(d.Addr(), d.CertPath(),
                    wire::kGetTransportFreeAttachNumRequest, "");
  });
  EXPECT_EQ(query.wait_for(1500ms), std::future_status::timeout)
      << "a fifth connection was served beside four open ones";
  // ... and more arrivals say nothing more within the interval.
  std::vector<UniqueFd> more;
  for (int i = 0; i < 8; ++i) more.push_back(RawConnect(d.Addr()));
  idle.clear();
  ASSERT_EQ(query.wait_for(10s), std::future_status::ready);
  auto r = query.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, wire::kGetTransportFreeAttachNumResponse);
  int said = 0;
  for (const auto& l : d.LogLines()) {
    if (l.value("msg", "") != "connection limit reached; new connections wait")
      continue;
    ++said;
    EXPECT_EQ(l.value("level", ""), "warn");
    EXPECT_EQ(l.value("max-connections", 0), 4);
  }
  EXPECT_EQ(said, 1);
}

// A pids cgroup of its own for one process: made under the pids hierarchy
// (cgroup v1, or v2 where its root hands out the pids controller), removed
// again when the guard ends (after the process has gone).
class PidsCgroup {
 public:
  // Empty when the machine offers no pids hierarchy the test can use.
  static std::unique_ptr<PidsCgroup> Make() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string root;
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream f(line);
      std::string id, parent, dev, mroot, point, opts, field;
      f >> id >> parent >> dev >> mroot >> point >> opts;
      while (f >> field && field != "-") {
      }
      std::string type, source, super;
      f >> type >> source >> super;
      if (type == "cgroup" &&
          ("," + super + ",").find(",pids,") != std::string::npos) {
        root = point;
        break;
      }
      if (type == "cgroup2") {
        std::ifstream ctl(point + "/cgroup.subtree_control");
        std::string c;
        while (ctl >> c)
          if (c == "pids") root = point;
      }
    }
    if (root.empty()) return nullptr;
    auto g = std::unique_ptr<PidsCgroup>(new PidsCgroup);
    g->dir_ = root + "/kestrova-e2e-" + std::to_string(::getpid());
    std::error_code ec;
    if (!std::filesystem::create_directory(g->dir_, ec)) return nullptr;
    return g;
  }
  ~PidsCgroup() {
    for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0; ++i)
      std::this_thread::sleep_for(50ms);
  }

  bool Put(pid_t pid, int64_t max_tasks) {
    std::ofstream(dir_ + "/pids.max") << max_tasks << "\n";
    std::ofstream procs(dir_ + "/cgroup.procs");
    procs << pid << "\n";
    procs.close();
    return static_cast<bool>(procs);
  }

 private:
  PidsCgroup() = default;
  std::string dir_;
};

TEST(LoadTest, AThreadThatCannotStartClosesItsConnectionNotTheDaemon) {
  if (!IsRoot())
    GTEST_SKIP()
        << "needs root for a pids cgroup and a private mount namespace";
  auto cgroup = PidsCgroup::Make();
  if (!cgroup) GTEST_SKIP() << "no pids cgroup hierarchy to make a cgroup in";
  TempDir sys;
  DaemonOptions opts;
  opts.fake_sys_block = sys.path();
  opts.extra_config = "max-connections = 200\n";
  Daemon d(opts);
  ASSERT_TRUE(d.Start());
  // Room for a few connection threads only, far fewer than the limit.
  const int64_t threads = StatusField(d.Pid(), "Threads");
  ASSERT_GT(threads, 0);
  ASSERT_TRUE(cgroup->Put(d.Pid(), threads + 6));

  std::vector<UniqueFd> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(RawConnect(d.Addr()));
  ASSERT_TRUE(d.WaitForLog("unable to start connection thread", 10s))
      << d.Stderr();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(Alive(d)) << d.Stderr();
  // The connections whose threads could not start were closed.
  int closed = 0;
  for (auto& fd : idle) {
    char c;
    if (::recv(fd.get(), &c, 1, MSG_DONTWAIT) == 0) ++closed;
  }
  EXPECT_GT(closed, 0);

  idle.clear();
  Result<std::pair<uint8_t, std::string>> r = Error("not tried");
  for (int i = 0;
       i < 50 && !(r = Exchange(d.Addr(), d.CertPath(),
                                wire::kGetTransportFreeAttachNumRequest, ""));
       ++i) {
    std::this_thread::sleep_for(200ms);  // the queued connections go first
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, wire::kGetTransportFreeAttachNumResponse);
  EXPECT_TRUE(Alive(d));
  EXPECT_EQ(d.Stderr().find("terminate called"), std::string::npos)
      << d.Stderr();
  int said = 0;
  for (const auto& l : d.LogLines())
    if (l.value("msg", "") == "unable to start connection thread") ++said;
  EXPECT_LE(said, 2) << "the failure is said once per interval";
}

TEST(LoadTest, AtTheDescriptorLimitAcceptingBacksOff) {
  // Their runtime opens descriptors of its own to check memory, and at the
  // limit it reports (and stops at) a fault that is not there.
  if (kSanitized)
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
  if (!IsRoot())
    GTEST_SKIP() << "needs root for a private mount namespace over /sys/block";
  TempDir sys;
  DaemonOptions opts;
  opts.fake_sys_block = sys.path();
  Daemon d(opts);
  ASSERT_TRUE(d.Start());
  int64_t open_fds = 0;
  for (const auto& e : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(d.Pid()) + "/fd")) {
    (void)e;
    ++open_fds;
  }
  const rlimit limit{static_cast<rlim_t>(open_fds + 5),
                     static_cast<rlim_t>(open_fds + 5)};
  ASSERT_EQ(::prlimit(d.Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<UniqueFd> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(RawConnect(d.Addr()));
  ASSERT_TRUE(d.WaitForLog("accept error", 10s));
  const double cpu_before = CpuSeconds(d.Pid());
  std::this_thread::sleep_for(3s);
  const double cpu = CpuSeconds(d.Pid()) - cpu_before;
  std::printf("daemon CPU over 3 s at the descriptor limit: %.3f s\n", cpu);
  int said = 0;
  for (const auto& l : d.LogLines()) {
    if (l.value("msg", "") != "accept error") continue;
    if (said++ > 0) continue;
    EXPECT_NE(l.value("error", "").find("too many open files"),
              std::string::npos)
        << l.dump();
    EXPECT_GT(l.value("retry-in-ms", 0), 0) << l.dump();
  }
  // A loop retrying at once says it hundreds of times a second.
  EXPECT_LE(said, 2);
  EXPECT_LT(cpu, 1.0) << "the accept loop spins";

  // Once descriptors come back the queued connections are served.
  idle.clear();
  Result<std::pair<uint8_t, std::string>> r = Error("not tried");
  for (int i = 0;
       i < 50 && !(r = Exchange(d.Addr(), d.CertPath(),
                                wire::kGetTransportFreeAttachNumRequest, ""));
       ++i) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(Alive(d));
}

// Senders that announce the largest frame and trickle it hold only what they
// sent, so a migration beside them goes through at its own pace.
class SlowSenderTest : public PeerFixture {};

TEST_F(SlowSenderTest, TricklingFramesDoNotStarveAMigration) {
  DaemonOptions opts;
  opts.extra_config = PeerConfig() + "max-inflight-mib = 64\n";
  Daemon d(opts);
  ASSERT_TRUE(d.Start());
  auto ctx = net::TlsContext::NewClient(
      pem_);  // the daemon serves the peers' certificate
  ASSERT_TRUE(ctx) << ctx.error().text();

  std::vector<std::unique_ptr<net::Conn>> slow;
  for (int i = 0; i < 4; ++i) {
    auto conn = net::Dial(d.Addr(), **ctx);
    ASSERT_TRUE(conn) << conn.error().text();
    const std::string head = Head(kLargest);
    ASSERT_TRUE((*conn)->Write(head.data(), head.size()));
    slow.push_back(std::move(conn).value());
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load()) {
      for (auto& c : slow) (void)c->Write("\x5a", 1);
      for (int i = 0; i < 20 && !stop.load(); ++i)
        std::this_thread::sleep_for(100ms);
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    std::thread& t;
    std::vector<std::unique_ptr<net::Conn>>& conns;
    ~Stop() {
      stop = true;
      t.join();
      for (auto& c : conns) c->Shutdown();
    }
  } stopper{stop, trickle, slow};
  std::this_thread::sleep_for(1s);  // every slow frame is under way

  sim::MigrateImage img{tmp_ / "beside.src", disks() + "/beside.img"};
  constexpr int64_t kSize = 32 * kMiB;
  ASSERT_TRUE(sim::WriteTestImage(img.source, kSize, 7));
  ASSERT_TRUE(sim::CreateTarget(img.target, kSize));
  sim::MigrateOptions m;
  m.transport = d.Addr();
  m.ca = pem_;
  m.task = "beside-slow-senders";
  m.images = {img};
  m.verify = true;
  m.timeout = 60s;
  auto r = sim::Migrate(m, *conductor_, *packer_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->identical);
  EXPECT_EQ(r->final_progress, fmt::format("100,0,{}", kSize));
}

}  // namespace
}  // namespace kestrova::e2e
