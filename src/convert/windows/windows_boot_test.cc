// Windows boot repair against FakeAppliance: the task's disk /x/vdb is the
// appliance's /dev/sda, and the boot images are real files of this machine
// (their sizes are what bootFill checks; what the fake's upload lands is
// named by the test). The real appliance on image files is in
// tests/integration.

#include "convert/windows/windows_boot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/fs.h"
#include "convert/appliance/fake_appliance.h"
#include "convert/run/guest_disks.h"
#include "convert/testing.h"
#include "proc/runner.h"
#include "task/windows_version.h"

namespace kestrova::convert {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MakeContext;
using testing::TempDir;

// 64-bit, so products such as 350 * kMiB have the type that the device sizes and ::truncate
// lengths take. The byte counts spelled out in the expected texts come from it: 349 * kMiB is
// 365953024 and 350 * kMiB is 367001600.
constexpr int64_t kMiB = int64_t{1} << 20;

// task::WindowsBootFor is asked with a lower-cased name here, while SelectBootImages takes the
// name as the guest reports it.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(c));
  return s;
}

// Each name goes through SelectBootImages and directly through the layout table, so the test fails
// if the image set and the partition size ever stop coming from the same version.
TEST(SelectBootImagesTest, VersionFromTheLayoutTable) {
  static const struct {
    const char* name;
    const char* version;
    int64_t mib;
  } kCases[] = {
      {"Windows Server 2008 R2 Standard", "2008", 100},
      {"Windows 7 Professional", "win7", 100},
      {"Windows 10 Pro", "win10", 549},
      {"Windows Server 2012 R2 Datacenter", "2012", 350},
      {"Windows Server 2016 Standard", "2016", 500},
      // A later year wins over a "7" or "10" in the build number, for the
      // partition size and the image alike.
      {"Windows Server 2019 Datacenter 10.0.17763", "2019", 549},
      {"Windows Server 2012 R2 6.3.9600.17031", "2012", 350},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto images = SelectBootImages("/etc/kestrova/boot/", c.name);
    ASSERT_TRUE(images) << images.error().text();
    EXPECT_EQ(images->version, c.version);
    EXPECT_EQ(images->mib, c.mib);
    EXPECT_EQ(images->mbr,
              std::string("/etc/kestrova/boot/") + c.version + ".mbr");
    EXPECT_EQ(images->boot,
              std::string("/etc/kestrova/boot/") + c.version + ".boot");
    // The second lookup bypasses SelectBootImages. The expected MiB in the table pins the value,
    // this comparison pins that both callers see the same one.
    auto layout = task::WindowsBootFor(Lower(c.name));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->size_mib, images->mib);
  }
  // The directory may end in no slash, one or several; the joined path has exactly one in each
  // case.
  for (const char* dir : {"/b", "/b/", "/b//"}) {
    EXPECT_EQ(SelectBootImages(dir, "Windows 10")->mbr, "/b/win10.mbr") << dir;
  }

  // The text must repeat the name with its capitals, although the matching is done on a
  // lower-cased copy.
  auto refused = SelectBootImages("/b", "Windows Server 2003");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Host os not in gpt boot support: Windows Server 2003");
}

// A fake whose partition 1 is missing for the first `missing` size queries,
// as a partition node that comes back late after a table re-read.
class LatePartitionAppliance : public testing::FakeAppliance {
 public:
  // Counts down by one for each size query of /dev/sda1, whoever asks. bootFill's check before the
  // first write uses one up, so 3 leaves two failing tries for the wait and the fourth query
  // succeeds.
  int missing = 0;
  Result<int64_t> DeviceSize(const std::string& device) override {
    if (device == "/dev/sda1" && missing > 0) {
      --missing;
      (void)FakeAppliance::DeviceSize(device);  // recorded like the others
      // The error code matters as well as the text: a partition that does not exist yet lets
      // bootFill go on and wait, whereas the I/O failure injected in RefusedBeforeAnyWrite ends it
      // before any write.
      return Fail(
          Error("blockdev-getsize64 /dev/sda1: No such file or directory",
                std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    return FakeAppliance::DeviceSize(device);
  }
};

// The first sector of the disk: boot code, then the partition table the
// copy must leave alone.
std::string DiskSector() {
  std::string s(512, '\0');
  // A pattern that differs from byte to byte. Only offsets 79 and 335 come out as 0xee, the fill
  // of the boot code image, so a copy running past byte 446 changes every partition table byte it
  // touches.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 3 + 1);
  return s;
}

// The fixture owns the fake, the disk map and the image files; ctx_ only points at the first two.
// The table tests call SetUp again for each case, which rebuilds these in the same temporary
// directory, so the paths stay equal from case to case while logs_ keeps collecting.
class BootFillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = MakeContext(tmp_.path(), runner_, logs_);
    // Records the requested waits instead of sleeping, so the 60 s limit is tested without
    // spending the time.
    ctx_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    ctx_.task->HostOsName = "Windows Server 2012 R2";
    disk_ = tmp_.Write("vdb", "");  // what the host partition refresh finds
    part_ = disk_ + "1";
    // Pairs the host path with the appliance's name for the same disk: bootFill is given disk_,
    // and the calls the fake records name /dev/sda and /dev/sda1.
    disks_ = GuestDisks({disk_}, {"/dev/sda"});
    // A repeated SetUp destroys the previous fake here, so ctx_.appliance has to be set again
    // right after; a case that cleared it gets it back the same way.
    g_ = std::make_unique<LatePartitionAppliance>();
    ctx_.appliance = g_.get();
    ctx_.guest_disks = &disks_;
    g_->AddDevice("/dev/sda").raw = DiskSector();
    g_->AddDevice("/dev/sda1");
    // Exactly the 350 MiB of the 2012 layout. The size is set apart from the device's content,
    // which stays a short string.
    g_->SetDeviceSize("/dev/sda1", 350 * kMiB);
    // A whole sector as the boot code image: only 446 bytes may land.
    mbr_ = tmp_.Write("boot/2012.mbr", std::string(512, '\xee'));
    // The smallest boot image accepted for 2012: the partition's 350 MiB less one.
    boot_ = WriteImage("2012.boot", 349 * kMiB);
    g_->SetUploadContent(boot_, "the 2012 boot partition");
  }

  std::string WriteImage(const std::string& name, int64_t size) {
    // Created empty and then extended by ::truncate, so a 349 MiB image needs no data written; its
    // bytes read as zeros. Calling it again for the same name resets a file that a case shortened
    // or removed.
    std::string path = tmp_.Write("boot/" + name, "");
    // EXPECT and not ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // function with a result.
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  }
  // The calls that write a device.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const auto& c : g_->calls()) {
      // A recorded call starts with its operation's name, followed by its arguments. Size queries
      // are left out, so an empty result means nothing was written, not that nothing was asked.
      if (c.starts_with("pwrite-device") || c.starts_with("upload")) {
        out.push_back(c);
      }
    }
    return out;
  }
  std::vector<std::string> BootFillMessages() const {
    std::vector<std::string> out;
    for (const auto& m : logs_.Messages()) {
      if (m.find("ootFill") != std::string::npos || m.starts_with("boot fill"))
        out.push_back(m);
    }
    return out;
  }
  std::string MbrCmd() const {
    // The same text is the log's cmd field and the start of the error for a failed copy, so both
    // tests build it here.
    return "copy 446 bytes of " + mbr_ + " to " + disk_;
  }
  std::string BootCmd(int64_t bytes = 349 * kMiB) const {
    return "copy " + boot_ + " (" + std::to_string(bytes) + " bytes) to " +
           part_;
  }

  TempDir tmp_;
  std::shared_ptr<proc::FakeRunner> runner_ =
      std::make_shared<proc::FakeRunner>();
  LogCapture logs_;
  Context ctx_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::unique_ptr<LatePartitionAppliance> g_;
  GuestDisks disks_;
  std::string disk_, part_, mbr_, boot_;
};

TEST_F(BootFillTest, WritesBootCodeThenBootPartitionInTheAppliance) {
  ASSERT_TRUE(bootFill(ctx_, disk_));
  // Boot code goes first, at offset 0 for 446 bytes, then the partition image. The exact list also
  // rules out any further write.
  EXPECT_THAT(Writes(), ElementsAre("pwrite-device /dev/sda 0 446",
                                    "upload " + boot_ + " /dev/sda1"));
  const std::string& sector = g_->device("/dev/sda").raw;
  EXPECT_EQ(sector.substr(0, 446), std::string(446, '\xee'));
  EXPECT_EQ(sector.substr(446), DiskSector().substr(446))
      << "partition table changed";
  EXPECT_EQ(g_->device("/dev/sda1").raw, "the 2012 boot partition");

  EXPECT_THAT(BootFillMessages(),
              ElementsAre("Start to bootFill", "boot fill 2012 mbr success",
                          "boot fill 2012 boot success"));
  auto start = logs_.With("Start to bootFill");
  EXPECT_EQ(start[0]["TaskID"], "t1");
  EXPECT_EQ(start[0]["mappedDevice"], disk_);
  EXPECT_EQ(logs_.With("boot fill 2012 mbr success")[0]["cmd"], MbrCmd());
  EXPECT_EQ(logs_.With("boot fill 2012 boot success")[0]["cmd"], BootCmd());
}

TEST_F(BootFillTest, RefusedBeforeAnyWrite) {
  const std::string hint =
      "make it with `kestrova-transport boot-image capture --version 2012 "
      "--disk /dev/vdX`";
  struct Case {
    const char* name;
    // Runs after SetUp and captures the fixture by reference, so it changes the files, the task
    // and the fake of the current case.
    std::function<void()> arrange;
    std::string want;
  };
  // The wanted texts are built once, from the paths of the first SetUp, and hold for later cases
  // only because the paths do not change. The sizes sit right at the limits: 445 against 446
  // bytes, 349 MiB - 1 = 365953023, 350 MiB + 1 = 367001601, and a partition of 349 MiB - 512 =
  // 365952512 for an image of 365953024.
  const Case cases[] = {
      {"unsupported version",
       [&] { ctx_.task->HostOsName = "Windows Server 2003"; },
       "Host os not in gpt boot support: Windows Server 2003"},
      {"mbr missing", [&] { std::filesystem::remove(mbr_); },
       "boot image " + mbr_ + " is missing: " + hint},
      {"boot missing", [&] { std::filesystem::remove(boot_); },
       "boot image " + boot_ + " is missing: " + hint},
      {"mbr short", [&] { ASSERT_EQ(::truncate(mbr_.c_str(), 445), 0); },
       "boot image " + mbr_ +
           " holds 445 bytes, at least 446 are needed: " + hint},
      {"boot short",
       [&] { ASSERT_EQ(::truncate(boot_.c_str(), 349 * kMiB - 1), 0); },
       "boot image " + boot_ +
           " holds 365953023 bytes, at least 365953024 are needed: " + hint},
      // Only its first 350 MiB would fit: a file system cut at its end.
      {"boot larger than the version's partition",
       [&] { ASSERT_EQ(::truncate(boot_.c_str(), 350 * kMiB + 1), 0); },
       "boot image " + boot_ +
           " holds 367001601 bytes, more than the 350 MiB of the 2012 boot "
           "partition: " +
           hint},
      {"partition 1 smaller than the image",
       [&] { g_->SetDeviceSize("/dev/sda1", 349 * kMiB - 512); },
       "boot image " + boot_ + " holds 365953024 bytes to copy, partition " +
           part_ + " only 365952512: " + hint},
      {"no appliance", [&] { ctx_.appliance = nullptr; },
       "no conversion appliance for " + disk_},
      {"size of partition 1 unreadable",
       [&] { g_->FailOp("blockdev-getsize64", "blockdev-getsize64: I/O"); },
       "size of " + part_ + ": blockdev-getsize64: I/O"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case: restores removed or shortened images, the host name and the
    // appliance, and drops an injected failure. Without it a case could be refused for its
    // predecessor's reason.
    SetUp();
    c.arrange();
    auto st = bootFill(ctx_, disk_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    // Asks g_ and not ctx_.appliance, so it also works for the case that leaves the context
    // without an appliance.
    EXPECT_THAT(Writes(), ElementsAre());
  }
  // Another disk than the run's is not written either.
  SetUp();
  auto st = bootFill(ctx_, "/dev/vdz");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "/dev/vdz is not a disk or partition of this conversion");
}

TEST_F(BootFillTest, WaitsForPartitionOneThenCopies) {
  // The check before any write finds it missing too, then two tries do.
  g_->missing = 3;
  ASSERT_TRUE(bootFill(ctx_, disk_));
  auto warns = logs_.With("boot fill 2012 boot failed due to device not exist");
  // The miss in the check before writing is not logged as a warning; only the two failed tries of
  // the wait are.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0]["level"], "warn");
  EXPECT_EQ(warns[0]["cmd"], BootCmd());
  EXPECT_EQ(warns[0]["error"],
            "blockdev-getsize64 /dev/sda1: No such file or directory");
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(
                         2, std::chrono::milliseconds(1000)));
  EXPECT_EQ(Writes().size(), 2u);
  EXPECT_EQ(logs_.Count("boot fill 2012 boot success"), 1u);
}

TEST_F(BootFillTest, GivesUpWhenPartitionOneNeverAppears) {
  // More than the 61 queries bootFill makes here, one in the check and 60 while waiting, so the
  // partition never turns up.
  g_->missing = 1000;
  auto st = bootFill(ctx_, disk_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "boot fill 2012 boot failed: partition " + part_ +
                " did not appear within 60 s\n"
                "blockdev-getsize64 /dev/sda1: No such file or directory");
  EXPECT_EQ(logs_.Count("boot fill 2012 boot failed due to device not exist"),
            60u);
  // One less than the tries: there is a pause between two tries but none after the last.
  EXPECT_EQ(sleeps_.size(), 59u);
  // The boot code went in; the boot partition never did.
  EXPECT_THAT(Writes(), ElementsAre("pwrite-device /dev/sda 0 446"));
  EXPECT_EQ(logs_.Count("boot fill 2012 boot success"), 0u);
}

TEST_F(BootFillTest, CopyFailureIsLoggedAndReturned) {
  struct Case {
    const char* op;
    const char* logged;
    std::string cmd;
    // Counts attempts, the failing one included. A failed boot code write gives 1, as the
    // partition image is then not tried; a failed upload gives 2.
    size_t writes;
  };
  const Case cases[] = {
      {"pwrite-device", "boot fill 2012 mbr failed", MbrCmd(), 1},
      {"upload", "boot fill 2012 boot failed", BootCmd(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    SetUp();
    // A capture of its own for each case, since logs_ collects over all of them. It must be
    // installed after SetUp, which rebuilds ctx_ with logs_.
    LogCapture logs;
    ctx_.logger = logs.logger;
    g_->FailOp(c.op, std::string(c.op) + " /dev/sdaX: Input/output error");
    auto st = bootFill(ctx_, disk_);
    ASSERT_FALSE(st);
    const std::string want =
        c.cmd + ": " + c.op + " /dev/sdaX: Input/output error";
    EXPECT_EQ(st.error().text(), want);
    EXPECT_EQ(Writes().size(), c.writes);
    auto err = logs.With(c.logged);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["level"], "error");
    EXPECT_EQ(err[0]["error"], want);
    EXPECT_EQ(err[0]["cmd"], c.cmd);
  }
}

class CorrectBPBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ =
        MakeContext(tmp_.path(), std::make_shared<proc::FakeRunner>(), logs_);
    // The geometry the boot sector has to end up with; the cases vary what the sector holds
    // beforehand.
    ctx_.task->SecsPerTrack = 63;
    ctx_.task->Headers = 255;
    ctx_.guest_disks = &disks_;
  }

  // A boot sector of `size` bytes (at most 512) with the given geometry.
  static std::string Sector(size_t size, uint16_t secs, uint16_t heads) {
    std::string s(512, '\0');
    // Filler for the bytes outside the two fields, so comparing whole sectors also catches a write
    // that lands beside them.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7);
    // Both fields are little-endian: 63 is stored as 3f 00 at offset 24, 255 as ff 00 at offset
    // 26.
    s[24] = static_cast<char>(secs & 0xff);
    s[25] = static_cast<char>(secs >> 8);
    s[26] = static_cast<char>(heads & 0xff);
    s[27] = static_cast<char>(heads >> 8);
    // Cut after the fields are filled in, so a short sector still holds as much of them as fits:
    // 27 bytes keep all of the sectors field and only the low byte of the heads.
    return s.substr(0, size);
  }

  TempDir tmp_;
  LogCapture logs_;
  Context ctx_;
  GuestDisks disks_{{"/dev/vdb"}, {"/dev/sda"}};
};

TEST_F(CorrectBPBTest, WritesOnlyFieldsThatDiffer) {
  struct Case {
    const char* name;
    uint16_t secs, heads;
    std::vector<std::string> logged;
    std::vector<std::string> writes;
  };
  // The odd values check width and byte order. 0x3f00 read with its bytes swapped would be 63 and
  // pass as equal; for heads of 0x100, writing only the low byte would leave 0x1ff instead of 255.
  const Case cases[] = {
      {"both differ",
       32,
       16,
       {"sector per track in bpb not equal with config",
        "headers in bpb not equal with config"},
       {"pwrite-device /dev/sda2 24 2", "pwrite-device /dev/sda2 26 2"}},
      {"heads differ",
       63,
       0x100,
       {"headers in bpb not equal with config"},
       {"pwrite-device /dev/sda2 26 2"}},
      {"sectors differ",
       0x3f00,
       255,
       {"sector per track in bpb not equal with config"},
       {"pwrite-device /dev/sda2 24 2"}},
      {"equal", 63, 255, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ctx_.logger = logs.logger;
    testing::FakeAppliance g;
    ctx_.appliance = &g;
    g.AddDevice("/dev/sda2").raw = Sector(512, c.secs, c.heads);
    ASSERT_TRUE(CorrectBPB(ctx_, "/dev/vdb2"));
    // Compared whole: the fields now hold the task's values and every other byte is as before.
    EXPECT_EQ(g.device("/dev/sda2").raw, Sector(512, 63, 255));
    EXPECT_EQ(logs.Messages(), c.logged);
    std::vector<std::string> writes;
    for (const auto& call : g.calls()) {
      if (call.starts_with("pwrite-device")) writes.push_back(call);
    }
    EXPECT_EQ(writes, c.writes);
    // Only the case with two messages has a fixed place for each: sectors per track first, then
    // heads.
    if (c.logged.size() != 2) continue;
    auto s = logs.Entries();
    EXPECT_EQ(s[0]["SecsPerTrack in BPB"], c.secs);
    EXPECT_EQ(s[0]["SecsPerTrack in config"], 63);
    EXPECT_EQ(s[1]["Headers in BPB"], c.heads);
    EXPECT_EQ(s[1]["Headers in config"], 255);
  }
}

TEST_F(CorrectBPBTest, FailuresAreLoggedAndReturned) {
  struct Case {
    const char* name;
    std::string partition;
    int size;                // bytes of /dev/sda1 (its boot sector)
    const char* failing_op;  // nullptr: none
    std::string want_error;
    std::string want_content;  // of /dev/sda1 afterwards
  };
  const std::string p = "/dev/vdb1";
  // The sizes follow from the fields ending at bytes 26 and 28. With 20 bytes the read at 24
  // starts past the end and gives EOF; with 25 it gets one byte of two, hence unexpected EOF; with
  // 27 the first field is complete and only the second is cut.
  const Case cases[] = {
      {"20 bytes", p, 20, nullptr, "read " + p + ": EOF", Sector(20, 0, 0)},
      {"one byte of the field", p, 25, nullptr,
       "read " + p + ": unexpected EOF", Sector(25, 0, 0)},
      // The first field is corrected before the second cannot be read.
      {"heads cut off", p, 27, nullptr, "read " + p + ": unexpected EOF",
       Sector(27, 63, 0)},
      {"read fails", p, 512, "pread-device",
       "read " + p + ": pread-device /dev/sda1: Input/output error",
       Sector(512, 0, 0)},
      {"write fails", p, 512, "pwrite-device",
       "write " + p + ": pwrite-device /dev/sda1: Input/output error",
       Sector(512, 0, 0)},
      {"not a partition of the run", "/dev/vdc1", 512, nullptr,
       "/dev/vdc1 is not a disk or partition of this conversion",
       Sector(512, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ctx_.logger = logs.logger;
    testing::FakeAppliance g;
    ctx_.appliance = &g;
    g.AddDevice("/dev/sda1").raw = Sector(c.size, 0, 0);
    if (c.failing_op != nullptr) {
      g.FailOp(c.failing_op,
               std::string(c.failing_op) + " /dev/sda1: Input/output error");
    }
    auto st = CorrectBPB(ctx_, c.partition);
    ASSERT_FALSE(st);
    // The error names the task's partition in front, while the appliance's own message after it
    // keeps /dev/sda1.
    EXPECT_EQ(st.error().text(), c.want_error);
    auto err = logs.With("correct BPB failed");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["TaskID"], "t1");
    EXPECT_EQ(err[0]["mappedDevice"], c.partition);
    EXPECT_EQ(err[0]["error"], c.want_error);
    EXPECT_EQ(g.device("/dev/sda1").raw, c.want_content);
  }

  // Kept out of the table because each case there installs a fake.
  ctx_.appliance = nullptr;
  auto st = CorrectBPB(ctx_, p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no conversion appliance for " + p);
}

TEST(NtfsfixTest, RunsInTheApplianceOnTheTasksPartition) {
  TempDir tmp;
  LogCapture logs;
  Context ctx =
      MakeContext(tmp.path(), std::make_shared<proc::FakeRunner>(), logs);
  // The disk's letter is the same on both sides here, so only the vd to sd change shows that the
  // name was translated; the partition number is carried over.
  GuestDisks disks({"/dev/vdb"}, {"/dev/sdb"});
  testing::FakeAppliance g;
  ctx.appliance = &g;
  ctx.guest_disks = &disks;

  proc::RunResult r = ntfsfix(ctx, "/dev/vdb1");
  EXPECT_TRUE(r.ok()) << r.error->text();
  EXPECT_THAT(g.calls(), ElementsAre("ntfsfix /dev/sdb1"));

  const std::string why =
      "ntfsfix /dev/sdb1: ntfsfix: /dev/sdb1: NTFS signature is missing.";
  g.FailOp("ntfsfix", why);
  r = ntfsfix(ctx, "/dev/vdb1");
  ASSERT_FALSE(r.ok());
  // The appliance's text comes back unchanged, with its own device name and without a prefix for
  // the task's partition.
  EXPECT_EQ(r.error->text(), why);
  EXPECT_EQ(r.output, "");

  ctx.appliance = nullptr;
  r = ntfsfix(ctx, "/dev/vdb1");
  ASSERT_FALSE(r.ok());
  // With no appliance to ask, the error names the partition as the caller gave it.
  EXPECT_EQ(r.error->text(), "no conversion appliance for /dev/vdb1");
}

}  // namespace
}  // namespace kestrova::convert
