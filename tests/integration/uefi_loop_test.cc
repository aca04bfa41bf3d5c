// The UEFI conversion steps in the real appliance on an image file: a
// small GPT disk (ESP and ext4 root) copied onto a larger file, as a
// target receives a whole disk. The GPT backup moves to the new end; the
// fstab keeps the ESP's line by its UUID; GRUB for UEFI lands on the ESP's
// removable path. The guest carries a shell (busybox) so its own
// grub-mkconfig, a script, runs inside it. Needs root (loop devices to
// make the file systems) and the appliance's kernel; skipped otherwise.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/fs.h"
#include "convert/disk/disk.h"
#include "convert/linux/fstab.h"
#include "convert/linux/grub_appliance.h"
#include "convert/linux/grub_install.h"
#include "convert/linux/whole_disk_names.h"
#include "convert/testing.h"
#include "integration/appliance_testing.h"
#include "proc/testing.h"

namespace kestrova::convert {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using testing::LogCapture;

constexpr char kRootUuid[] = "6d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
constexpr int64_t kMiB = int64_t{1} << 20;

// The backup header's LBA, as the primary header (LBA 1) records it.
uint64_t AlternateLba(const std::string& image) {
  const std::string b = testing::ReadAt(image, 512 + 32, 8);
  uint64_t v = 0;
  for (size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

TEST(UefiLoopTest, WholeDiskGptEspLineAndRemovableLoader) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop devices, mkfs)";
  if (std::string why = testing::ApplianceKernel(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  auto runner = proc::NewRealRunner();
  proc::testing::LoopScratch scratch(runner, "/tmp/kestrova-uefi-XXXXXX");
  const std::string dir = scratch.dir();
  ASSERT_FALSE(dir.empty());

  // The guest's root: an fstab by device names, GRUB's directory, its
  // signed loaders (stand-ins: bytes the test can recognise) and a shell
  // with a grub-mkconfig that names the root by device, as the real one
  // does with the settings the step gives it.
  const std::string tree = dir + "/tree";
  for (const char* d : {"etc", "bin", "dev", "proc", "sys", "tmp", "boot/efi",
                        "boot/grub", "usr/bin", "usr/sbin", "usr/lib/shim",
                        "usr/lib/grub/x86_64-efi-signed"}) {
    stdfs::create_directories(tree + "/" + d);
  }
  std::ofstream(tree + "/etc/fstab")
      << "/dev/sda2 / ext4 errors=remount-ro 0 1\n"
         "/dev/sda1 /boot/efi vfat umask=0077 0 1\n";
  std::ofstream(tree + "/etc/debian_version") << "12.5\n";
  std::ofstream(tree + "/boot/grub/grub.cfg") << "old configuration\n";
  std::ofstream(tree + "/usr/lib/shim/shimx64.efi.signed") << "signed shim\n";
  std::ofstream(tree + "/usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed")
      << "signed grub\n";
  stdfs::copy_file("/bin/busybox", tree + "/bin/busybox");
  stdfs::create_symlink("busybox", tree + "/bin/sh");
  stdfs::create_symlink("/bin/busybox", tree + "/usr/bin/env");
  ASSERT_TRUE(fs::WriteFile(tree + "/usr/sbin/grub-mkconfig",
                            "#!/bin/sh\n"
                            "while [ $# -gt 0 ]; do\n"
                            "  [ \"$1\" = -o ] && out=\"$2\"\n"
                            "  shift\n"
                            "done\n"
                            "echo \"linux /vmlinuz root=/dev/sda2 ro\" > \"$out\"\n",
                            0755));

  const std::string small = scratch.NewImage("small.img", 48 * kMiB);
  scratch.Partition(small, "label: gpt\n,16M,U\n,\n");
  const std::string loop = scratch.Attach(small, 2);
  ASSERT_FALSE(loop.empty());
  auto ok = [&](const std::string& program, std::vector<std::string> args) {
    proc::RunResult r = scratch.Run(program, std::move(args));
    EXPECT_TRUE(r.ok()) << program << ": " << r.output;
  };
  ok("mkfs.vfat", {"-i", "1234ABCD", loop + "p1"});
  ok("mkfs.ext4", {"-q", "-F", "-U", kRootUuid, "-d", tree, loop + "p2"});

  // The target: the whole disk copied onto a larger one.
  const std::string disk = dir + "/target.img";
  stdfs::copy_file(small, disk);
  stdfs::resize_file(disk, 80 * kMiB);
  const uint64_t last_lba = 80 * kMiB / 512 - 1;
  ASSERT_NE(AlternateLba(disk), last_lba) << "the copy must need the move";

  ApplianceOptions options;
  options.drives = {disk};
  options.format = "raw";
  options.force_tcg = true;
  auto launched = LaunchGuestfsAppliance(options);
  ASSERT_TRUE(launched) << launched.error().text();
  Appliance& a = **launched;
  GuestDisks disks({"/dev/vdb"}, {a.Drive(0)});

  LogCapture logs;
  auto fake_runner = std::make_shared<proc::FakeRunner>();
  Context ctx = testing::MakeContext(dir + "/ctx", fake_runner, logs);
  ctx.appliance = &a;
  ctx.guest_disks = &disks;
  wire::VolumeInfo root;
  root.Path = "/dev/sda2";
  root.Type = "disk";
  root.UseType = "root";
  root.FileSystem = "ext4";
  root.MountPoint = "/";
  root.MappedDevice = "/dev/vdb";
  wire::VolumeInfo esp = root;
  esp.Path = "/dev/sda1";
  esp.UseType = "boot";
  esp.FileSystem = "vfat";
  esp.MountPoint = "/boot/efi";
  ctx.task->VolumeInfos = {root, esp};

  fixGptHeaderNotAtEndOfDisk(ctx);

  std::string why;
  auto firmware = ResolveFirmware(a, a.Drive(0), "auto", &why);
  ASSERT_TRUE(firmware) << firmware.error().text();
  EXPECT_EQ(*firmware, "uefi") << why;
  ctx.firmware = *firmware;

  Status fstab = buildFstab(ctx, ctx.RootDir(), "/dev/vdb");
  ASSERT_TRUE(fstab) << fstab.error().text();
  Status grub = installGrub(ctx, /*isgrub2=*/true, /*needmodifynic=*/false,
                            "/dev/vdb", ctx.BootDir(), ctx.RootDir());
  ASSERT_TRUE(grub) << grub.error().text();
  EXPECT_THAT(fake_runner->Calls(), ::testing::IsEmpty())
      << "nothing of the guest's ran on this machine";

  // Read back through the appliance: root, then the ESP where it belongs.
  ASSERT_TRUE(a.Mount(a.Drive(0) + "2", "/"));
  ASSERT_TRUE(a.Mount(a.Drive(0) + "1", "/boot/efi"));
  EXPECT_EQ(a.ReadFile("/etc/fstab").value_or("<missing>"),
            std::string("UUID=") + kRootUuid +
                " / ext4 errors=remount-ro 0 1\n"
                "UUID=1234-ABCD /boot/efi vfat umask=0077 0 1\n");
  EXPECT_EQ(a.ReadFile(kEfiRemovableLoader).value_or("<missing>"),
            "signed shim\n");
  EXPECT_EQ(a.ReadFile("/boot/efi/EFI/BOOT/grubx64.efi").value_or("<missing>"),
            "signed grub\n");
  EXPECT_EQ(a.ReadFile("/boot/efi/EFI/BOOT/grub.cfg").value_or("<missing>"),
            EfiStubConfig(kRootUuid, "/boot/grub"));
  EXPECT_EQ(a.ReadFile("/boot/grub/grub.cfg").value_or("<missing>"),
            std::string("linux /vmlinuz root=UUID=") + kRootUuid + " ro\n");
  ASSERT_TRUE(a.UmountAll());
  ASSERT_TRUE(a.Shutdown());
  launched->reset();

  // The table on the image, checked by this machine's tools on the test's
  // own file: the backup at the last LBA, nothing to complain about.
  EXPECT_EQ(AlternateLba(disk), last_lba);
  proc::RunResult verify = scratch.Run("sgdisk", {"-v", disk});
  EXPECT_TRUE(verify.ok()) << verify.output;
  EXPECT_THAT(verify.output, HasSubstr("No problems found"));

  // This machine's own GRUB for guests without one: a PE image.
  if (proc::RunResult have = scratch.Run("which", {"grub-mkstandalone"});
      have.ok()) {
    Context host = testing::MakeContext(dir + "/host", runner, logs);
    auto image = BuildEfiImage(host, dir + "/efi");
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(testing::ReadAt(*image, 0, 2), "MZ");
  }
}

// A whole GPT disk whose guest names its partitions by device (as its
// source saw them) and whose ESP has no removable loader: the names become
// the UUIDs the appliance reads, the loader lands on the removable path, and
// the ESP's own files stay.
TEST(UefiLoopTest, WholeDiskNamedByDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop devices, mkfs)";
  if (std::string why = testing::ApplianceKernel(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  auto runner = proc::NewRealRunner();
  proc::testing::LoopScratch scratch(runner, "/tmp/kestrova-uefi-XXXXXX");
  const std::string dir = scratch.dir();
  ASSERT_FALSE(dir.empty());

  const std::string tree = dir + "/tree";
  const std::string esp_tree = dir + "/esp";
  for (const char* d : {"etc", "boot/efi", "boot/grub", "usr/lib/shim",
                        "usr/lib/grub/x86_64-efi-signed"}) {
    stdfs::create_directories(tree + "/" + d);
  }
  stdfs::create_directories(esp_tree + "/EFI/debian");
  constexpr char kFstab[] =
      "/dev/sda2\t/\text4\terrors=remount-ro 0 1\n"
      "/dev/sda1 /boot/efi vfat umask=0077 0 1\n"
      "/dev/sda3 none swap sw 0 0\n";
  std::ofstream(tree + "/etc/fstab") << kFstab;
  std::ofstream(tree + "/boot/grub/grub.cfg")
      << "linux /boot/vmlinuz root=/dev/sda2 ro quiet\n";
  std::ofstream(tree + "/usr/lib/shim/shimx64.efi.signed") << "signed shim\n";
  std::ofstream(tree + "/usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed")
      << "signed grub\n";
  std::ofstream(esp_tree + "/EFI/debian/grubx64.efi") << "theirs\n";

  const std::string disk = scratch.NewImage("disk.img", 64 * kMiB);
  scratch.Partition(disk, "label: gpt\n,16M,U\n,32M\n,\n");
  const std::string loop = scratch.Attach(disk, 3);
  ASSERT_FALSE(loop.empty());
  auto ok = [&](const std::string& program, std::vector<std::string> args) {
    proc::RunResult r = scratch.Run(program, std::move(args));
    EXPECT_TRUE(r.ok()) << program << ": " << r.output;
  };
  ok("mkfs.vfat", {"-i", "1234ABCD", loop + "p1"});
  ok("mcopy", {"-s", "-i", loop + "p1", esp_tree + "/EFI", "::/"});
  ok("mkfs.ext4", {"-q", "-F", "-U", kRootUuid, "-d", tree, loop + "p2"});
  // A swap area without a UUID keeps its name.
  ok("mkswap", {"-U", "clear", loop + "p3"});
  ok("blockdev", {"--flushbufs", loop});
  // The target receives the whole disk.
  const std::string target = dir + "/target.img";
  stdfs::copy_file(disk, target);

  ApplianceOptions options;
  options.drives = {target};
  options.format = "raw";
  options.force_tcg = true;
  auto launched = LaunchGuestfsAppliance(options);
  ASSERT_TRUE(launched) << launched.error().text();
  Appliance& a = **launched;
  GuestDisks disks({"/dev/vdb"}, {a.Drive(0)});
  LogCapture logs;
  auto fake_runner = std::make_shared<proc::FakeRunner>();
  Context ctx = testing::MakeContext(dir + "/ctx", fake_runner, logs);
  ctx.appliance = &a;
  ctx.guest_disks = &disks;
  ctx.firmware = "uefi";

  Status st = nameWholeDiskByUuid(ctx, "/dev/vdb", 2);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(fake_runner->Calls(), ::testing::IsEmpty());

  ASSERT_TRUE(a.Mount(a.Drive(0) + "2", "/"));
  ASSERT_TRUE(a.Mount(a.Drive(0) + "1", "/boot/efi"));
  EXPECT_EQ(a.ReadFile("/etc/fstab").value_or("<missing>"),
            std::string("UUID=") + kRootUuid +
                "\t/\text4\terrors=remount-ro 0 1\n"
                "UUID=1234-ABCD /boot/efi vfat umask=0077 0 1\n"
                "/dev/sda3 none swap sw 0 0\n");
  EXPECT_EQ(a.ReadFile("/etc/fstab.old").value_or("<missing>"), kFstab);
  EXPECT_EQ(a.ReadFile("/boot/grub/grub.cfg").value_or("<missing>"),
            std::string("linux /boot/vmlinuz root=UUID=") + kRootUuid +
                " ro quiet\n");
  EXPECT_EQ(a.ReadFile(kEfiRemovableLoader).value_or("<missing>"),
            "signed shim\n");
  EXPECT_EQ(a.ReadFile("/boot/efi/EFI/BOOT/grub.cfg").value_or("<missing>"),
            EfiStubConfig(kRootUuid, "/boot/grub"));
  EXPECT_EQ(a.ReadFile("/boot/efi/EFI/debian/grubx64.efi").value_or(""),
            "theirs\n");
  ASSERT_TRUE(a.UmountAll());
  ASSERT_TRUE(a.Shutdown());
}

}  // namespace
}  // namespace kestrova::convert
