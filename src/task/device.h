// Target devices: finding an attached disk by its virtio serial, opening a
// volume's target with its serial checked, and the rule for volumes that name
// their device directly (no serial).
//
// Stateless functions over the file system; they take no lock and are safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/fd.h"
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

// Whether `serial` (a serial file's whole content) names the disk of `uuid`:
// it holds exactly the first kSerialLength bytes of `uuid`, untrimmed. The
// one rule of FindDeviceFromUuid and CheckDeviceSerial.
bool SerialMatches(std::string_view serial, std::string_view uuid);

// Checks that the open block device `fd` (opened from `path`) is the disk of
// MappedUuid `uuid` or a partition of it. The serial is read for the device
// the descriptor refers to, by its number under paths.sys_dev_block
// ("<major>:<minor>/serial", for a partition its disk's "../serial"), never
// through `path` again: a node re-pointed at another disk after the open
// cannot pass. Fails with "fstat <path>: <reason>", "target <path> is not a
// block device, so its serial cannot be checked against MappedUuid <uuid>"
// (ENOTBLK), "target <path> (<major>:<minor>) has no serial, so it is not the
// disk of MappedUuid <uuid>" (ENXIO), the serial file's read error, or
// "target <path> is the disk with serial <serial>, not the disk of MappedUuid
// <uuid>: refusing to write to it" (ENXIO).
Status CheckDeviceSerial(const Paths& paths, int fd, const std::string& path,
                         const std::string& uuid);

// Opens a volume's target for writing (read-write, close-on-exec, never
// created or truncated) and, when `uuid` (the volume's MappedUuid) is not
// empty, checks it with CheckDeviceSerial. A volume without MappedUuid names
// a test file inside the unmapped device directory (see CheckUnmappedDevice),
// which has no serial to check. Fails with "open <path>: <reason>" or
// CheckDeviceSerial's error, and nothing stays open then.
Result<UniqueFd> OpenTarget(const Paths& paths, const std::string& path,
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
