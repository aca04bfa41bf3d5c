// Offline-migration discovery against a real "installed system" on loop
// devices.
//
// Each test partitions sparse image files (sfdisk), attaches them as loop
// devices, makes ext4 file systems holding GRUB files, a release file and a
// host-name file, and lets the offline discovery find the boot partition,
// stage the files, derive the root device and kernel version, and edit
// rc.local. The discovery is confined to the test's own disks
// (PlatformPaths::offline_scan_disks) and mounts only on the test's
// temporary mount points, so the machine's own disks are only ever read by
// the tools' listing. Needs root and losetup, sfdisk, partx, mkfs.ext4,
// mount, umount, blkid, fdisk and find; skipped otherwise. Every mount and
// loop device is undone on every exit.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "log/logger.h"
#include "platform/env.h"
#include "platform/linux_platform.h"
#include "platform/offline.h"
#include "proc/runner.h"
#include "proc/testing.h"

namespace kestrova::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kKernel[] = "3.10.0-1160.el7.x86_64";

std::string NewUuid() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string uuid;
  std::getline(in, uuid);
  return uuid;
}

std::string ReadOr(const std::string& path,
                   const std::string& otherwise = "<missing>") {
  return fs::ReadFile(path).value_or(otherwise);
}

using proc::testing::MountsUnder;

class OfflineIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to attach loop devices and mount";
    for (const char* tool : {"losetup", "sfdisk", "partx", "mkfs.ext4", "mount",
                             "umount", "blkid", "fdisk", "find"}) {
      if (runner_->LookPath(tool).empty())
        GTEST_SKIP() << tool << " is not installed";
    }
    scratch_.emplace(runner_, "/tmp/kestrova-offline-it-XXXXXX");
    tmp_ = scratch_->dir();
    ASSERT_FALSE(tmp_.empty());

    env_.runner = runner_;
    env_.paths.offline_flag = tmp_ + "/offline_flag";
    env_.paths.offline_staging_dir = tmp_ + "/staging/";
    env_.paths.boot_mount = tmp_ + "/ksboot";
    env_.paths.root_mount = tmp_ + "/ksroot";
    env_.paths.efi_mount = tmp_ + "/ksefiboot";
    env_.paths.opensuse_root_dev = tmp_ + "/no-system-root";
    env_.paths.rc_local_root = tmp_ + "/no-running-root";
    env_.offline_state = std::make_shared<OfflineState>();
    env_.print = [this](std::string_view s) { printed_ += s; };
    ASSERT_TRUE(fs::WriteFile(env_.paths.offline_flag, "", 0644));
  }

  void TearDown() override { scratch_.reset(); }

  proc::RunResult Run(const std::string& program,
                      std::vector<std::string> args) {
    return runner_->Run(
        {.program = program, .args = std::move(args), .c_locale = true});
  }

  // Partitions a sparse image with the sfdisk `script`, attaches it and
  // waits for its partition nodes. Returns the loop device.
  std::string Attach(const std::string& name, int partitions,
                     const std::string& script) {
    const std::string image = scratch_->NewImage(name + ".img", 128 << 20);
    scratch_->Partition(image, script);
    return scratch_->Attach(image, partitions);
  }

  void Mkfs(const std::string& dev, const std::string& uuid,
            const std::string& label = "") {
    std::vector<std::string> args = {"-q", "-F", "-U", uuid};
    if (!label.empty()) args.insert(args.end(), {"-L", label});
    args.push_back(dev);
    proc::RunResult r = Run("mkfs.ext4", args);
    ASSERT_TRUE(r.ok()) << r.output;
  }

  // Writes files (relative path -> content) into the file system on `dev`.
  void Populate(const std::string& dev,
                const std::map<std::string, std::string>& files,
                mode_t mode = 0644) {
    std::string mnt = tmp_ + "/populate";
    std::filesystem::create_directories(mnt);
    proc::RunResult m = Run("mount", {dev, mnt});
    ASSERT_TRUE(m.ok()) << m.output;
    for (const auto& [rel, content] : files) {
      std::filesystem::path p = mnt + "/" + rel;
      std::filesystem::create_directories(p.parent_path());
      EXPECT_TRUE(fs::WriteFile(p, content, mode));
    }
    proc::RunResult u = Run("umount", {mnt});
    ASSERT_TRUE(u.ok()) << u.output;
  }

  std::string ReadFrom(const std::string& dev, const std::string& rel) {
    std::string mnt = tmp_ + "/check";
    std::filesystem::create_directories(mnt);
    if (!Run("mount", {"-o", "ro", dev, mnt}).ok()) return "<unmountable>";
    std::string content = ReadOr(mnt + "/" + rel);
    Run("umount", {mnt});
    return content;
  }

  std::string Staged(const std::string& name) {
    return ReadOr(env_.paths.offline_staging_dir + name);
  }

  // A live stick whose bootable Linux partition would be chosen if the stick
  // were not recognised: ext4 labelled "packer" over an embedded DOS table,
  // as a hybrid live image shows in blkid.
  std::string AttachLiveStick() {
    std::string usb = Attach("usb", 1, "label: dos\n,,83,*\n");
    std::string part = usb + "p1";
    Mkfs(part, NewUuid(), "packer");
    std::string mbr(512, '\0');
    mbr[446] = '\x80';
    mbr[450] = '\x17';
    mbr[510] = '\x55';
    mbr[511] = '\xAA';
    int fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, mbr.data(), mbr.size(), 0), 512);
    ::close(fd);
    return usb;
  }

  std::shared_ptr<proc::Runner> runner_ = proc::NewRealRunner();
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{sink_, log::Level::kDebug};
  std::optional<proc::testing::LoopScratch> scratch_;
  std::string tmp_;  // scratch_->dir()
  Env env_;
  std::string printed_;
};

TEST_F(OfflineIntegrationTest, BiosDiskBehindALiveStick) {
  std::string usb = AttachLiveStick();
  std::string disk = Attach("installed", 2, "label: dos\n,32M,83,*\n,,83\n");
  ASSERT_FALSE(HasFatalFailure());
  std::string root_uuid = NewUuid();
  Mkfs(disk + "p1", NewUuid(), "boot");
  Mkfs(disk + "p2", root_uuid);
  const std::string grub_cfg = "menuentry 'CentOS Linux (" +
                               std::string(kKernel) +
                               ") 7 (Core)' {\n"
                               "\tlinux16 /vmlinuz-" +
                               kKernel + " root=UUID=" + root_uuid +
                               " ro crashkernel=auto\n"
                               "\tinitrd16 /initramfs-" +
                               kKernel + ".img\n}\n";
  const std::string grubenv =
      "# GRUB Environment Block\nsaved_entry=CentOS Linux\n";
  Populate(disk + "p1", {{"grub2/grub.cfg", grub_cfg},
                         {"grub2/grubenv", grubenv},
                         {std::string("initramfs-") + kKernel + ".img", ""}});
  Populate(disk + "p2",
           {{"etc/redhat-release", "CentOS Linux release 7.9.2009 (Core)\n"},
            {"etc/hostname", "web01\n"}});
  Populate(disk + "p2",
           {{"etc/rc.local",
             "#!/bin/bash\n# rc.local\ntouch /var/lock/subsys/local\n"}},
           0755);
  env_.paths.offline_scan_disks = {usb, disk};

  Offline offline(env_, logger_);
  Result<std::string> found_usb = offline.GetUsbDevice();
  ASSERT_TRUE(found_usb) << found_usb.error().text();
  EXPECT_EQ(*found_usb, usb);

  Result<RootAndKernel> rk = offline.GetOfflineRootdevAndKernelVersion();
  ASSERT_TRUE(rk) << rk.error().text() << "\n" << printed_;
  EXPECT_EQ(rk->root_dev, disk + "p2");
  EXPECT_EQ(rk->kernel, kKernel);
  EXPECT_THAT(printed_, HasSubstr("find boot device: " + disk + "p1(BIOS)\n"));
  EXPECT_EQ(Staged("grub.cfg"), grub_cfg);
  EXPECT_EQ(Staged("grubenv"), grubenv);
  EXPECT_EQ(Staged("osname"), "CentOS Linux release 7.9.2009 (Core)\n");
  EXPECT_EQ(Staged("hostname"), "web01\n");
  EXPECT_TRUE(MountsUnder(tmp_).empty());

  Platform platform(logger_, env_);
  ASSERT_TRUE(platform.IsOfflineMigration());
  EXPECT_EQ(platform.GetOsName().value_or("?"),
            "CentOS Linux release 7.9.2009 (Core)");
  EXPECT_EQ(platform.GetHostName().value_or("?"), "web01");
  EXPECT_EQ(platform.GetKernelVer().value_or("?"), kKernel);
  // The initramfs on the boot partition is an empty file: nothing lists virtio.
  Result<bool> need = platform.GetHostNeedV2V();
  ASSERT_TRUE(need) << need.error().text();
  EXPECT_TRUE(*need);

  ASSERT_TRUE(platform.SetPostProcessScriptAutoStart());
  EXPECT_EQ(
      ReadFrom(disk + "p2", "etc/rc.local"),
      "#!/bin/bash\n# rc.local\nif [ -f /root/post_linux_process.sh ];then\n"
      "/root/post_linux_process.sh\nfi\ntouch /var/lock/subsys/local\n");
  EXPECT_TRUE(MountsUnder(tmp_).empty());
}

TEST_F(OfflineIntegrationTest, GptDiskWithBiosBootPartition) {
  std::string disk = Attach(
      "installed", 3,
      "label: gpt\n,1M,21686148-6449-6E6F-744E-656564454649\n,32M,L\n,,L\n");
  ASSERT_FALSE(HasFatalFailure());
  Mkfs(disk + "p2", NewUuid());  // a data partition without GRUB files
  Mkfs(disk + "p3", NewUuid(), "SUSEROOT");
  const std::string grub_cfg =
      "menuentry 'SLES 15' {\n\tlinux /boot/vmlinuz-5.3.18-57-default "
      "root=LABEL=SUSEROOT splash=silent\n}\n";
  Populate(disk + "p2", {{"data/readme", "not a boot partition\n"}});
  Populate(disk + "p3", {{"boot/grub2/grub.cfg", grub_cfg},
                         {"etc/SUSE-brand", "SLES\nVERSION = 15\n"},
                         {"etc/hostname", "sles01\n"}});
  env_.paths.offline_scan_disks = {disk};

  Platform platform(logger_, env_);
  EXPECT_EQ(platform.GetKernelVer().value_or("?"), "5.3.18-57-default");
  EXPECT_THAT(printed_, HasSubstr("find boot device: " + disk + "p3(BIOS)\n"));
  Result<RootAndKernel> rk =
      Offline(env_, logger_).GetOfflineRootdevAndKernelVersion();
  ASSERT_TRUE(rk) << rk.error().text();
  EXPECT_EQ(rk->root_dev, disk + "p3");
  EXPECT_EQ(Staged("grub.cfg"), grub_cfg);
  EXPECT_FALSE(fs::Exists(env_.paths.offline_staging_dir + "grubenv"));
  EXPECT_EQ(platform.GetOsName().value_or("?"), "SLES 15");
  EXPECT_TRUE(MountsUnder(tmp_).empty());
}

TEST_F(OfflineIntegrationTest, UefiSystemWithSeparateBoot) {
  std::string disk =
      Attach("installed", 3, "label: gpt\n,16M,U\n,32M,L\n,,L\n");
  ASSERT_FALSE(HasFatalFailure());
  std::string boot_uuid = NewUuid(), root_uuid = NewUuid();
  // The EFI system partition is ext4 here (no FAT tools needed): the
  // discovery goes by the partition type fdisk shows.
  Mkfs(disk + "p1", NewUuid());
  Mkfs(disk + "p2", boot_uuid);
  Mkfs(disk + "p3", root_uuid);
  const std::string efi_cfg =
      "menuentry 'Red Hat Enterprise Linux Server' {\n"
      "\tsearch --no-floppy --fs-uuid --set=root " +
      boot_uuid +
      "\n"
      "\tlinuxefi /vmlinuz-" +
      kKernel + " root=UUID=" + root_uuid + " ro\n}\n";
  const std::string grubenv = "# GRUB Environment Block\nsaved_entry=Red Hat\n";
  Populate(disk + "p1", {{"EFI/redhat/grub.cfg", efi_cfg}});
  Populate(disk + "p2",
           {{"grub2/grubenv", grubenv}, {"grub2/grub.cfg", "# legacy copy\n"}});
  Populate(
      disk + "p3",
      {{"etc/system-release", "Red Hat Enterprise Linux Server release 7.9\n"},
       {"etc/sysconfig/network", "NETWORKING=yes\nHOSTNAME=rhel01\n"}});
  env_.paths.offline_scan_disks = {disk};

  Offline offline(env_, logger_);
  Result<BootDevice> boot = offline.GetOfflineBootDevice();
  ASSERT_TRUE(boot) << boot.error().text();
  EXPECT_EQ(boot->dev, disk + "p2");
  EXPECT_EQ(boot->type, "UEFI");
  EXPECT_EQ(env_.offline_state->GrubInEfiBootDev(), disk + "p1");

  Result<RootAndKernel> rk = offline.GetOfflineRootdevAndKernelVersion();
  ASSERT_TRUE(rk) << rk.error().text();
  EXPECT_EQ(rk->root_dev, disk + "p3");
  EXPECT_EQ(rk->kernel, kKernel);
  EXPECT_EQ(Staged("grub.cfg"),
            efi_cfg);  // the EFI partition's configuration comes first
  EXPECT_EQ(Staged("grubenv"), grubenv);
  EXPECT_EQ(Staged("network"), "NETWORKING=yes\nHOSTNAME=rhel01\n");
  EXPECT_EQ(offline.GetOfflineHostName().value_or("?"), "rhel01");
  EXPECT_TRUE(MountsUnder(tmp_).empty());
}

}  // namespace
}  // namespace kestrova::platform
