/*
 * Checks the blkid readers against two stored listings and tables of short device names. The
 * listing tests run several lookups over the same text, so they also show that one reader's
 * markers do not satisfy another's. The tables concentrate on names that share a prefix or end in
 * digits, where a partition is easily confused with another disk. The last test filters a listing
 * and inspects the surviving lines.
 */
#include "platform/blkid.h"

#include <gtest/gtest.h>

#include "platform/testing.h"
#include "platform/text.h"

namespace kestrova::platform {
namespace {

using testing::TestData;

// blkid_loop_devices.txt is a real listing of loop devices made for these
// tests; loop3p1 imitates a hybrid live image (label "packer" over a DOS
// table).
TEST(BlkidTest, LookupsInRealListing) {
  std::string listing = TestData("blkid_loop_devices.txt");
  EXPECT_EQ(FirstDeviceWith(listing, "39a9e739-fa7e-4ad1-8ea4-3471fce771b9"),
            "/dev/loop2p3");
  EXPECT_EQ(FirstDeviceWith(listing, "LABEL=\"rootfs\""), "/dev/loop2p3");
  EXPECT_EQ(FirstDeviceWith(listing, "no-such-uuid"), std::nullopt);
  // The match is on loop3p1; dropping the "1" and then the 'p' leaves the disk.
  EXPECT_EQ(UsbDiskFromBlkid(listing), "/dev/loop3");
  EXPECT_EQ(EfiPartitionFromBlkid(listing), std::nullopt);
}

TEST(BlkidTest, LiveStickAndInstallerEfiPartition) {
  std::string listing = TestData("blkid_written_live_usb_uefi.txt");
  EXPECT_EQ(UsbDiskFromBlkid(listing), "/dev/sdb");
  EXPECT_EQ(EfiPartitionFromBlkid(listing), "/dev/sda1");
  // FirstDeviceWith returns the name as listed, without reducing it to a disk, so a mapper name
  // comes through unchanged.
  EXPECT_EQ(FirstDeviceWith(listing, "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"),
            "/dev/mapper/rhel-root");
  // Neither marker is on this line, and the result is an empty string, not an absent value.
  EXPECT_EQ(UsbDiskFromBlkid("/dev/sda2: UUID=\"x\" TYPE=\"xfs\"\n"), "");
}

// "/dev/sdb12" shows that all trailing digits go, and the last two rows that a name without any is
// left alone.
TEST(BlkidTest, DiskOfPartition) {
  struct Case {
    const char* dev;
    const char* disk;
  } cases[] = {
      {"/dev/sdb1", "/dev/sdb"},          {"/dev/sdb12", "/dev/sdb"},
      {"/dev/mmcblk0p1", "/dev/mmcblk0"}, {"/dev/loop3p1", "/dev/loop3"},
      {"/dev/sdb", "/dev/sdb"},           {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DiskOfPartition(c.dev), c.disk) << c.dev;
}

// "/dev/loop30" leaves "0" after the prefix, where a disk ending in a digit needs a 'p' first.
TEST(BlkidTest, DeviceOnDisk) {
  struct Case {
    const char* dev;
    const char* disk;
    bool want;
  } cases[] = {
      {"/dev/sda", "/dev/sda", true},
      {"/dev/sda1", "/dev/sda", true},
      {"/dev/sda12", "/dev/sda", true},
      {"/dev/sdab", "/dev/sda", false},
      {"/dev/loop3p2", "/dev/loop3", true},
      {"/dev/loop30", "/dev/loop3", false},
      {"/dev/loop30p1", "/dev/loop3", false},
      {"/dev/loop3p", "/dev/loop3", false},
      {"/dev/vda1", "/dev/loop3", false},
      {"/dev/sda1", "", false},
  };
  // The names are streamed because all rows fail at the same source line.
  for (const Case& c : cases)
    EXPECT_EQ(DeviceOnDisk(c.dev, c.disk), c.want) << c.dev << " " << c.disk;
}

TEST(BlkidTest, FilterKeepsOnlyListedDisks) {
  // The result is held in a named string because lines contains only views.
  std::string kept = FilterBlkidListing(TestData("blkid_loop_devices.txt"),
                                        {"/dev/loop0", "/dev/loop3"});
  std::vector<std::string_view> lines = Lines(kept);
  ASSERT_EQ(lines.size(), 4u);
  for (std::string_view line : lines) {
    EXPECT_TRUE(line.starts_with("/dev/loop0p") ||
                line.starts_with("/dev/loop3p"))
        << line;
  }
  EXPECT_EQ(FilterBlkidListing("/dev/vda1: UUID=\"a\"\n", {"/dev/loop0"}), "");
}

}  // namespace
}  // namespace kestrova::platform
