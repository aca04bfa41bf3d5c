#include "task/target.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <map>

namespace kestrova::task {
namespace {

bool Mapped(const wire::VolumeInfo& v) {
  return v.UseType == "root" || v.UseType == "boot" || v.UseType == "data";
}

// Whether the layout gives `v` a partition of its own on a disk it may share
// with the other one of the pair (root and boot).
bool SharesAsPartition(const wire::VolumeInfo& v) {
  return (v.UseType == "root" || v.UseType == "boot") && v.Type != "disk";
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
                          bool windows) {
  std::map<std::string, std::vector<const wire::VolumeInfo*>> by_disk;
  for (const auto& v : vols) {
    if (Mapped(v)) by_disk[TargetKey(v.MappedDevice)].push_back(&v);
  }
  const std::error_code busy(EBUSY, std::generic_category());
  for (const auto& [key, on_disk] : by_disk) {
    if (on_disk.size() < 2) continue;
    if (on_disk.size() == 2 && SharesAsPartition(*on_disk[0]) &&
        SharesAsPartition(*on_disk[1]) &&
        on_disk[0]->UseType != on_disk[1]->UseType) {
      continue;
    }
    for (const wire::VolumeInfo* v : on_disk) {
      if (!DataUsedWhole(*v, windows)) continue;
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
