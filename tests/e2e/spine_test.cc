// The daemon as a new user meets it: start-up failures, the start sequence
// and its log, the free-attach query, malformed frames, many parallel
// connections and a clean shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/harness.h"
#include "wire/codes.h"
#include "wire/records.h"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;

// Builds one frame: the type byte, the length as eight bytes with the highest first, then the
// value. The length is taken as given and not checked against the value, so a test can announce
// something false: Frame(27, 10, "abc") promises ten bytes and carries three, and -5 goes out as
// seven 0xff bytes followed by 0xfb.
std::string Frame(uint8_t type, int64_t length, const std::string& value) {
  std::string out(1, static_cast<char>(type));
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<uint64_t>(length) >> (8 * i)) & 0xff));
  return out + value;
}

DaemonOptions Args(std::vector<std::string> args) {
  DaemonOptions o;
  o.args = std::move(args);
  return o;
}

DaemonOptions Extra(std::string extra) {
  DaemonOptions o;
  o.extra_config = std::move(extra);
  return o;
}

// Matches the whole message, not a part of it. A line without a "msg" key counts as an empty
// message instead of throwing.
bool HasMsg(const std::vector<nlohmann::json>& lines, const std::string& msg) {
  for (const auto& j : lines) if (j.value("msg", "") == msg) return true;
  return false;
}

// Each case must end by itself with status 1 and an empty standard output, which is where a normal
// start prints the version banner.
TEST(SpineTest, StartUpFailuresExitOneWithoutBanner) {
  struct Case {
    std::string name;
    DaemonOptions opts;
    std::string stderr_prefix;
  };
  // Declared ahead of the cases, which build their paths from it. Neither nope.conf nor no/dir is
  // created in it, and that absence is what makes two of the cases fail.
  TempDir tmp;
  std::vector<Case> cases = {
      {"missing config file", Args({"-config", tmp / "nope.conf"}),
       "run: parse config: open " + (tmp / "nope.conf") + ": no such file or directory"},
      {"integer rpc-port", Extra("rpc-port = 9901"), "run: parse config: "},
      {"missing log directory", Extra("log-file = \"" + (tmp / "no/dir/t.log") + "\""),
       "run: logger configuration failed: "},
      {"bad certificate", Extra("https-certificate = \"/dev/null\""), "run: open server: "},
  };
  for (auto& c : cases) {
    Daemon d(c.opts);
    ASSERT_TRUE(d.Spawn());
    EXPECT_EQ(d.Wait(10s), 1) << c.name;
    // rfind with position 0 can only match at the very start, so this is a prefix test. What
    // follows the prefix is left open.
    EXPECT_EQ(d.Stderr().rfind(c.stderr_prefix, 0), 0u) << c.name << ": " << d.Stderr();
    EXPECT_EQ(d.Stdout(), "") << c.name;
  }
}

// A typo never starts the service: the usage goes to standard error, the
// exit status is 2, and nothing is logged.
TEST(SpineTest, BadCommandLineExitsTwoWithUsage) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } kCases[] = {
      {{"statsu"}, "kestrova-transport: unknown command \"statsu\""},
      {{"-verbose"}, "kestrova-transport: flag provided but not defined: -verbose"},
  };
  for (const auto& c : kCases) {
    Daemon d(Args(c.args));
    ASSERT_TRUE(d.Spawn());
    EXPECT_EQ(d.Wait(10s), 2) << c.error;
    // The added newline pins the whole first line, so extra words after the expected error would
    // fail.
    EXPECT_EQ(d.Stderr().rfind(c.error + "\n", 0), 0u) << d.Stderr();
    EXPECT_NE(d.Stderr().find("\nUsage: kestrova-transport [-config <path>]"), std::string::npos);
    EXPECT_EQ(d.Stdout(), "");
    EXPECT_FALSE(std::filesystem::exists(d.Dir() / "transport.log"));
  }
}

TEST(SpineTest, NormalStartLogsInOrderAndStopsOnSigterm) {
  // The commit the build was configured with (empty when none was known).
  const std::string banner =
      std::string("kestrova version: ") + KESTROVA_GITCOMMIT;
  Daemon d;
  ASSERT_TRUE(d.Start());
  EXPECT_EQ(d.Stdout(), banner + "\n");
  d.Signal(SIGTERM);
  // The log is read only after the process has ended, so the shutdown lines are already in it.
  ASSERT_EQ(d.Wait(10s), 0);
  auto lines = d.LogLines();
  std::vector<std::string> msgs;
  for (const auto& j : lines) {
    ASSERT_FALSE(j.contains("__invalid")) << j.dump();
    auto it = j.begin();
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    (void)it;
    msgs.push_back(j["msg"]);
    bool server_line = msgs.back() == "Starting kestrova transport service" ||
                       msgs.back() == "Listening on RPC TCP:";
    // Checks both directions: the two server lines must carry "service", and every other line must
    // not.
    EXPECT_EQ(j.contains("service"), server_line) << j.dump();
  }
  std::vector<std::string> want = {
      "Transport starting",
      "Starting kestrova transport service",
      "Listening on RPC TCP:",
      banner,
      "Listening for signals",
      "Signal received, initializing clean shutdown...",
      "Waiting for clean shutdown...",
      "Server shutdown completed"};
  // Only the wanted messages are kept, so other lines may come in between. A missing, swapped or
  // repeated one still fails: a second "Listening for signals" would give nine entries against
  // eight.
  std::vector<std::string> got;
  for (const auto& m : msgs) {
    if (std::find(want.begin(), want.end(), m) != want.end()) got.push_back(m);
  }
  EXPECT_EQ(got, want);
}

TEST(SpineTest, LogKeysComeFirstInOrder) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(10s), 0);
  // nlohmann::json sorts keys, so check the raw text.
  std::ifstream in(d.Dir() / "transport.log");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.rfind("{\"level\":", 0), 0u) << line;
    auto ts = line.find(",\"ts\":"), caller = line.find(",\"caller\":"), msg = line.find(",\"msg\":");
    // find gives npos, the largest value, for a missing key. Without "ts" or "caller" one of the
    // comparisons is already false, but a missing "msg" would pass caller < msg, hence the
    // separate test.
    EXPECT_TRUE(ts < caller && caller < msg && msg != std::string::npos) << line;
    ++n;
  }
  // An empty or unopened log would skip the loop and pass without this minimum.
  EXPECT_GE(n, 5);
}

// The expected number is 24 less the vd entries: vda and vdb give 22, while loop0 and sr0 do not
// count. With vda to vdz it is 24 - 26 = -2, so the answer is not cut off at zero.
TEST(SpineTest, FreeAttachNumCountsVirtioDisks) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace over /sys/block";
  struct Case {
    std::vector<std::string> entries;
    int want;
  };
  std::vector<std::string> many;
  for (char c = 'a'; c <= 'z'; ++c) many.push_back(std::string("vd") + c);
  many.push_back("loop0");
  many.push_back("sda");
  Case cases[] = {{{"vda", "vdb", "loop0", "sr0"}, 22}, {many, -2}, {{}, 24}};
  for (const auto& c : cases) {
    TempDir sys;
    for (const auto& e : c.entries) std::filesystem::create_directory(sys / e);
    DaemonOptions opts;
    opts.fake_sys_block = sys.path();
    Daemon d(opts);
    ASSERT_TRUE(d.Start());
    auto r = Exchange(d.Addr(), d.CertPath(), wire::kGetTransportFreeAttachNumRequest, "");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->first, wire::kGetTransportFreeAttachNumResponse);
    wire::GetTransportFreeAttachNumResponse resp;
    ASSERT_TRUE(resp.Unmarshal(r->second));
    EXPECT_EQ(resp.ErrCode, 0);
    EXPECT_EQ(resp.Num, c.want);
    EXPECT_TRUE(HasMsg(d.LogLines(), "GetTransportFreeAttachNumRequest received"));
  }
}

// One daemon takes all the bad frames in turn, each on its own connection. The oversize case
// announces exactly 20971520, so the limit itself is already refused. The truncated length keeps
// four bytes: the type and three of the eight length bytes.
TEST(SpineTest, MalformedFramesGetNoAnswerAndServiceGoesOn) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  struct Case {
    std::string name;
    std::string bytes;
    std::string log_msg;
    std::string log_error;  // substring of the error field
  } cases[] = {
      {"response code as request", Frame(2, 0, ""), "transport service message type not found", ""},
      {"oversize length", Frame(27, 20971520, ""), "unable to read length-value",
       "max message size of 20971520 exceeded: 20971520"},
      {"negative length", Frame(27, -5, ""), "unable to read length-value", "negative"},
      {"truncated length", Frame(27, 0, "").substr(0, 4), "unable to read length-value", "EOF"},
      {"truncated value", Frame(27, 10, "abc"), "unable to read length-value",
       "read message value: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = SendRaw(d.Addr(), d.CertPath(), c.bytes);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, "") << c.name;
    ASSERT_TRUE(d.WaitForLog(c.log_msg, 2s)) << c.name;
  }
  auto lines = d.LogLines();
  bool saw_type = false;
  for (const auto& j : lines) {
    if (j.value("msg", "") == "transport service message type not found") {
      // The base64 form of the single byte 0x02, the type sent by the first case.
      EXPECT_EQ(j["type"], "Ag==");
      EXPECT_EQ(j["level"], "info");
      saw_type = true;
    }
    if (j.value("msg", "") == "unable to read length-value") {
      EXPECT_EQ(j["level"], "error");
    }
  }
  EXPECT_TRUE(saw_type);
  // Four cases share one log message, so the error text is what tells them apart.
  for (const auto& c : cases) {
    if (c.log_error.empty()) continue;
    bool found = false;
    for (const auto& j : lines) {
      if (j.value("msg", "") == c.log_msg &&
          j.value("error", "").find(c.log_error) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << c.name;
  }
  // A peer that connects and closes at once leaves no "unable to read type".
  ASSERT_TRUE(SendRaw(d.Addr(), d.CertPath(), ""));
  // A complete exchange shows that the daemon still answers after the bad frames, and it comes
  // before the log is searched for the unwanted line.
  auto r = Exchange(d.Addr(), d.CertPath(), wire::kGetTransportFreeAttachNumRequest, "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(HasMsg(d.LogLines(), "unable to read type"));
}

TEST(SpineTest, HundredsOfParallelConnectionsAreAllAnswered) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  constexpr int kClients = 300;
  // Clients only count their successes here. A failed exchange leaves the total below kClients,
  // which is compared after all threads are joined.
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      auto r = Exchange(d.Addr(), d.CertPath(), wire::kGetTransportFreeAttachNumRequest, "");
      if (r && r->first == wire::kGetTransportFreeAttachNumResponse) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0);
}

TEST(SpineTest, ShutdownClosesIdleConnections) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  // A peer that connected and sends nothing must not hold the shutdown.
  std::thread idle([&] { (void)SendRaw(d.Addr(), d.CertPath(), "", false); });
  // Gives the idle peer time to connect before the signal.
  std::this_thread::sleep_for(200ms);
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(10s), 0);
  // Joined only after the daemon has exited. Joining before the signal would mean that SendRaw had
  // already returned, with no idle peer left to test the shutdown against.
  idle.join();
  EXPECT_TRUE(HasMsg(d.LogLines(), "Server shutdown completed"));
}

}  // namespace
}  // namespace kestrova::e2e
