// Targets: which disk each volume of a task is written onto, and the rule
// that no two volumes are written over each other.
//
// Stateless functions; they examine the file system (stat, realpath) and take
// no lock, so they are safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "task/firmware.h"
#include "wire/records.h"

namespace kestrova::task {

// The identity of a target disk, the same for every path that reaches it: a
// device node by its device number, any other file by its file system and
// inode, both after following symbolic links. A path that cannot be examined
// is known by its resolved text (or its text when that fails too).
std::string TargetKey(const std::string& path);

// One volume that the layout writes, with the disk it lands on.
struct Target {
  std::string key;     // TargetKey(device)
  std::string device;  // the volume's MappedDevice
  std::string volume;  // the volume's Path
};

// The targets of the volumes that receive blocks ("root", "boot" and "data";
// other use types take no part in the layout), in list order. Reads
// MappedDevice, so call it once the devices are resolved.
std::vector<Target> MappedTargets(const std::vector<wire::VolumeInfo>& vols);

// Refuses a task whose volumes would be written over each other. Only the
// partitions the layout makes on one disk may share it: the root and the
// boot partition and, laid out as a partition (`esp` kPartition), the EFI
// System Partition; one of each. A dropped EFI System Partition (kDropped)
// writes nothing and shares any disk. Any other pair of volumes on one disk
// overlaps, whatever names the request used for it. Fails with EBUSY and,
// for a data volume used whole, "data volume <path> would be written over
// the whole of <dev>, which also receives volume <path>", otherwise "volumes
// <path> (<dev>) and <path> (<dev>) are mapped onto one target disk".
Status CheckTargetsOfTask(const std::vector<wire::VolumeInfo>& vols,
                          bool windows,
                          EspLayout esp = EspLayout::kAsAnyVolume);

}  // namespace kestrova::task
