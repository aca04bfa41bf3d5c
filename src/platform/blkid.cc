/*
 * Answers questions about block devices by scanning blkid text line by line. The lookups test for
 * quoted KEY="value" text anywhere in a line and then take the device from its front. Two of them
 * stop at the first match, while the live stick search runs on to the end of the listing.
 * DiskOfPartition returns a view into its argument, so that storage must outlive the result; the
 * lookups return owned strings.
 */
#include "platform/blkid.h"

#include "platform/text.h"

namespace kestrova::platform {
namespace {

// A line without a colon is taken whole as the device.
std::string_view DeviceOf(std::string_view line) {
  size_t colon = line.find(':');
  return colon == std::string_view::npos ? line : line.substr(0, colon);
}

}  // namespace

std::string_view DiskOfPartition(std::string_view dev) {
  // For "/dev/mmcblk0p12" end drops from 15 to 13, then to 12 once the 'p' after the '0' is seen.
  size_t end = dev.size();
  while (end > 0 && dev[end - 1] >= '0' && dev[end - 1] <= '9') --end;
  if (end == dev.size()) return dev;
  // "/dev/mmcblk0p1", "/dev/loop3p1": the number follows a 'p' after a digit.
  if (end >= 2 && dev[end - 1] == 'p' && dev[end - 2] >= '0' &&
      dev[end - 2] <= '9')
    --end;
  return dev.substr(0, end);
}

std::optional<std::string> FirstDeviceWith(std::string_view listing,
                                           std::string_view text) {
  for (std::string_view line : Lines(listing)) {
    if (Contains(line, text)) return std::string(DeviceOf(line));
  }
  return std::nullopt;
}

std::string UsbDiskFromBlkid(std::string_view listing) {
  std::string disk;
  for (std::string_view line : Lines(listing)) {
    if (!Contains(line, "LABEL=\"packer\"") ||
        !Contains(line, "PTTYPE=\"dos\""))
      continue;
    std::vector<std::string_view> fields = Fields(line);
    std::string_view dev =
        DeviceOf(fields.empty() ? std::string_view() : fields[0]);
    // A later match overwrites an earlier one. The first field still carries its colon, which has
    // to go before trailing digits can be recognised.
    disk = std::string(DiskOfPartition(dev));
  }
  return disk;
}

std::optional<std::string> EfiPartitionFromBlkid(std::string_view listing) {
  for (std::string_view line : Lines(listing)) {
    if (Contains(line, "SEC_TYPE=\"msdos\"") &&
        Contains(line, "PARTLABEL=\"EFI System Partition\"")) {
      return std::string(DeviceOf(line));
    }
  }
  return std::nullopt;
}

bool DeviceOnDisk(std::string_view dev, std::string_view disk) {
  // Every name starts with the empty string, so an empty disk must be refused here.
  if (disk.empty() || !dev.starts_with(disk)) return false;
  std::string_view rest = dev.substr(disk.size());
  if (rest.empty()) return true;
  // A disk whose name ends in a digit numbers its partitions after a 'p'
  // ("/dev/loop3p1", "/dev/nvme0n1p2"), so "/dev/loop30" is another disk.
  bool digit_end = disk.back() >= '0' && disk.back() <= '9';
  if (digit_end) {
    if (!rest.starts_with("p")) return false;
    rest.remove_prefix(1);
  }
  // Reached empty only when a bare 'p' was removed: "/dev/loop3p" has no partition number.
  if (rest.empty()) return false;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string FilterBlkidListing(std::string_view listing,
                               const std::vector<std::string>& disks) {
  std::string out;
  for (std::string_view line : Lines(listing)) {
    std::string_view dev = DeviceOf(line);
    for (const std::string& disk : disks) {
      if (DeviceOnDisk(dev, disk)) {
        out.append(line);
        out += '\n';
        // Stops at the first matching disk so that a line is copied once even if disks holds
        // duplicates.
        break;
      }
    }
  }
  return out;
}

}  // namespace kestrova::platform
