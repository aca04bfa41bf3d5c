// The boot-partition scan over an `fdisk -l` listing of every disk.
//
// Pure apart from the probe it is given, which mounts a GPT candidate and
// looks for a GRUB file; tests pass a fake probe. Thread-safe as the probe is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrova::platform {

struct FdiskScan {
  std::string boot_dev;   // empty when the listing names none
  std::string boot_type;  // "BIOS" or "UEFI"
  // Some GPT disk carries a "BIOS boot" partition (openSUSE layouts).
  bool bios_gpt_boot_for_opensuse = false;
};

// Answers whether partition `dev` holds a GRUB configuration (false when it
// cannot be mounted). Its error ends the scan with that error.
using BootCandidateProbe = std::function<Result<bool>(const std::string& dev)>;

// Scans `listing` (LC_ALL=C `fdisk -l` output) line by line, skipping the
// disk `usb_disk` and bootable "W95 FAT32 (LBA)" partitions:
//   - an "EFI System" / "EFI (FAT-12/16/32)" partition ends the scan as UEFI;
//   - a bootable ("*") partition other than swap ends it as BIOS, or UEFI
//     when it is FAT16;
//   - on a GPT disk with a "BIOS boot" partition, each "Microsoft basic",
//     "Linux filesystem" or "BIOS boot" partition is probed and the first one
//     holding a GRUB file ends the scan as BIOS.
// At the end boot_type is "BIOS" and boot_dev whatever was found. Fails only
// with the probe's error.
Result<FdiskScan> ScanFdiskListing(std::string_view listing,
                                   std::string_view usb_disk,
                                   const BootCandidateProbe& probe);

}  // namespace kestrova::platform
