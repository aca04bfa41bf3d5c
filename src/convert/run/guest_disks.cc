/*
 * Translates the conversion machine's device names into the appliance's by matching disk-name
 * prefixes, and collects the distinct disks behind a list of volumes.
 */
#include "convert/run/guest_disks.h"

#include <algorithm>

namespace kestrova::convert {

GuestDisks::GuestDisks(std::vector<std::string> disks,
                       std::vector<std::string> drive_names)
    : disks_(std::move(disks)), drive_names_(std::move(drive_names)) {}

std::vector<std::string> GuestDisks::DisksOf(
    const std::vector<wire::VolumeInfo>& volumes) {
  std::vector<std::string> out;
  for (const wire::VolumeInfo& v : volumes) {
    if (v.MappedDevice.empty()) continue;
    if (std::find(out.begin(), out.end(), v.MappedDevice) == out.end()) {
      out.push_back(v.MappedDevice);
    }
  }
  return out;
}

Result<std::string> GuestDisks::Map(const std::string& device) const {
  size_t best = disks_.size();
  // Stopping at the shorter list keeps both lookups by `best` in range.
  for (size_t i = 0; i < disks_.size() && i < drive_names_.size(); ++i) {
    const std::string& disk = disks_[i];
    if (!device.starts_with(disk)) continue;
    const std::string rest = device.substr(disk.size());
    // An empty rest passes, so the bare disk maps to its drive; "/dev/vdbx" leaves "x" and is
    // refused.
    if (!std::all_of(rest.begin(), rest.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // "/tmp/t/loop101" fits loop1 with rest "01" and loop10 with rest "1"; the longer name wins,
    // giving partition 1.
    if (best == disks_.size() || disk.size() > disks_[best].size()) best = i;
  }
  if (best == disks_.size()) {
    return Fail(Error(device + " is not a disk or partition of this conversion",
                      std::make_error_code(std::errc::no_such_device)));
  }
  return drive_names_[best] + device.substr(disks_[best].size());
}

}  // namespace kestrova::convert
