// The Linux boot-repair steps that prepare the boot loader (fstab rebuild,
// GRUB defaults, NIC naming, GRUB generation check) in the real appliance,
// on overlays of disk images with the file systems of source-like guests
// (ext4/xfs with known UUIDs, made through loop devices the test attaches;
// after that only the appliance looks at them), a hostile guest among them.
// One appliance serves the binary, each case on a disk of its own; the
// results are read back through the appliance. File modes are the unit
// tests' business (the appliance seam reads no modes). Needs root and the
// appliance's kernel; skipped otherwise.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "convert/linux/fstab.h"
#include "convert/linux/grub_defaults.h"
#include "convert/testing.h"
#include "integration/guest_appliance.h"

namespace kestrova::convert {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::MakeContext;
using ::testing::StartsWith;

constexpr char kRootUuid[] = "3f1c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
constexpr char kBootUuid[] = "9e8d7c6b-5a49-4382-b716-05f4e3d2c1b0";
constexpr int64_t kMiB = int64_t{1} << 20;

// One source system as it lands on the target disk.
struct Guest {
  const char* name = "";
  bool separate_boot = false;
  std::string root_fs{};  // "ext4", "xfs" or "swap"
  std::string boot_fs{};
  std::map<std::string, std::string> root_files{};
  std::map<std::string, std::string> boot_files{};
  // UseType, Path, FileSystem; each volume's MappedDevice is the disk,
  // except data volumes, which sit on a disk the target does not have.
  std::vector<std::array<std::string, 3>> volumes{};
};

// What the steps leave behind for one guest.
struct Want {
  std::map<std::string, std::string> etc;          // <root>/etc
  std::map<std::string, std::string> etc_default;  // <root>/etc/default
  bool low_release;
  bool need_modify_nic;
  bool grub2;
};

struct Case {
  Guest guest;
  Want want;
};

const std::string kLvmGrub =
    "GRUB_TIMEOUT=5\n"
    "GRUB_CMDLINE_LINUX=\"crashkernel=auto rd.lvm.lv=centos/root "
    "rd.lvm.lv=centos/swap rhgb quiet biosdevname=0 net.ifnames=0\"\n";
const std::string kPlainGrub =
    "GRUB_TIMEOUT=5\n# biosdevname=0\nGRUB_CMDLINE_LINUX=\"quiet\"\n";
const std::string kCentos7 = "CentOS Linux release 7.9.2009 (Core)\n";
const std::string kCentos5 = "CentOS release 5.11 (Final)\n";
const std::string kLvmFstab =
    "#\n# /etc/fstab\n#\n"
    "/dev/mapper/centos-root /                       xfs     defaults        0 "
    "0\n"
    "UUID=0c1b6b1e-0000-4000-8000-000000000001 /boot/efi vfat umask=0077 0 2\n"
    "/dev/sda1\t/boot\text4\tdefaults\t1 2\n"
    "/dev/sdb1 /data ext4 defaults 0 2\n"
    "/dev/mapper/centos-swap swap                    swap    defaults        0 "
    "0\n";
const std::string kOldFstab =
    "LABEL=/                 /                       ext3    defaults        1 "
    "1\n"
    "LABEL=/boot             /boot                   ext3    defaults        1 "
    "2\n"
    "tmpfs                   /dev/shm                tmpfs   defaults        0 "
    "0\n"
    "devpts                  /dev/pts                devpts  gid=5,mode=620  0 "
    "0\n"
    "sysfs                   /sys                    sysfs   defaults        0 "
    "0\n"
    "proc                    /proc                   proc    defaults        0 "
    "0\n"
    "LABEL=SWAP-sda3         swap                    swap    defaults        0 "
    "0\n";
// The fixed-width lines old releases get: device, blanks, mount point,
// blanks, type, blanks, "defaults", blanks, dump and pass.
const std::string kOldRootLine =
    "/dev/vda2" + std::string(16, ' ') + "/" + std::string(23, ' ') + "ext3" +
    std::string(4, ' ') + "defaults" + std::string(8, ' ') + "1 1\n";
const std::string kOldBootLine =
    "/dev/vda1" + std::string(13, ' ') + "/boot" + std::string(19, ' ') +
    "ext3" + std::string(4, ' ') + "defaults" + std::string(8, ' ') + "1 2\n";

const Case kCases[] = {
    {{.name = "SeparateBootXfsRootLvmGrub2",
      .separate_boot = true,
      .root_fs = "xfs",
      .boot_fs = "ext4",
      .root_files = {{"etc/fstab", kLvmFstab},
                     {"etc/redhat-release", kCentos7},
                     {"etc/default/grub", kLvmGrub}},
      .boot_files = {{"grub2/grub.cfg", "menuentry\n"}},
      .volumes = {{"root", "/dev/mapper/centos-root", "xfs"},
                  {"boot", "/dev/sda1", "ext4"},
                  {"data", "/dev/sdb1", "ext4"}}},
     {.etc = {{"fstab",
               {std::string("UUID=") + kRootUuid +
                " /                       xfs     defaults        0 0\n" +
                "UUID=" + kBootUuid + "\t/boot\text4\tdefaults\t1 2\n"}},
              {"fstab.old", {kLvmFstab}},
              {"redhat-release", {kCentos7}}},
      .etc_default = {{"grub",
                       {"GRUB_TIMEOUT=5\n"
                        "GRUB_CMDLINE_LINUX=\"crashkernel=auto rhgb quiet "
                        "biosdevname=0 net.ifnames=0\" \n\n"}},
                      {"grub.old", {kLvmGrub}}},
      .low_release = false,
      .need_modify_nic = true,
      .grub2 = true}},
    {{.name = "RootAloneExt4GrubLegacy",
      .separate_boot = false,
      .root_fs = "ext4",
      .root_files = {{"etc/fstab",
                      "/dev/sda1 / ext4 defaults 1 1\n"
                      "proc /proc proc defaults 0 0\n"},
                     {"boot/grub/stage1", std::string(512, '\x01')}},
      .volumes = {{"root", "/dev/sda1", "ext4"}}},
     {.etc = {{"fstab",
               {std::string("UUID=") + kRootUuid + " / ext4 defaults 1 1\n"}},
              {"fstab.old",
               {"/dev/sda1 / ext4 defaults 1 1\n"
                "proc /proc proc defaults 0 0\n"}}},
      .etc_default = {},
      .low_release = false,
      .need_modify_nic = false,
      .grub2 = false}},
    {{.name = "OldReleaseSeparateBootGrubLegacy",
      .separate_boot = true,
      .root_fs = "ext4",
      .boot_fs = "ext4",
      .root_files = {{"etc/fstab", kOldFstab},
                     {"etc/redhat-release", kCentos5},
                     {"etc/default/grub", kPlainGrub}},
      .boot_files = {{"grub/stage1", std::string(512, '\x01')}},
      .volumes = {{"root", "/dev/sda2", "ext3"},
                  {"boot", "/dev/sda1", "ext3"}}},
     {.etc = {{"fstab",
               {kOldRootLine + kOldBootLine +
                "tmpfs                   /dev/shm                tmpfs   "
                "defaults        0 0\n"
                "devpts                  /dev/pts                devpts  "
                "gid=5,mode=620  0 0\n"
                "sysfs                   /sys                    sysfs   "
                "defaults        0 0\n"
                "proc                    /proc                   proc    "
                "defaults        0 0\n"}},
              {"fstab.old", {kOldFstab}},
              {"redhat-release", {kCentos5}}},
      .etc_default = {{"grub", {kPlainGrub + "\n"}},
                      {"grub.old", {kPlainGrub}}},
      .low_release = true,
      .need_modify_nic = true,
      .grub2 = false}},
};

// The task's name of case i's disk: /dev/vdb, /dev/vdc, ...
std::string DiskName(size_t i) {
  return std::string("/dev/vd") + static_cast<char>('b' + i);
}

// Beyond kCases: a root whose UUID lookup fails, a swap partition where
// root should be, a guest whose links lead to machine files, and one whose
// absolute links lead to its own files.
enum Extra : size_t {
  kNoUuid = std::size(kCases),
  kSwapRoot,
  kHostile,
  kLinked,
  kEnd
};

const std::string kNoUuidFstab = "/dev/sda1 / ext4 defaults 1 1\n";
const std::string kLinkedGrub =
    "GRUB_CMDLINE_LINUX=\"rd.lvm.lv=vg/root biosdevname=0\"\n";

class LinuxBootLoopTest : public ::testing::Test {
 protected:
  // Built by the first test, so that what goes wrong fails a test (a
  // failure in SetUpTestSuite reads as skipped tests to ctest).
  static void Build() {
    skip_ = new std::string(testing::ApplianceUnavailable());
    if (!skip_->empty()) return;
    guests_ = new testing::SharedGuests("/tmp/kestrova-linux-boot-XXXXXX");
    testing::SharedGuests& g = *guests_;
    for (size_t i = 0; i < std::size(kCases); ++i) MakeDisk(i, kCases[i].guest);
    MakeDisk(kNoUuid, {.name = "no-uuid",
                       .root_fs = "ext4",
                       .root_files = {{"etc/fstab", kNoUuidFstab}}});
    MakeDisk(kSwapRoot, {.name = "swap", .root_fs = "swap"});
    const std::string m = g.machine();
    MakeDisk(kHostile, {.name = "hostile",
                        .root_fs = "ext4",
                        .root_files = {
                            {"etc/fstab", kNoUuidFstab},
                            {"etc/fstab.old", "->" + m + "/etc/fstab.old"},
                            {"etc/default", "->" + m + "/default"},
                            {"etc/redhat-release", "->" + m + "/flag"},
                            {"etc/grub2.cfg", "->" + m + "/boot/grub/grub.cfg"},
                            {"boot", "->" + m + "/boot"}}});
    MakeDisk(kLinked,
             {.name = "linked",
              .root_fs = "ext4",
              .root_files = {{"etc/fstab", kNoUuidFstab},
                             {"var/backups/fstab.old", "older\n"},
                             {"etc/fstab.old", "->/var/backups/fstab.old"},
                             {"srv/default/grub", kLinkedGrub},
                             {"etc/default", "->/srv/default"},
                             {"srv/boot/grub/stage1", "stage1"},
                             {"boot", "->/srv/boot"}}});
    // Root and a kernel are there: guests that cannot be built or an
    // appliance that does not come up are failures, not reasons to skip.
    if (::testing::Test::HasFailure()) {
      broken_ = new std::string("the guests could not be built");
    } else if (std::string why = g.Launch(); !why.empty()) {
      broken_ = new std::string(why);
    }
  }

  static void TearDownTestSuite() {
    delete guests_;
    guests_ = nullptr;
    delete skip_;
    skip_ = nullptr;
    delete broken_;
    broken_ = nullptr;
  }

  // Case i's target disk: partition 1 (boot, 100 MiB) and 2 (root) with a
  // separate boot, else one root partition; xfs wants 300 MiB.
  static void MakeDisk(size_t i, const Guest& guest) {
    testing::SharedGuests& g = *guests_;
    std::vector<int> parts = {0};
    if (guest.separate_boot) parts = {100, 0};
    const int64_t size = (guest.root_fs == "xfs" ? 512 : 160) * kMiB;
    const std::string loop = g.AddDisk(DiskName(i), size, parts);
    ASSERT_FALSE(loop.empty());
    const std::string root = loop + (guest.separate_boot ? "p2" : "p1");
    g.Mkfs(root, guest.root_fs,
           guest.root_fs == "swap" ? "" : g.Tree(guest.name, guest.root_files),
           kRootUuid);
    if (guest.separate_boot) {
      g.Mkfs(loop + "p1", guest.boot_fs,
             g.Tree(std::string(guest.name) + "-boot", guest.boot_files),
             kBootUuid);
    }
  }

  void SetUp() override {
    if (skip_ == nullptr) Build();
    if (!skip_->empty()) GTEST_SKIP() << *skip_;
    if (broken_ != nullptr) FAIL() << "no appliance: " << *broken_;
  }

  // A fresh task for case i's disk, with `volumes` (UseType, Path,
  // FileSystem); data volumes sit on a disk the run does not have.
  void NewTask(size_t i, const std::vector<std::array<std::string, 3>>& vols) {
    logs_ = LogCapture();
    ctx_ = MakeContext(guests_->dir() + "/ctx" + std::to_string(i), runner_,
                       logs_);
    guests_->Attach(ctx_);
    for (const auto& [use, path, fstype] : vols) {
      wire::VolumeInfo v;
      v.UseType = use;
      v.Path = path;
      v.FileSystem = fstype;
      v.MappedDevice = use == "data" ? "/dev/vdz" : DiskName(i);
      ctx_.task->VolumeInfos.push_back(v);
    }
  }

  void ExpectClean() {
    EXPECT_TRUE(guests_->NothingMounted());
    EXPECT_THAT(runner_->Calls(), IsEmpty()) << "a tool ran on this machine";
  }

  static std::string* skip_;
  static std::string* broken_;
  static testing::SharedGuests* guests_;
  std::shared_ptr<proc::FakeRunner> runner_ =
      std::make_shared<proc::FakeRunner>();
  LogCapture logs_;
  Context ctx_;
  const std::string root_dir_ = "/v2v/root_t1";
  const std::string boot_dir_ = "/v2v/grub_t1";
};

std::string* LinuxBootLoopTest::skip_ = nullptr;
std::string* LinuxBootLoopTest::broken_ = nullptr;
testing::SharedGuests* LinuxBootLoopTest::guests_ = nullptr;

// The steps in the conversion's order, each leaving nothing mounted.
TEST_F(LinuxBootLoopTest, PreparesTheBootLoader) {
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.guest.name);
    const std::string disk = DiskName(i);
    NewTask(i, c.guest.volumes);

    Status fstab = buildFstab(ctx_, root_dir_, disk);
    ASSERT_TRUE(fstab) << fstab.error().text();
    ExpectClean();
    Status grub = checkDefaultGrub(ctx_, root_dir_, disk);
    ASSERT_TRUE(grub) << grub.error().text();
    ExpectClean();
    Result<bool> nic = needModifyNic(ctx_, root_dir_, disk);
    ASSERT_TRUE(nic) << nic.error().text();
    Result<bool> grub2 = isGrub2(ctx_, boot_dir_, disk);
    ASSERT_TRUE(grub2) << grub2.error().text();
    ExpectClean();

    const std::string root_part = disk + (c.guest.separate_boot ? "2" : "1");
    EXPECT_EQ(guests_->Files(root_part, "/etc"), c.want.etc);
    EXPECT_EQ(guests_->Files(root_part, "/etc/default"), c.want.etc_default);
    EXPECT_EQ(ctx_.task->LowRedHatVersion, c.want.low_release);
    EXPECT_EQ(*nic, c.want.need_modify_nic);
    EXPECT_EQ(*grub2, c.want.grub2);
    EXPECT_THAT(logs_.With("umount failed"), IsEmpty());
    // Data volumes sit on a disk the run lacks: each is left out with a
    // warning, and the new fstab is installed all the same.
    size_t data_volumes = 0;
    for (const auto& v : c.guest.volumes) data_volumes += v[0] == "data";
    auto missing = logs_.With("get vol uuid failed");
    ASSERT_EQ(missing.size(), data_volumes);
    for (const auto& e : missing) {
      EXPECT_EQ(e["level"], "warn");
      EXPECT_EQ(e["mappeddevice"], "/dev/vdz");
    }
    // Old releases get fixed device names: no UUID looked up for them.
    if (c.want.low_release) {
      for (const auto& e : logs_.With("rebuild fstab"))
        EXPECT_FALSE(e.contains("uuid")) << e.dump();
    }
  }
}

TEST_F(LinuxBootLoopTest, RootUuidLookupFailureKeepsTheOldFstab) {
  NewTask(kNoUuid, {{"root", "/dev/sda1", "ext4"}});
  // The root volume names a disk the run does not have, so its UUID lookup
  // fails while the partition the step mounts is fine.
  ctx_.task->VolumeInfos[0].MappedDevice = "/dev/vdy";

  Status st = buildFstab(ctx_, root_dir_, DiskName(kNoUuid));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "/dev/vdy1 is not a disk or partition of this conversion");
  ExpectClean();
  auto e = logs_.With("get vol uuid failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["level"], "error");
  auto etc = guests_->Files(DiskName(kNoUuid) + "1", "/etc");
  EXPECT_EQ(etc["fstab"], kNoUuidFstab);
  EXPECT_EQ(etc["fstab.old"], kNoUuidFstab);
  EXPECT_EQ(etc.count("fstab1"), 1u);  // left behind, never installed
}

TEST_F(LinuxBootLoopTest, UnmountableRootFailsEveryStepWithoutMounting) {
  // A swap partition where the root file system should be.
  NewTask(kSwapRoot, {});
  const std::string disk = DiskName(kSwapRoot);
  Status fstab = buildFstab(ctx_, root_dir_, disk);
  Status grub = checkDefaultGrub(ctx_, root_dir_, disk);
  Result<bool> nic = needModifyNic(ctx_, root_dir_, disk);
  Result<bool> grub2 = isGrub2(ctx_, boot_dir_, disk);
  ASSERT_FALSE(fstab);
  ASSERT_FALSE(grub);
  ASSERT_FALSE(nic);
  ASSERT_FALSE(grub2);
  for (const Error& e :
       {fstab.error(), grub.error(), nic.error(), grub2.error()}) {
    EXPECT_THAT(e.text(), StartsWith("mount /dev/"));
    EXPECT_THAT(e.text(), HasSubstr("unknown filesystem type 'swap'"));
  }
  EXPECT_EQ(logs_.With("mount failed").size(), 4u);
  EXPECT_THAT(logs_.With("umount failed"), IsEmpty());
  ExpectClean();
}

// A guest whose /etc/fstab.old, /etc/default, /etc/redhat-release,
// /etc/grub2.cfg and /boot lead to machine files: each step works inside
// the guest (where those paths do not exist) or fails with its text, and
// the machine files (on the scratch) stay as they were.
TEST_F(LinuxBootLoopTest, HostileLinksStayInsideTheGuest) {
  NewTask(kHostile, {{"root", "/dev/sda1", "ext4"}});
  const std::string disk = DiskName(kHostile);

  ASSERT_TRUE(buildFstab(ctx_, root_dir_, disk));
  EXPECT_EQ(logs_.With("backup old fstab failed").size(), 1u);
  EXPECT_FALSE(ctx_.task->LowRedHatVersion);
  EXPECT_TRUE(checkDefaultGrub(ctx_, root_dir_, disk));
  Result<bool> nic = needModifyNic(ctx_, root_dir_, disk);
  ASSERT_TRUE(nic);
  EXPECT_FALSE(*nic);
  Result<bool> grub2 = isGrub2(ctx_, boot_dir_, disk);
  ASSERT_TRUE(grub2);
  EXPECT_TRUE(*grub2);
  ExpectClean();

  auto etc = guests_->Files(disk + "1", "/etc");
  EXPECT_EQ(etc["fstab"],
            std::string("UUID=") + kRootUuid + " / ext4 defaults 1 1\n");
  EXPECT_EQ(etc.count("fstab.old"), 0u);  // still the guest's link
  EXPECT_EQ(etc.count("grub2.cfg"), 0u);
}

// Absolute links to the guest's own files: the work lands where the guest
// itself would find it.
TEST_F(LinuxBootLoopTest, GuestsOwnAbsoluteLinksAreFollowedInsideIt) {
  NewTask(kLinked, {{"root", "/dev/sda1", "ext4"}});
  const std::string disk = DiskName(kLinked);

  ASSERT_TRUE(buildFstab(ctx_, root_dir_, disk));
  EXPECT_THAT(logs_.With("backup old fstab failed"), IsEmpty());
  Status grub = checkDefaultGrub(ctx_, root_dir_, disk);
  ASSERT_TRUE(grub) << grub.error().text();
  Result<bool> nic = needModifyNic(ctx_, root_dir_, disk);
  ASSERT_TRUE(nic);
  EXPECT_TRUE(*nic);
  Result<bool> grub2 = isGrub2(ctx_, boot_dir_, disk);
  ASSERT_TRUE(grub2);
  EXPECT_FALSE(*grub2);
  ExpectClean();

  EXPECT_EQ(guests_->Read(disk + "1", "/var/backups/fstab.old"), kNoUuidFstab);
  EXPECT_EQ(guests_->Files(disk + "1", "/srv/default"),
            (std::map<std::string, std::string>{
                {"grub", "GRUB_CMDLINE_LINUX=\"biosdevname=0\" \n\n"},
                {"grub.old", kLinkedGrub}}));
}

}  // namespace
}  // namespace kestrova::convert
