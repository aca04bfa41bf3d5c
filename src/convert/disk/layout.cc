#include "convert/disk/layout.h"

#include <algorithm>
#include <cctype>

namespace kestrova::convert {
namespace {

bool SameGuid(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool IsEspVolume(const wire::VolumeInfo& v) {
  constexpr std::string_view kEsp = "/boot/efi";
  const std::string& mp = v.MountPoint;
  const bool at_esp =
      mp == kEsp || (mp.starts_with(kEsp) && mp[kEsp.size()] == '/');
  const std::string fs = Lower(v.FileSystem);
  const bool fat = fs == "vfat" || fs == "fat" || fs == "fat12" ||
                   fs == "fat16" || fs == "fat32" || fs == "msdos";
  return at_esp && fat;
}

PartitionLayout LayoutOf(const std::vector<int>& numbers, int esp) {
  std::vector<int> others;
  for (int n : numbers) {
    if (n != esp) others.push_back(n);
  }
  PartitionLayout l;
  l.esp = esp;
  if (others.size() >= 2) {
    l.boot = others[0];
    l.root = others[1];
  } else if (others.size() == 1) {
    l.root = others[0];
  } else {
    l.root = esp == 1 ? 2 : 1;
  }
  return l;
}

Result<std::vector<int>> PartitionNumbers(Appliance& a,
                                          const std::string& disk) {
  ASSIGN_OR_RETURN(std::vector<std::string> parts, a.Partitions());
  std::vector<int> out;
  for (const std::string& p : parts) {
    if (!p.starts_with(disk) || p.size() == disk.size()) continue;
    const std::string rest = p.substr(disk.size());
    if (rest.size() > 3 ||
        rest.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    out.push_back(std::stoi(rest));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<int> FindEsp(Appliance& a, const std::string& disk) {
  // A disk without a label or with an msdos one has no ESP to find.
  Result<std::string> label = a.PartType(disk);
  if (!label || *label != "gpt") return 0;
  ASSIGN_OR_RETURN(std::vector<int> numbers, PartitionNumbers(a, disk));
  for (int n : numbers) {
    ASSIGN_OR_RETURN(std::string type, a.PartGetGptType(disk, n));
    if (SameGuid(type, kEspGptType)) return n;
  }
  return 0;
}

Result<PartitionLayout> ReadPartitionLayout(Appliance& a,
                                            const std::string& disk) {
  ASSIGN_OR_RETURN(int esp, FindEsp(a, disk));
  ASSIGN_OR_RETURN(std::vector<int> numbers, PartitionNumbers(a, disk));
  return LayoutOf(numbers, esp);
}

Result<std::string> ResolveFirmware(Appliance& a, const std::string& disk,
                                    const std::string& target_firmware,
                                    std::string* why) {
  if (target_firmware.empty() || target_firmware == kFirmwareBios) {
    *why = target_firmware.empty() ? "the task names no target firmware"
                                   : "the task's target firmware";
    return std::string(kFirmwareBios);
  }
  if (target_firmware == kFirmwareUefi) {
    *why = "the task's target firmware";
    return std::string(kFirmwareUefi);
  }
  if (target_firmware != "auto") {
    return Fail(Error("unknown target firmware \"" + target_firmware + "\"",
                      Errc::kInvalid));
  }
  ASSIGN_OR_RETURN(int esp, FindEsp(a, disk));
  if (esp == 0) {
    *why = "the root's disk " + disk + " has no EFI System Partition";
    return std::string(kFirmwareBios);
  }
  *why = "partition " + std::to_string(esp) + " of the root's disk " + disk +
         " is an EFI System Partition";
  return std::string(kFirmwareUefi);
}

}  // namespace kestrova::convert
