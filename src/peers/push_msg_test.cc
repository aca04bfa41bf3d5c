/*
 * Tests pushMsg's request contents, log lines, retries and results. Most tests pair a FakeClient,
 * which answers from a script, with a sleep that returns at once, so retry sequences run without
 * real delays. Log output goes to a memory sink and is read back as JSON. The last two tests use
 * ExternalClient and scripted peers instead, to show that real connection errors carry the
 * conditions the retry decision relies on.
 */
#include "peers/push_msg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "peers/fake_client.h"
#include "peers/testing/scripted_peer.h"
#include "wire/codes.h"

namespace kestrova::peers {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Pair;

// Expects one JSON object per log line. A line that does not parse throws, which fails the test.
std::vector<json> Entries(const log::MemorySink& sink) {
  std::vector<json> out;
  for (const auto& line : sink.Lines()) out.push_back(json::parse(line));
  return out;
}

// (level, msg) of every entry, to compare sequences at a glance.
std::vector<std::pair<std::string, std::string>> LevelsAndMessages(
    const log::MemorySink& sink) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : Entries(sink)) out.emplace_back(e["level"], e["msg"]);
  return out;
}

// The error code is what makes Is(errnum) match and so decides a retry. The text merely resembles
// a dial failure.
Error NetError(int errnum) {
  return Error("dial tcp 127.0.0.1:9: connect: " + ErrnoMessage(errnum),
               std::error_code(errnum, std::generic_category()));
}

class PushMsgTest : public ::testing::Test {
 protected:
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{sink_, log::Level::kDebug};
  // Collects the delays pushMsg asks for, in order. An empty list at the end of a test proves that
  // nothing was retried.
  std::vector<std::chrono::milliseconds> sleeps_;
  RetryOptions retry_{
      .sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); }};
  FakeClient client_;
};

TEST_F(PushMsgTest, BuildsTheRequestFromCodeValueAndError) {
  // The fields of want are TaskID, Code, ErrorCode, CodeValue and Msg, in that order. The last row
  // separates an error with empty text from no error: Msg is empty either way, but ErrorCode is -1
  // instead of 0.
  struct Case {
    std::string code_value;
    std::optional<Error> err;
    wire::PushMsgRequest want;
  } cases[] = {
      {"42,10,420", std::nullopt, {"t1", 100, 0, "42,10,420", ""}},
      {"", std::nullopt, {"t1", 300, 0, "", ""}},
      {"",
       Error("virt-v2v: exit status 1"),
       {"t1", 301, -1, "", "virt-v2v: exit status 1"}},
      {"", Error(""), {"t1", 301, -1, "", ""}},
  };
  for (const auto& c : cases) {
    FakeClient client;
    // Nothing is scripted, so the fake answers with its default record, ErrCode 0, and the call
    // succeeds at the first attempt. want.Code serves as both the input and the expected value.
    ASSERT_TRUE(pushMsg(client, "t1", "10.0.0.1:9902", c.want.Code,
                        c.code_value, c.err, logger_, retry_));
    auto calls = client.push_msg.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].addr, "10.0.0.1:9902");
    EXPECT_EQ(calls[0].req, c.want) << c.want.Msg;
  }
  // sink_ is shared by the rows, so the last entry belongs to the last one: code 301 with an empty
  // error.
  auto last = Entries(*sink_).back();
  EXPECT_EQ(last["level"], "info");
  EXPECT_EQ(last["msg"], "Success push msg");
  EXPECT_EQ(last["TaskID"], "t1");
  EXPECT_EQ(last["Addr"], "10.0.0.1:9902");
  EXPECT_EQ(last["Code"], 301);
  EXPECT_EQ(last["CodeValue"], "");
  EXPECT_EQ(last["ErrorCode"], -1);
  EXPECT_EQ(last["Msg"], "");
  EXPECT_TRUE(sleeps_.empty());
}

// Outcomes that end the call at once: no retry, one Error line whose message
// names the notification.
TEST_F(PushMsgTest, FailsAtOnceWithoutNetworkCondition) {
  // resp_fields tells the two kinds of failure apart: true when the conductor answered with a
  // non-zero ErrCode, false when the call itself failed.
  struct Case {
    const char* name;
    int32_t code;
    Result<wire::PushMsgResponse> answer;
    std::string want_text;
    std::string want_log;
    bool resp_fields;
  } cases[] = {
      {"refused by conductor", 100, wire::PushMsgResponse{3, "no such task"},
       "no such task", "push data transfer process to conductor failed", true},
      {"refused with empty text", 300, wire::PushMsgResponse{1, ""}, "",
       "push v2v message (code:300) to conductor failed", true},
      {"wrong answer type", 301,
       Error("push msg resp type not match", Errc::kMismatch),
       "push msg resp type not match",
       "push v2v message (code:301) to conductor failed", false},
      // Worded like a network failure but without the condition: not retried.
      {"text alone is not a condition", 100,
       Error("connection refused", Errc::kInvalid), "connection refused",
       "push data transfer process to conductor failed", false},
      {"reset by peer", 100, NetError(ECONNRESET), NetError(ECONNRESET).text(),
       "push data transfer process to conductor failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClient client;
    auto sink = std::make_shared<log::MemorySink>();
    // One answer is queued. A wrongly retried call would find the queue empty, take the default
    // success record and fail both the ASSERT_FALSE and the call count.
    client.push_msg.Script(c.answer);
    Status st = pushMsg(client, "t9", "c:1", c.code, "", std::nullopt,
                        log::Logger(sink, log::Level::kDebug), retry_);
    ASSERT_FALSE(st);
    // For a refusal the text is exactly the record's ErrMsg, so a refusal with an empty message is
    // still a failure, just one without text.
    EXPECT_EQ(st.error().text(), c.want_text);
    EXPECT_EQ(client.push_msg.CallCount(), 1u);
    auto entries = Entries(*sink);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["level"], "error");
    EXPECT_EQ(entries[0]["msg"], c.want_log);
    EXPECT_EQ(entries[0]["TaskID"], "t9");
    // A refusal logs the peer's code and message under their own keys, while a failed call logs
    // its error text under "error".
    if (c.resp_fields) {
      EXPECT_EQ(entries[0]["respCode"], c.answer->ErrCode);
      EXPECT_EQ(entries[0]["respMsg"], c.answer->ErrMsg);
    } else {
      EXPECT_EQ(entries[0]["error"], c.want_text);
    }
  }
  EXPECT_TRUE(sleeps_.empty());
}

// Mixes three different conditions in one sequence to show that they share one retry counter,
// which goes on from 1 to 3 when the condition changes.
TEST_F(PushMsgTest, RetriesEveryNetworkConditionUntilAnswered) {
  client_.push_msg.Script(NetError(ECONNREFUSED));
  client_.push_msg.Script(NetError(EHOSTUNREACH));
  client_.push_msg.Script(
      Error("read message type: read tcp: connection timed out",
            std::error_code(ETIMEDOUT, std::generic_category())));
  client_.push_msg.Script(wire::PushMsgResponse{});
  ASSERT_TRUE(
      pushMsg(client_, "t1", "c:1", 300, "", std::nullopt, logger_, retry_));
  EXPECT_EQ(client_.push_msg.CallCount(), 4u);
  // Three failed attempts give three waits of 3 s, with none after the successful fourth call.
  EXPECT_EQ(sleeps_,
            std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(3)));
  EXPECT_THAT(LevelsAndMessages(*sink_),
              ElementsAre(Pair("warn",
                               "push v2v message (code:300) to conductor "
                               "failed due to network, 1 times retry "
                               "after 3s."),
                          Pair("warn",
                               "push v2v message (code:300) to conductor "
                               "failed due to network, 2 times retry "
                               "after 3s."),
                          Pair("warn",
                               "push v2v message (code:300) to conductor "
                               "failed due to network, 3 times retry "
                               "after 3s."),
                          Pair("info", "Success push msg")));
  EXPECT_EQ(Entries(*sink_)[0]["TaskID"], "t1");
}

TEST_F(PushMsgTest, StopEndsTheRetriesWithTheNetworkError) {
  std::atomic<bool> stop{false};
  // More failures are queued than should be used. A call count of 1 then shows that the stop ended
  // the loop, not a lack of errors.
  for (int i = 0; i < 5; ++i) client_.push_msg.Script(NetError(ECONNREFUSED));
  // The flag turns true during the first wait, so it is the check after the wait that ends the
  // loop. The warning is logged before waiting, which is why it precedes the error line.
  RetryOptions retry{.sleep = [&](std::chrono::milliseconds) { stop = true; },
                     .stop = &stop};
  Status st =
      pushMsg(client_, "t1", "c:1", 100, "1,2,3", std::nullopt, logger_, retry);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ECONNREFUSED));
  EXPECT_EQ(client_.push_msg.CallCount(), 1u);
  EXPECT_THAT(
      LevelsAndMessages(*sink_),
      ElementsAre(
          Pair("warn", ::testing::HasSubstr("1 times retry")),
          Pair("error", "push data transfer process to conductor failed")));
}

// The text plays no part: "no route to host" with kInvalid is rejected, and so is a reset
// connection, although it has a real errno.
TEST(IsNetworkUnreachableTest, DecidesByCondition) {
  EXPECT_TRUE(IsNetworkUnreachable(NetError(ECONNREFUSED)));
  EXPECT_TRUE(IsNetworkUnreachable(NetError(EHOSTUNREACH)));
  EXPECT_TRUE(IsNetworkUnreachable(NetError(ETIMEDOUT)));
  EXPECT_TRUE(IsNetworkUnreachable(NetError(EAGAIN)));
  EXPECT_FALSE(IsNetworkUnreachable(NetError(ECONNRESET)));
  EXPECT_FALSE(IsNetworkUnreachable(Error("no route to host", Errc::kInvalid)));
  EXPECT_FALSE(IsNetworkUnreachable(Error("EOF", Errc::kEof)));
}

// Over real connections: the conductor's port is closed at first and opens
// while the notification keeps retrying.
TEST_F(PushMsgTest, ReachesTheConductorOnceItListens) {
  testing::TestCertificate cert;
  ASSERT_TRUE(cert.ok());
  auto client = ExternalClient::New(cert.pem());
  ASSERT_TRUE(client);

  std::string port;
  {
    // Started only to learn a port that can be bound. The probe is destroyed at the end of the
    // block, so the first attempts at this port are refused.
    auto probe = testing::ScriptedPeer::Start(cert.pem(), {});
    ASSERT_TRUE(probe);
    port = (*probe)->Port();
  }
  std::unique_ptr<testing::ScriptedPeer> conductor;
  int waits = 0;
  RetryOptions retry{.sleep = [&](std::chrono::milliseconds) {
    // Waits 1 and 2 return at once, and the third starts the conductor on the probed port.
    // Attempts 1 to 3 are therefore refused and the fourth is answered, giving three warnings and
    // one info line.
    if (++waits < 3) return;
    auto peer = testing::ScriptedPeer::Start(
        cert.pem(),
        {testing::PeerAnswer::ReplyWith(wire::kPushMsgResponse,
                                        wire::PushMsgResponse{})},
        port);
    ASSERT_TRUE(peer) << peer.error().text();
    // Moved to the outer pointer so that the peer outlives this callback and can still answer the
    // next attempt.
    conductor = std::move(peer).value();
  }};
  ASSERT_TRUE(pushMsg(**client, "t1", "127.0.0.1:" + port, 100, "50,10,500",
                      std::nullopt, logger_, retry));
  auto lines = LevelsAndMessages(*sink_);
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        lines[i].second,
        fmt::format("push data transfer process to conductor failed due to "
                    "network, {} times retry after 3s.",
                    i + 1));
  }
  EXPECT_THAT(lines[3], Pair("info", "Success push msg"));
  ASSERT_TRUE(conductor);
  // The refused attempts never reached this peer, so it has one request, and that request still
  // carries the full original content after the retries.
  auto got = conductor->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, wire::kPushMsgRequest);
  wire::PushMsgRequest sent;
  ASSERT_TRUE(sent.Unmarshal(got[0].value));
  EXPECT_EQ(sent, (wire::PushMsgRequest{"t1", 100, 0, "50,10,500", ""}));
}

// A rejected certificate carries none of the network conditions, so pushMsg gives up after the
// first attempt, with no wait and a single error line.
TEST_F(PushMsgTest, UntrustedConductorIsNotRetried) {
  testing::TestCertificate trusted, stranger;
  ASSERT_TRUE(trusted.ok() && stranger.ok());
  auto client = ExternalClient::New(trusted.pem());
  ASSERT_TRUE(client);
  // The scripted success would make the call pass if the client accepted this certificate, so the
  // failure below comes from the certificate check.
  auto conductor = testing::ScriptedPeer::Start(
      stranger.pem(), {testing::PeerAnswer::ReplyWith(
                          wire::kPushMsgResponse, wire::PushMsgResponse{})});
  ASSERT_TRUE(conductor);
  Status st = pushMsg(**client, "t1", (*conductor)->Addr(), 300, "",
                      std::nullopt, logger_, retry_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("certificate"), std::string::npos)
      << st.error().text();
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_THAT(LevelsAndMessages(*sink_),
              ElementsAre(Pair(
                  "error", "push v2v message (code:300) to conductor failed")));
}

}  // namespace
}  // namespace kestrova::peers
