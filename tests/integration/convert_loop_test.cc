// The conversion's disk helpers, post-process staging, swap step and
// snapshot-file clean-up in the real appliance, on overlays of disk images
// with file systems the test builds (mkfs through loop devices, then only
// the appliance looks at them), a hostile guest among them. One appliance
// serves the whole binary; each test has disks of its own. Needs root and
// the appliance's kernel; skipped otherwise.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/fs.h"
#include "convert/disk/disk.h"
#include "convert/linux/clean_cow.h"
#include "convert/linux/staging.h"
#include "convert/testing.h"
#include "integration/guest_appliance.h"

namespace kestrova::convert {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::MakeContext;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr char kBootUuid[] = "0c6a3d2e-7f61-4b5e-9a8d-1f2e3d4c5b6a";
constexpr char kSwapFstab[] =
    "UUID=1234 / ext4 defaults 0 1\n"
    "/dev/vda2 none swap sw 0 0\n"
    "# swap was on /dev/vda3\n"
    "tmpfs /tmp tmpfs defaults 0 0\n";

// Each task disk's role: /dev/vdb separate boot (p1 boot, p2 root),
// /dev/vdc one Windows partition, /dev/vdd a hostile Linux root, /dev/vde a
// swap partition, /dev/vdf an LVM physical volume (when LVM is installed).
class ConvertLoopTest : public ::testing::Test {
 protected:
  // Built by the first test, so that what goes wrong fails a test (a
  // failure in SetUpTestSuite reads as skipped tests to ctest).
  static void Build() {
    skip_ = new std::string(testing::ApplianceUnavailable());
    if (!skip_->empty()) return;
    guests_ = new testing::SharedGuests("/tmp/kestrova-convert-it-XXXXXX");
    testing::SharedGuests& g = *guests_;
    const std::string m = g.machine();

    std::string vdb = g.AddDisk("/dev/vdb", 64 * kMiB, {16, 0});
    g.Mkfs(vdb + "p1", "ext4",
           g.Tree("boot",
                  {{"grub/", ""}, {".datto_boot", "cow"}, {".dat", "not cow"}}),
           kBootUuid);
    g.Mkfs(vdb + "p2", "ext4",
           g.Tree("root", {{"root/", ""},
                           {"etc/fstab", kSwapFstab},
                           {".datto_cow", "cow"},
                           {".dattoDir/a/b", "deep"},
                           {".dat", "not cow"},
                           {"x.datto", "not cow"},
                           {"sub/.datto1", "not at the top"},
                           {".datto_link", "->" + m + "/flag"}}));
    std::string vdc = g.AddDisk("/dev/vdc", 64 * kMiB, {0});
    g.Mkfs(vdc + "p1", "ext4",
           g.Tree("windows", {{"Windows/", ""}, {".datto_x", "cow"}}));
    std::string vdd = g.AddDisk("/dev/vdd", 64 * kMiB, {0});
    g.Mkfs(
        vdd + "p1", "ext4",
        g.Tree("hostile", {{"etc/fstab", kSwapFstab},
                           {"etc/fstab.old", "->" + m + "/etc/fstab.old"},
                           {"etc/default", "->" + m + "/default"},
                           {"etc/grub2.cfg", "->" + m + "/boot/grub/grub.cfg"},
                           {"boot", "->" + m + "/boot"},
                           {"root", "->" + m},
                           {".datto_link", "->" + m}}));
    std::string vde = g.AddDisk("/dev/vde", 32 * kMiB, {0});
    g.Mkfs(vde + "p1", "swap");
    if (!g.Run("pvcreate", {"--version"}).ok()) {
      lvm_ = false;
    } else {
      std::string vdf = g.AddDisk("/dev/vdf", 32 * kMiB, {0});
      lvm_part_ = new std::string(vdf + "p1");
      proc::RunResult pv = g.Run("pvcreate", {"-ff", "-y", *lvm_part_});
      EXPECT_TRUE(pv.ok()) << pv.output;
      lvm_ = pv.ok();
    }
    // Root and a kernel are there: guests that cannot be built or an
    // appliance that does not come up are failures, not reasons to skip.
    if (::testing::Test::HasFailure()) {
      broken_ = new std::string("the guests could not be built");
    } else if (std::string why = g.Launch(); !why.empty()) {
      broken_ = new std::string(why);
    }
  }

  static void TearDownTestSuite() {
    if (guests_ != nullptr) guests_->Close();
    if (lvm_part_ != nullptr) {
      proc::RunResult rm = guests_->Run("pvremove", {"-y", *lvm_part_});
      EXPECT_TRUE(rm.ok()) << rm.output;
    }
    delete guests_;
    guests_ = nullptr;
    delete lvm_part_;
    lvm_part_ = nullptr;
    delete skip_;
    skip_ = nullptr;
    delete broken_;
    broken_ = nullptr;
  }

  void SetUp() override {
    if (skip_ == nullptr) Build();
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
    if (broken_ != nullptr) FAIL() << "no appliance: " << *broken_;
    ctx_ = MakeContext(guests_->dir() + "/ctx-" + std::to_string(++n_), runner_,
                       logs_);
    guests_->Attach(ctx_);
    post_ = ctx_.paths.post_process_dir;
    std::filesystem::create_directories(post_);
  }

  void TearDown() override {
    if (guests_ == nullptr || !skip_->empty() || broken_ != nullptr) return;
    EXPECT_TRUE(guests_->NothingMounted());
    EXPECT_THAT(runner_->Calls(), IsEmpty()) << "a tool ran on this machine";
  }

  testing::SharedGuests& g() { return *guests_; }

  static std::string* skip_;
  static std::string* broken_;
  static testing::SharedGuests* guests_;
  static std::string* lvm_part_;
  static bool lvm_;
  static int n_;

  std::shared_ptr<proc::FakeRunner> runner_ =
      std::make_shared<proc::FakeRunner>();
  LogCapture logs_;
  Context ctx_;
  std::string post_;
  const std::string root_ = "/v2v/root_t1";
};

std::string* ConvertLoopTest::skip_ = nullptr;
std::string* ConvertLoopTest::broken_ = nullptr;
testing::SharedGuests* ConvertLoopTest::guests_ = nullptr;
std::string* ConvertLoopTest::lvm_part_ = nullptr;
bool ConvertLoopTest::lvm_ = false;
int ConvertLoopTest::n_ = 0;

TEST_F(ConvertLoopTest, DiskHelpersInTheAppliance) {
  Result<std::string> uuid = getDevUuid(ctx_, "/dev/vdb1");
  ASSERT_TRUE(uuid) << uuid.error().text();
  EXPECT_EQ(*uuid, kBootUuid);
  EXPECT_TRUE(separateBoot(ctx_, "/dev/vdb"));
  EXPECT_FALSE(separateBoot(ctx_, "/dev/vdc"));
  EXPECT_TRUE(logs_.With("separateBoot").empty());

  MountOutcome swap = mountDevice(ctx_, "/dev/vde1", "/");
  ASSERT_FALSE(swap.ok());
  EXPECT_THAT(swap.error->text(), HasSubstr("unknown filesystem type 'swap'"));
  EXPECT_TRUE(g().NothingMounted());

  for (const std::string dev : {"/dev/vdb2", "/dev/vdc1"}) {
    SCOPED_TRACE(dev);
    MountOutcome m = mountDevice(ctx_, dev, "/");
    ASSERT_TRUE(m.ok()) << m.error->text();
    MountGuard guard(&ctx_, dev, root_);
    EXPECT_FALSE(g().NothingMounted());
    EXPECT_TRUE(guard.Unmount().ok());
    EXPECT_TRUE(g().NothingMounted());
  }
  EXPECT_TRUE(logs_.With("umount failed").empty());
}

TEST_F(ConvertLoopTest, StagingForLinuxAndWindowsGuests) {
  ASSERT_TRUE(fs::WriteFile(post_ + "post_linux_process.sh", "one\n", 0644));
  ASSERT_TRUE(fs::WriteFile(post_ + "a.ps1", "a\n", 0644));
  ASSERT_TRUE(fs::WriteFile(post_ + "b.cmd", "b\n", 0644));

  // Linux, separate boot: partition 2 holds root.
  ctx_.task->HostOsType = "linux";
  ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdb"));
  EXPECT_EQ(g().Read("/dev/vdb2", "/root/post_linux_process.sh"), "one\n");
  EXPECT_EQ(g().Read("/dev/vdb2", "/root/postprocessflag"), "");
  EXPECT_EQ(g().Read("/dev/vdb1", "/root/post_linux_process.sh"), "<missing>");

  // Again: the script is the current one, the consumed flag empty again.
  ASSERT_TRUE(fs::WriteFile(post_ + "post_linux_process.sh", "2\n", 0644));
  ASSERT_TRUE(g().appliance().Mount("/dev/sda2", "/"));
  ASSERT_TRUE(g().appliance().WriteFile("/root/postprocessflag", "ran\n"));
  ASSERT_TRUE(g().appliance().UmountAll());
  ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdb"));
  EXPECT_EQ(g().Read("/dev/vdb2", "/root/post_linux_process.sh"), "2\n");
  EXPECT_EQ(g().Read("/dev/vdb2", "/root/postprocessflag"), "");

  // Windows, one partition: partition 1; the Linux script stays behind.
  ctx_.task->HostOsType = "Windows";
  ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdc"));
  EXPECT_EQ(
      g().List("/dev/vdc1", "/kestrova"),
      (std::vector<std::string>{"a.ps1", "b.cmd", "log", "postprocessflag"}));
  EXPECT_EQ(g().Read("/dev/vdc1", "/kestrova/a.ps1"), "a\n");
  EXPECT_EQ(g().Read("/dev/vdc1", "/kestrova/postprocessflag"), "");

  // A subdirectory among the scripts fails the staging, still unmounted.
  std::filesystem::create_directories(post_ + "c_dir");
  Status st = CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdc");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("is a directory"));
  EXPECT_TRUE(logs_.With("umount failed").empty());
}

TEST_F(ConvertLoopTest, LvmRootStagesNothing) {
  if (!lvm_) GTEST_SKIP() << "LVM (pvcreate) is not installed";
  ASSERT_TRUE(fs::WriteFile(post_ + "post_linux_process.sh", "x", 0644));
  ctx_.task->HostOsType = "linux";

  Status st = CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdf");

  EXPECT_TRUE(st) << st.error().text();
  auto e = logs_.With("mount failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_THAT(e[0]["error"].get<std::string>(), HasSubstr("LVM2_member"));
  EXPECT_TRUE(
      logs_.With("Copy kestrova post process script and flag done.").empty());
}

TEST_F(ConvertLoopTest, CommentSwapLinesInARealFstab) {
  ASSERT_TRUE(CommentSwapLineInFstab(ctx_, root_, "/dev/vdb2"));
  EXPECT_EQ(g().Read("/dev/vdb2", "/etc/fstab"),
            "UUID=1234 / ext4 defaults 0 1\n"
            "#/dev/vda2 none swap sw 0 0\n"
            "## swap was on /dev/vda3\n"
            "tmpfs /tmp tmpfs defaults 0 0\n");
  // Put back for the other tests of this disk.
  ASSERT_TRUE(g().appliance().Mount("/dev/sda2", "/"));
  ASSERT_TRUE(g().appliance().WriteFile("/etc/fstab", kSwapFstab));
  ASSERT_TRUE(g().appliance().UmountAll());

  Status st = CommentSwapLineInFstab(ctx_, root_, "/dev/vdc1");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("/etc/fstab"));
  EXPECT_EQ(logs_.With("comment swap line in /etc/fstab failed").size(), 1u);
}

wire::VolumeInfo Vol(std::string use, std::string dev) {
  wire::VolumeInfo v;
  v.Type = "part";
  v.UseType = std::move(use);
  v.MappedDevice = std::move(dev);
  return v;
}

TEST_F(ConvertLoopTest, CleanCowRemovesOnlyDattoEntries) {
  ctx_.task->VolumeInfos = {Vol("Boot", "/dev/vdb"), Vol("ROOT", "/dev/vdb"),
                            Vol("data", "/dev/vde1"), Vol("root", "/dev/vdc")};
  ASSERT_TRUE(cleanCow(ctx_));

  EXPECT_EQ(g().List("/dev/vdb1", "/"),
            (std::vector<std::string>{".dat", "grub", "lost+found"}));
  EXPECT_EQ(g().List("/dev/vdb2", "/"),
            (std::vector<std::string>{".dat", "etc", "lost+found", "root",
                                      "sub", "x.datto"}));
  EXPECT_EQ(g().List("/dev/vdb2", "/sub"), std::vector<std::string>{".datto1"});
  // (The staging test may have put its directory there.)
  EXPECT_THAT(g().List("/dev/vdc1", "/"),
              ::testing::IsSubsetOf({"Windows", "kestrova", "lost+found"}));
  std::vector<std::string> mounted;
  for (const auto& e : logs_.With("clean cow")) {
    if (e.contains("dev")) mounted.push_back(e["dev"]);
  }
  EXPECT_EQ(mounted, (std::vector<std::string>{"/dev/vdb1", "/dev/vdb2",
                                               "/dev/vde1", "/dev/vdc1"}));
  auto warn = logs_.With("clean cow warning");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["Dev"], "/dev/vde1");
  EXPECT_TRUE(logs_.With("clean cow failed").empty());

  // Nothing left to remove: still mounted and unmounted cleanly.
  ctx_.task->VolumeInfos = {Vol("root", "/dev/vdc")};
  ASSERT_TRUE(cleanCow(ctx_));
}

// A guest whose links lead out of it to files of this machine: every step
// works inside the guest or fails with its text; the machine files (on the
// scratch) stay as they were, which Close checks once more.
TEST_F(ConvertLoopTest, HostileGuestLinksStayInsideTheGuest) {
  ASSERT_TRUE(fs::WriteFile(post_ + "post_linux_process.sh", "x\n", 0644));
  ctx_.task->HostOsType = "linux";
  // /root leads out of the guest: nothing there inside it.
  Status st = CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdd");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("/root/post_linux_process.sh"));
  EXPECT_EQ(logs_.With("copy post_linux_process.sh file failed").size(), 1u);

  ASSERT_TRUE(CommentSwapLineInFstab(ctx_, root_, "/dev/vdd1"));
  EXPECT_EQ(g().Read("/dev/vdd1", "/etc/fstab.old"), "<missing>");

  ctx_.task->VolumeInfos = {Vol("root", "/dev/vdd")};
  Status clean = cleanCow(ctx_);
  ASSERT_TRUE(clean) << clean.error().text();
  EXPECT_EQ(g().List("/dev/vdd1", "/"),
            (std::vector<std::string>{"boot", "etc", "lost+found", "root"}));
}

}  // namespace
}  // namespace kestrova::convert
