// Readers of a bare `blkid` listing: one line per device, the device path and
// a colon, then KEY="value" pairs. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform {

// The device of the first line containing `text`: the text before the line's
// first colon. Absent when no line contains it.
std::optional<std::string> FirstDeviceWith(std::string_view listing,
                                           std::string_view text);

// The disk a partition lies on: the partition number and, after a digit, its
// 'p' separator removed ("/dev/sdb1" -> "/dev/sdb", "/dev/mmcblk0p1" ->
// "/dev/mmcblk0"). A name without a trailing number is returned as is.
std::string_view DiskOfPartition(std::string_view dev);

// The disk of the live USB stick: the disk of the device of the last line
// with both LABEL="packer" and PTTYPE="dos" ("/dev/sdb1:" -> "/dev/sdb").
// Empty when there is no such line.
std::string UsbDiskFromBlkid(std::string_view listing);

// The device of the first line with both SEC_TYPE="msdos" and
// PARTLABEL="EFI System Partition" (an EFI system partition made by the
// installer); absent when there is none.
std::optional<std::string> EfiPartitionFromBlkid(std::string_view listing);

// True when `dev` is `disk` or one of its partitions ("/dev/sda1" and
// "/dev/loop3p2" for "/dev/sda" and "/dev/loop3", not "/dev/sdab").
bool DeviceOnDisk(std::string_view dev, std::string_view disk);

// The lines of `listing` whose device lies on one of `disks`.
std::string FilterBlkidListing(std::string_view listing,
                               const std::vector<std::string>& disks);

}  // namespace kestrova::platform
