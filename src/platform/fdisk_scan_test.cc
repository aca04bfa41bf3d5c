/*
 * Runs ScanFdiskListing on stored listings and on single partition lines, with lambdas as the
 * probe so that nothing is mounted. The layout test also records the probed partitions, which
 * shows both their order and where the scan stopped. The other tests isolate the rules for one
 * bootable line and the path of a probe error.
 */
#include "platform/fdisk_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing.h"

namespace kestrova::platform {
namespace {

using ::testing::ElementsAreArray;
using testing::TestData;

// fdisk_*.txt without "written" are real `LC_ALL=C fdisk -l` listings of loop
// devices partitioned for these tests (util-linux 2.38); the "written" ones
// follow older (2.23) and NVMe listings of the same tool.
TEST(ScanFdiskListingTest, BootPartitionOfEachLayout) {
  // The two rows for fdisk_gpt_bios_boot.txt differ only in the probe's answer. With GRUB on the
  // third partition that one is chosen; without it all three are still probed, and the scan ends
  // with an empty device and type BIOS.
  struct Case {
    const char* file;
    const char* usb;
    const char* grub_on;  // the partition the probe reports a GRUB file on
    const char* dev;
    const char* type;
    bool opensuse;
    std::vector<std::string> probed;
  } cases[] = {
      {"fdisk_bios_msdos.txt", "", "", "/dev/loop0p1", "BIOS", false, {}},
      {"fdisk_fat16_bootable.txt", "", "", "/dev/loop4p1", "UEFI", false, {}},
      {"fdisk_uefi_gpt.txt", "", "", "/dev/loop2p1", "UEFI", false, {}},
      {"fdisk_gpt_bios_boot.txt",
       "",
       "/dev/loop1p3",
       "/dev/loop1p3",
       "BIOS",
       true,
       {"/dev/loop1p1", "/dev/loop1p2", "/dev/loop1p3"}},
      {"fdisk_gpt_bios_boot.txt",
       "",
       "",
       "",
       "BIOS",
       true,
       {"/dev/loop1p1", "/dev/loop1p2", "/dev/loop1p3"}},
      // The live stick comes first; its disk and its FAT32 (LBA) partition
      // are never chosen, whether or not blkid recognised the stick.
      {"fdisk_live_usb_and_bios.txt",
       "/dev/loop3",
       "",
       "/dev/loop0p1",
       "BIOS",
       false,
       {}},
      {"fdisk_live_usb_and_bios.txt",
       "",
       "",
       "/dev/loop0p1",
       "BIOS",
       false,
       {}},
      {"fdisk_written_rhel7_msdos_with_usb.txt",
       "/dev/sdb",
       "",
       "/dev/sda2",
       "BIOS",
       false,
       {}},
      {"fdisk_written_nvme_efi.txt",
       "",
       "",
       "/dev/nvme0n1p3",
       "UEFI",
       true,
       {"/dev/nvme0n1p1", "/dev/nvme0n1p2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " usb=" + c.usb);
    std::vector<std::string> probed;
    Result<FdiskScan> scan = ScanFdiskListing(
        TestData(c.file), c.usb, [&](const std::string& dev) -> Result<bool> {
          probed.push_back(dev);
          // An empty grub_on equals no partition name, so the probe then refuses each candidate
          // and the scan continues.
          return dev == c.grub_on;
        });
    ASSERT_TRUE(scan) << scan.error().text();
    EXPECT_EQ(scan->boot_dev, c.dev);
    EXPECT_EQ(scan->boot_type, c.type);
    EXPECT_EQ(scan->bios_gpt_boot_for_opensuse, c.opensuse);
    // Compares order and number, so an extra probe fails the test. In the NVMe row two candidates
    // are refused before the EFI partition on the third ends the scan.
    EXPECT_THAT(probed, ElementsAreArray(c.probed));
  }
}

TEST(ScanFdiskListingTest, SingleLines) {
  // The dos label keeps the GPT probing out of play, so the partition line alone decides.
  const std::string head =
      "Disk /dev/sda: 20 GiB, 21474836480 bytes, 41943040 sectors\nDisklabel "
      "type: dos\n";
  struct Case {
    const char* line;
    const char* dev;
    const char* type;
  } cases[] = {
      {"/dev/sda1 * 2048 1026047 1024000 500M 83 Linux", "/dev/sda1", "BIOS"},
      {"/dev/sda1 * 2048 1026047 1024000 500M 6 FAT16", "/dev/sda1", "UEFI"},
      {"/dev/sda1 * 2048 1026047 1024000 500M 82 Linux swap / Solaris", "",
       "BIOS"},
      {"/dev/sda1 * 2048 1026047 1024000 500M c W95 FAT32 (LBA)", "", "BIOS"},
  };
  for (const Case& c : cases) {
    // The swap line shows the fall-through: it has "*" but is excluded as swap, no GPT flag is
    // set, and the loop ends with an empty device and the default type BIOS.
    Result<FdiskScan> scan = ScanFdiskListing(
        head + c.line + "\n", "",
        [](const std::string&) { return Result<bool>(false); });
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->boot_dev, c.dev) << c.line;
    EXPECT_EQ(scan->boot_type, c.type) << c.line;
  }
}

// The probe would fail for any partition, so the first partition's name in the message shows that
// the scan stopped there and passed the error on unchanged.
TEST(ScanFdiskListingTest, ProbeFailureEndsTheScan) {
  Result<FdiskScan> scan = ScanFdiskListing(
      TestData("fdisk_gpt_bios_boot.txt"), "",
      [](const std::string& dev) -> Result<bool> {
        return Error("umount device " + dev + " from x failed");
      });
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().text(), "umount device /dev/loop1p1 from x failed");
}

}  // namespace
}  // namespace kestrova::platform
