#include "convert/disk/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "convert/appliance/fake_appliance.h"

namespace kestrova::convert {
namespace {

TEST(LayoutTest, LayoutOfFollowsTheEspWhereverItIs) {
  const struct {
    const char* name;
    std::vector<int> numbers;
    int esp;
    PartitionLayout want;
  } cases[] = {
      {"BIOS, root only", {1}, 0, {.esp = 0, .boot = 0, .root = 1}},
      {"BIOS, /boot and root", {1, 2}, 0, {.esp = 0, .boot = 1, .root = 2}},
      {"UEFI, ESP and root", {1, 2}, 1, {.esp = 1, .boot = 0, .root = 2}},
      {"UEFI, ESP, /boot and root",
       {1, 2, 3},
       1,
       {.esp = 1, .boot = 2, .root = 3}},
      {"ESP not first", {1, 2, 3}, 3, {.esp = 3, .boot = 1, .root = 2}},
      {"no partitions", {}, 0, {.esp = 0, .boot = 0, .root = 1}},
      {"ESP alone", {1}, 1, {.esp = 1, .boot = 0, .root = 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LayoutOf(c.numbers, c.esp), c.want) << c.name;
  }
}

TEST(LayoutTest, EspVolumesAreFatAtBootEfi) {
  const struct {
    const char* mount_point;
    const char* fs;
    bool esp;
  } cases[] = {
      {"/boot/efi", "vfat", true},  {"/boot/efi/", "vfat", true},
      {"/boot/efi/EFI", "FAT32", true}, {"/boot/efi", "ext4", false},
      {"/boot/efiboot", "vfat", false}, {"/boot", "vfat", false},
  };
  for (const auto& c : cases) {
    wire::VolumeInfo v;
    v.MountPoint = c.mount_point;
    v.FileSystem = c.fs;
    EXPECT_EQ(IsEspVolume(v), c.esp) << c.mount_point << " " << c.fs;
  }
}

TEST(LayoutTest, ReadsTheEspByItsGptType) {
  testing::FakeAppliance a;
  a.AddDevice("/dev/sda");
  a.AddDevice("/dev/sda1", "vfat", "ABCD-1234");
  a.AddDevice("/dev/sda2", "ext4", "u2");
  a.AddDevice("/dev/sda3", "ext4", "u3");
  a.AddDevice("/dev/sdb1", "ext4", "other disk");
  a.SetPartType("/dev/sda", "gpt");
  a.SetGptType("/dev/sda", 1, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  a.SetGptType("/dev/sda", 2, "c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
  a.SetGptType("/dev/sda", 3, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  auto l = ReadPartitionLayout(a, "/dev/sda");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(*l, (PartitionLayout{.esp = 2, .boot = 1, .root = 3}));

  // An msdos label has no GPT types to ask for.
  a.SetPartType("/dev/sda", "msdos");
  l = ReadPartitionLayout(a, "/dev/sda");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (PartitionLayout{.esp = 0, .boot = 1, .root = 2}));

  // A GPT whose types cannot be read is an error, not a guess.
  a.SetPartType("/dev/sdb", "gpt");
  auto bad = ReadPartitionLayout(a, "/dev/sdb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "part-get-gpt-type /dev/sdb 1: not a GPT");
}

TEST(LayoutTest, ResolveFirmware) {
  testing::FakeAppliance a;
  a.AddDevice("/dev/sda1", "vfat", "ABCD-1234");
  a.AddDevice("/dev/sda2", "ext4", "u2");
  a.AddDevice("/dev/sdb1", "ext4", "u3");
  a.SetPartType("/dev/sda", "gpt");
  a.SetGptType("/dev/sda", 1, std::string(kEspGptType));
  a.SetGptType("/dev/sda", 2, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  a.SetPartType("/dev/sdb", "gpt");
  a.SetGptType("/dev/sdb", 1, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  const struct {
    const char* disk;
    const char* target;
    std::string want;  // "" when refused
    std::string why;
  } cases[] = {
      {"/dev/sda", "", "bios", "the task names no target firmware"},
      {"/dev/sda", "bios", "bios", "the task's target firmware"},
      {"/dev/sdb", "uefi", "uefi", "the task's target firmware"},
      {"/dev/sda", "auto", "uefi",
       "partition 1 of the root's disk /dev/sda is an EFI System Partition"},
      {"/dev/sdb", "auto", "bios",
       "the root's disk /dev/sdb has no EFI System Partition"},
      {"/dev/sdc", "auto", "bios",
       "the root's disk /dev/sdc has no EFI System Partition"},
      {"/dev/sda", "UEFI", "", "unknown target firmware \"UEFI\""},
  };
  for (const auto& c : cases) {
    std::string why;
    auto got = ResolveFirmware(a, c.disk, c.target, &why);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.target;
      EXPECT_EQ(got.error().text(), c.why);
      continue;
    }
    ASSERT_TRUE(got) << c.target << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.disk << " " << c.target;
    EXPECT_EQ(why, c.why) << c.disk << " " << c.target;
  }
}

}  // namespace
}  // namespace kestrova::convert
