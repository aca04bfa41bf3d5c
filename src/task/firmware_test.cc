/*
 * Checks the firmware rules with three table-driven tests: recognising an EFI System Partition,
 * deciding source and target firmware, and choosing whose data is dropped. Each test builds
 * volumes with Vol, loops over a static table and compares the result for each row with the
 * expected values. The checks are EXPECT_ macros, so a failing row is reported and the remaining
 * rows still run.
 */
#include "task/firmware.h"

#include <gtest/gtest.h>

namespace kestrova::task {
namespace {

// Sets just the five fields the firmware rules read; the others keep the defaults of VolumeInfo.
// All parameters are strings, so a swapped pair still compiles.
wire::VolumeInfo Vol(std::string path, std::string type, std::string use,
                     std::string fs, std::string mount_point) {
  wire::VolumeInfo v;
  v.Path = std::move(path);
  v.Type = std::move(type);
  v.UseType = std::move(use);
  v.FileSystem = std::move(fs);
  v.MountPoint = std::move(mount_point);
  return v;
}

// Each rejected row breaks one half of the rule. "exfat" fails because whole names are compared,
// and "/boot/EFI" fails because the mount point, unlike the file system name, is matched with
// case. "/mnt/boot/efi" shows that the path has to begin with /boot/efi.
TEST(FirmwareTest, EfiSystemPartitionIsFatAtBootEfiWhateverItsUseType) {
  static const struct {
    const char* fs;
    const char* mount_point;
    const char* use;
    bool esp;
  } kCases[] = {
      {"vfat", "/boot/efi", "boot", true},
      {"VFAT", "/boot/efi", "data", true},
      {"fat32", "/boot/efi", "", true},
      {"Fat16", "/boot/efi/", "data", true},
      {"fat12", "/boot/efi/EFI", "data", true},
      {"FAT", "/boot/efi", "data", true},
      {"msdos", "/boot/efi", "data", true},
      {"exfat", "/boot/efi", "data", false},
      {"ext4", "/boot/efi", "boot", false},
      {"vfat", "/boot", "boot", false},
      {"vfat", "/boot/efix", "data", false},
      {"vfat", "/boot/EFI", "data", false},
      {"vfat", "/mnt/boot/efi", "data", false},
      {"vfat", "", "data", false},
  };
  for (const auto& c : kCases) {
    auto v = Vol("/dev/sda1", "part", c.use, c.fs, c.mount_point);
    EXPECT_EQ(IsEfiSystemPartition(v), c.esp)
        << c.fs << " at " << c.mount_point << " as " << c.use;
  }
}

TEST(FirmwareTest, DecisionFollowsTheSettingAndTheSource) {
  const auto root = Vol("/dev/sda2", "part", "root", "ext4", "/");
  // With no file system name and a mount point of "/", this is no EFI System Partition, so the
  // whole-disk rows expect source "bios" even where the target is "auto" or "uefi".
  const auto disk_root = Vol("/dev/sda", "disk", "root", "", "/");
  const auto esp = Vol("/dev/sda1", "part", "data", "vfat", "/boot/efi");
  const auto boot = Vol("/dev/sda3", "part", "boot", "ext4", "/boot");
  static const struct Case {
    const char* name;
    std::vector<wire::VolumeInfo> vols;
    const char* setting;
    const char* source;
    const char* target;
    bool overridden;
    const char* reason;
  } kCases[] = {
      {"auto, uefi source",
       {esp, root},
       "auto",
       "uefi",
       "uefi",
       false,
       "the source's own: volume \"/dev/sda1\" is its EFI System Partition "
       "(vfat at /boot/efi)"},
      {"auto, bios source",
       {boot, root},
       "auto",
       "bios",
       "bios",
       false,
       "the source's own: no volume is an EFI System Partition"},
      {"auto, whole disk",
       {disk_root},
       "auto",
       "bios",
       "auto",
       false,
       "the root \"/dev/sda\" is a whole disk: its firmware is read from its "
       "partitions at conversion"},
      {"bios, uefi source",
       {esp, root},
       "bios",
       "uefi",
       "bios",
       false,
       "target-firmware is \"bios\"; the source: volume \"/dev/sda1\" is its "
       "EFI System Partition (vfat at /boot/efi); its data is accepted and "
       "not written anywhere"},
      {"bios, whole disk",
       {disk_root},
       "bios",
       "bios",
       "bios",
       false,
       "target-firmware is \"bios\"; the source: no volume is an EFI System "
       "Partition"},
      {"uefi, uefi source",
       {esp, root},
       "uefi",
       "uefi",
       "uefi",
       false,
       "target-firmware is \"uefi\"; the source: volume \"/dev/sda1\" is its "
       "EFI System Partition (vfat at /boot/efi)"},
      {"uefi, bios source with a root partition stays bios",
       {boot, root},
       "uefi",
       "bios",
       "bios",
       true,
       "target-firmware is \"uefi\", but the source has no EFI System "
       "Partition for the firmware to boot from: laid out for BIOS"},
      {"uefi, whole disk",
       {disk_root},
       "uefi",
       "bios",
       "uefi",
       false,
       "target-firmware is \"uefi\"; the root \"/dev/sda\" is a whole disk, "
       "converted as it is laid out"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = DecideFirmware(c.vols, c.setting);
    EXPECT_EQ(d.source, c.source);
    EXPECT_EQ(d.target, c.target);
    EXPECT_EQ(d.overridden, c.overridden);
    // The whole log text is compared, so rewording a reason in DecideFirmware means changing the
    // table too. The quotes around paths come from the {:?} format.
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST(FirmwareTest, OnlyTheEspOfAPartitionRootOnBiosIsDropped) {
  const auto root = Vol("/dev/sda2", "part", "root", "ext4", "/");
  const auto disk_root = Vol("/dev/sda", "disk", "root", "", "/");
  // Sent as "boot" here and as "data" in the test above: the use type has no say in the match.
  const auto esp = Vol("/dev/sda1", "part", "boot", "vfat", "/boot/efi");
  // FAT but mounted at /srv, so its blocks have to be kept even on a BIOS target.
  const auto data = Vol("/dev/sdb1", "part", "data", "vfat", "/srv");
  static const struct Case {
    const char* name;
    std::vector<wire::VolumeInfo> vols;
    const char* firmware;
    const char* path;
    bool dropped;
  } kCases[] = {
      {"bios target", {esp, root}, "bios", "/dev/sda1", true},
      {"task file from before the decision",
       {esp, root},
       "",
       "/dev/sda1",
       true},
      {"uefi target lays it out", {esp, root}, "uefi", "/dev/sda1", false},
      {"whole-disk root", {esp, disk_root}, "bios", "/dev/sda1", false},
      {"the root itself", {esp, root}, "bios", "/dev/sda2", false},
      {"a FAT data volume elsewhere", {data, root}, "bios", "/dev/sdb1", false},
      {"an unknown path", {esp, root}, "bios", "/dev/sdz", false},
      {"no root", {esp}, "bios", "/dev/sda1", false},
  };
  for (const auto& c : kCases) {
    // An empty firmware takes the same branch as "bios". In the "no root" row the answer is false
    // before any path is compared.
    EXPECT_EQ(DropsVolumeData(c.vols, c.firmware, c.path), c.dropped) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::task
