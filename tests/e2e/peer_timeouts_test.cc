// Time limits of the daemon's own calls, through the built daemon: a
// conductor that stops answering (its SYNs dropped, a TCP listener that never
// speaks, or one that completes TLS and never answers) ends each call at the
// configured limit with the time-out logged, the answer that completes the
// cycle goes out after progress-wait-seconds instead of waiting on the
// conductor, and the 100 % notice still reaches the conductor once it
// answers again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "common/fs.h"
#include "e2e/harness.h"
#include "e2e/peer_fixture.h"
#include "net/testing/silent_listener.h"
#include "peers/testing/scripted_peer.h"
#include "sim/blocks.h"
#include "sim/control.h"
#include "sim/image.h"
#include "sim/migrate.h"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;
using Mode = net::testing::SilentListener::Mode;

class PeerTimeoutsTest : public PeerFixture {};

TEST_F(PeerTimeoutsTest, AConductorThatNeverAnswersDoesNotPinTheLastAnswer) {
  struct Case {
    const char* name;
    bool tls;   // a TLS peer that never answers; else a silent TCP listener
    Mode mode;  // of the TCP listener
    std::string error_start;  // of the logged time-out
  } cases[] = {
      {"SYNs dropped", false, Mode::kDropsSyns, "dial tcp 127.0.0.1:"},
      {"no handshake", false, Mode::kAcceptsSilently, "connect tcp 127.0.0.1:"},
      {"no answer", true, Mode::kAcceptsSilently,
       "read message type: read tcp 127.0.0.1:"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = fmt::format("t-hung{}", ++n);
    DaemonOptions o;
    o.extra_config = PeerConfig() +
                     "peer-connect-timeout-seconds = 1\n"
                     "peer-answer-timeout-seconds = 1\n"
                     "progress-wait-seconds = 2\n";
    Daemon d(o);
    ASSERT_TRUE(d.Start());
    auto control = sim::TransportControl::New(pem_, d.Addr()).value();

    // Set up and report the size while the conductor answers (the size
    // report is relayed to it).
    const int64_t size = 1 << 20;
    sim::MigrateImage img{tmp_ / (task + ".src"),
                          disks() + "/" + task + ".img"};
    ASSERT_TRUE(sim::WriteTestImage(img.source, size, 7));
    ASSERT_TRUE(sim::CreateTarget(img.target, size));
    auto setup = sim::SetupRequest(task, {img});
    ASSERT_TRUE(setup);
    auto s = control.Setup(*setup);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->ErrCode, 0) << s->ErrMsg;
    wire::PushMsgRequest report;
    report.TaskID = task;
    report.CodeValue = std::to_string(size);
    auto r = control.PushMsg(report);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->ErrCode, 0) << r->ErrMsg;

    // Then the conductor's port is taken by a peer that never answers.
    conductor_->Down();
    const uint16_t port = static_cast<uint16_t>(std::stoi(conductor_->Port()));
    std::unique_ptr<net::testing::SilentListener> tcp_peer;
    std::unique_ptr<peers::testing::ScriptedPeer> tls_peer;
    if (c.tls) {
      auto p = peers::testing::ScriptedPeer::Start(
          pem_, {peers::testing::PeerAnswer::Silent()}, conductor_->Port());
      ASSERT_TRUE(p) << p.error().text();
      tls_peer = std::move(*p);
    } else {
      auto p = net::testing::SilentListener::Start(c.mode, port);
      ASSERT_TRUE(p) << p.error().text();
      tcp_peer = std::move(*p);
    }

    const std::string bytes = fs::ReadFile(img.source).value();
    sim::BlockEncoder enc({.block_size = 256 << 10, .blocks_per_request = 4});
    int64_t logical = 0, carried = 0;
    auto req = enc.EncodeRecord(task, sim::SourceVolumePath(0), 0, bytes,
                                &logical, &carried);
    req.AlreadySend = req.CompressedSend = logical;
    auto answer =
        std::async(std::launch::async, [&] { return control.PushData(req); });
    // Bounds the test only; the daemon answers after about 2 s.
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready)
        << "the last answer is still waiting for the conductor";
    auto resp = answer.get();
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->ErrCode, 0) << resp->ErrMsg;
    EXPECT_EQ(sim::FirstDifference(img.source, img.target).value_or(-2), -1);

    ASSERT_TRUE(d.WaitForLog("Peer call timed out", 10s));
    bool named = false;
    for (const auto& line : d.LogLines()) {
      if (line.value("msg", "") == "Peer call timed out") {
        const std::string err = line.value("error", "");
        EXPECT_TRUE(err.starts_with(c.error_start)) << line.dump();
        EXPECT_TRUE(err.ends_with(": i/o timeout")) << line.dump();
        EXPECT_EQ(line.value("RequestType", 0), 25) << line.dump();
        EXPECT_EQ(line.value("limitMs", 0), 1000) << line.dump();
        named = true;
      }
      if (line.value("msg", "") ==
          "Progress report not sent in time, answering without it") {
        EXPECT_EQ(line.value("TaskID", ""), task) << line.dump();
        EXPECT_EQ(line.value("CodeValue", ""), fmt::format("100,0,{}", size))
            << line.dump();
      }
    }
    EXPECT_TRUE(named);
    EXPECT_TRUE(d.WaitForLog(
        "Progress report not sent in time, answering without it", 1s));
    ASSERT_TRUE(d.WaitForLog(
        "push data transfer process to conductor failed due to network, 1 "
        "times retry after 3s.",
        10s));

    // The conductor answers again: the notice the answer did not wait for
    // still arrives.
    tcp_peer.reset();
    tls_peer.reset();
    ASSERT_TRUE(conductor_->Up());
    EXPECT_TRUE(
        conductor_->WaitForProgress(task, fmt::format("100,0,{}", size), 15s));
  }
}

}  // namespace
}  // namespace kestrova::e2e
