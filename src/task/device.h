// Target devices: finding an attached disk by its virtio serial, and the
// rule for volumes that name their device directly (no serial).
//
// Stateless functions over the file system; they take no lock and are safe
// from any thread.
#pragma once

#include <string>

#include "common/paths.h"
#include "common/result.h"

namespace kestrova::task {

// Length of a virtio disk serial; a MappedUuid's first kSerialLength
// characters name the disk.
inline constexpr size_t kSerialLength = 20;

// The device path (paths.dev_prefix + name) of the one entry of
// paths.sys_block whose "serial" file holds exactly the first 20 bytes of
// `uuid` (no trimming). Fails with "device found more than once"
// (Errc::kInvalid) when two disks match, and "device not found for uuid:
// <uuid>" (Errc::kNotFound) when none does or `uuid` is shorter than 20 bytes.
Result<std::string> FindDeviceFromUuid(const Paths& paths,
                                       const std::string& uuid);

// A device named by the request instead of by serial is only accepted when it
// is a test device placed inside paths.unmapped_device_dir: the conductor's
// text must never point the partitioner or the block writer at an arbitrary
// disk or file of this machine. Returns the device path with symbolic links
// resolved when `device` (resolved) lies strictly inside the directory
// (resolved). Fails with "volume <volume_path>: no MappedUuid and device
// <device> is not inside the unmapped device directory" when the directory is
// unset, either path cannot be resolved or the device lies outside.
Result<std::string> CheckUnmappedDevice(const Paths& paths,
                                        const std::string& volume_path,
                                        const std::string& device);

}  // namespace kestrova::task
