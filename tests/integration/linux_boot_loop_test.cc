// The Linux boot-repair steps that prepare the boot loader (fstab rebuild,
// GRUB defaults, NIC naming, GRUB generation check) on real file systems.
//
// Each case partitions a sparse image (parted), attaches it as a loop device,
// names it through symlinks in the test directory (<tmp>/vdb -> /dev/loopN,
// <tmp>/vdb1 -> /dev/loopNp1) so that "disk + partition number" holds, makes
// ext4/xfs file systems with known UUIDs, writes a source-like root (and
// boot) file system, runs the steps in the conversion's order through the
// real mount, blkid, cp, mv, cat|grep and umount, and reads the result back.
// Needs root and losetup, parted, mkfs.ext4, mkfs.xfs, mkswap, blkid, mount,
// umount, cp, mv, cat and grep; skipped otherwise. A private BLKID_FILE keeps
// blkid's cache out of the picture. Every mount and loop device is undone on
// every exit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "convert/linux/fstab.h"
#include "convert/linux/grub_defaults.h"
#include "convert/testing.h"
#include "proc/runner.h"
#include "proc/testing.h"

namespace kestrova::convert {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::MakeContext;
using ::testing::StartsWith;

constexpr char kRootUuid[] = "3f1c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
constexpr char kBootUuid[] = "9e8d7c6b-5a49-4382-b716-05f4e3d2c1b0";

using proc::testing::MountsUnder;

// A file read back from the converted file system.
struct FileState {
  std::string content;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FileState& f) {
  return os << "mode " << std::oct << f.mode << std::dec << " content \""
            << f.content << "\"";
}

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

class LinuxBootLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to attach loop devices and mount";
    for (const char* tool :
         {"losetup", "parted", "mkfs.ext4", "mkfs.xfs", "mkswap", "blkid",
          "mount", "umount", "cp", "mv", "cat", "grep"}) {
      if (runner_->LookPath(tool).empty())
        GTEST_SKIP() << tool << " is not installed";
    }
    scratch_.emplace(runner_, "/tmp/kestrova-linux-boot-XXXXXX");
    tmp_ = scratch_->dir();
    ASSERT_FALSE(tmp_.empty());

    ctx_ = MakeContext(tmp_, runner_, logs_);
    root_dir_ = ctx_.RootDir();
    boot_dir_ = ctx_.BootDir();
    disk_ = tmp_ + "/vdb";
    std::filesystem::create_directories(root_dir_);
    std::filesystem::create_directories(boot_dir_ + "/boot");
  }

  void TearDown() override { scratch_.reset(); }

  proc::RunResult Run(const std::string& program,
                      std::vector<std::string> args) {
    return runner_->Run(proc::Command{
        .program = program, .args = std::move(args), .c_locale = true});
  }

  // Builds the guest's target disk: partition 1 (boot, 100 MiB) and 2 (root)
  // with a separate boot, else one root partition; xfs wants 300 MiB.
  void MakeDisk(const Guest& g) {
    const std::string image = scratch_->NewImage("vdb.img", 512 << 20);
    std::vector<std::string> parted = {"-s", image, "mklabel", "msdos"};
    if (g.separate_boot) {
      parted.insert(parted.end(), {"mkpart", "primary", "1MiB", "101MiB",
                                   "mkpart", "primary", "101MiB", "100%"});
    } else {
      parted.insert(parted.end(), {"mkpart", "primary", "1MiB", "100%"});
    }
    proc::RunResult p = Run("parted", parted);
    ASSERT_TRUE(p.ok()) << p.output;
    const int parts = g.separate_boot ? 2 : 1;
    loop_ = scratch_->Attach(image, parts);
    ASSERT_FALSE(loop_.empty());
    ASSERT_TRUE(fs::Exists(loop_ + "p" + std::to_string(parts)));
    std::filesystem::create_symlink(loop_, disk_);
    for (int n = 1; n <= parts; ++n) {
      std::filesystem::create_symlink(loop_ + "p" + std::to_string(n),
                                      disk_ + std::to_string(n));
    }

    const std::string root_part = disk_ + (g.separate_boot ? "2" : "1");
    Mkfs(root_part, g.root_fs, kRootUuid);
    if (g.root_fs != "swap") Populate(root_part, g.root_files);
    if (g.separate_boot) {
      Mkfs(disk_ + "1", g.boot_fs, kBootUuid);
      Populate(disk_ + "1", g.boot_files);
    }
    for (const auto& [use, path, fstype] : g.volumes) {
      wire::VolumeInfo v;
      v.UseType = use;
      v.Path = path;
      v.FileSystem = fstype;
      v.MappedDevice = use == "data" ? tmp_ + "/vdz" : disk_;
      ctx_.task->VolumeInfos.push_back(v);
    }
  }

  void Mkfs(const std::string& dev, const std::string& type,
            const std::string& uuid) {
    proc::RunResult r =
        type == "xfs" ? Run("mkfs.xfs", {"-q", "-f", "-m", "uuid=" + uuid, dev})
        : type == "swap" ? Run("mkswap", {dev})
                         : Run("mkfs.ext4", {"-q", "-F", "-U", uuid, dev});
    ASSERT_TRUE(r.ok()) << r.output;
  }

  // Writes files (relative path -> content, mode 0644) into the file system.
  void Populate(const std::string& dev,
                const std::map<std::string, std::string>& files) {
    const std::string mnt = tmp_ + "/populate";
    std::filesystem::create_directories(mnt);
    proc::RunResult m = Run("mount", {dev, mnt});
    ASSERT_TRUE(m.ok()) << m.output;
    for (const auto& [rel, content] : files) {
      std::filesystem::path p = mnt + "/" + rel;
      std::filesystem::create_directories(p.parent_path());
      EXPECT_TRUE(fs::WriteFile(p, content, 0644));
    }
    proc::RunResult u = Run("umount", {mnt});
    ASSERT_TRUE(u.ok()) << u.output;
  }

  // The files under `dir` of the file system on `dev`, read-only.
  std::map<std::string, FileState> ReadBack(const std::string& dev,
                                            const std::string& dir) {
    std::map<std::string, FileState> out;
    const std::string mnt = tmp_ + "/check";
    std::filesystem::create_directories(mnt);
    proc::RunResult m = Run("mount", {"-o", "ro", dev, mnt});
    if (!m.ok()) {
      ADD_FAILURE() << "mount " << dev << ": " << m.output;
      return out;
    }
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(mnt + "/" + dir, ec)) {
      struct stat st;
      if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      out[e.path().filename()] = {
          fs::ReadFile(e.path()).value_or("<unreadable>"), st.st_mode & 07777};
    }
    Run("umount", {mnt});
    return out;
  }

  std::shared_ptr<proc::Runner> runner_ = proc::NewRealRunner();
  LogCapture logs_;
  Context ctx_;
  std::optional<proc::testing::LoopScratch> scratch_;
  std::string tmp_, root_dir_, boot_dir_, disk_, loop_;
};

// What the steps leave behind for one guest.
struct Want {
  std::map<std::string, FileState> etc;          // <root>/etc
  std::map<std::string, FileState> etc_default;  // <root>/etc/default
  bool low_release;
  bool need_modify_nic;
  bool grub2;
};

struct Case {
  Guest guest;
  Want want;
};

class LinuxBootSequenceTest : public LinuxBootLoopTest,
                              public ::testing::WithParamInterface<Case> {};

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
                    "UUID=" + kBootUuid + "\t/boot\text4\tdefaults\t1 2\n",
                0755}},
              {"fstab.old", {kLvmFstab, 0644}},
              {"redhat-release", {kCentos7, 0644}}},
      .etc_default = {{"grub",
                       {"GRUB_TIMEOUT=5\n"
                        "GRUB_CMDLINE_LINUX=\"crashkernel=auto rhgb quiet "
                        "biosdevname=0 net.ifnames=0\" \n\n",
                        0644}},
                      {"grub.old", {kLvmGrub, 0644}}},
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
               {std::string("UUID=") + kRootUuid + " / ext4 defaults 1 1\n",
                0755}},
              {"fstab.old",
               {"/dev/sda1 / ext4 defaults 1 1\n"
                "proc /proc proc defaults 0 0\n",
                0644}}},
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
                    "defaults        0 0\n",
                0755}},
              {"fstab.old", {kOldFstab, 0644}},
              {"redhat-release", {kCentos5, 0644}}},
      .etc_default = {{"grub", {kPlainGrub + "\n", 0644}},
                      {"grub.old", {kPlainGrub, 0644}}},
      .low_release = true,
      .need_modify_nic = true,
      .grub2 = false}},
};

// The steps in the conversion's order, each leaving nothing mounted.
TEST_P(LinuxBootSequenceTest, PreparesTheBootLoader) {
  const Case& c = GetParam();
  MakeDisk(c.guest);
  ASSERT_FALSE(HasFatalFailure());

  Status fstab = buildFstab(ctx_, root_dir_, disk_);
  ASSERT_TRUE(fstab) << fstab.error().text();
  EXPECT_THAT(MountsUnder(tmp_), IsEmpty());
  Status grub = checkDefaultGrub(ctx_, root_dir_, disk_);
  ASSERT_TRUE(grub) << grub.error().text();
  EXPECT_THAT(MountsUnder(tmp_), IsEmpty());
  Result<bool> nic = needModifyNic(ctx_, root_dir_, disk_);
  ASSERT_TRUE(nic) << nic.error().text();
  EXPECT_THAT(MountsUnder(tmp_), IsEmpty());
  Result<bool> grub2 = isGrub2(ctx_, boot_dir_, disk_);
  ASSERT_TRUE(grub2) << grub2.error().text();
  EXPECT_THAT(MountsUnder(tmp_), IsEmpty());

  const std::string root_part = disk_ + (c.guest.separate_boot ? "2" : "1");
  EXPECT_EQ(ReadBack(root_part, "etc"), c.want.etc);
  EXPECT_EQ(ReadBack(root_part, "etc/default"), c.want.etc_default);
  EXPECT_EQ(ctx_.task->LowRedHatVersion, c.want.low_release);
  EXPECT_EQ(*nic, c.want.need_modify_nic);
  EXPECT_EQ(*grub2, c.want.grub2);
  EXPECT_THAT(logs_.With("umount failed"), IsEmpty());
  // Data volumes sit on a disk the target lacks: each is left out with a
  // warning, and the new fstab is installed all the same.
  size_t data_volumes = 0;
  for (const auto& v : c.guest.volumes) data_volumes += v[0] == "data";
  auto missing = logs_.With("get vol uuid failed");
  ASSERT_EQ(missing.size(), data_volumes);
  for (const auto& e : missing) {
    EXPECT_EQ(e["level"], "warn");
    EXPECT_EQ(e["mappeddevice"], tmp_ + "/vdz");
    EXPECT_THAT(e["error"].get<std::string>(), StartsWith("exit status "));
  }
  // Old releases get fixed device names: no UUID looked up for them.
  if (c.want.low_release) {
    for (const auto& e : logs_.With("rebuild fstab"))
      EXPECT_FALSE(e.contains("uuid")) << e.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Guests, LinuxBootSequenceTest,
                         ::testing::ValuesIn(kCases), [](const auto& info) {
                           return info.param.guest.name;
                         });

TEST_F(LinuxBootLoopTest, RootUuidLookupFailureKeepsTheOldFstab) {
  const std::string old = "/dev/sda1 / ext4 defaults 1 1\n";
  MakeDisk({.name = "no-uuid",
            .separate_boot = false,
            .root_fs = "ext4",
            .root_files = {{"etc/fstab", old}},
            .volumes = {{"root", "/dev/sda1", "ext4"}}});
  ASSERT_FALSE(HasFatalFailure());
  // The root volume names a disk the target does not have, so its UUID
  // lookup fails while the partition the step mounts is fine.
  ctx_.task->VolumeInfos[0].MappedDevice = tmp_ + "/vdy";

  Status st = buildFstab(ctx_, root_dir_, disk_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("exit status "));
  EXPECT_THAT(MountsUnder(tmp_), IsEmpty());
  auto e = logs_.With("get vol uuid failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["level"], "error");
  auto etc = ReadBack(disk_ + "1", "etc");
  EXPECT_EQ(etc["fstab"], (FileState{old, 0644}));
  EXPECT_EQ(etc["fstab.old"].content, old);
  EXPECT_EQ(etc.count("fstab1"), 1u);  // left behind, never installed
}

TEST_F(LinuxBootLoopTest, UnmountableRootFailsEveryStepWithoutMounting) {
  // A swap partition where the root file system should be: blkid names a
  // type, mount refuses it.
  MakeDisk({.name = "swap", .separate_boot = false, .root_fs = "swap"});
  ASSERT_FALSE(HasFatalFailure());
  Status fstab = buildFstab(ctx_, root_dir_, disk_);
  Status grub = checkDefaultGrub(ctx_, root_dir_, disk_);
  Result<bool> nic = needModifyNic(ctx_, root_dir_, disk_);
  Result<bool> grub2 = isGrub2(ctx_, boot_dir_, disk_);
  ASSERT_FALSE(fstab);
  ASSERT_FALSE(grub);
  ASSERT_FALSE(nic);
  ASSERT_FALSE(grub2);
  for (const Error& e :
       {fstab.error(), grub.error(), nic.error(), grub2.error()}) {
    EXPECT_THAT(e.text(), StartsWith("exit status 32\nmount: "));
    EXPECT_THAT(e.text(), HasSubstr("swap"));
  }
  EXPECT_EQ(logs_.With("mount failed").size(), 4u);
  EXPECT_THAT(logs_.With("umount failed"), IsEmpty());
  EXPECT_THAT(MountsUnder(tmp_), IsEmpty());
}

}  // namespace
}  // namespace kestrova::convert
