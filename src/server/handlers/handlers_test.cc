/*
 * Drives the request handlers directly, with a fake disk tree, fake tool runner, fake peer client
 * and captured log in place of the machine and the other services. The fixture wires these into
 * one Services value. A test encodes a request record, passes it to a handler either directly or
 * through a route and its writer, then checks the answer, the task in the registry, the task file
 * on disk, the calls the fake peer received and the log lines. Peer answers are scripted before
 * the handler runs, and hooks let a test act in the middle of a peer call. The last tests check
 * the small ID, address and number helpers on their own.
 */
#include "server/handlers/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "peers/fake_client.h"
#include "server/handlers/number.h"
#include "server/handlers/relay_target.h"
#include "server/handlers/task_id.h"
#include "server/writers.h"
#include "task/testing.h"
#include "wire/codes.h"
#include "wire/frame.h"

namespace kestrova::server {
namespace {

using task::testing::FakeBlockTree;
using task::testing::LogCapture;
using task::testing::ReadText;
using task::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Handlers that need the remote host build the task's ConductorAddr from this host and the
// configured conductor port, so the literal conductor addresses in the expectations below must
// change together with it.
constexpr char kPeerHost[] = "10.1.2.3";
// Searched for as a plain substring in every log line and task file by the password test, so it
// has to be a text that appears nowhere else in the requests.
constexpr char kPassword[] = "s3cr3t-Pa55w0rd";

// A connection in memory: what a writer sends is kept and can be read back.
class MemoryConn : public Stream {
 public:
  // Hands out at most what is left unread and returns 0 once everything has been read. The
  // position moves on, so ReadType followed by ReadLV walks through one frame the way it would on
  // a real connection.
  Result<size_t> Read(void* buf, size_t n) override {
    n = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Appends without touching the read position, so reading starts at the first byte the writer
  // sent.
  Status Write(const void* buf, size_t n) override {
    data_.append(static_cast<const char*>(buf), n);
    return Ok();
  }

 private:
  // Every byte written so far; reading does not remove any.
  std::string data_;
  // Never goes past data_.size(), because Read limits n first; the unsigned subtraction in Read
  // depends on that.
  size_t pos_ = 0;
};

// The frame a route answered with: its type and decoded record.
template <typename Resp>
struct Answered {
  // Stays 0 when no frame type could be read, so a later comparison with the expected code fails
  // as well.
  uint8_t type = 0;
  Resp resp;
};

// Encodes a record for use as a request value. A failed encoding is reported through EXPECT and
// gives an empty string, since the ASSERT macros cannot be used in a function that returns a
// value.
template <typename Record>
std::string Bytes(const Record& r) {
  auto b = r.Marshal();
  EXPECT_TRUE(b);
  return b ? *b : std::string();
}

// Names directly inside a directory, subdirectories included. They are sorted because directory
// iteration has no defined order, and a missing directory gives the same empty list as an empty
// one.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a volume whose path doubles as its mount point. A test picks the target either by
// `device`, a path, or by `uuid`, which is matched to a disk of the fake tree; the other one is
// left empty.
wire::VolumeInfo Vol(const std::string& path, const std::string& use,
                     const std::string& type, const std::string& device,
                     const std::string& uuid) {
  wire::VolumeInfo v;
  v.Path = path;
  v.Type = type;
  v.FileSystem = "ext4";
  // 10 GiB, that is 10737418240 bytes. The LL suffix matters: the same shift on a 32-bit int would
  // overflow. The log checks below compare against the same expression.
  v.Capacity = 10LL << 30;
  v.UseType = use;
  v.MountPoint = path;
  v.MappedDevice = device;
  v.MappedUuid = uuid;
  return v;
}

// googletest builds a new fixture for each test, so registry, directories, log and scripted
// answers start empty every time. Tests that loop over several cases within one body have to reset
// what they share themselves.
class HandlersTest : public ::testing::Test {
 protected:
  // The fake tree lives inside the temporary directory, so tmp_ must be constructed before tree_;
  // the declaration order of the members takes care of that.
  HandlersTest() : tree_(tmp_) {
    services_.config.TasksDir = tmp_ / "tasks";
    // Only the connector port is set here. The conductor, packer and listener ports that appear in
    // expected addresses (9900, 9902, 9901) are the configuration's own defaults.
    services_.config.VmwarePort = "9911";
    services_.config.TransportIP = "192.0.2.99";
    services_.paths = tree_.paths;
    // Must follow the assignment of the whole paths value above, which would otherwise overwrite
    // it. Volumes given by device path are accepted only below this directory.
    services_.paths.unmapped_device_dir = tmp_ / "unmapped";
    services_.logger = logs_.logger.With({log::F("service", "transport")});
    services_.runner = runner_;
    services_.registry = std::make_shared<task::Registry>();
    services_.client = client_;
    fs::create_directories(services_.config.TasksDir);
    fs::create_directories(services_.paths.unmapped_device_dir);
    // The disk that set-up requests with Uuid('b') are mapped to; disk_ keeps its path for
    // comparison with VolumeMap and with the error texts.
    disk_ = tree_.AddDisk("vdb", task::testing::Serial('b'));
  }

  std::string TasksDir() const { return services_.config.TasksDir; }
  // Asks the production function for the path, so the tests do not repeat how a task ID becomes a
  // file name.
  std::string TaskFile(const std::string& id) const {
    return task::TaskFilePath(TasksDir(), id);
  }

  // Registers a task as a set-up would have left it.
  std::shared_ptr<task::Task> AddTask(const std::string& id,
                                      const std::string& transport = "") {
    // Writes no task file, so a file found afterwards was stored by the handler under test. A
    // non-empty `transport` makes it a relay task, one that forwards to a next transport.
    auto t = std::make_shared<task::Task>(services_.paths, runner_,
                                          services_.logger);
    t->ID = id;
    t->ConductorAddr = "10.1.2.3:9900";
    t->TransportAddr = transport;
    // The result is not looked at, so the ID must be free. Loops that register t1 repeatedly first
    // install a new registry, unregister the task or let the handler remove it.
    services_.registry->AddTask(t);
    return t;
  }

  // Runs a handler without route or writer, so the test sees the raw response and the separate
  // error before the writer turns the error into ErrCode and ErrMsg.
  template <typename Record, typename Handler>
  auto Call(Handler handler, const Record& rec,
            std::string remote = kPeerHost) {
    // Request::value is only a view, so the bytes are parked in a member that lives through the
    // call instead of in a temporary.
    value_ = Bytes(rec);
    return handler(services_, Request{value_, std::move(remote)});
  }

  // Runs a handler through its route and writer, as the dispatcher does, and
  // decodes the answer.
  template <typename Resp, typename Handler, typename WriterFn>
  Answered<Resp> Serve(Handler handler, WriterFn writer, std::string value,
                       const char* error_msg = "handler error") {
    // Stored in the member for the same reason as in Call: the route reads the request through a
    // view.
    value_ = std::move(value);
    const Services* s = &services_;
    // The level and the remote-host flag are simply stored in the route. `serve` does not look at
    // the flag, which is why the peer host is put into the request by hand below.
    Route route = MakeRoute(
        error_msg, log::Level::kError, true,
        [s, handler](const Request& r) { return handler(*s, r); }, writer);
    MemoryConn conn;
    // Handler and writer both finish before this returns, so the whole answer is in the connection
    // when it is read back.
    route.serve(conn, Request{value_, kPeerHost}, services_.logger);
    Answered<Resp> out;
    auto type = wire::ReadType(conn);
    EXPECT_TRUE(type);
    // Without a type there is no body to read. The failure is already recorded, and the caller
    // gets a default answer because this function cannot use ASSERT.
    if (!type) return out;
    out.type = *type;
    auto body = wire::ReadLV(conn);
    EXPECT_TRUE(body);
    if (body) {
      EXPECT_TRUE(out.resp.Unmarshal(*body));
    }
    return out;
  }

  // First of the members on purpose: the others are built on it, and it is destroyed after them.
  TempDir tmp_;
  FakeBlockTree tree_;
  LogCapture logs_;
  // Shared with services_, so its Calls() shows each disk tool a handler ran. An unchanged count
  // is the tests' proof that nothing was partitioned.
  std::shared_ptr<proc::FakeRunner> runner_ =
      std::make_shared<proc::FakeRunner>();
  // services_ holds its own pointer to this object. A test that installs a new fake client must
  // assign both, or the handler keeps talking to the old one.
  std::shared_ptr<peers::FakeClient> client_ =
      std::make_shared<peers::FakeClient>();
  Services services_;
  std::string disk_;
  // Backs the view in the current Request and is overwritten by the next Call or Serve. A hook
  // that runs a second handler during a call therefore needs a buffer of its own.
  std::string value_;
};

// ---------------------------------------------------------------- set-up

wire::SetupTaskTransportRequest SetupRequest(
    const std::string& id, std::vector<wire::VolumeInfo> vols) {
  // A set-up request that is complete apart from what the caller chooses. The host facts are
  // arbitrary but distinctive, because the tests look for them in the task and in its file.
  wire::SetupTaskTransportRequest r;
  r.TaskID = id;
  r.NeedV2V = true;
  r.HostOsType = "linux";
  r.HostOsName = "CentOS 7";
  r.KernelVer = "3.10.0";
  r.Agent = true;
  r.VolumeInfos = std::move(vols);
  return r;
}

// A root volume used as a whole disk and named by UUID has to end up in three places: the
// registered task, the task file and the log.
TEST_F(HandlersTest, SetupRegistersAndStoresTheTask) {
  auto req = SetupRequest(
      "t1", {Vol("/", "root", "disk", "", task::testing::Uuid('b'))});
  auto out = Call(processSetupTaskTransportRequest, req);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.response.ErrCode, 0);

  auto t = services_.registry->GetTask("t1");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->ConductorAddr, "10.1.2.3:9900");
  EXPECT_EQ((*t)->HostOsName, "CentOS 7");
  EXPECT_TRUE((*t)->NeedV2V);
  EXPECT_TRUE((*t)->Agent);
  // Neither the fixture nor the request sets a disk geometry, so these are the configuration's
  // defaults arriving in the task.
  EXPECT_EQ((*t)->SecsPerTrack, 63);
  EXPECT_EQ((*t)->Headers, 255);
  EXPECT_EQ((*t)->SnapshotTimes, 0);
  // Stays empty until a snapshot request fills it in. Removal relies on this to tell whether there
  // is a source side that must be informed.
  EXPECT_EQ((*t)->HostAddr, "");
  EXPECT_EQ((*t)->VolumeMap.at("/"), disk_);

  // The last argument turns exceptions off: a damaged file gives a discarded value, which the
  // assertion below reports, instead of a throw.
  auto file = nlohmann::json::parse(ReadText(TaskFile("t1")), nullptr, false);
  ASSERT_FALSE(file.is_discarded());
  EXPECT_EQ(file["ID"], "t1");
  EXPECT_EQ(file["VolumeInfos"][0]["MappedDevice"], disk_);

  // One line for each volume and then one for the task, hence two for this request: index 0
  // carries volume fields and index 1 task fields.
  auto vol_lines = logs_.With("SetupTaskTransportRequest: ");
  ASSERT_EQ(vol_lines.size(), 2u);
  EXPECT_EQ(vol_lines[0]["Capacity"], 10LL << 30);
  EXPECT_EQ(vol_lines[0]["MappedUuid"], task::testing::Uuid('b'));
  EXPECT_EQ(vol_lines[1]["ConductorAddr"], "10.1.2.3:9900");
  EXPECT_EQ(vol_lines[1]["SecsPerTrack"], 63);
  EXPECT_EQ(logs_.With("SetupTaskTransportRequest received")[0]["TaskID"],
            "t1");
}

// Covers three settings against the source. `auto` follows a UEFI source, `bios` turns a UEFI
// source into a BIOS target and drops the system partition's mapping, and `uefi` on a BIOS source
// is not applied and logs a warning.
TEST_F(HandlersTest, SetupDecidesTheFirmwareBeforeTheLayoutAndKeepsIt) {
  using task::testing::Uuid;
  // The mount point and the vfat file system set below are what make a source UEFI in these cases;
  // the request itself carries it as an ordinary data volume. The list without it is expected to
  // count as BIOS.
  auto esp = Vol("/boot/efi", "data", "part", "", Uuid('b'));
  esp.FileSystem = "vfat";
  const auto root = Vol("/", "root", "part", "", Uuid('b'));
  const auto boot = Vol("/boot", "boot", "part", "", Uuid('b'));
  struct Case {
    std::string name;
    std::string setting;
    std::vector<wire::VolumeInfo> vols;
    std::string source, target;
    std::string esp_target;  // VolumeMap of the ESP; empty: none
    bool warned;
  } cases[] = {
      {"auto, uefi source",
       "auto",
       {esp, root},
       "uefi",
       "uefi",
       disk_ + "1",
       false},
      {"bios, uefi source", "bios", {esp, root}, "uefi", "bios", "", false},
      {"uefi, bios source", "uefi", {boot, root}, "bios", "bios", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives fw0, fw1 and fw2. The log capture covers the whole test, so a separate ID per case is
    // what lets its lines be told apart.
    const std::string id = "fw" + std::to_string(n++);
    services_.config.TargetFirmware = c.setting;
    auto out = Call(processSetupTaskTransportRequest, SetupRequest(id, c.vols));
    ASSERT_FALSE(out.error) << out.error->text();
    auto t = services_.registry->GetTask(id);
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)->SourceFirmware, c.source);
    EXPECT_EQ((*t)->TargetFirmware, c.target);
    // Uses find because a missing entry is the expected result in two of the cases; `at` would
    // throw there.
    auto it = (*t)->VolumeMap.find("/boot/efi");
    EXPECT_EQ(it == (*t)->VolumeMap.end() ? "" : it->second, c.esp_target);
    auto file = nlohmann::json::parse(ReadText(TaskFile(id)));
    EXPECT_EQ(file["SourceFirmware"], c.source);
    EXPECT_EQ(file["TargetFirmware"], c.target);
    // Keeps only the lines of this case's task, as the capture still holds those of earlier cases.
    auto of_task = [&](const std::string& msg) {
      std::vector<nlohmann::json> out;
      for (auto& e : logs_.With(msg))
        if (e["TaskID"] == id) out.push_back(e);
      return out;
    };
    auto line = of_task("Task firmware");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0]["level"], "info");
    EXPECT_EQ(line[0]["SourceFirmware"], c.source);
    EXPECT_EQ(line[0]["TargetFirmware"], c.target);
    EXPECT_FALSE(line[0]["reason"].get<std::string>().empty());
    // The warning belongs to a setting that could not be followed. The `bios` case also differs
    // from its source, but there the setting was applied, so no warning is due.
    EXPECT_EQ(of_task("target-firmware not applied to this task").size(),
              c.warned ? 1u : 0u);
    // Releases the disk. The next case maps the same one, and set-up refuses a disk that another
    // registered task holds.
    services_.registry->Remove(**t, TasksDir());
  }
}

// Setting up an ID again leaves the registered object and its fields alone, while the task file
// takes the data of the new request. Memory and file therefore differ afterwards, and this test
// pins that down.
TEST_F(HandlersTest, SetupOfARegisteredIdKeepsTheTaskButRewritesTheFile) {
  auto first = AddTask("t1");
  first->HostOsName = "first";
  auto out =
      Call(processSetupTaskTransportRequest,
           SetupRequest(
               "t1", {Vol("/", "root", "disk", "", task::testing::Uuid('b'))}));
  ASSERT_FALSE(out.error) << out.error->text();
  // Compares addresses, not contents: it has to be the very object that was registered first.
  EXPECT_EQ(services_.registry->GetTask("t1")->get(), first.get());
  EXPECT_EQ(first->HostOsName, "first");
  auto file = nlohmann::json::parse(ReadText(TaskFile("t1")));
  EXPECT_EQ(file["HostOsName"], "CentOS 7");
}

// Each case breaks one thing in the request. After every refusal the registry must be empty, the
// task directory must hold no file and no disk tool may have run.
TEST_F(HandlersTest, RefusedSetupLeavesNothingBehind) {
  std::string outside = tmp_ / "outside.img";
  task::testing::WriteText(outside, "precious");
  std::string inside = tmp_ / "unmapped/disk.img";
  task::testing::WriteText(inside, "");
  // A volume list that is acceptable in itself, so that in the ID cases the ID is the only
  // possible reason for the refusal.
  auto ok_vols = [&] {
    return std::vector{Vol("/", "root", "part", inside, "")};
  };
  struct Case {
    std::string name;
    std::string value;
    std::string error;  // a part of the error text
  } cases[] = {
      {"empty id", Bytes(SetupRequest("", ok_vols())), "invalid TaskID"},
      {"dot", Bytes(SetupRequest(".", ok_vols())), "invalid TaskID \".\""},
      {"dot dot", Bytes(SetupRequest("..", ok_vols())),
       "invalid TaskID \"..\""},
      {"parent path", Bytes(SetupRequest("../x", ok_vols())),
       "invalid TaskID \"../x\""},
      {"slash", Bytes(SetupRequest("a/b", ok_vols())),
       "invalid TaskID \"a/b\""},
      {"nul byte", Bytes(SetupRequest(std::string("a\0b", 3), ok_vols())),
       "invalid TaskID"},
      {"too long for its task file",
       Bytes(SetupRequest(std::string(243, 'x'), ok_vols())),
       "invalid TaskID: 243 bytes long"},
      {"device outside the unmapped directory",
       Bytes(SetupRequest("t1", {Vol("/", "root", "part", outside, "")})),
       "is not inside the unmapped device directory"},
      {"unknown serial",
       Bytes(SetupRequest("t1", {Vol("/", "root", "disk", "",
                                     "X" + task::testing::Uuid('z'))})),
       "device not found for uuid: "},
      {"undecodable request", "\xff\xff", "proto: "},
  };
  for (const auto& c : cases) {
    // Cases hold encoded bytes, not records, because the last one cannot be decoded at all. That
    // rules out Call, so the member is filled here.
    value_ = c.value;
    auto out =
        processSetupTaskTransportRequest(services_, Request{value_, kPeerHost});
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_THAT(out.error->text(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(services_.registry->Size(), 0u) << c.name;
    EXPECT_THAT(Entries(TasksDir()), ElementsAre()) << c.name;
    EXPECT_THAT(runner_->Calls(), ElementsAre())
        << c.name;  // no tool touched a disk
  }
  // The file outside the permitted directory was named as a target disk, and its content has to be
  // what it was before.
  EXPECT_EQ(ReadText(outside), "precious");
}

// A set-up must not partition a disk that is in use, whether by its own task's conversion or
// writes, by another task, or by a second volume of the same request. Each refusal carries EBUSY
// and changes nothing.
TEST_F(HandlersTest, SetupRefusedWhereItWouldOverwriteATarget) {
  using task::testing::Uuid;
  std::string vdc = tree_.AddDisk("vdc", task::testing::Serial('c'));
  std::string image = tmp_ / "unmapped/disk.img";
  task::testing::WriteText(image, "");
  std::string link = tmp_ / "unmapped/link.img";
  // A second name for the same image. The case that uses it checks that targets are compared by
  // the file they lead to and not by their path text.
  fs::create_symlink(image, link);
  // t0 holds vdc and the image, as set-ups through the handler leave it.
  auto held =
      Call(processSetupTaskTransportRequest,
           SetupRequest("t0", {Vol("/", "root", "disk", "", Uuid('c')),
                               Vol("/srv", "data", "disk", image, "")}));
  ASSERT_FALSE(held.error) << held.error->text();
  // Setting up t0 may have run tools and did store a file, so the cases compare with these two
  // baselines rather than with zero and an empty list.
  const size_t tool_runs = runner_->Calls().size();
  auto files_before = Entries(TasksDir());

  struct Case {
    std::string name;
    // Brings an already registered t1 into a state that blocks set-up, and returns a token when
    // that state is a write under way. Null means that t1 is not registered beforehand.
    std::function<std::optional<task::WriteToken>(task::Task&)> registered;
    std::vector<wire::VolumeInfo> vols;
    std::string error;
  } cases[] = {
      {"conversion of the task running",
       [](task::Task& t) {
         t.IsV2VRunning = true;
         return std::nullopt;
       },
       {Vol("/", "root", "part", "", Uuid('b'))},
       "task t1 is being converted: set-up refused until the conversion has "
       "ended"},
      {"write of the task under way",
       [](task::Task& t) { return t.AdmitWrite(); },
       {Vol("/", "root", "part", "", Uuid('b'))},
       "task t1 has data writes under way: set-up refused until they have "
       "ended"},
      {"disk of another task",
       nullptr,
       {Vol("/", "root", "part", "", Uuid('b')),
        Vol("/data", "data", "disk", "", Uuid('c'))},
       "target disk " + vdc +
           " of volume \"/data\" is already mapped by task t0"},
      {"file of another task through a link",
       nullptr,
       {Vol("/", "root", "disk", link, "")},
       "target disk " + link + " of volume \"/\" is already mapped by task t0"},
      {"two volumes on one disk",
       nullptr,
       {Vol("/", "root", "part", "", Uuid('b')),
        Vol("/home", "root", "part", "", Uuid('b'))},
       "volumes \"/\" (" + disk_ + ") and \"/home\" (" + disk_ +
           ") are mapped onto one target disk"},
      {"boot partition on a root used whole",
       nullptr,
       {Vol("/", "root", "disk", "", Uuid('b')),
        Vol("/boot", "boot", "part", "", Uuid('b'))},
       "volumes \"/\" (" + disk_ + ") and \"/boot\" (" + disk_ +
           ") are mapped onto one target disk"},
      {"system partition sent as data onto the root's disk",
       nullptr,
       {Vol("/", "root", "part", "", Uuid('b')),
        Vol("/boot/efi", "data", "part", "", Uuid('b'))},
       "data volume \"/boot/efi\" would be written over the whole of " + disk_ +
           ", which also receives volume \"/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<task::Task> registered =
        c.registered ? AddTask("t1") : nullptr;
    // Kept in a variable of this scope so that the admitted write is still open while the handler
    // runs; a discarded token would end it before the set-up is tried.
    std::optional<task::WriteToken> token =
        registered ? c.registered(*registered)
                   : std::optional<task::WriteToken>();
    auto out =
        Call(processSetupTaskTransportRequest, SetupRequest("t1", c.vols));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), c.error);
    EXPECT_TRUE(out.error->Is(EBUSY));
    EXPECT_EQ(runner_->Calls().size(), tool_runs);  // nothing partitioned
    EXPECT_EQ(Entries(TasksDir()), files_before);
    auto now = services_.registry->GetTask("t1");
    // Expects the same object that was registered before, or none at all where t1 did not exist: a
    // refused set-up neither replaces nor adds a task.
    EXPECT_EQ(now ? now->get() : nullptr, registered.get());
    token.reset();
    if (registered) services_.registry->Unregister(*registered);
  }

  // Once t0 is gone its disk may be set up for another task; the root and
  // boot partitions of one task share their disk as always.
  auto t0 = services_.registry->GetTask("t0");
  ASSERT_TRUE(t0);
  services_.registry->Remove(**t0, TasksDir());
  auto out =
      Call(processSetupTaskTransportRequest,
           SetupRequest("t1", {Vol("/boot", "boot", "part", "", Uuid('c')),
                               Vol("/", "root", "part", "", Uuid('c'))}));
  ASSERT_FALSE(out.error) << out.error->text();
  // The disk that was refused while t0 held it is now accepted, which shows that removing a task
  // also gives up its claim.
  EXPECT_TRUE(fs::exists(TaskFile("t1")));
}

// ---------------------------------------------------------------- snapshot

wire::CreateTransportSnapshotRequest SnapshotRequest(const std::string& id,
                                                     int32_t times) {
  // A command for a source host with an agent. TransportAddr stays empty, so no relay task is
  // involved unless a test sets it.
  wire::CreateTransportSnapshotRequest r;
  r.TaskID = id;
  r.HostAddr = "10.0.0.5";
  r.SnapshotTimes = times;
  r.QosBW = 100;
  r.Compressed = true;
  // Must not be empty, as the handler refuses such a request before it does anything else.
  r.SrcVolumePaths = {"/dev/sda1", "/dev/sda2"};
  r.Agent = true;
  r.Vcenter = "vc.example";
  r.UserName = "admin";
  r.Passwd = kPassword;
  r.VMName = "vm1";
  r.Uuid = "uuid-1";
  return r;
}

TEST_F(HandlersTest, SnapshotRelaysTheCommandAndStartsANewCycle) {
  auto t = AddTask("t1");
  // The old cycle gets non-zero values so that the reset is visible. Its number also differs from
  // the requested 2, so the request cannot pass for a retry.
  t->SnapshotTimes = 1;
  t->SnapshotSize = 4096;
  t->Progress = 100;
  t->LastReceivedSize = 4096;
  auto out =
      Call(processCreateTransportSnapshotRequest, SnapshotRequest("t1", 2));
  ASSERT_FALSE(out.error) << out.error->text();

  auto calls = client_->create_host_snapshot.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].addr, "10.0.0.5:9902");
  EXPECT_TRUE(calls[0].agent);
  // Compared as one record, so a field the handler forgets to copy is noticed. TransportIP is the
  // one value that comes from the configuration and not from the request.
  wire::CreateHostSnapshotRequest want;
  want.TaskID = "t1";
  want.SnapshotTimes = 2;
  want.Compressed = true;
  want.QosBW = 100;
  want.SrcVolumePaths = {"/dev/sda1", "/dev/sda2"};
  want.Vcenter = "vc.example";
  want.UserName = "admin";
  want.Passwd = kPassword;
  want.VMName = "vm1";
  want.Uuid = "uuid-1";
  want.TransportIP = "192.0.2.99";
  EXPECT_EQ(calls[0].req, want);

  EXPECT_EQ(t->HostAddr, "10.0.0.5:9902");
  EXPECT_EQ(t->SnapshotTimes, 2);
  EXPECT_TRUE(t->Compressed);
  EXPECT_EQ(t->SnapshotSize, 0);
  EXPECT_EQ(t->Progress, 0);
  EXPECT_EQ(t->LastReceivedSize, 0);
  // The handler takes the current time from the system clock, so no exact value can be expected
  // here.
  EXPECT_GT(t->LastPredictDoneRecordTime, 0);
  auto file = nlohmann::json::parse(ReadText(TaskFile("t1")));
  EXPECT_EQ(file["SnapshotTimes"], 2);
  EXPECT_EQ(logs_.Count("CreateTransportSnapshotReqeust src vol"), 2u);
}

TEST_F(HandlersTest,
       SnapshotRetryOfACycleWithKnownSizeStillRelaysButChangesNothing) {
  struct Case {
    int64_t size;
    bool reset;
  } cases[] = {{1048576, false}, {0, true}};
  // Both cases ask for cycle 2 while the task is already in cycle 2. With size 1048576 that is a
  // retry and progress 40 is kept; with size 0 the size has not arrived yet, so the cycle starts
  // over.
  for (const auto& c : cases) {
    // Emptied so that a task file found at the end can only come from this case.
    fs::remove_all(TasksDir());
    fs::create_directories(TasksDir());
    services_.registry = std::make_shared<task::Registry>();
    auto t = AddTask("t1");
    t->SnapshotTimes = 2;
    t->SnapshotSize = c.size;
    t->Progress = 40;
    // Both cases share one fake client, so the check is for one more call, not for a total.
    size_t before = client_->create_host_snapshot.CallCount();
    auto out =
        Call(processCreateTransportSnapshotRequest, SnapshotRequest("t1", 2));
    ASSERT_FALSE(out.error) << c.size;
    EXPECT_EQ(client_->create_host_snapshot.CallCount(), before + 1) << c.size;
    EXPECT_EQ(t->SnapshotSize, c.reset ? 0 : c.size) << c.size;
    EXPECT_EQ(t->Progress, c.reset ? 0 : 40) << c.size;
    // Only a started cycle is stored. A retry changes no field and therefore writes no file.
    EXPECT_EQ(fs::exists(TaskFile("t1")), c.reset) << c.size;
  }
  EXPECT_EQ(logs_.Count("conductor retry snapshot, we have received snapshot "
                        "size, just retrun"),
            1u);
}

TEST_F(HandlersTest, SnapshotWithoutAgentGoesToTheLocalConnector) {
  AddTask("t1");
  auto req = SnapshotRequest("t1", 1);
  // Without an agent the handler ignores HostAddr and goes to the connector on this machine, at
  // the port the fixture configured.
  req.Agent = false;
  ASSERT_FALSE(Call(processCreateTransportSnapshotRequest, req).error);
  auto calls = client_->create_host_snapshot.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].addr, "127.0.0.1:9911");
  EXPECT_FALSE(calls[0].agent);
  EXPECT_EQ(calls[0].req.Vcenter, "vc.example");
  EXPECT_EQ(calls[0].req.VMName, "vm1");
  EXPECT_EQ(calls[0].req.Uuid, "uuid-1");
}

TEST_F(HandlersTest, RelaySnapshotCreatesTheRelayTaskOnTheFirstCycle) {
  auto req = SnapshotRequest("t1", 0);
  // An address from a range reserved for documentation, so it belongs to no interface of the
  // machine running the test and passes the check against relaying to oneself.
  req.TransportAddr = "192.0.2.10";
  auto out = Call(processCreateTransportSnapshotRequest, req);
  ASSERT_FALSE(out.error) << out.error->text();
  auto t = services_.registry->GetTask("t1");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->TransportAddr, "192.0.2.10:9901");
  EXPECT_EQ((*t)->ConductorAddr, "10.1.2.3:9900");
  // A relay task only forwards data and maps no disks, so it has no volumes.
  EXPECT_TRUE((*t)->VolumeInfos.empty());
  EXPECT_EQ(client_->create_host_snapshot.CallCount(), 1u);
  // The relay task is provisional while the source side is asked, and has no file during that
  // time. The file exists now because the source side accepted the snapshot.
  auto file = nlohmann::json::parse(ReadText(TaskFile("t1")));
  EXPECT_EQ(file["TransportAddr"], "192.0.2.10:9901");
}

// All of these are refused before the source side is contacted, so the client must have received
// no call and no relay task may be left in the registry or on disk.
TEST_F(HandlersTest, SnapshotFailures) {
  // Takes a cycle number because only cycle 0 creates a relay task. The same next transport with
  // cycle 1 goes straight to the lookup and fails with an unknown task.
  auto with = [](std::string id, int32_t times, std::string transport) {
    auto r = SnapshotRequest(id, times);
    r.TransportAddr = std::move(transport);
    return r;
  };
  auto no_paths = SnapshotRequest("t1", 1);
  no_paths.SrcVolumePaths.clear();
  struct Case {
    std::string name;
    wire::CreateTransportSnapshotRequest req;
    std::string error;
  } cases[] = {
      {"no source volumes", no_paths, "no src volume paths recevied"},
      {"relay to an address of this machine", with("t9", 0, "127.0.0.1"),
       "Wrong TransportAddr"},
      {"relay with a later cycle and no task", with("t9", 1, "192.0.2.10"),
       "task not exists: t9"},
      {"relay creation with a path as ID", with("../x", 0, "192.0.2.10"),
       "invalid TaskID \"../x\""},
      {"relay creation with an empty ID", with("", 0, "192.0.2.10"),
       "args not excepted"},
      {"relay creation with an ID too long for its task file",
       with(std::string(250, 'x'), 0, "192.0.2.10"),
       "invalid TaskID: 250 bytes long"},
      {"unknown task", SnapshotRequest("t9", 1), "task not exists: t9"},
  };
  for (const auto& c : cases) {
    auto out = Call(processCreateTransportSnapshotRequest, c.req);
    ASSERT_TRUE(out.error) << c.name;
    // Only the start is compared, since some messages continue with details the table leaves out.
    EXPECT_THAT(out.error->text(), ::testing::StartsWith(c.error)) << c.name;
    EXPECT_EQ(services_.registry->Size(), 0u) << c.name;
    EXPECT_THAT(Entries(TasksDir()), ElementsAre()) << c.name;
    EXPECT_EQ(client_->create_host_snapshot.CallCount(), 0u) << c.name;
  }
}

TEST(AddressOfSelfTest, NextHopsThatReachThisListener) {
  // The interface list is passed in, which keeps the results independent of the machine. Listening
  // on one address matches that address only, a wildcard IPv4 listener matches this machine's IPv4
  // addresses, and the IPv6 wildcard matches both families.
  const std::vector<std::string> ifaces = {"127.0.0.1", "192.0.2.50", "::1"};
  struct Case {
    std::string listen, host;
    std::optional<std::string> self;
  } cases[] = {
      {"127.0.0.1:9901", "localhost", "127.0.0.1"},
      {"127.0.0.1:9901", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:9901", "0.0.0.0", "0.0.0.0"},
      {"127.0.0.1:9901", "::ffff:127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:9901", "127.0.0.2", std::nullopt},  // another transport
      {"127.0.0.1:9901", "[::1]", std::nullopt},
      {"127.0.0.1:9901", "192.0.2.50", std::nullopt},
      {"127.0.0.1:9999", "localhost", std::nullopt},  // another port
      {"0.0.0.0:9901", "127.0.0.5", "127.0.0.5"},
      {"0.0.0.0:9901", "192.0.2.50", "192.0.2.50"},
      {"0.0.0.0:9901", "::1", std::nullopt},
      {"0.0.0.0:9901", "192.0.2.51", std::nullopt},
      {"[::]:9901", "::1", "::1"},
      {"[::]:9901", "[::1]", "::1"},
      {"[::]:9901", "127.0.0.2", "127.0.0.2"},
      {"[::]:9901", "192.0.2.50", "192.0.2.50"},
      {"[::]:9901", "192.0.2.51", std::nullopt},
  };
  for (const auto& c : cases) {
    // The second argument is the port the next hop would be reached on. With a listener on 9999
    // the same host is another service, so the result is empty.
    EXPECT_EQ(AddressOfSelf(c.host, "9901", c.listen, ifaces), c.self)
        << c.host << " to " << c.listen;
  }
}

TEST_F(HandlersTest, RelayToThisTransportIsRefusedAndNothingIsKept) {
  // With a wildcard listener any loopback address leads back here. The one used below is not
  // listed as an interface address, so the refusal comes from the resolving check and carries the
  // longer message.
  services_.listen_addr = "[::]:9901";
  auto req = SnapshotRequest("t1", 0);
  req.TransportAddr = "127.0.0.7";
  auto out = Call(processCreateTransportSnapshotRequest, req);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(),
            "Wrong TransportAddr: 127.0.0.7 resolves to 127.0.0.7, where this "
            "transport listens ([::]:9901)");
  EXPECT_EQ(client_->create_host_snapshot.CallCount(), 0u);

  // A relay whose snapshot the source side refuses is not kept either; the
  // retry that is accepted stores it.
  services_.listen_addr = "127.0.0.1:9901";
  // Only the next call gets this answer. The repeated request further down finds nothing scripted
  // and is accepted.
  client_->create_host_snapshot.Script(
      Error("dial tcp 10.0.0.5:9902: connection refused"));
  ASSERT_TRUE(Call(processCreateTransportSnapshotRequest, req).error);
  // The handler registered the relay task before asking the source side, so an empty registry
  // shows that it was taken out again.
  EXPECT_EQ(services_.registry->Size(), 0u);
  EXPECT_THAT(Entries(TasksDir()), ElementsAre());
  ASSERT_FALSE(Call(processCreateTransportSnapshotRequest, req).error);
  auto file = nlohmann::json::parse(ReadText(TaskFile("t1")));
  EXPECT_EQ(file["TransportAddr"], "127.0.0.7:9901");
  EXPECT_EQ(file["SnapshotTimes"], 0);
}

TEST_F(HandlersTest, SizeReportedBeforeTheSnapshotAnswerIsKept) {
  // A fast source reports its size while its snapshot answer is on the way.
  auto t = AddTask("t1");
  // Makes the request for cycle 2 a new cycle instead of a retry, so the handler does reset the
  // size before it calls the source side.
  t->SnapshotTimes = 1;
  // Runs while the handler is inside the peer call. Taking the task's lock here relies on the
  // handler having released it before calling.
  client_->create_host_snapshot.hook = [&](const auto&) {
    std::lock_guard<std::mutex> lock(t->Mutex);
    t->SnapshotSize = 4096;
  };
  auto out =
      Call(processCreateTransportSnapshotRequest, SnapshotRequest("t1", 2));
  // The hook refers to locals of this test while the client belongs to the fixture, so it is
  // cleared before they go out of scope.
  client_->create_host_snapshot.hook = nullptr;
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(t->SnapshotTimes, 2);
  // A reset placed after the call would have wiped this size, and the transfer would have had
  // nothing to measure its progress against.
  EXPECT_EQ(t->SnapshotSize, 4096);
}

TEST_F(HandlersTest, SnapshotRefusedBySourceSideKeepsTheCycle) {
  auto t = AddTask("t1");
  t->SnapshotTimes = 1;
  t->SnapshotSize = 77;
  wire::CreateHostSnapshotResponse refused;
  // Two ways to fail are scripted in order: an answer with a non-zero ErrCode, then no answer at
  // all. The first surfaces as the peer's ErrMsg, the second as the call error itself.
  refused.ErrCode = 5;
  refused.ErrMsg = "vm is locked";
  client_->create_host_snapshot.Script(refused);
  client_->create_host_snapshot.Script(
      Error("dial tcp 10.0.0.5:9902: connection refused"));
  for (const char* want :
       {"vm is locked", "dial tcp 10.0.0.5:9902: connection refused"}) {
    auto out =
        Call(processCreateTransportSnapshotRequest, SnapshotRequest("t1", 2));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), want);
    // Nothing touched the new cycle during the call, so the handler puts the old one back. That is
    // also why the second round starts from the same state as the first.
    EXPECT_EQ(t->SnapshotTimes, 1);
    EXPECT_EQ(t->SnapshotSize, 77);
  }
}

// ---------------------------------------------------------------- push message

wire::PushMsgRequest Msg(const std::string& id, int32_t code, std::string value,
                         int32_t error_code = 0) {
  // A message as the source side sends it. For code 0 the value is the snapshot size as decimal
  // text, and a non-zero error code adds an error text.
  wire::PushMsgRequest r;
  r.TaskID = id;
  r.Code = code;
  r.ErrorCode = error_code;
  r.CodeValue = std::move(value);
  r.Msg = error_code ? "snapshot failed" : "";
  return r;
}

TEST_F(HandlersTest, RefusedSnapshotKeepsANewCycleThatMovedOnDuringTheCall) {
  // While the source side's answer is on the way, something moves the new
  // cycle on; the answer is then a refusal. The previous cycle (1, 77 bytes,
  // 100 %) must not come back over what arrived.
  struct Case {
    std::string name;
    // Called from the client hook, when the new cycle is already set in the task but the refusal
    // has not come back yet.
    std::function<void(task::Task&)> meanwhile;
    int32_t times;
    int64_t size, progress;
  } cases[] = {
      {"size reported",
       [&](task::Task&) {
         // Through the real handler, as the source side's code 25 arrives.
         const std::string report = Bytes(Msg("t1", 0, "4096"));
         // Bypasses Call, whose buffer still backs the snapshot request being handled at this
         // moment.
         auto out =
             processPushMsgRequest(services_, Request{report, kPeerHost});
         ASSERT_FALSE(out.error) << out.error->text();
       },
       2, 4096, 0},
      {"data of the new cycle written",
       [](task::Task& t) {
         std::lock_guard<std::mutex> lock(t.Mutex);
         // Any field of the cycle that differs from what the handler set is enough to keep the new
         // cycle. Size and progress are still 0 here, and 0 is what must remain instead of 77 and
         // 100.
         t.MaxAlreadySend = 512;
       },
       2, 0, 0},
      {"another snapshot request started cycle 3",
       [](task::Task& t) {
         std::lock_guard<std::mutex> lock(t.Mutex);
         // Stands for a later request that now owns the task, so the refusal meant for cycle 2
         // must not undo cycle 3.
         t.SnapshotTimes = 3;
       },
       3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services_.registry = std::make_shared<task::Registry>();
    auto t = AddTask("t1");
    t->SnapshotTimes = 1;
    t->SnapshotSize = 77;
    t->Progress = 100;
    client_->create_host_snapshot.hook = [&](const auto&) { c.meanwhile(*t); };
    client_->create_host_snapshot.Script(
        Error("dial tcp 10.0.0.5:9902: connection refused"));
    auto out =
        Call(processCreateTransportSnapshotRequest, SnapshotRequest("t1", 2));
    client_->create_host_snapshot.hook = nullptr;
    ASSERT_TRUE(out.error);
    // Keeping the cycle does not hide the failure: the caller still gets the source side's error.
    EXPECT_EQ(out.error->text(), "dial tcp 10.0.0.5:9902: connection refused");
    EXPECT_EQ(t->SnapshotTimes, c.times);
    EXPECT_EQ(t->SnapshotSize, c.size);
    EXPECT_EQ(t->Progress, c.progress);
    auto file = nlohmann::json::parse(ReadText(TaskFile("t1")));
    // The file has to agree with the task in memory; the old 77 here would mean that the previous
    // cycle had been stored again.
    EXPECT_EQ(file["SnapshotSize"], c.size);
  }
}

// A successful report (code 0) stores the size and resets progress. A size of 0 completes the
// cycle at once, except on a relay, and the conductor then gets an additional progress message.
// Failed reports are forwarded without touching the task, and code 1 reaches the conductor only.
TEST_F(HandlersTest, PushMsgRoutesByCodeAndTaskKind) {
  struct Case {
    std::string name;
    bool relay;  // the task forwards to a next transport
    wire::PushMsgRequest msg;
    std::vector<std::string>
        conductor_values;  // CodeValue of each call, in order
    size_t next_transport_calls;
    int64_t size, progress;
    bool file_written;
  } cases[] = {
      {"snapshot report",
       false,
       Msg("t1", 0, "1048576"),
       {"1048576"},
       0,
       1048576,
       0,
       true},
      {"empty snapshot",
       false,
       Msg("t1", 0, "0"),
       {"0", "100,0,0"},
       0,
       0,
       100,
       true},
      {"empty snapshot on a relay",
       true,
       Msg("t1", 0, "0"),
       {"0"},
       1,
       0,
       0,
       true},
      {"report on a relay",
       true,
       Msg("t1", 0, "-12"),
       {"-12"},
       1,
       -12,
       0,
       true},
      {"failed snapshot", true, Msg("t1", 0, "", 1), {""}, 1, 5, 50, false},
      {"source message",
       true,
       Msg("t1", 1, "hello"),
       {"hello"},
       0,
       5,
       50,
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(TasksDir());
    fs::create_directories(TasksDir());
    services_.registry = std::make_shared<task::Registry>();
    client_ = std::make_shared<peers::FakeClient>();
    services_.client = client_;
    auto t = AddTask("t1", c.relay ? "192.0.2.10:9901" : "");
    // Non-zero starting values separate a field that was left alone (5 and 50) from one that was
    // reset to 0.
    t->SnapshotSize = 5;
    t->Progress = 50;
    t->LastReceivedSize = 3;

    auto out = Call(processPushMsgRequest, c.msg);
    ASSERT_FALSE(out.error) << c.name << ": " << out.error->text();
    EXPECT_EQ(out.response.ErrCode, 0) << c.name;
    auto calls = client_->push_msg.Calls();
    std::vector<std::string> to_conductor;
    size_t to_next = 0;
    for (const auto& call : calls) {
      // Calls are sorted by address: the conductor's is the one AddTask sets, and anything else
      // must be the next transport of the relay.
      if (call.addr == "10.1.2.3:9900") {
        to_conductor.push_back(call.req.CodeValue);
      } else {
        EXPECT_EQ(call.addr, "192.0.2.10:9901") << c.name;
        EXPECT_EQ(call.req, c.msg) << c.name;
        ++to_next;
      }
    }
    EXPECT_EQ(to_conductor, c.conductor_values) << c.name;
    // Stops the test here when nothing was sent, because the next line reads the first call.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].req, c.msg) << c.name << ": passed on unchanged";
    // Two values occur only for the empty snapshot that ends here. The second message is made by
    // the handler itself: code 100 with the value for a finished transfer.
    if (c.conductor_values.size() == 2) {
      EXPECT_EQ(calls[1].req.Code, 100);
      EXPECT_EQ(calls[1].req.ErrorCode, 0);
      EXPECT_EQ(calls[1].req.Msg, "");
    }
    EXPECT_EQ(to_next, c.next_transport_calls) << c.name;
    EXPECT_EQ(t->SnapshotSize, c.size) << c.name;
    EXPECT_EQ(t->Progress, c.progress) << c.name;
    EXPECT_EQ(fs::exists(TaskFile("t1")), c.file_written) << c.name;
  }
}

TEST_F(HandlersTest, PushMsgFailures) {
  wire::PushMsgResponse refused;
  refused.ErrCode = 9;
  refused.ErrMsg = "conductor says no";
  struct Case {
    std::string name;
    wire::PushMsgRequest msg;
    // Used up in the order of the calls. An empty list leaves the fake client's default answer,
    // which accepts.
    std::vector<Result<wire::PushMsgResponse>>
        answers;        // conductor, then next transport
    // The handler sets -1 itself for an unknown task and for a peer that answered non-zero. 0
    // means it left the code to the writer, which then sends 100.
    int32_t resp_code;  // ErrCode the handler put in the response
    std::string error;
    size_t calls;
    // Shows how far the handler got. It stays 5 when the failure came before the size was stored,
    // becomes 8 when only the next transport refused, and becomes 0 for "abc", where parsing fails
    // with value 0.
    int64_t size;  // the task's SnapshotSize afterwards (was 5)
  } cases[] = {
      {"code 2", Msg("t1", 2, "x"), {}, 0, "unhandlered code: 2", 0, 5},
      {"negative code",
       Msg("t1", -1, "x"),
       {},
       0,
       "unhandlered code: -1",
       0,
       5},
      {"unknown task", Msg("t9", 0, "1"), {}, -1, "task not exists: t9", 0, 5},
      {"size not a number",
       Msg("t1", 0, "abc"),
       {},
       0,
       "strconv.ParseInt: parsing \"abc\": invalid syntax",
       1,
       0},
      {"conductor refuses",
       Msg("t1", 0, "1"),
       {refused},
       -1,
       "conductor says no",
       1,
       5},
      {"conductor unreachable",
       Msg("t1", 1, "x"),
       {Error("dial: connection refused")},
       0,
       "dial: connection refused",
       1,
       5},
      {"next transport refuses after the size was stored",
       Msg("t1", 0, "8"),
       {wire::PushMsgResponse{}, refused},
       -1,
       "conductor says no",
       2,
       8},
  };
  for (const auto& c : cases) {
    services_.registry = std::make_shared<task::Registry>();
    client_ = std::make_shared<peers::FakeClient>();
    services_.client = client_;
    for (const auto& a : c.answers) client_->push_msg.Script(a);
    auto t = AddTask("t1", "192.0.2.10:9901");
    t->SnapshotSize = 5;

    auto out = Call(processPushMsgRequest, c.msg);
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_EQ(out.error->text(), c.error) << c.name;
    EXPECT_EQ(out.response.ErrCode, c.resp_code) << c.name;
    EXPECT_EQ(client_->push_msg.CallCount(), c.calls) << c.name;
    EXPECT_EQ(t->SnapshotSize, c.size) << c.name;
  }
  // Two cases have a peer that answered with an error code. The unreachable conductor gave no
  // answer, so it does not produce this line.
  EXPECT_EQ(logs_.Count("push msg resp error"), 2u);
  EXPECT_EQ(logs_.With("push msg resp error")[0]["respmsg"],
            "conductor says no");
}

// Follows the error codes through the writer: a -1 set by the handler survives, and every other
// failure goes out as 100.
TEST_F(HandlersTest, PushMsgAnswerCodesOnTheWire) {
  AddTask("t1");
  wire::PushMsgResponse refused;
  refused.ErrCode = 9;
  refused.ErrMsg = "no";
  struct Case {
    std::string name;
    std::string value;
    int32_t err_code;
    std::string err_msg;
  } cases[] = {
      {"accepted", Bytes(Msg("t1", 1, "x")), 0, ""},
      {"unhandled code", Bytes(Msg("t1", 2, "x")), 100, "unhandlered code: 2"},
      {"undecodable", "\xff", 100,
       "proto: cannot parse invalid wire-format data"},
      {"unknown task", Bytes(Msg("t9", 1, "x")), -1, "task not exists: t9"},
      {"not a number", Bytes(Msg("t1", 0, "abc")), 100,
       "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"conductor refuses", Bytes(Msg("t1", 1, "x")), -1, "no"},
  };
  for (const auto& c : cases) {
    // Scripted right before the case that needs it, since an earlier case that reaches the
    // conductor would otherwise use up the answer.
    if (c.name == "conductor refuses") client_->push_msg.Script(refused);
    auto a = Serve<wire::PushMsgResponse>(processPushMsgRequest,
                                          writePushMsgResponse, c.value);
    EXPECT_EQ(a.type, wire::kPushMsgResponse) << c.name;
    EXPECT_EQ(a.resp.ErrCode, c.err_code) << c.name;
    EXPECT_EQ(a.resp.ErrMsg, c.err_msg) << c.name;
  }
}

// ---------------------------------------------------------------- removal

TEST_F(HandlersTest, RemovalTellsTheSourceSideOnlyAfterASnapshot) {
  wire::RemoveTaskTransportRequest req;
  req.TaskID = "t1";
  req.Vcenter = "vc";
  req.UserName = "admin";
  req.Passwd = kPassword;
  req.VMName = "vm1";
  req.Uuid = "u1";
  req.Agent = false;
  // The first round removes a task no snapshot was requested for, the second one with a source
  // side to tell. Both can use the ID t1 because the handler frees it.
  for (bool snapshot : {false, true}) {
    client_ = std::make_shared<peers::FakeClient>();
    services_.client = client_;
    auto t = AddTask("t1");
    // A non-empty HostAddr is how the handler recognises that a snapshot went through this
    // transport; it is also the address that gets called.
    if (snapshot) t->HostAddr = "127.0.0.1:9911";
    // Removal moves the task file to deleted/, so there has to be one.
    t->MarshalToDisk(TasksDir());

    auto out = Call(processRemoveTaskTransportRequest, req);
    ASSERT_FALSE(out.error) << out.error->text();
    EXPECT_FALSE(services_.registry->GetTask("t1")) << snapshot;
    EXPECT_FALSE(fs::exists(TaskFile("t1"))) << snapshot;
    EXPECT_TRUE(fs::exists(TasksDir() + "/deleted/task_t1")) << snapshot;
    auto calls = client_->remove_task_host.Calls();
    ASSERT_EQ(calls.size(), snapshot ? 1u : 0u);
    if (snapshot) {
      EXPECT_EQ(calls[0].addr, "127.0.0.1:9911");
      EXPECT_FALSE(calls[0].agent);
      wire::RemoveTaskHostRequest want{"t1",      "vc",  "admin",
                                       kPassword, "vm1", "u1"};
      EXPECT_EQ(calls[0].req, want);
    }
  }
}

TEST_F(HandlersTest, RemovalWhileASnapshotReportIsUnderWayKeepsTheFileAway) {
  auto t = AddTask("t1");
  t->MarshalToDisk(TasksDir());
  wire::RemoveTaskTransportRequest remove;
  remove.TaskID = "t1";
  const std::string remove_value = Bytes(remove);
  // The report was admitted (its task found) and is with the conductor when
  // the removal arrives; it stores the size afterwards.
  client_->push_msg.hook = [&](const auto&) {
    // Runs inside the push-message call, whose request still occupies value_; that is why the
    // removal has its own encoded buffer. The report's handler has already found the task and goes
    // on using it after it is unregistered.
    auto removed = processRemoveTaskTransportRequest(
        services_, Request{remove_value, kPeerHost});
    ASSERT_FALSE(removed.error) << removed.error->text();
  };
  auto out = Call(processPushMsgRequest, Msg("t1", 0, "4096"));
  client_->push_msg.hook = nullptr;
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(client_->push_msg.CallCount(), 1u);
  // The handler still finishes its work on the task object, which stays alive through shared
  // ownership after leaving the registry.
  EXPECT_EQ(t->SnapshotSize, 4096);
  EXPECT_FALSE(services_.registry->GetTask("t1"));
  // Storing the task after its removal must not create the file again, or the task would have a
  // file without being registered.
  EXPECT_FALSE(fs::exists(TaskFile("t1")));
  // The moved file is the one stored before the report, so it still shows size 0 and not 4096.
  EXPECT_EQ(nlohmann::json::parse(
                ReadText(TasksDir() + "/deleted/task_t1"))["SnapshotSize"],
            0);
}

TEST_F(HandlersTest, RemovalRefusedBySourceSideKeepsTheTask) {
  auto t = AddTask("t1");
  t->HostAddr = "10.0.0.5:9902";
  t->MarshalToDisk(TasksDir());
  wire::RemoveTaskHostResponse refused;
  refused.ErrCode = 2;
  refused.ErrMsg = "task busy";
  client_->remove_task_host.Script(refused);
  client_->remove_task_host.Script(Error("dial: connection refused"));
  wire::RemoveTaskTransportRequest req;
  req.TaskID = "t1";
  req.Agent = true;
  for (const char* want : {"task busy", "dial: connection refused"}) {
    // The source side is asked before anything local is removed. After either kind of refusal,
    // task and file are still there and the removal can be tried again.
    auto out = Call(processRemoveTaskTransportRequest, req);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), want);
    EXPECT_TRUE(services_.registry->GetTask("t1"));
    EXPECT_TRUE(fs::exists(TaskFile("t1")));
  }
  req.TaskID = "t9";
  auto out = Call(processRemoveTaskTransportRequest, req);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "task not exists: t9");
}

// ---------------------------------------------------------------- conversion

TEST_F(HandlersTest, ConversionStartsOncePerTaskAndAnswersAtOnce) {
  std::vector<std::shared_ptr<task::Task>> started;
  // Takes the place of the supervisor: it records the task and starts no thread. Nothing will
  // therefore clear IsV2VRunning, and the test does so by hand to play the end of a run.
  services_.start_conversion = [&](std::shared_ptr<task::Task> t) {
    // The handler holds the task's lock while it starts the run.
    EXPECT_FALSE(t->Mutex.try_lock());
    started.push_back(std::move(t));
  };
  auto t = AddTask("t1");
  wire::AskTransportV2VRequest req;
  req.TaskID = "t1";

  auto first = Serve<wire::AskTransportV2VResponse>(
      processAskTransportV2VRequest, writeAskTransportV2VResponse, Bytes(req));
  EXPECT_EQ(first.type, wire::kAskTransportV2VResponse);
  EXPECT_EQ(first.resp.ErrCode, 0);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], t);
  EXPECT_TRUE(t->IsV2VRunning);
  // What `status` reads of the run.
  EXPECT_EQ(nlohmann::json::parse(ReadText(TaskFile("t1")))["IsV2VRunning"],
            true);

  // A second request while the run is active starts nothing.
  auto second = Call(processAskTransportV2VRequest, req);
  // The conductor gets success either way and cannot tell from the answer whether its request
  // started the run.
  EXPECT_FALSE(second.error);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(logs_.Count("Task v2v is running, just return success"), 1u);

  // Once the run has ended, a new request starts a whole new run.
  t->IsV2VRunning = false;
  EXPECT_FALSE(Call(processAskTransportV2VRequest, req).error);
  EXPECT_EQ(started.size(), 2u);
  EXPECT_EQ(logs_.Count("AskTransportV2VReqeust recevied"), 3u);
}

TEST_F(HandlersTest, ConversionRequestFailures) {
  // Both requests have to fail before the start, so reaching this function is itself a test
  // failure.
  services_.start_conversion = [](std::shared_ptr<task::Task>) {
    ADD_FAILURE() << "nothing may start";
  };
  // An empty value carries no fields at all, so decoding fails on the missing TaskID. ErrCode 1 is
  // set by the writer of this response type, as the handler leaves the code at 0.
  auto empty = Serve<wire::AskTransportV2VResponse>(
      processAskTransportV2VRequest, writeAskTransportV2VResponse, "");
  EXPECT_EQ(empty.resp.ErrCode, 1);
  EXPECT_EQ(empty.resp.ErrMsg, "proto: required field \"TaskID\" not set");

  wire::AskTransportV2VRequest req;
  req.TaskID = "t9";
  auto unknown = Serve<wire::AskTransportV2VResponse>(
      processAskTransportV2VRequest, writeAskTransportV2VResponse, Bytes(req));
  EXPECT_EQ(unknown.resp.ErrCode, 1);
  EXPECT_EQ(unknown.resp.ErrMsg, "task not exists: t9");
}

// ---------------------------------------------------------------- queries

class FakeHost : public platform::HostInfo {
 public:
  int fail_at = 0;  // 1: logic processors, 2: OS name, 3: memory; 0: none

  Result<std::string> GetHostName() override { return std::string("h"); }
  Result<bool> GetHostNeedV2V() override { return false; }
  Result<std::string> GetHostType() override { return std::string("t"); }
  Result<std::string> GetKernelVer() override { return std::string("k"); }
  Result<int32_t> GetLogicProcessors() override {
    if (fail_at == 1) return Error("Unable to find the 'dmidecode' binary");
    return 8;
  }
  Result<std::string> GetOsName() override {
    if (fail_at == 2) return Error("Os name is empty!");
    return std::string("Debian GNU/Linux 12");
  }
  Result<int32_t> GetPhysicalMemory() override {
    if (fail_at == 3) return Error("sysinfo: bad address");
    return 4096;
  }
  bool IsOfflineMigration() override { return false; }
  Status SetPostProcessScriptAutoStart() override { return Ok(); }
  Status SetSystemVolume(bool) override { return Ok(); }
};

// The queries run in the order logical processors, OS name, memory, and stop at the first failure.
// With fail_at 2 the 8 processors are kept, while OS name and memory stay unset although memory
// could have been read.
TEST(DescribeTransportTest, FillsFieldsInOrderUntilAQueryFails) {
  struct Case {
    int fail_at;
    wire::GetTransportInfoResponse want;
    std::string error;
  } cases[] = {
      {0, {0, "", 2, 8, 4096, "", "Debian GNU/Linux 12"}, ""},
      {1, {0, "", 2, 0, 0, "", ""}, "Unable to find the 'dmidecode' binary"},
      {2, {0, "", 2, 8, 0, "", ""}, "Os name is empty!"},
      {3, {0, "", 2, 8, 0, "", "Debian GNU/Linux 12"}, "sysinfo: bad address"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.fail_at = c.fail_at;
    auto out = DescribeTransport(host, 2);
    EXPECT_EQ(out.response, c.want) << c.fail_at;
    EXPECT_EQ(out.error ? out.error->text() : "", c.error) << c.fail_at;
  }
}

TEST_F(HandlersTest, HostInfoIsRelayedByAgentFlag) {
  wire::GetTransportHostInfoRequest req;
  req.HostAddr = "10.0.0.5";
  req.Vcenter = "vc";
  req.UserName = "admin";
  req.Passwd = kPassword;
  req.VMName = "vm1";
  req.Uuid = "u1";
  wire::GetHostInfoResponse peer_answer;
  // An error code inside a peer's answer is not an error of the handler: the answer has to come
  // back whole, with no separate error.
  peer_answer.ErrCode = 4;
  peer_answer.ErrMsg = "agent says no";
  peer_answer.HostName = "src";
  struct Case {
    bool agent;
    std::string host_addr;
    std::string addr;
  } cases[] = {
      {true, "10.0.0.5", "10.0.0.5:9902"},
      {true, "fd00::5", "[fd00::5]:9902"},
      {false, "10.0.0.5", "127.0.0.1:9911"},
  };
  for (const auto& c : cases) {
    client_ = std::make_shared<peers::FakeClient>();
    services_.client = client_;
    client_->get_host_info.Script(peer_answer);
    // The flag selects the target. With an agent it is the given host at the packer port, with an
    // IPv6 literal put in brackets; without one it is the local connector, whatever HostAddr says.
    req.Agent = c.agent;
    req.HostAddr = c.host_addr;
    auto out = Call(processGetTransportHostInfoRequest, req);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.response, peer_answer);
    auto calls = client_->get_host_info.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].addr, c.addr);
    EXPECT_EQ(calls[0].agent, c.agent);
    EXPECT_EQ(calls[0].req, (wire::GetHostInfoRequest{"vc", "admin", kPassword,
                                                      "vm1", "u1"}));
    // The log shows the address that was actually called, not the HostAddr of the request.
    EXPECT_EQ(logs_.With("GetTransportHostInfoRequest received")
                  .back()["HostAddr"],
              c.addr);
  }
  client_->get_host_info.Script(
      Error("dial tcp 10.0.0.5:9902: connection refused"));
  auto out = Call(processGetTransportHostInfoRequest, req);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "dial tcp 10.0.0.5:9902: connection refused");
}

TEST_F(HandlersTest, VmListingGoesToTheLocalConnectorAndLogsEachVmAndVolume) {
  wire::ListVMResponse listing;
  // Three machines with two volumes each. The log has one line per machine and one per volume, so
  // 3 * (1 + 2) = 9 lines are expected below.
  for (int i = 0; i < 3; ++i) {
    wire::GetHostInfoResponse vm;
    vm.VMName = "vm" + std::to_string(i);
    vm.VolumeInfos = {Vol("/", "root", "part", "", ""),
                      Vol("/data", "data", "part", "", "")};
    listing.VMInfos.push_back(vm);
  }
  client_->list_vm.Script(listing);
  wire::ListVMRequest req{"vc", "admin", kPassword};
  auto a = Serve<wire::ListVMResponse>(
      processListTransportVMRequest, writeListTransportVMResponse, Bytes(req));
  EXPECT_EQ(a.type, wire::kListTransportVMResponse);
  EXPECT_EQ(a.resp, listing);
  auto calls = client_->list_vm.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].addr, "127.0.0.1:9911");
  EXPECT_EQ(calls[0].req, req);
  auto lines = logs_.With("ListTransportVMResponse");
  EXPECT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0]["VMName"], "vm0");
  EXPECT_EQ(lines[1]["Path"], "/");
  EXPECT_EQ(lines[1]["Capacity"], 10LL << 30);
  EXPECT_EQ(logs_.With("ListTransportVMRequest received")[0]["addr"],
            "127.0.0.1:9911");
}

TEST_F(HandlersTest, PasswordsAppearInNoLogLineAndNoTaskFile) {
  // Gives the task a source side, so that the removal at the end really sends the password on to a
  // peer.
  AddTask("t1")->HostAddr = "10.0.0.5:9902";
  // The first host query fails and the second succeeds, which is why the same request is served
  // twice: both the error path and the content log are searched.
  client_->get_host_info.Script(Error(std::string("refused")));
  wire::GetTransportHostInfoRequest host_info;
  host_info.HostAddr = "10.0.0.5";
  host_info.Passwd = kPassword;
  host_info.Agent = true;
  wire::ListVMRequest list{"vc", "admin", kPassword};
  auto snapshot = SnapshotRequest("t1", 1);
  // Adds the relay path, which creates a task of its own and stores a file for it.
  auto relay = SnapshotRequest("t2", 0);
  relay.TransportAddr = "192.0.2.10";
  wire::RemoveTaskTransportRequest remove;
  remove.TaskID = "t1";
  remove.Passwd = kPassword;

  Serve<wire::GetHostInfoResponse>(processGetTransportHostInfoRequest,
                                   writeGetTransportHostInfoResponse,
                                   Bytes(host_info));
  Serve<wire::GetHostInfoResponse>(processGetTransportHostInfoRequest,
                                   writeGetTransportHostInfoResponse,
                                   Bytes(host_info));
  Serve<wire::ListVMResponse>(processListTransportVMRequest,
                              writeListTransportVMResponse, Bytes(list));
  Serve<wire::CreateTransportSnapshotResponse>(
      processCreateTransportSnapshotRequest,
      writeCreateTransportSnapshotResponse, Bytes(snapshot));
  Serve<wire::CreateTransportSnapshotResponse>(
      processCreateTransportSnapshotRequest,
      writeCreateTransportSnapshotResponse, Bytes(relay));
  Serve<wire::RemoveTaskTransportResponse>(processRemoveTaskTransportRequest,
                                           writeRemoveTaskTransportResponse,
                                           Bytes(remove));

  auto lines = logs_.sink->Lines();
  // Protects the loop below from passing merely because nothing was logged.
  EXPECT_GT(lines.size(), 10u);
  for (const auto& line : lines)
    EXPECT_THAT(line, ::testing::Not(HasSubstr(kPassword)));
  for (const auto& dir : {TasksDir(), TasksDir() + "/deleted"}) {
    for (const auto& name : Entries(dir)) {
      // The task directory contains deleted/ as an entry; the outer loop visits that directory
      // separately.
      if (fs::is_directory(dir + "/" + name)) continue;
      EXPECT_THAT(ReadText(dir + "/" + name),
                  ::testing::Not(HasSubstr(kPassword)))
          << name;
    }
  }
  // The password has to reach the source side. Without these two checks the test would also pass
  // if the handlers simply dropped it.
  EXPECT_EQ(client_->create_host_snapshot.Calls().at(0).req.Passwd, kPassword);
  EXPECT_EQ(client_->remove_task_host.Calls().at(0).req.Passwd, kPassword);
}

// ---------------------------------------------------------------- helpers

TEST(CheckTaskIDTest, OnlySingleFileNameComponents) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"t1", true},
      {"a.b", true},
      {"...", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"../x", false},
      {std::string("a\0b", 3), false},
      {std::string(242, 'x'), true},
      {std::string(243, 'x'), false},
  };
  for (const auto& c : cases) {
    // An ID becomes part of a file name, so separators, NUL bytes, "." and ".." are refused, while
    // "..." is an ordinary name. The length limit lies between 242 and 243 bytes.
    auto st = CheckTaskID(c.id);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.id;
    if (!st) {
      EXPECT_TRUE(st.error().Is(Errc::kInvalid));
    }
  }
}

TEST(HostPortTest, BracketsIpv6Literals) {
  // Only a host containing colons gets brackets, which keep its own colons apart from the one
  // before the port. A host that already has them is left as it is.
  EXPECT_EQ(HostPort("10.0.0.5", "9902"), "10.0.0.5:9902");
  EXPECT_EQ(HostPort("src.example", "9902"), "src.example:9902");
  EXPECT_EQ(HostPort("fd00::5", "9902"), "[fd00::5]:9902");
  EXPECT_EQ(HostPort("[fd00::5]", "9902"), "[fd00::5]:9902");
}

TEST(ParseInt64Test, ValueAndErrorAsPeersExpect) {
  // When the number is out of range the result is the nearest limit together with an error; on a
  // syntax error the value is 0. Callers therefore have to look at the error, not at the value.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string text;
    int64_t value;
    std::string error;
  } cases[] = {
      {"0", 0, ""},
      {"1048576", 1048576, ""},
      {"+7", 7, ""},
      {"-12", -12, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"9223372036854775808", kMax,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", kMin,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of "
       "range"},
      {"99999999999999999999x", kMax,
       "strconv.ParseInt: parsing \"99999999999999999999x\": value out of "
       "range"},
      {"9223372036854775808x", 0,
       "strconv.ParseInt: parsing \"9223372036854775808x\": invalid syntax"},
      {"abc", 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {" 1", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1_000", 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"0x10", 0, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"1\n", 0, "strconv.ParseInt: parsing \"1\\n\": invalid syntax"},
  };
  // The two long inputs ending in x differ on purpose. 99999999999999999999 exceeds even the
  // unsigned 64-bit maximum, 18446744073709551615, so the range error comes before the x is
  // reached. 9223372036854775808 still fits unsigned, so the x is reached and reported as a syntax
  // error.
  for (const auto& c : cases) {
    ParsedInt p = ParseInt64(c.text);
    EXPECT_EQ(p.value, c.value) << c.text;
    // The text is compared exactly because it travels to peers as ErrMsg. The input is quoted with
    // escapes, so a line break shows up as a backslash and an n.
    EXPECT_EQ(p.error ? p.error->text() : "", c.error) << c.text;
  }
}

}  // namespace
}  // namespace kestrova::server
