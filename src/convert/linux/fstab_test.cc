// The fstab rebuild and the GRUB-defaults rewrite as pure text rules (case
// tables), plus the step shells against a fake runner where a real tool adds
// nothing: the exact cat|grep pipeline, the log lines and error texts of
// failing mounts, unmounts and UUID lookups. The same steps on real file
// systems are in tests/integration/linux_boot_loop_test.cc.

#include "convert/linux/fstab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/fs.h"
#include "convert/linux/grub_defaults.h"
#include "convert/testing.h"

namespace kestrova::convert {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::MakeContext;
using testing::TempDir;

constexpr char kU[] = "5a7c0f1e-3b2d-4c11-9e8f-0123456789ab";

std::string U(const std::string& tail = "") { return kU + tail; }

wire::VolumeInfo Volume(std::string path, std::string use_type,
                        std::string mapped_device) {
  wire::VolumeInfo v;
  v.Path = std::move(path);
  v.UseType = std::move(use_type);
  v.MappedDevice = std::move(mapped_device);
  return v;
}

TEST(RebuildFstabTest, NewReleaseTable) {
  const std::string u = U();
  static const std::string kLvmRoot =
      "/dev/disk/by-id/dm-uuid-LVM-AbCdEf0123 / xfs defaults 0 0";
  const struct {
    const char* name;
    std::string old_content;
    std::vector<FstabVolume> volumes;
    std::string want;
  } cases[] = {
      {"path replaced, tabs kept",
       "/dev/sda1\t/boot\text4\tdefaults\t1 2\n",
       {{.Path = "/dev/sda1", .UseType = "boot", .uuid = u}},
       "UUID=" + u + "\t/boot\text4\tdefaults\t1 2\n"},
      {"UUID= line kept as is",
       "UUID=" + u + " / xfs defaults 0 0\n",
       {{.Path = "/dev/mapper/cl-root", .UseType = "root", .uuid = u}},
       "UUID=" + u + " / xfs defaults 0 0\n"},
      {"quoted UUID line kept as is",
       "UUID=\"" + u + "\"\t/\text4\tdefaults 1 1\n",
       {{.Path = "/dev/sda2", .UseType = "root", .uuid = u}},
       "UUID=\"" + u + "\"\t/\text4\tdefaults 1 1\n"},
      {"by-uuid path kept as is",
       "/dev/disk/by-uuid/" + u + " /data ext4 defaults 0 2\n",
       {{.Path = "/dev/sdb1", .UseType = "data", .uuid = u}},
       "/dev/disk/by-uuid/" + u + " /data ext4 defaults 0 2\n"},
      {"LVM by-id root becomes by-uuid",
       kLvmRoot + "\n",
       {{.Path = "/dev/mapper/cl-root", .UseType = "root", .uuid = u}},
       "/dev/disk/by-uuid/" + u + " / xfs defaults 0 0\n"},
      {"LVM by-id on / is not claimed by a data volume",
       kLvmRoot + "\n",
       {{.Path = "/dev/sdb1", .UseType = "data", .uuid = u}},
       ""},
      {"comment and /boot/efi lines never match",
       "UUID=" + u +
           " / ext4 defaults 1 1 # root fs\n"
           "/dev/sda1 /boot/efi vfat umask=0077 0 1\n",
       {{.Path = "/dev/sda1", .UseType = "boot", .uuid = u},
        {.Path = "/dev/sda2", .UseType = "root", .uuid = u}},
       ""},
      {"volume order, first match, unclaimed lines dropped",
       "# /etc/fstab\n\n"
       "/dev/sda2 / ext4 defaults 1 1\n"
       "/dev/sda1 /boot ext4 defaults 1 2\n"
       "/dev/sda3 swap swap defaults 0 0\n"
       "tmpfs /dev/shm tmpfs defaults 0 0\n"
       "/dev/sda2 /mnt/again ext4 defaults 0 0\n",
       {{.Path = "/dev/sda1", .UseType = "boot", .uuid = U("1")},
        {.Path = "/dev/sda2", .UseType = "root", .uuid = U("2")}},
       "UUID=" + U("1") +
           " /boot ext4 defaults 1 2\n"
           "UUID=" +
           U("2") + " / ext4 defaults 1 1\n"},
      {"path needs a following blank",
       "/dev/sda10 /srv ext4 defaults 0 0\n",
       {{.Path = "/dev/sda1", .UseType = "data", .uuid = u}},
       ""},
      {"no UUID, no line",
       "/dev/sda2 / ext4 defaults 1 1\n",
       {{.Path = "/dev/sda2", .UseType = "root", .uuid = ""}},
       ""},
      {"no source path: only the UUID forms match, nothing is inserted",
       "/dev/sdc1 /data ext4 defaults 0 0\nUUID=" + u + " /data xfs 0 0\n",
       {{.Path = "", .UseType = "data", .uuid = u}},
       "UUID=" + u + " /data xfs 0 0\n"},
      {"last line without newline",
       "/dev/sda2 / ext4 defaults 1 1",
       {{.Path = "/dev/sda2", .UseType = "root", .uuid = u}},
       "UUID=" + u + " / ext4 defaults 1 1\n"},
      {"empty old fstab",
       "",
       {{.Path = "/dev/sda2", .UseType = "root", .uuid = u}},
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RebuildFstab(c.old_content, c.volumes, /*low_release=*/false,
                           /*separate_boot=*/true),
              c.want)
        << c.name;
  }
}

TEST(RebuildFstabTest, OldReleaseLines) {
  const std::string old =
      "LABEL=/                 /                       ext3    defaults        "
      "1 1\n"
      "LABEL=/boot             /boot                   ext3    defaults        "
      "1 2\n"
      "tmpfs                   /dev/shm                tmpfs   defaults        "
      "0 0\n"
      "devpts                  /dev/pts                devpts  gid=5,mode=620  "
      "0 0\n"
      "# sysfs /sys sysfs defaults 0 0\n"
      "sysfs\t/sys\tsysfs\tdefaults\t0 0\n"
      "proc                    /proc                   proc    defaults        "
      "0 0\n"
      "LABEL=SWAP-sda3         swap                    swap    defaults        "
      "0 0\n"
      "/dev/sdb1 /data ext3 defaults 0 2\n";
  const std::vector<FstabVolume> volumes = {
      {.Path = "/dev/sda2", .UseType = "root", .FileSystem = "ext3"},
      {.Path = "/dev/sda1", .UseType = "boot", .FileSystem = "ext3"},
      {.Path = "/dev/sdb1",
       .UseType = "data",
       .FileSystem = "ext3",
       .uuid = U()},
  };
  const std::string pseudo =
      "tmpfs                   /dev/shm                tmpfs   defaults        "
      "0 0\n"
      "devpts                  /dev/pts                devpts  gid=5,mode=620  "
      "0 0\n"
      "sysfs\t/sys\tsysfs\tdefaults\t0 0\n"
      "proc                    /proc                   proc    defaults        "
      "0 0\n";
  const std::string root_tail =
      std::string(16, ' ') + "/" + std::string(23, ' ') + "ext3" +
      std::string(4, ' ') + "defaults" + std::string(8, ' ') + "1 1\n";
  const std::string boot_line =
      "/dev/vda1" + std::string(13, ' ') + "/boot" + std::string(19, ' ') +
      "ext3" + std::string(4, ' ') + "defaults" + std::string(8, ' ') + "1 2\n";
  const std::string data_line = "UUID=" + U() + " /data ext3 defaults 0 2\n";

  EXPECT_EQ(RebuildFstab(old, volumes, /*low_release=*/true,
                         /*separate_boot=*/true),
            "/dev/vda2" + root_tail + boot_line + data_line + pseudo);
  EXPECT_EQ(RebuildFstab(old, {volumes[0]}, /*low_release=*/true,
                         /*separate_boot=*/false),
            "/dev/vda1" + root_tail + pseudo);
}

TEST(UuidFromBlkidTest, Table) {
  static const struct {
    const char* output;
    const char* uuid;
  } cases[] = {
      {"/dev/vdb1: UUID=\"1b2c-3d\"\n", "1b2c-3d"},
      {"/dev/vdb1: UUID=\"1b2c\" TYPE=\"xfs\"\n", "1b2c\" TYPE=\"xfs"},
      {"\"starts with a quote\"", ""},
      {"/dev/vdb1: UUID=\"one quote", ""},
      {"", ""},
      {"/dev/vdb1: UUID=\"\"\n", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UuidFromBlkid(c.output), c.uuid) << c.output;
}

TEST(IsLowRedHatReleaseTest, Table) {
  static const struct {
    const char* content;
    bool low;
  } cases[] = {
      {"CentOS release 5.11 (Final)\n", true},
      {"Red Hat Enterprise Linux Server release 6.10 (Santiago)\n", false},
      {"CentOS Linux release 7.9.2009 (Core)\n", false},
      {"Fedora release 30 (Thirty)\n", true},
      {"Red Hat Enterprise Linux release 10.0 (Coughlan)\n", true},
      {"CentOS release 4.8 (Final)", false},  // no newline: not looked at
      {"Some Linux release\n", false},        // nothing after "release"
      {"Some Linux release\n5.0\n", false},   // the word must be on its line
      {"Red Hat release\tx5\n", false},
      {"Red Hat Release 5\n", false},
      {"line one\nRed Hat\trelease  0.1\n", true},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsLowRedHatRelease(c.content), c.low) << c.content;
}

TEST(RebuildLvmLineTest, Table) {
  static const struct {
    const char* line;
    const char* want;
  } cases[] = {
      {"GRUB_CMDLINE_LINUX=\"crashkernel=auto rd.lvm.lv=centos/root "
       "rd.lvm.lv=centos/swap rhgb quiet\"",
       "GRUB_CMDLINE_LINUX=\"crashkernel=auto rhgb quiet\" "},
      {"GRUB_CMDLINE_LINUX=\"rd.lvm.lv=vg00/root rhgb quiet\"",
       "GRUB_CMDLINE_LINUX=\"rhgb quiet\" "},
      {"GRUB_CMDLINE_LINUX=\"rhgb quiet rd.lvm.lv=vg00/swap\"",
       "GRUB_CMDLINE_LINUX=\"rhgb quiet \""},
      {"GRUB_CMDLINE_LINUX=\"rhgb  rd.lvm.lv=vg/root  quiet\"",
       "GRUB_CMDLINE_LINUX=\"rhgb   quiet\" "},
      {"GRUB_ENABLE_lvm", "GRUB_ENABLE_lvm=\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RebuildLvmLine(c.line), c.want) << c.line;
}

TEST(RebuildDefaultGrubTest, Table) {
  static const struct {
    const char* content;
    const char* want;
  } cases[] = {
      {"GRUB_TIMEOUT=5\nGRUB_DEFAULT=saved\n",
       "GRUB_TIMEOUT=5\nGRUB_DEFAULT=saved\n\n"},
      {"GRUB_TIMEOUT=5\n"
       "GRUB_CMDLINE_LINUX=\"rd.lvm.lv=vg00/root rhgb quiet\"\n",
       "GRUB_TIMEOUT=5\nGRUB_CMDLINE_LINUX=\"rhgb quiet\" \n\n"},
      {"GRUB_TIMEOUT=5", "GRUB_TIMEOUT=5\n"},
      {"", "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RebuildDefaultGrub(c.content), c.want) << c.content;
}

// The step shells on a plain directory standing in for the mounted root
// file system; the fake runner "mounts" and answers blkid.
class StepShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_shared<proc::FakeRunner>();
    ctx_ = MakeContext(tmp_.path(), runner_, logs_);
    disk_ = tmp_ / "vdb";
    root_dir_ = tmp_ / "root";
    boot_dir_ = tmp_ / "grub";
    // Partition "nodes" that exist, so no partition refresh is attempted.
    tmp_.Write("vdb1", "");
    tmp_.Write("vdb2", "");
    tmp_.Write("root/etc/fstab",
               "/dev/sda2 / xfs defaults 0 0\n"
               "/dev/sdb1 /data xfs defaults 0 0\n");
    std::filesystem::create_directories(boot_dir_);
  }

  std::vector<std::string> Umounts() const {
    std::vector<std::string> out;
    for (const std::string& c : runner_->Calls()) {
      if (c.starts_with("umount ")) out.push_back(c);
    }
    return out;
  }

  TempDir tmp_;
  std::shared_ptr<proc::FakeRunner> runner_;
  LogCapture logs_;
  Context ctx_;
  std::string disk_, root_dir_, boot_dir_;
};

TEST_F(StepShellTest, BuildFstabBlkidFailureOnlySkipsDataVolumes) {
  ctx_.task->VolumeInfos = {Volume("/dev/sda2", "root", disk_),
                            Volume("/dev/sdb1", "data", tmp_ / "vdc")};
  runner_->Script("blkid -s UUID " + disk_ + "2",
                  {{.output = disk_ + "2: UUID=\"r00t\"\n"}});
  runner_->Script("blkid -s UUID " + tmp_ / "vdc",
                  {{.output = "", .exit_status = 2}});

  ASSERT_TRUE(buildFstab(ctx_, root_dir_, disk_));
  EXPECT_EQ(fs::ReadFile(root_dir_ + "/etc/fstab1").value_or("<missing>"),
            "UUID=r00t / xfs defaults 0 0\n");
  auto warn = logs_.With("get vol uuid failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_EQ(warn[0]["Path"], "/dev/sdb1");
  EXPECT_EQ(warn[0]["mappeddevice"], tmp_ / "vdc");
  EXPECT_EQ(warn[0]["error"], "exit status 2");
  EXPECT_FALSE(ctx_.task->LowRedHatVersion);
  EXPECT_THAT(Umounts(), ElementsAre("umount " + disk_ + "2"));

  // The root volume's lookup failing ends the step with blkid's own error;
  // nothing is moved and the partition still comes off.
  runner_->Script("blkid -s UUID " + disk_ + "2",
                  {{.output = "", .exit_status = 2}});
  const size_t calls_before = runner_->Calls().size();
  Status st = buildFstab(ctx_, root_dir_, disk_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 2");
  EXPECT_EQ(logs_.With("get vol uuid failed").back()["level"], "error");
  EXPECT_EQ(Umounts().size(), 2u);
  std::vector<std::string> calls = runner_->Calls();
  for (size_t i = calls_before; i < calls.size(); ++i) {
    EXPECT_FALSE(calls[i].starts_with("mv ")) << calls[i];
  }
}

TEST_F(StepShellTest, MountFailureIsReportedAndNothingIsUnmounted) {
  // separate boot: the root steps mount partition 2, isGrub2 partition 1.
  const struct {
    const char* step;
    std::function<Status()> run;
    std::string part, dir_key, dir;
  } cases[] = {
      {"buildFstab", [&] { return buildFstab(ctx_, root_dir_, disk_); },
       disk_ + "2", "rootDir", root_dir_},
      {"checkDefaultGrub",
       [&] { return checkDefaultGrub(ctx_, root_dir_, disk_); }, disk_ + "2",
       "rootDir", root_dir_},
      {"needModifyNic",
       [&]() -> Status {
         auto r = needModifyNic(ctx_, root_dir_, disk_);
         if (r) return Error("no error");
         return r.error();
       },
       disk_ + "2", "rootDir", root_dir_},
      {"isGrub2",
       [&]() -> Status {
         auto r = isGrub2(ctx_, boot_dir_, disk_);
         if (r) return Error("no error");
         return r.error();
       },
       disk_ + "1", "bootDir", boot_dir_},
  };
  runner_->Script("mount",
                  {{.output = "mount: wrong fs type", .exit_status = 32}});
  for (const auto& c : cases) {
    logs_ = LogCapture();
    ctx_.logger = logs_.logger;
    Status st = c.run();
    ASSERT_FALSE(st) << c.step;
    EXPECT_EQ(st.error().text(), "exit status 32\nmount: wrong fs type")
        << c.step;
    auto e = logs_.With("mount failed");
    ASSERT_EQ(e.size(), 1u) << c.step;
    EXPECT_EQ(e[0]["level"], "error");
    EXPECT_EQ(e[0]["mappedDevice"], c.part) << c.step;
    EXPECT_EQ(e[0][c.dir_key], c.dir) << c.step;
    EXPECT_EQ(e[0]["stdout"], "mount: wrong fs type");
  }
  EXPECT_THAT(Umounts(), IsEmpty());
}

TEST_F(StepShellTest, UmountFailureIsLoggedUnderTheMountPointKey) {
  runner_->Script("umount", {{.output = "target is busy", .exit_status = 32}});
  // Without a separate boot partition isGrub2 looks in the root file system.
  std::filesystem::remove(tmp_ / "vdb2");

  Result<bool> grub2 = isGrub2(ctx_, boot_dir_, disk_);
  ASSERT_TRUE(grub2);
  EXPECT_TRUE(*grub2);
  Result<bool> nic = needModifyNic(ctx_, root_dir_, disk_);
  ASSERT_TRUE(nic);

  auto e = logs_.With("umount failed");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["mappedDevice"], disk_ + "1");
  EXPECT_EQ(e[0]["bootDir"], boot_dir_);
  EXPECT_FALSE(e[0].contains("rootDir"));
  EXPECT_EQ(e[0]["stdout"], "target is busy");
  EXPECT_EQ(e[1]["rootDir"], root_dir_);
  auto g = logs_.With("is grub2");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0]["grub2"], true);
  EXPECT_EQ(g[0]["mappedDevice"], disk_);
}

TEST_F(StepShellTest, NeedModifyNicRunsCatIntoGrepWithoutShell) {
  runner_->Script("cat " + root_dir_ + "/etc/default/grub | grep biosdevname=0",
                  {{.output = "GRUB_CMDLINE_LINUX=\"biosdevname=0\"\n"},
                   {.output = "", .exit_status = 1}});
  Result<bool> yes = needModifyNic(ctx_, root_dir_, disk_);
  Result<bool> no = needModifyNic(ctx_, root_dir_, disk_);
  ASSERT_TRUE(yes && no);
  EXPECT_TRUE(*yes);
  EXPECT_FALSE(*no);

  std::vector<proc::Command> cmds = runner_->Commands();
  auto cat = std::find_if(cmds.begin(), cmds.end(), [](const proc::Command& c) {
    return c.program == "cat";
  });
  ASSERT_NE(cat, cmds.end());
  EXPECT_THAT(cat->args, ElementsAre(root_dir_ + "/etc/default/grub"));
  ASSERT_NE(cat + 1, cmds.end());
  EXPECT_EQ((cat + 1)->program, "grep");
  EXPECT_THAT((cat + 1)->args, ElementsAre("biosdevname=0"));
  // Only grep's standard output decides; errors go elsewhere.
  EXPECT_TRUE((cat + 1)->separate_stderr);
  auto start = logs_.With("check whether need nodify nic");
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(start[0]["mappedDevice"], disk_);
}

}  // namespace
}  // namespace kestrova::convert
