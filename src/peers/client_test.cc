#include "peers/client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "log/testing.h"
#include "net/testing/silent_listener.h"
#include "peers/testing/scripted_peer.h"
#include "wire/codes.h"

namespace kestrova::peers {
namespace {

using testing::PeerAnswer;
using testing::ScriptedPeer;
using testing::TestCertificate;

// Drops the record and keeps the error, which lets calls with different response types share the
// CallFn signature. A record with a non-zero ErrCode still counts as success here, since ErrCode
// is not looked at.
template <typename T>
Status StatusOf(const Result<T>& r) {
  if (!r) return r.error();
  return Ok();
}

class ClientTest : public ::testing::Test {
 protected:
  // The client is built from the same PEM that StartPeer serves, which is what lets its
  // connections succeed. A fatal assertion here also keeps the test body from running with a null
  // client_.
  void SetUp() override {
    ASSERT_TRUE(cert_.ok());
    auto client = ExternalClient::New(cert_.pem());
    ASSERT_TRUE(client) << client.error().text();
    client_ = *client;
  }

  // Returns null when the peer does not start, so callers must ASSERT_TRUE the pointer before
  // using it. The check inside is an EXPECT because gtest's fatal assertions need a function
  // returning void.
  std::unique_ptr<ScriptedPeer> StartPeer(std::vector<PeerAnswer> answers) {
    auto peer = ScriptedPeer::Start(cert_.pem(), std::move(answers));
    EXPECT_TRUE(peer) << peer.error().text();
    return peer ? std::move(peer).value() : nullptr;
  }

  TestCertificate cert_;
  std::shared_ptr<ExternalClient> client_;
};

using CallFn = std::function<Status(Client&, const std::string& addr)>;

// The flag is bound now and the address supplied later, per table row. True selects the packer
// family's behaviour and false the vmware family's, which shows in the different mismatch texts
// for the same code 14.
CallFn HostInfo(bool agent) {
  return [agent](Client& c, const std::string& a) {
    return StatusOf(c.CallGetHostInfoRequest(a, agent, {}));
  };
}
CallFn Snapshot(bool agent) {
  return [agent](Client& c, const std::string& a) {
    return StatusOf(c.CallCreateHostSnapshotRequest(a, agent, {}));
  };
}
CallFn Remove(bool agent) {
  return [agent](Client& c, const std::string& a) {
    return StatusOf(c.CallRemoveTaskHostRequest(a, agent, {}));
  };
}
Status ListVM(Client& c, const std::string& a) {
  return StatusOf(c.CallListVMRequest(a, {}));
}
Status PushMsg(Client& c, const std::string& a) {
  return StatusOf(c.CallPushMsgRequest(a, {}));
}
Status PushData(Client& c, const std::string& a) {
  return StatusOf(c.CallPushDataRequest(a, {}));
}
Status PushBoot(Client& c, const std::string& a) {
  return StatusOf(c.CallPushBootDataRequest(a, {}));
}
// Sends an encoded empty boot data request whichever code is given. That is enough for the table,
// which checks the type code that arrived and not the payload.
CallFn Raw(uint8_t code) {
  return [code](Client& c, const std::string& a) {
    auto bytes = wire::PushBootDataRequest{}.Marshal();
    return StatusOf(c.CallPushDataRaw(a, code, *bytes));
  };
}

// A valid empty answer of the record `type` carries (all answers but these
// two hold just ErrCode and ErrMsg).
PeerAnswer Empty(uint8_t type) {
  if (type == wire::kGetHostInfoResponse)
    return PeerAnswer::ReplyWith(type, wire::GetHostInfoResponse{});
  if (type == wire::kListVMResponse)
    return PeerAnswer::ReplyWith(type, wire::ListVMResponse{});
  // The type sent comes from the argument and not from the record, so this one body can answer as
  // 19, 21, 23 or 26.
  return PeerAnswer::ReplyWith(type, wire::PushMsgResponse{});
}

// Every call sends its request code; the answer decides the outcome. The
// source-side families report a peer that closed before answering with their
// mismatch text; the transport family passes the read error through.
TEST_F(ClientTest, CallPatternPerFamily) {
  // In the last row the answer bytes are 08 00: tag 8 is field 1 as a varint, with value 0, so
  // ErrCode is present and ErrMsg is missing. The explicit length 2 keeps the zero byte, at which
  // a plain C string would end.
  struct Case {
    const char* name;
    CallFn call;
    PeerAnswer answer;
    uint8_t want_code;
    std::string want_error;  // empty: success
    // Fits the mismatch rows. Rows that fail while reading or decoding the answer override it, and
    // success rows never look at it.
    Errc want_errc = Errc::kMismatch;
  } cases[] = {
      {"packer host info, peer closes", HostInfo(true), PeerAnswer::Close(), 14,
       "trans info resp type not match"},
      {"vmware host info, peer closes", HostInfo(false), PeerAnswer::Close(),
       14, "get host info resp type not match"},
      {"vmware host info, answered 19", HostInfo(false), Empty(19), 14,
       "get host info resp type not match"},
      {"packer host info, answered 15", HostInfo(true), Empty(15), 14, ""},
      {"vmware list vms, answered 15", ListVM, Empty(15), 16,
       "list vms resp type not match"},
      {"vmware list vms, answered 17", ListVM, Empty(17), 16, ""},
      {"packer snapshot, answered 21", Snapshot(true), Empty(21), 18,
       "trans info resp type not match"},
      {"vmware snapshot, peer closes", Snapshot(false), PeerAnswer::Close(), 18,
       "trans info resp type not match"},
      {"vmware snapshot, answered 19", Snapshot(false), Empty(19), 18, ""},
      {"packer remove, peer closes", Remove(true), PeerAnswer::Close(), 20,
       "trans info resp type not match"},
      {"vmware remove, answered 21", Remove(false), Empty(21), 20, ""},
      {"push msg, peer closes", PushMsg, PeerAnswer::Close(), 25,
       "read message type: EOF", Errc::kEof},
      {"push msg, answered 23", PushMsg, Empty(23), 25,
       "push msg resp type not match"},
      {"push data, peer closes", PushData, PeerAnswer::Close(), 22,
       "read message type: EOF", Errc::kEof},
      {"push data, answered 26", PushData, Empty(26), 22,
       "push data resp type not match"},
      {"push data, answered 23", PushData, Empty(23), 22, ""},
      {"push boot data, answered 23", PushBoot, Empty(23), 24, ""},
      {"push boot data, answered 26", PushBoot, Empty(26), 24,
       "push boot data resp type not match"},
      {"raw data, answered 23", Raw(22), Empty(23), 22, ""},
      {"raw boot data, answered 26", Raw(24), Empty(26), 24,
       "push boot data resp type not match"},
      {"push msg, answer not decodable", PushMsg, PeerAnswer::Reply(26, "\xff"),
       25, "proto: cannot parse invalid wire-format data", Errc::kInvalid},
      {"push msg, answer lacks ErrMsg", PushMsg,
       PeerAnswer::Reply(26, std::string("\x08\x00", 2)), 25,
       "proto: required field \"ErrMsg\" not set", Errc::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer per row means Received() holds that row's request alone, so the size check below
    // also shows that the client sent it once.
    auto peer = StartPeer({c.answer});
    ASSERT_TRUE(peer);
    Status st = c.call(*client_, peer->Addr());
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want_error);
      EXPECT_TRUE(st.error().Is(c.want_errc));
    }
    // Checked for failing rows too: the request must have gone out before the answer was judged.
    auto got = peer->Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, c.want_code);
  }
}

// ErrCode 7 must reach the caller as an ordinary record, not as a call error. The request is then
// decoded from the bytes the peer captured and compared whole, including the order of the two
// volume paths.
TEST_F(ClientTest, PeerFailureComesBackAsRecord) {
  wire::CreateHostSnapshotResponse answer{.ErrCode = 7,
                                          .ErrMsg = "snapshot busy"};
  auto peer = StartPeer(
      {PeerAnswer::ReplyWith(wire::kCreateHostSnapshotResponse, answer)});
  ASSERT_TRUE(peer);
  wire::CreateHostSnapshotRequest req;
  req.TaskID = "t1";
  req.SrcVolumePaths = {"/dev/sda1", "/dev/sda2"};
  auto resp = client_->CallCreateHostSnapshotRequest(peer->Addr(), true, req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(*resp, answer);

  auto got = peer->Received();
  ASSERT_EQ(got.size(), 1u);
  wire::CreateHostSnapshotRequest sent;
  ASSERT_TRUE(sent.Unmarshal(got[0].value));
  EXPECT_EQ(sent, req);
}

TEST_F(ClientTest, RawRelayForwardsTheValueUnchanged) {
  wire::PushDataRequest req;
  req.TaskID = "t1";
  req.Datas = {{.Offset = 4096, .Length = 3, .AllZero = false, .Buf = "abc"}};
  // Two bytes are appended to this encoding below: 0x78 is 15 << 3 with wire type 0, a varint
  // field 15, and 0x01 is its value.
  auto bytes = req.Marshal();
  ASSERT_TRUE(bytes);
  // Unknown field 15 would be lost by a decode/encode round trip.
  std::string value = *bytes + std::string("\x78\x01", 2);

  auto peer = StartPeer({Empty(wire::kPushDataResponse)});
  ASSERT_TRUE(peer);
  auto resp =
      client_->CallPushDataRaw(peer->Addr(), wire::kPushDataRequest, value);
  ASSERT_TRUE(resp) << resp.error().text();
  auto got = peer->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, wire::kPushDataRequest);
  EXPECT_EQ(got[0].value, value);

  // Code 25 is a real request code but not one of the two relayed as data (22 and 24), so it is
  // refused on the code alone.
  auto refused =
      client_->CallPushDataRaw(peer->Addr(), wire::kPushMsgRequest, value);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(Errc::kInvalid));
  EXPECT_EQ(peer->Received().size(), 1u);  // nothing dialled
}

TEST_F(ClientTest, DialFailuresKeepTheirCondition) {
  std::string closed_addr;
  {
    // The peer lives only in this block. Its destruction closes the port, so the address kept in
    // closed_addr refuses the connection afterwards.
    auto peer = StartPeer({});
    ASSERT_TRUE(peer);
    closed_addr = peer->Addr();
  }
  auto refused = client_->CallGetHostInfoRequest(closed_addr, true, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ECONNREFUSED)) << refused.error().text();

  // This peer presents a certificate the client was not built with. It is started directly because
  // StartPeer always serves cert_.
  TestCertificate stranger;
  ASSERT_TRUE(stranger.ok());
  auto peer =
      ScriptedPeer::Start(stranger.pem(), {Empty(wire::kPushMsgResponse)});
  ASSERT_TRUE(peer);
  auto untrusted = client_->CallPushMsgRequest((*peer)->Addr(), {});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos)
      << untrusted.error().text();
  // The certificate is rejected before the request is written, so the peer has recorded nothing
  // and its scripted answer stays unused.
  EXPECT_TRUE((*peer)->Received().empty());
}

// A peer that never answers ends the call at the limit that applies, whether
// it stays silent before the handshake or after the request, and the limit
// is logged. A source-side family keeps its mismatch text for a type read
// that failed, but the time-out behind it is logged all the same.
TEST_F(ClientTest, APeerThatNeverAnswersEndsTheCallAtItsLimit) {
  using namespace std::chrono_literals;
  using Mode = net::testing::SilentListener::Mode;
  struct Case {
    const char* name;
    bool tls_peer;  // else a TCP listener that never accepts
    CallFn call;
    int64_t request_type;
    int64_t limit_ms;
    std::string text_start;  // of the call's error
    bool timed_out;          // the error's condition is ETIMEDOUT
  } cases[] = {
      {"push msg, silent after the request", true, PushMsg, 25, 300,
       "read message type: read tcp 127.0.0.1:", true},
      {"push msg, no handshake", false, PushMsg, 25, 200,
       "connect tcp 127.0.0.1:", true},
      {"packer, silent after the request", true, Snapshot(true), 18, 300,
       "trans info resp type not match", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log;
    CallLimits limits{.connect = 200ms, .answer = 300ms, .logger = log.logger};
    auto client = ExternalClient::New(cert_.pem(), limits);
    ASSERT_TRUE(client);
    std::unique_ptr<ScriptedPeer> tls_peer;
    std::unique_ptr<net::testing::SilentListener> tcp_peer;
    std::string addr;
    if (c.tls_peer) {
      tls_peer = StartPeer({PeerAnswer::Silent()});
      ASSERT_TRUE(tls_peer);
      addr = tls_peer->Addr();
    } else {
      auto l = net::testing::SilentListener::Start(Mode::kAcceptsSilently);
      ASSERT_TRUE(l) << l.error().text();
      tcp_peer = std::move(*l);
      addr = tcp_peer->Addr();
    }
    Status st = c.call(**client, addr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.text_start))
        << st.error().text();
    EXPECT_EQ(st.error().Is(ETIMEDOUT), c.timed_out) << st.error().text();
    auto logged = log.With("Peer call timed out");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].value("Addr", ""), addr);
    EXPECT_EQ(logged[0].value("RequestType", int64_t{0}), c.request_type);
    EXPECT_EQ(logged[0].value("limitMs", int64_t{0}), c.limit_ms);
    EXPECT_TRUE(logged[0].value("error", "").ends_with(": i/o timeout"))
        << logged[0].dump();
  }
}

}  // namespace
}  // namespace kestrova::peers
