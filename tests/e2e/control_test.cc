// Task control over the wire, as a conductor drives it: set-up into image
// files, reload after a restart, the refusals that must leave nothing
// behind, and one control cycle (snapshot, snapshot report, removal) against
// scripted source-side and conductor peers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/fs.h"
#include "e2e/harness.h"
#include "peers/testing/scripted_peer.h"
#include "wire/codes.h"
#include "wire/records.h"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;
using peers::testing::PeerAnswer;
using peers::testing::ScriptedPeer;
using peers::testing::TestCertificate;
namespace stdfs = std::filesystem;

// A distinctive value sent as Passwd in the snapshot and removal requests. The last test searches
// the daemon's log and the stored task file for this exact text, so it must not occur there for
// any other reason.
constexpr char kPassword[] = "vc-Secret-77";

// Helpers that return a value cannot use ASSERT_*, so a failed Marshal() is recorded as a test
// failure and the caller carries on with an empty string.
template <typename Record>
std::string Bytes(const Record& r) {
  auto b = r.Marshal();
  EXPECT_TRUE(b);
  return b ? *b : std::string();
}

// One exchange with the daemon, decoded; fails the test on a transport error.
template <typename Resp>
Resp Ask(const Daemon& d, uint8_t type, const std::string& value,
         uint8_t want_type) {
  // Starts with ErrCode 0, so after a failed exchange or decode the caller's own check for ErrCode
  // 0 still passes. The EXPECT lines here are what fail the test in that case.
  Resp resp;
  auto r = Exchange(d.Addr(), d.CertPath(), type, value);
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return resp;
  EXPECT_EQ(r->first, want_type);
  EXPECT_TRUE(resp.Unmarshal(r->second));
  return resp;
}

// Paths are sorted because directory iteration has no defined order, which lets two listings be
// compared with ==. Subdirectories are listed too, but contents and sizes are not compared.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A sparse image file standing for a target disk.
std::string Image(const std::string& path, uint64_t size) {
  // Writing one byte creates the file, and the temporary stream closes it at the end of the
  // statement. That has to come first, since resize_file works only on an existing file; it then
  // extends the file with zeros to the requested size.
  std::ofstream(path, std::ios::binary).put('\0');
  stdfs::resize_file(path, size);
  return path;
}

// MappedUuid is left empty, so the target is named by its device path alone, and the refusal for
// an outside device relies on that. The volume path "/" is the key later looked up in the task
// file's VolumeMap.
wire::SetupTaskTransportRequest SetupRequest(const std::string& id,
                                             const std::string& device) {
  wire::VolumeInfo root;
  root.Path = "/";
  root.Type = "disk";  // used whole: no partitioning of the image
  root.FileSystem = "ext4";
  // 64 << 20 is 67108864 bytes, the same size the tests give the image file.
  root.Capacity = 64 << 20;
  root.UseType = "root";
  root.MountPoint = "/";
  root.MappedDevice = device;
  wire::SetupTaskTransportRequest r;
  r.TaskID = id;
  r.HostOsType = "linux";
  r.HostOsName = "Debian 12";
  r.KernelVer = "6.1.0";
  r.Agent = true;
  r.VolumeInfos = {root};
  return r;
}

class ControlTest : public ::testing::Test {
 protected:
  // `extra` is appended as raw configuration text after the directory setting, so each line in it
  // needs its own quotes and newline.
  DaemonOptions Options(const std::string& extra = "") const {
    DaemonOptions o;
    o.extra_config =
        "unmapped-device-dir = \"" + unmapped_.path() + "\"\n" + extra;
    return o;
  }

  // A fixture member outlives the locals of the test body, so the directory is still there while
  // the Daemon shuts down. Each test gets a fresh one.
  TempDir unmapped_;
};

TEST_F(ControlTest, SetupWritesTheTaskFileAndARestartReloadsIt) {
  std::string disk = Image(unmapped_ / "root.img", 64 << 20);
  Daemon d(Options());
  ASSERT_TRUE(d.Start());

  auto resp = Ask<wire::SetupTaskTransportResponse>(
      d, wire::kSetupTaskTransportRequest, Bytes(SetupRequest("t1", disk)),
      wire::kSetupTaskTransportResponse);
  EXPECT_EQ(resp.ErrCode, 0) << resp.ErrMsg;
  std::string file = d.TasksDir() + "/task_t1";
  auto text = fs::ReadFile(file);
  ASSERT_TRUE(text) << text.error().text();
  auto task = nlohmann::json::parse(*text);
  EXPECT_EQ(task["ID"], "t1");
  EXPECT_EQ(task["ConductorAddr"], "127.0.0.1:9900");
  EXPECT_EQ(task["VolumeMap"]["/"], disk);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits and leaves only the permissions: read and write for owner
  // and group, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  ASSERT_TRUE(d.Restart());
  // The log line is awaited first, because the loop below reads the log once and does not retry.
  ASSERT_TRUE(d.WaitForLog("Success full load task from file", 2s));
  bool named = false;
  // value() with a default lets log entries without a "msg" or "File" key pass through without
  // throwing.
  for (const auto& j : d.LogLines()) {
    if (j.value("msg", "") == "Success full load task from file")
      named = j.value("File", "") == file;
  }
  EXPECT_TRUE(named);

  // The reloaded task answers to its ID: removal finds it and moves its file.
  wire::RemoveTaskTransportRequest remove;
  remove.TaskID = "t1";
  auto removed = Ask<wire::RemoveTaskTransportResponse>(
      d, wire::kRemoveTaskTransportRequest, Bytes(remove),
      wire::kRemoveTaskTransportResponse);
  EXPECT_EQ(removed.ErrCode, 0) << removed.ErrMsg;
  // Removal must keep the record: the file leaves the tasks directory and appears under deleted/
  // with the same name.
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_TRUE(stdfs::exists(d.TasksDir() + "/deleted/task_t1"));
}

TEST_F(ControlTest, RefusedSetupsWriteNothingAnywhere) {
  std::string disk = Image(unmapped_ / "root.img", 64 << 20);
  TempDir elsewhere;
  std::string outside = elsewhere / "precious.img";
  { std::ofstream(outside) << "keep me"; }
  Daemon d(Options());
  ASSERT_TRUE(d.Start());
  // Taken after the start, so whatever the daemon creates while starting is in both listings and
  // only changes made by the requests show up.
  auto before = Listing(d.Dir().path());
  auto before_elsewhere = Listing(elsewhere.path());

  struct Case {
    std::string name;
    wire::SetupTaskTransportRequest req;
    std::string error;  // start of ErrMsg
  } cases[] = {
      {"parent path", SetupRequest("../x", disk), "invalid TaskID \"../x\""},
      {"dot", SetupRequest(".", disk), "invalid TaskID \".\""},
      {"slash", SetupRequest("a/b", disk), "invalid TaskID \"a/b\""},
      {"empty", SetupRequest("", disk), "invalid TaskID"},
      {"device outside the unmapped directory", SetupRequest("t2", outside),
       "volume /: no MappedUuid and device " + outside +
           " is not inside the unmapped device directory"},
  };
  for (const auto& c : cases) {
    auto resp = Ask<wire::SetupTaskTransportResponse>(
        d, wire::kSetupTaskTransportRequest, Bytes(c.req),
        wire::kSetupTaskTransportResponse);
    EXPECT_EQ(resp.ErrCode, 1) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test: "invalid
    // TaskID" accepts any text that follows it.
    EXPECT_EQ(resp.ErrMsg.rfind(c.error, 0), 0u)
        << c.name << ": " << resp.ErrMsg;
  }
  auto after = Listing(d.Dir().path());
  // The log grows; nothing else in the daemon's directory may change.
  std::erase(before, d.Dir() / "transport.log");
  std::erase(after, d.Dir() / "transport.log");
  EXPECT_EQ(after, before);
  // The listing is recursive and includes directories, so even an empty subdirectory left by a
  // refused set-up would fail this.
  EXPECT_TRUE(Listing(d.TasksDir()).empty());
  EXPECT_EQ(Listing(elsewhere.path()), before_elsewhere);
  // The listing above compares names only; this checks the contents. A failed read yields "" and
  // so fails as well.
  EXPECT_EQ(fs::ReadFile(outside).value_or(""), "keep me");
  EXPECT_EQ(Listing(unmapped_.path()), std::vector<std::string>{disk});
  EXPECT_TRUE(d.WaitForLog("process setup task transport error", 1s));
}

TEST_F(ControlTest, SecondTaskOnATargetFileOfAnotherIsRefused) {
  std::string disk = Image(unmapped_ / "root.img", 64 << 20);
  std::string link = unmapped_ / "same.img";
  // The link has another path but leads to the same file, so comparing device paths as text would
  // not detect the clash.
  stdfs::create_symlink(disk, link);
  Daemon d(Options());
  ASSERT_TRUE(d.Start());
  auto setup = [&](const std::string& id, const std::string& device) {
    return Ask<wire::SetupTaskTransportResponse>(
        d, wire::kSetupTaskTransportRequest, Bytes(SetupRequest(id, device)),
        wire::kSetupTaskTransportResponse);
  };
  ASSERT_EQ(setup("t1", disk).ErrCode, 0);
  // The exact bytes are kept so that the refusals can be shown to leave t1's file unaltered, not
  // merely present.
  auto before = fs::ReadFile(d.TasksDir() + "/task_t1");
  ASSERT_TRUE(before);

  for (const std::string& device : {disk, link}) {
    auto resp = setup("t2", device);
    EXPECT_EQ(resp.ErrCode, 1) << device;
    // The message names the device as the request gave it, so for the second pass it holds the
    // link's path and not the image's.
    EXPECT_EQ(resp.ErrMsg, "target disk " + device +
                               " of volume \"/\" is already mapped by task t1");
  }
  EXPECT_FALSE(stdfs::exists(d.TasksDir() + "/task_t2"));
  EXPECT_EQ(fs::ReadFile(d.TasksDir() + "/task_t1").value_or(""), *before);

  // Once t1 is removed the disk is free for another task.
  wire::RemoveTaskTransportRequest remove;
  remove.TaskID = "t1";
  EXPECT_EQ(Ask<wire::RemoveTaskTransportResponse>(
                d, wire::kRemoveTaskTransportRequest, Bytes(remove),
                wire::kRemoveTaskTransportResponse)
                .ErrCode,
            0);
  // Uses the ID and the link that were refused above, so neither refusal may have left anything
  // behind that blocks them.
  auto resp = setup("t2", link);
  EXPECT_EQ(resp.ErrCode, 0) << resp.ErrMsg;
  EXPECT_TRUE(stdfs::exists(d.TasksDir() + "/task_t2"));
}

TEST_F(ControlTest, SnapshotReportAndRemovalReachTheirPeers) {
  TestCertificate cert;
  ASSERT_TRUE(cert.ok());
  wire::PushMsgResponse accepted, refused;
  refused.ErrCode = 3;
  refused.ErrMsg = "conductor stopped the task";
  // Conductor: the relayed snapshot report, the completion notice, then a
  // refusal of the next message.
  auto conductor = ScriptedPeer::Start(
      cert.pem(), {PeerAnswer::ReplyWith(wire::kPushMsgResponse, accepted),
                   PeerAnswer::ReplyWith(wire::kPushMsgResponse, accepted),
                   PeerAnswer::ReplyWith(wire::kPushMsgResponse, refused)});
  ASSERT_TRUE(conductor) << conductor.error().text();
  // The answers are listed in the order the requests arrive: the snapshot first, the removal at
  // the end of the test.
  auto packer = ScriptedPeer::Start(
      cert.pem(), {PeerAnswer::ReplyWith(wire::kCreateHostSnapshotResponse,
                                         wire::CreateHostSnapshotResponse{}),
                   PeerAnswer::ReplyWith(wire::kRemoveTaskHostResponse,
                                         wire::RemoveTaskHostResponse{})});
  ASSERT_TRUE(packer) << packer.error().text();

  std::string disk = Image(unmapped_ / "root.img", 64 << 20);
  Daemon d(Options("conductor-port = \"" + (*conductor)->Port() + "\"\n" +
                   "packer-port = \"" + (*packer)->Port() + "\"\n" +
                   "ca-certificate = \"" + cert.pem() + "\"\n" +
                   "transport-ip = \"127.0.0.9\"\n"));
  ASSERT_TRUE(d.Start());
  ASSERT_EQ(
      Ask<wire::SetupTaskTransportResponse>(d, wire::kSetupTaskTransportRequest,
                                            Bytes(SetupRequest("t1", disk)),
                                            wire::kSetupTaskTransportResponse)
          .ErrCode,
      0);

  wire::CreateTransportSnapshotRequest snap;
  snap.TaskID = "t1";
  snap.HostAddr = "127.0.0.1";
  snap.SnapshotTimes = 1;
  snap.SrcVolumePaths = {"/"};
  snap.Agent = true;
  snap.Passwd = kPassword;
  auto snapped = Ask<wire::CreateTransportSnapshotResponse>(
      d, wire::kCreateTransportSnapshotRequest, Bytes(snap),
      wire::kCreateTransportSnapshotResponse);
  EXPECT_EQ(snapped.ErrCode, 0) << snapped.ErrMsg;
  auto got = (*packer)->Received();
  // Must be fatal, since the next lines index into the vector.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, wire::kCreateHostSnapshotRequest);
  wire::CreateHostSnapshotRequest relayed;
  ASSERT_TRUE(relayed.Unmarshal(got[0].value));
  EXPECT_EQ(relayed.SnapshotTimes, 1);
  EXPECT_EQ(relayed.Passwd, kPassword);
  EXPECT_EQ(relayed.TransportIP, "127.0.0.9");

  // An empty snapshot: relayed as is, then reported complete.
  wire::PushMsgRequest report{"t1", 0, 0, "0", ""};
  auto pushed = Ask<wire::PushMsgResponse>(
      d, wire::kPushMsgRequest, Bytes(report), wire::kPushMsgResponse);
  EXPECT_EQ(pushed.ErrCode, 0) << pushed.ErrMsg;
  auto notes = (*conductor)->Received();
  ASSERT_EQ(notes.size(), 2u);
  wire::PushMsgRequest first, second;
  ASSERT_TRUE(first.Unmarshal(notes[0].value));
  ASSERT_TRUE(second.Unmarshal(notes[1].value));
  EXPECT_EQ(first, report);
  EXPECT_EQ(second, (wire::PushMsgRequest{"t1", 100, 0, "100,0,0", ""}));
  // A failed read parses as an empty object, whose missing keys read as null and fail the
  // comparisons below instead of throwing.
  auto task = nlohmann::json::parse(
      fs::ReadFile(d.TasksDir() + "/task_t1").value_or("{}"));
  EXPECT_EQ(task["Progress"], 100);
  EXPECT_EQ(task["SnapshotTimes"], 1);
  // The request gave the host without a port; the stored address has the configured packer port
  // added.
  EXPECT_EQ(task["HostAddr"], "127.0.0.1:" + (*packer)->Port());

  // The conductor has one scripted answer left, the refusal, and the last case uses it. Its
  // ErrCode 3 reaches the sender as -1, while its message arrives unchanged.
  struct Case {
    std::string name;
    wire::PushMsgRequest msg;
    int32_t err_code;
    std::string err_msg;
  } cases[] = {
      {"unhandled code", {"t1", 2, 0, "", ""}, 100, "unhandlered code: 2"},
      {"unknown task", {"nope", 1, 0, "", ""}, -1, "task not exists: nope"},
      {"conductor refuses",
       {"t1", 1, 0, "hello", ""},
       -1,
       "conductor stopped the task"},
  };
  for (const auto& c : cases) {
    auto r = Ask<wire::PushMsgResponse>(d, wire::kPushMsgRequest, Bytes(c.msg),
                                        wire::kPushMsgResponse);
    EXPECT_EQ(r.ErrCode, c.err_code) << c.name;
    EXPECT_EQ(r.ErrMsg, c.err_msg) << c.name;
  }
  // Two messages came from the report and one from the last case, so the unhandled code and the
  // unknown task were answered without contacting the conductor.
  EXPECT_EQ((*conductor)->Received().size(), 3u);

  wire::RemoveTaskTransportRequest remove;
  remove.TaskID = "t1";
  remove.Agent = true;
  remove.Passwd = kPassword;
  auto removed = Ask<wire::RemoveTaskTransportResponse>(
      d, wire::kRemoveTaskTransportRequest, Bytes(remove),
      wire::kRemoveTaskTransportResponse);
  EXPECT_EQ(removed.ErrCode, 0) << removed.ErrMsg;
  got = (*packer)->Received();
  // Received() is cumulative: entry 0 is still the snapshot request and entry 1 is the removal.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].type, wire::kRemoveTaskHostRequest);
  EXPECT_TRUE(stdfs::exists(d.TasksDir() + "/deleted/task_t1"));

  auto log = fs::ReadFile(d.Dir() / "transport.log").value_or("");
  // Shows that the log was really read and covers the snapshot request. Without it, an unreadable
  // log would become "" and the password check below would pass with nothing to search. The text
  // is matched letter for letter.
  EXPECT_NE(log.find("CreateTransportSnapshotReqeust received"),
            std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(fs::ReadFile(d.TasksDir() + "/deleted/task_t1")
                .value_or("")
                .find(kPassword),
            std::string::npos);
}

}  // namespace
}  // namespace kestrova::e2e
