/*
 * Finds the boot partition in one pass over an fdisk listing, carrying the current disk, its label
 * type and a GPT "BIOS boot" flag from line to line. The order inside the loop matters: headers
 * update that state, excluded lines are then skipped, and only then are partitions matched. A
 * match returns at once, but a GPT candidate also needs the probe to agree.
 */
#include "platform/fdisk_scan.h"

#include <vector>

#include "platform/text.h"

namespace kestrova::platform {

Result<FdiskScan> ScanFdiskListing(std::string_view listing,
                                   std::string_view usb_disk,
                                   const BootCandidateProbe& probe) {
  FdiskScan scan;
  std::string disk;
  std::string label_type;
  bool bios_gpt_boot = false;

  // fdisk names partitions in full; fall back to disk + name if it did not.
  auto partition_name = [&disk](std::string_view first) {
    return Contains(first, disk) ? std::string(first)
                                 : disk + std::string(first);
  };

  for (std::string_view line : Lines(listing)) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 2) continue;
    if (f[0] == "Disk" && f[1].starts_with("/dev/")) {
      // Drops the trailing colon: "/dev/sda:" becomes "/dev/sda". The two resets keep the previous
      // disk's layout from affecting this one.
      disk = std::string(f[1].substr(0, f[1].size() - 1));
      label_type.clear();
      bios_gpt_boot = false;
    }
    if (line.starts_with("Disk label type") && f.size() >= 4) {
      // "Disk label type: dos" has the value in field 3, while "Disklabel type: dos" has it in
      // field 2.
      label_type = std::string(f[3]);
    } else if (line.starts_with("Disklabel type") && f.size() >= 3) {
      label_type = std::string(f[2]);
    }
    // Set before the candidate test below, so the "BIOS boot" partition itself is probed too.
    // Partitions listed before it on the disk are not.
    if (label_type == "gpt" && Contains(line, "BIOS boot")) {
      bios_gpt_boot = true;
      scan.bios_gpt_boot_for_opensuse = true;
    }
    if ((f[1] == "*" && Contains(line, "W95 FAT32 (LBA)")) || disk == usb_disk)
      continue;
    if (Contains(line, "EFI System") || Contains(line, "EFI (FAT-12/16/32)")) {
      scan.boot_dev = partition_name(f[0]);
      scan.boot_type = "UEFI";
      return scan;
    }
    if (f[1] == "*" && !Contains(line, "swap")) {
      scan.boot_dev = std::string(f[0]);
      scan.boot_type = Contains(line, "FAT16") ? "UEFI" : "BIOS";
      return scan;
    }
    if (bios_gpt_boot &&
        (Contains(line, "Microsoft basic") ||
         Contains(line, "Linux filesyste") || Contains(line, "BIOS boot"))) {
      std::string candidate = partition_name(f[0]);
      ASSIGN_OR_RETURN(bool has_grub, probe(candidate));
      if (has_grub) {
        scan.boot_dev = std::move(candidate);
        scan.boot_type = "BIOS";
        return scan;
      }
    }
  }
  scan.boot_type = "BIOS";
  return scan;
}

}  // namespace kestrova::platform
