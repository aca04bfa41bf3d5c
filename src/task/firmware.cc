/*
 * Derives boot firmware choices from a task's volume list by comparing strings, with no I/O and no
 * shared state. DecideFirmware looks up the EFI System Partition and the root, then combines them
 * with the setting into a source, a target and a log reason. EspLayoutFor turns the target and the
 * root's type into a layout rule, and DropsVolumeData applies that rule to one volume path. The
 * lookups return pointers into the caller's vector, so they hold only while that vector is neither
 * changed nor destroyed.
 */
#include "task/firmware.h"

#include <fmt/format.h>

namespace kestrova::task {
namespace {

// Folds only ASCII letters, so the result does not depend on the locale. The length check comes
// first because the loop indexes b with a's length.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The root volume the layout uses: the last one, as SetupVolumes takes it.
const wire::VolumeInfo* RootOf(const std::vector<wire::VolumeInfo>& vols) {
  const wire::VolumeInfo* root = nullptr;
  for (const auto& v : vols) {
    if (v.UseType == "root") root = &v;
  }
  return root;
}

}  // namespace

bool IsFatFileSystem(std::string_view file_system) {
  for (std::string_view fat :
       {"vfat", "fat", "fat12", "fat16", "fat32", "msdos"}) {
    if (EqualFold(file_system, fat)) return true;
  }
  return false;
}

bool IsEfiSystemPartition(const wire::VolumeInfo& v) {
  constexpr std::string_view kEsp = "/boot/efi";
  const std::string_view mp = v.MountPoint;
  // The equality test runs first, so when starts_with holds the string is longer than the 9
  // characters of kEsp and index 9 is in range. "/boot/efi/EFI" has '/' there and passes;
  // "/boot/efix" has 'x' and fails.
  const bool at_esp =
      mp == kEsp || (mp.starts_with(kEsp) && mp[kEsp.size()] == '/');
  return at_esp && IsFatFileSystem(v.FileSystem);
}

const wire::VolumeInfo* FindEfiSystemPartition(
    const std::vector<wire::VolumeInfo>& vols) {
  for (const auto& v : vols) {
    if (IsEfiSystemPartition(v)) return &v;
  }
  return nullptr;
}

FirmwareDecision DecideFirmware(const std::vector<wire::VolumeInfo>& vols,
                                std::string_view setting) {
  const wire::VolumeInfo* esp = FindEfiSystemPartition(vols);
  const wire::VolumeInfo* root = RootOf(vols);
  // Without a root this is false, so such a task follows the partition rules below.
  const bool whole_disk = root != nullptr && root->Type == "disk";
  FirmwareDecision d;
  d.source = esp ? kFirmwareUefi : kFirmwareBios;
  const std::string source_why =
      esp ? fmt::format("volume {:?} is its EFI System Partition ({} at {})",
                        esp->Path, esp->FileSystem, esp->MountPoint)
          : std::string("no volume is an EFI System Partition");

  if (setting == kFirmwareBios) {
    d.target = kFirmwareBios;
    d.reason =
        fmt::format("target-firmware is \"bios\"; the source: {}", source_why);
    if (esp && !whole_disk) {
      d.reason += "; its data is accepted and not written anywhere";
    }
    return d;
  }
  if (setting == kFirmwareUefi) {
    if (!esp && !whole_disk) {
      d.target = kFirmwareBios;
      d.overridden = true;
      d.reason =
          "target-firmware is \"uefi\", but the source has no EFI System "
          "Partition for the firmware to boot from: laid out for BIOS";
      return d;
    }
    d.target = kFirmwareUefi;
    d.reason = whole_disk
                   ? fmt::format(
                         "target-firmware is \"uefi\"; the root {:?} "
                         "is a whole disk, converted as it is laid "
                         "out",
                         root->Path)
                   : fmt::format("target-firmware is \"uefi\"; the source: {}",
                                 source_why);
    return d;
  }
  // Reached for "auto" and for any other setting, the empty string included.
  if (whole_disk) {
    d.target = kFirmwareAuto;
    d.reason = fmt::format(
        "the root {:?} is a whole disk: its firmware is read from its "
        "partitions at conversion",
        root->Path);
    return d;
  }
  d.target = d.source;
  d.reason = "the source's own: " + source_why;
  return d;
}

EspLayout EspLayoutFor(std::string_view target_firmware,
                       std::string_view root_type) {
  if (root_type == "disk") return EspLayout::kAsAnyVolume;
  // Only an exact "uefi" earns a partition; "bios", "auto" and an empty value all drop it.
  return target_firmware == kFirmwareUefi ? EspLayout::kPartition
                                          : EspLayout::kDropped;
}

bool DropsVolumeData(const std::vector<wire::VolumeInfo>& vols,
                     std::string_view target_firmware, std::string_view path) {
  const wire::VolumeInfo* root = RootOf(vols);
  if (root == nullptr) return false;
  for (const auto& v : vols) {
    // An entry that shares the path but is no EFI System Partition is passed over, and the search
    // goes on.
    if (v.Path != path || !IsEfiSystemPartition(v)) continue;
    return EspLayoutFor(target_firmware, root->Type) == EspLayout::kDropped;
  }
  return false;
}

}  // namespace kestrova::task
