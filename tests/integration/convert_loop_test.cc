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

// Runs the real tools, remembers every argv and, while armed, whether the
// task's lock was held (seen from another thread) at each run.
class ProbeRunner : public proc::Runner {
 public:
  explicit ProbeRunner(std::shared_ptr<proc::Runner> real)
      : real_(std::move(real)) {}

  proc::RunResult Run(const proc::Command& cmd) override {
    std::string argv = cmd.program;
    for (const auto& a : cmd.args) argv += " " + a;
    std::optional<bool> locked;
    if (watched_ != nullptr) {
      locked = std::async(std::launch::async, [m = watched_] {
                 if (!m->try_lock()) return true;
                 m->unlock();
                 return false;
               }).get();
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back(argv);
      if (locked) lock_seen_.push_back(*locked);
    }
    return real_->Run(cmd);
  }
  std::string LookPath(const std::string& p) override {
    return real_->LookPath(p);
  }

  void Watch(std::mutex* m) { watched_ = m; }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // One entry per run while watching: true when the lock was held.
  std::vector<bool> LockSeen() const {
    std::lock_guard<std::mutex> l(mu_);
    return lock_seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    calls_.clear();
    lock_seen_.clear();
  }

 private:
  std::shared_ptr<proc::Runner> real_;
  std::mutex* watched_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<bool> lock_seen_;
};

// fixGptHeaderNotAtEndOfDisk still runs this machine's tools on the target
// disks (loop devices here): a partition table is no file system.
class HostDiskLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach loop devices";
    for (const char* tool : {"losetup", "sfdisk", "fdisk", "sgdisk"}) {
      if (real_->LookPath(tool).empty())
        GTEST_SKIP() << tool << " is not installed";
    }
    scratch_.emplace(real_, "/tmp/kestrova-convert-gpt-XXXXXX");
    ASSERT_FALSE(scratch_->dir().empty());
    ctx_ = MakeContext(scratch_->dir(), probe_, logs_);
  }
  void TearDown() override { scratch_.reset(); }

  std::string NewImage(const std::string& name, int64_t size) {
    return scratch_->NewImage(name + ".img", size);
  }
  void Partition(const std::string& image, const std::string& script) {
    scratch_->Partition(image, script);
  }
  std::string Attach(const std::string& name, const std::string& image,
                     int partitions) {
    (void)name;
    return scratch_->Attach(image, partitions);
  }
  proc::RunResult Run(const std::string& program,
                      std::vector<std::string> args) {
    return scratch_->Run(program, std::move(args));
  }

  std::shared_ptr<proc::Runner> real_ = proc::NewRealRunner();
  std::optional<proc::testing::LoopScratch> scratch_;
  std::shared_ptr<ProbeRunner> probe_ = std::make_shared<ProbeRunner>(real_);
  LogCapture logs_;
  Context ctx_;
};

// Backup GPT header LBA (from the primary header at LBA 1).
uint64_t BackupHeaderLba(const std::string& dev) {
  UniqueFd fd(::open(dev.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char hdr[92] = {};
  if (!fd.valid() || ::pread(fd.get(), hdr, sizeof hdr, 512) != sizeof hdr)
    return 0;
  if (std::memcmp(hdr, "EFI PART", 8) != 0) return 0;
  uint64_t lba = 0;
  for (int i = 7; i >= 0; --i) lba = (lba << 8) | hdr[32 + i];
  return lba;
}

TEST_F(HostDiskLoopTest, FixGptMovesTheBackupHeaderOfGrownDisks) {
  // Three disks partitioned at 32 MiB and grown to 64 MiB afterwards: a gpt
  // disk of a partition volume, a gpt disk copied whole, an msdos disk.
  std::map<std::string, std::string> disks;
  for (const auto& [name, label] :
       std::vector<std::pair<std::string, std::string>>{
           {"vdb", "gpt"}, {"vdc", "gpt"}, {"vdd", "dos"}}) {
    std::string image = NewImage(name, 32 * kMiB);
    Partition(image, "label: " + label + "\n,+8M\n");
    ASSERT_EQ(::truncate(image.c_str(), 64 * kMiB), 0);
    disks[name] = Attach(name, image, 1);
    ASSERT_FALSE(disks[name].empty());
  }
  const uint64_t old_backup = 32 * kMiB / 512 - 1;
  const uint64_t end = 64 * kMiB / 512 - 1;
  ASSERT_EQ(BackupHeaderLba(disks["vdb"]), old_backup);
  ASSERT_EQ(BackupHeaderLba(disks["vdc"]), old_backup);

  auto vol = [](std::string type, std::string dev) {
    wire::VolumeInfo v;
    v.Type = std::move(type);
    v.MappedDevice = std::move(dev);
    return v;
  };
  ctx_.task->VolumeInfos = {vol("part", disks["vdb"]),
                            vol("disk", disks["vdc"]),
                            vol("part", disks["vdd"])};
  probe_->Watch(&ctx_.task->Mutex);
  fixGptHeaderNotAtEndOfDisk(ctx_);
  probe_->Watch(nullptr);

  EXPECT_EQ(BackupHeaderLba(disks["vdb"]), end);
  EXPECT_EQ(BackupHeaderLba(disks["vdc"]), old_backup);
  EXPECT_EQ(probe_->Calls(),
            (std::vector<std::string>{"fdisk -l " + disks["vdb"],
                                      "sgdisk -e " + disks["vdb"],
                                      "fdisk -l " + disks["vdd"]}));
  EXPECT_THAT(probe_->LockSeen(), ::testing::Each(true));
  proc::RunResult v = Run("sgdisk", {"-v", disks["vdb"]});
  EXPECT_THAT(v.output, HasSubstr("No problems found"));
  EXPECT_TRUE(logs_.With("fdisk failed").empty());
}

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
