// The conductor's queries over the wire: this machine's description and the
// two relays to the source side, against scripted packer and VMware peers.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/fs.h"
#include "e2e/harness.h"
#include "peers/testing/scripted_peer.h"
#include "transport.pb.h"
#include "wire/codes.h"
#include "wire/records.h"

namespace kestrova::e2e {
namespace {

using peers::testing::PeerAnswer;
using peers::testing::ScriptedPeer;
using peers::testing::TestCertificate;

// Goes out in every relayed query and is then searched for in the daemon's log, so it has to be
// text that no log line would contain by chance.
constexpr char kPassword[] = "vc-Secret-91";

// Marshals a record for use as a frame value. A failed Marshal is recorded without ending the
// test, which then goes on with an empty value.
template <typename Record>
std::string Bytes(const Record& r) {
  auto b = r.Marshal();
  EXPECT_TRUE(b);
  return b ? *b : std::string();
}

// The right answer depends on the machine running the test, so the test first looks for dmidecode
// and the firmware table and picks its expectations from that.
TEST(QueryTest, TransportInfoDescribesThisMachine) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  auto r = Exchange(d.Addr(), d.CertPath(), wire::kGetTransportInfoRequest, "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, wire::kGetTransportInfoResponse);
  wire::GetTransportInfoResponse info;
  ASSERT_TRUE(info.Unmarshal(r->second));
  // Checked ahead of the ErrCode branches: the count must be there even when dmidecode is missing
  // or fails.
  EXPECT_GT(info.Processors, 0);
  EXPECT_EQ(info.Manufacturer, "");
  bool has_dmidecode = false;
  for (const char* dir : {"/sbin", "/usr/sbin", "/usr/local/sbin"}) {
    has_dmidecode = has_dmidecode ||
                    std::filesystem::exists(std::string(dir) + "/dmidecode");
  }
  const bool has_dmi_table =
      std::filesystem::exists("/sys/firmware/dmi/tables/DMI");
  // Three cases: without the binary the error text is fixed, with binary, table and root the query
  // must succeed, and otherwise either outcome passes. A dmidecode found only outside the three
  // directories counts as missing.
  if (!has_dmidecode) {
    EXPECT_EQ(info.ErrCode, 1);
    EXPECT_EQ(info.ErrMsg, "Unable to find the 'dmidecode' binary");
  } else if (has_dmi_table && IsRoot()) {
    EXPECT_EQ(info.ErrCode, 0) << info.ErrMsg;
  } else {
    // dmidecode cannot read a table here (no firmware table, or not root):
    // the logical processor count, the first query, is what fails.
    EXPECT_TRUE(info.ErrCode == 0 || info.ErrCode == 1) << info.ErrCode;
  }
  if (info.ErrCode == 0) {
    EXPECT_GT(info.LogicProcessors, 0);
    EXPECT_GT(info.PhysicalMemory, 0);
    EXPECT_NE(info.OsName, "");
  } else {
    // The answer carries the fields filled before the failure.
    EXPECT_NE(info.ErrMsg, "");
    EXPECT_EQ(info.LogicProcessors, 0);
    EXPECT_EQ(info.OsName, "");
    EXPECT_EQ(info.PhysicalMemory, 0);
  }
  EXPECT_TRUE(d.WaitForLog("GetTransportInfoRequest Received",
                           std::chrono::seconds(1)));
}

// A daemon whose packer port and VMware port lead to two scripted peers.
class RelayTest : public ::testing::Test {
 protected:
  // Each list is one peer's script. The peers start before the daemon because their ports, known
  // only once they listen, go into its configuration.
  void Run(std::vector<PeerAnswer> packer, std::vector<PeerAnswer> vmware) {
    ASSERT_TRUE(cert_.ok());
    auto p = ScriptedPeer::Start(cert_.pem(), std::move(packer));
    ASSERT_TRUE(p) << p.error().text();
    auto v = ScriptedPeer::Start(cert_.pem(), std::move(vmware));
    ASSERT_TRUE(v) << v.error().text();
    packer_ = std::move(p).value();
    vmware_ = std::move(v).value();
    DaemonOptions o;
    // With ports 4001 and 4002 the first two lines read packer-port = "4001" and vmware-port =
    // "4002"; the values are quoted because they are TOML strings. Both peers present the same
    // certificate, so one ca-certificate entry covers them.
    o.extra_config = "packer-port = \"" + packer_->Port() +
                     "\"\nvmware-port = \"" + vmware_->Port() +
                     "\"\nca-certificate = \"" + cert_.pem() + "\"\n";
    daemon_ = std::make_unique<Daemon>(o);
    ASSERT_TRUE(daemon_->Start());
  }

  // Exchanges one request and parses the answer as Resp. It returns a value, so it can only use
  // EXPECT checks; after a failed exchange the caller gets a default Resp and its own comparisons
  // run on that. The certificate passed here is the daemon's own, not the peers' cert_.
  template <typename Resp>
  Resp Ask(uint8_t type, const std::string& value, uint8_t want_type) {
    Resp resp;
    auto r = Exchange(daemon_->Addr(), daemon_->CertPath(), type, value);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return resp;
    EXPECT_EQ(r->first, want_type);
    EXPECT_TRUE(resp.Unmarshal(r->second));
    return resp;
  }

  // The raw text, not parsed entries, so a search covers every field of every line. An unreadable
  // file gives "", in which nothing is ever found.
  std::string Log() const {
    return fs::ReadFile(daemon_->Dir() / "transport.log").value_or("");
  }

  // Members are destroyed in reverse order: the daemon is killed first, then the peers stop, and
  // the certificate they use goes last.
  TestCertificate cert_;
  std::unique_ptr<ScriptedPeer> packer_, vmware_;
  std::unique_ptr<Daemon> daemon_;
};

// Builds both what a scripted peer sends and what the test expects back, so comparing whole
// records shows that no field changed on the way.
wire::GetHostInfoResponse SourceHost(int32_t err_code = 0,
                                     std::string err_msg = "") {
  wire::GetHostInfoResponse h;
  h.ErrCode = err_code;
  h.ErrMsg = std::move(err_msg);
  h.HostName = "src-host";
  h.OsName = "CentOS 7";
  wire::VolumeInfo v;
  v.Path = "/dev/sda1";
  v.Type = "part";
  // Computed as an int, which 1 << 30 still fits; 1 << 31 would not.
  v.Capacity = 1 << 30;
  v.UseType = "root";
  v.RootPartitionNum = 1;
  h.VolumeInfos = {v};
  return h;
}

wire::GetTransportHostInfoRequest HostQuery(bool agent) {
  wire::GetTransportHostInfoRequest q;
  q.HostAddr = "127.0.0.1";
  q.Vcenter = "vc";
  q.UserName = "admin";
  q.Passwd = kPassword;
  q.Agent = agent;
  return q;
}

TEST_F(RelayTest, HostInfoGoesToThePeerChosenByTheAgentFlag) {
  // The two answers differ (ErrCode 0 and 4), so the reply itself tells which peer was asked.
  Run({PeerAnswer::ReplyWith(wire::kGetHostInfoResponse, SourceHost())},
      {PeerAnswer::ReplyWith(wire::kGetHostInfoResponse,
                             SourceHost(4, "vcenter login failed"))});
  auto from_packer = Ask<wire::GetHostInfoResponse>(
      wire::kGetTransportHostInfoRequest, Bytes(HostQuery(true)),
      wire::kGetHostInfoResponse);
  EXPECT_EQ(from_packer, SourceHost());
  auto from_vmware = Ask<wire::GetHostInfoResponse>(
      wire::kGetTransportHostInfoRequest, Bytes(HostQuery(false)),
      wire::kGetHostInfoResponse);
  EXPECT_EQ(from_vmware,
            SourceHost(4, "vcenter login failed"));  // the peer's own failure

  // One request at each peer shows that a query goes to the chosen peer alone. The relayed record
  // holds the three login fields and leaves its last two empty; HostAddr and Agent are not passed
  // on.
  for (const auto* peer : {packer_.get(), vmware_.get()}) {
    auto got = peer->Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, wire::kGetHostInfoRequest);
    wire::GetHostInfoRequest relayed;
    ASSERT_TRUE(relayed.Unmarshal(got[0].value));
    EXPECT_EQ(relayed,
              (wire::GetHostInfoRequest{"vc", "admin", kPassword, "", ""}));
  }
  std::string log = Log();
  // Finding the host name proves that the log was read and the answer logged, so the missing
  // password below means something.
  EXPECT_NE(log.find("\"HostName\":\"src-host\""), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(RelayTest, WrongAnswerCodesAndAMissingPeerBecomeErrCodeOne) {
  // Both peers answer with a well-formed frame of the wrong type, so the exchange with the peer
  // works and only the type check can fail. The error text differs by route.
  Run({PeerAnswer::ReplyWith(wire::kListVMResponse, wire::ListVMResponse{})},
      {PeerAnswer::ReplyWith(wire::kListVMResponse, wire::ListVMResponse{})});
  struct Case {
    bool agent;
    std::string err_msg;
  } cases[] = {
      {true, "trans info resp type not match"},
      {false, "get host info resp type not match"},
  };
  for (const auto& c : cases) {
    auto r = Ask<wire::GetHostInfoResponse>(wire::kGetTransportHostInfoRequest,
                                            Bytes(HostQuery(c.agent)),
                                            wire::kGetHostInfoResponse);
    EXPECT_EQ(r.ErrCode, 1) << c.agent;
    EXPECT_EQ(r.ErrMsg, c.err_msg) << c.agent;
  }
  packer_.reset();  // nobody listens on the packer port any more
  auto r = Ask<wire::GetHostInfoResponse>(wire::kGetTransportHostInfoRequest,
                                          Bytes(HostQuery(true)),
                                          wire::kGetHostInfoResponse);
  EXPECT_EQ(r.ErrCode, 1);
  EXPECT_NE(r.ErrMsg.find("connection refused"), std::string::npos) << r.ErrMsg;
  EXPECT_EQ(r.HostName, "");
}

TEST_F(RelayTest, VmListingPassesTheConnectorsAnswerWithoutEntryErrors) {
  wire::ListVMResponse listing;
  for (int i = 0; i < 3; ++i) {
    wire::GetHostInfoResponse vm = SourceHost(7, "entry error");
    vm.VMName = "vm" + std::to_string(i);
    // Copying an element of the vector into itself is allowed even when push_back reallocates.
    // Each entry now has two volumes.
    vm.VolumeInfos.push_back(vm.VolumeInfos[0]);
    listing.VMInfos.push_back(vm);
  }
  wire::ListVMResponse refused;
  refused.ErrCode = 2;
  refused.ErrMsg = "vcenter unreachable";
  // The packer has no script because listings go to the VMware peer, which gives the full listing
  // first and the refusal second.
  Run({}, {PeerAnswer::ReplyWith(wire::kListVMResponse, listing),
           PeerAnswer::ReplyWith(wire::kListVMResponse, refused)});

  auto r = Exchange(daemon_->Addr(), daemon_->CertPath(),
                    wire::kListTransportVMRequest,
                    Bytes(wire::ListVMRequest{"vc", "admin", kPassword}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->first, wire::kListTransportVMResponse);
  // Read with the protocol's own classes: each entry carries ErrCode 0 and
  // an empty ErrMsg, whatever the connector put there.
  ::ListVMResponse wire_answer;
  ASSERT_TRUE(wire_answer.ParseFromString(r->second));
  EXPECT_EQ(wire_answer.errcode(), 0);
  ASSERT_EQ(wire_answer.vminfos_size(), 3);
  for (const auto& vm : wire_answer.vminfos()) {
    EXPECT_EQ(vm.errcode(), 0);
    EXPECT_EQ(vm.errmsg(), "");
    EXPECT_EQ(vm.volumeinfos_size(), 2);
  }
  EXPECT_EQ(wire_answer.vminfos(2).vmname(), "vm2");

  auto second = Ask<wire::ListVMResponse>(
      wire::kListTransportVMRequest,
      Bytes(wire::ListVMRequest{"vc", "admin", kPassword}),
      wire::kListTransportVMResponse);
  // Only the errors of entries are cleared: the listing's own ErrCode 2 and its message arrive
  // unchanged.
  EXPECT_EQ(second, refused);

  auto got = vmware_->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, wire::kListVMRequest);
  // LogLines covers the whole run, so the nine lines are the total for both answers.
  int content_lines = 0;
  for (const auto& j : daemon_->LogLines()) {
    if (j.value("msg", "") == "ListTransportVMResponse") ++content_lines;
  }
  EXPECT_EQ(content_lines, 9);
  EXPECT_EQ(Log().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace kestrova::e2e
