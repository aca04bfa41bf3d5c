// Firmware of a task: whether its source booted with BIOS or UEFI, which
// firmware its target is laid out and converted for, and what that means for
// the source's EFI System Partition.
//
// The source is known only from the volumes the conductor describes, so the
// rules read those. Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wire/records.h"

namespace kestrova::task {

inline constexpr std::string_view kFirmwareBios = "bios";
inline constexpr std::string_view kFirmwareUefi = "uefi";
// A target decided at conversion from the disk's own partitions.
inline constexpr std::string_view kFirmwareAuto = "auto";

// Whether `file_system` names a FAT file system ("vfat", "fat", "fat12",
// "fat16", "fat32" or "msdos", in any letter case).
bool IsFatFileSystem(std::string_view file_system);

// Whether `v` is an EFI System Partition: a FAT file system mounted at
// /boot/efi or below it, whatever use type the source gave it.
bool IsEfiSystemPartition(const wire::VolumeInfo& v);

// The first EFI System Partition of `vols`, or nullptr.
const wire::VolumeInfo* FindEfiSystemPartition(
    const std::vector<wire::VolumeInfo>& vols);

struct FirmwareDecision {
  std::string source;  // "bios" or "uefi"
  std::string target;  // "bios", "uefi" or "auto"
  std::string reason;  // why, for the log
  // The setting asked for a firmware the source cannot be given.
  bool overridden = false;
};

// Decides the firmware of a task with volumes `vols` under the setting
// `setting` ("auto", "bios" or "uefi"; anything else reads as "auto"):
//  - the source is UEFI when a volume is an EFI System Partition;
//  - "bios" gives bios;
//  - "uefi" gives uefi, except for a source with a root partition and no
//    EFI System Partition, which stays bios (overridden): there is nothing
//    for the firmware to boot from;
//  - "auto" gives the source's, except for a root that is a whole disk,
//    which gives "auto": its partitions came with it and are read at
//    conversion.
FirmwareDecision DecideFirmware(const std::vector<wire::VolumeInfo>& vols,
                                std::string_view setting);

// What the layout does with an EFI System Partition volume.
enum class EspLayout {
  kAsAnyVolume,  // no special rule: the root is a whole disk
  kPartition,    // partition 1 of the root's disk, on a GPT label
  kDropped,      // its data is accepted and written nowhere
};

// How the EFI System Partition of a task whose root volume is of type
// `root_type` is laid out for target firmware `target_firmware` (empty:
// bios, as in task files written before the firmware was decided).
EspLayout EspLayoutFor(std::string_view target_firmware,
                       std::string_view root_type);

// Whether the blocks of source volume `path` are to be accepted and dropped:
// it is an EFI System Partition whose layout (EspLayoutFor) is kDropped.
// `vols` are the task's volumes, `target_firmware` its TargetFirmware.
bool DropsVolumeData(const std::vector<wire::VolumeInfo>& vols,
                     std::string_view target_firmware, std::string_view path);

}  // namespace kestrova::task
