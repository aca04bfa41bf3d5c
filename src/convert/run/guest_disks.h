// GuestDisks: the target disks of a conversion run in the order they are
// the appliance's drives, and how the task's device names (the conversion
// machine's, as set-up recorded them) name the same disks and partitions
// inside the appliance.
//
// The steps keep speaking of the task's devices ("/dev/vdb", partition 2 as
// "/dev/vdb2"), as their log and error texts do; only the call into the
// appliance uses its name ("/dev/sdb2").
//
// Thread-safety: immutable after construction.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "wire/records.h"

namespace kestrova::convert {

class GuestDisks {
 public:
  GuestDisks() = default;
  // `disks` in drive order; `drive_names` the appliance's name of each
  // (Appliance::Drive(i)), as many as `disks`.
  GuestDisks(std::vector<std::string> disks,
             std::vector<std::string> drive_names);

  // The distinct, non-empty MappedDevice values of `volumes`, in order.
  static std::vector<std::string> DisksOf(
      const std::vector<wire::VolumeInfo>& volumes);

  const std::vector<std::string>& disks() const { return disks_; }

  // The appliance's name for `device`: a disk of the run, or a partition
  // named as the disk followed by its number. Of two disks that both fit
  // ("/dev/loop1" and "/dev/loop10"), the longer name decides. Fails with
  // "<device> is not a disk or partition of this conversion" otherwise.
  Result<std::string> Map(const std::string& device) const;

 private:
  std::vector<std::string> disks_;
  std::vector<std::string> drive_names_;
};

}  // namespace kestrova::convert
