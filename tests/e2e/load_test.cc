// The daemon under hostile or bursty load: a flood of connections that
// announce large frames and stall, a burst of full frames, idle connections
// and a slow sender. Memory figures come from the daemon's /proc status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "e2e/harness.h"
#include "net/tls.h"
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

int CountMsg(const std::vector<nlohmann::json>& lines, const std::string& msg) {
  int n = 0;
  for (const auto& l : lines)
    if (l.value("msg", "") == msg) ++n;
  return n;
}

TEST(LoadTest, IdleConnectionsAreClosedAndSlowSendersAreNot) {
  DaemonOptions opts;
  opts.extra_config = "idle-timeout-seconds = 1\n";
  Daemon d(opts);
  ASSERT_TRUE(d.Start());

  // A bare TCP connection that never speaks (not even the TLS handshake).
  auto [host, port] = *net::SplitHostPort(d.Addr());
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.valid());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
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

}  // namespace
}  // namespace kestrova::e2e
