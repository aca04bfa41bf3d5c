/*
 * Gives a target disk an identity that does not depend on the path naming it, and refuses a volume
 * list in which two volumes would land on the same bytes. CheckTargetsOfTask groups the volumes by
 * that identity, then compares the partition roles within each group. No state is kept, so a key
 * is only as current as the moment the path was examined.
 */
#include "task/target.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <map>
#include <set>
#include <string_view>

namespace kestrova::task {
namespace {

bool Mapped(const wire::VolumeInfo& v) {
  return v.UseType == "root" || v.UseType == "boot" || v.UseType == "data";
}

// The partition the layout gives `v` on a disk it may share with the other
// partitions of the root's disk ("root", "boot" or "esp"); empty when it
// gets none.
std::string_view PartitionRole(const wire::VolumeInfo& v, EspLayout esp) {
  // The layout decides about an EFI System Partition before its UseType does; only kAsAnyVolume
  // lets one fall through to the root and boot test.
  if (esp == EspLayout::kPartition && IsEfiSystemPartition(v)) return "esp";
  if (esp != EspLayout::kAsAnyVolume && IsEfiSystemPartition(v)) return "";
  if ((v.UseType == "root" || v.UseType == "boot") && v.Type != "disk")
    return v.UseType;
  return "";
}

// A data volume is written from the disk's first byte on: on a Linux source
// always, on Windows when the source volume is a whole disk.
bool DataUsedWhole(const wire::VolumeInfo& v, bool windows) {
  return v.UseType == "data" && (!windows || v.Type == "disk");
}

}  // namespace

std::string TargetKey(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
      // st_rdev is the device the node stands for; st_dev would be the file system holding the
      // node, the same for every node in one /dev.
      return fmt::format("dev:{}:{}", major(st.st_rdev), minor(st.st_rdev));
    }
    return fmt::format("ino:{}:{}", static_cast<uint64_t>(st.st_dev),
                       static_cast<uint64_t>(st.st_ino));
  }
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr)
    return std::string("path:") + buf;
  return "path:" + path;
}

std::vector<Target> MappedTargets(const std::vector<wire::VolumeInfo>& vols) {
  std::vector<Target> out;
  for (const auto& v : vols) {
    if (Mapped(v))
      out.push_back({TargetKey(v.MappedDevice), v.MappedDevice, v.Path});
  }
  return out;
}

Status CheckTargetsOfTask(const std::vector<wire::VolumeInfo>& vols,
                          bool windows, EspLayout esp) {
  std::map<std::string, std::vector<const wire::VolumeInfo*>> by_disk;
  for (const auto& v : vols) {
    const bool laid_out_esp =
        esp != EspLayout::kAsAnyVolume && IsEfiSystemPartition(v);
    if (esp == EspLayout::kDropped && laid_out_esp) continue;
    if (Mapped(v) || laid_out_esp)
      by_disk[TargetKey(v.MappedDevice)].push_back(&v);
  }
  const std::error_code busy(EBUSY, std::generic_category());
  for (const auto& [key, on_disk] : by_disk) {
    if (on_disk.size() < 2) continue;
    std::set<std::string_view> roles;
    for (const wire::VolumeInfo* v : on_disk) {
      std::string_view role = PartitionRole(*v, esp);
      // A volume without a role, or a role met twice, ends the loop with fewer roles than volumes.
      // Root and boot partitions give 2 of 2 and pass; two root partitions give 1 of 2 and are
      // refused.
      if (role.empty() || !roles.insert(role).second) break;
    }
    if (roles.size() == on_disk.size()) continue;
    for (const wire::VolumeInfo* v : on_disk) {
      if (PartitionRole(*v, esp) == "esp") continue;
      if (!DataUsedWhole(*v, windows)) continue;
      // The group holds at least two volumes here, so on_disk[1] exists.
      const wire::VolumeInfo* other = v == on_disk[0] ? on_disk[1] : on_disk[0];
      return Error(fmt::format("data volume {:?} would be written over the "
                               "whole of {}, which also receives volume {:?}",
                               v->Path, v->MappedDevice, other->Path),
                   busy);
    }
    return Error(
        fmt::format("volumes {:?} ({}) and {:?} ({}) are mapped onto one "
                    "target disk",
                    on_disk[0]->Path, on_disk[0]->MappedDevice,
                    on_disk[1]->Path, on_disk[1]->MappedDevice),
        busy);
  }
  return Ok();
}

}  // namespace kestrova::task
