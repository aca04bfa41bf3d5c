// Where a target disk keeps its EFI System Partition, /boot and root, read
// inside the conversion appliance, and the firmware a run converts for.
//
// A target laid out for UEFI has its ESP first and /boot (if any) and root
// after it; one laid out for BIOS has /boot (if any) and root from
// partition 1. The ESP is known by its GPT type, never by its number, so a
// disk whose ESP sits elsewhere is still read right.
//
// Thread-safety: as Appliance (one conversion run, one thread).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "convert/appliance/appliance.h"
#include "wire/records.h"

namespace kestrova::convert {

inline constexpr std::string_view kEspGptType =
    "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline constexpr std::string_view kFirmwareBios = "bios";
inline constexpr std::string_view kFirmwareUefi = "uefi";

// Partition numbers of a partition root's target disk; 0 where none.
struct PartitionLayout {
  int esp = 0;
  int boot = 0;
  int root = 1;
  // The partition holding /boot: the boot partition, else root.
  int BootHolder() const { return boot != 0 ? boot : root; }
  bool operator==(const PartitionLayout&) const = default;
};

// Whether the source volume `v` is an EFI System Partition: a FAT file
// system mounted at /boot/efi or below it, whatever its UseType.
bool IsEspVolume(const wire::VolumeInfo& v);

// The layout of a disk whose partitions are `numbers` (in order) and whose
// ESP is `esp` (0: none): of the others, two are /boot and root, one is
// root. A disk without partitions reads as root in partition 1, where the
// mount then fails with the appliance's own error.
PartitionLayout LayoutOf(const std::vector<int>& numbers, int esp);

// The partition numbers of the appliance's drive `disk` ("/dev/sda").
Result<std::vector<int>> PartitionNumbers(Appliance& a,
                                          const std::string& disk);

// The number of the first EFI System Partition of `disk`; 0 when the disk
// has no GPT or no ESP.
Result<int> FindEsp(Appliance& a, const std::string& disk);

// LayoutOf for the appliance's drive `disk`.
Result<PartitionLayout> ReadPartitionLayout(Appliance& a,
                                            const std::string& disk);

// The firmware to convert for, from the task's TargetFirmware: "" (a task
// file from before firmware was decided) and "bios" give "bios", "uefi"
// gives "uefi", and "auto" gives "uefi" exactly when the root's disk `disk`
// has a GPT with an ESP. `why` says how it was decided. Anything else is
// refused with "unknown target firmware \"<value>\"".
Result<std::string> ResolveFirmware(Appliance& a, const std::string& disk,
                                    const std::string& target_firmware,
                                    std::string* why);

}  // namespace kestrova::convert
