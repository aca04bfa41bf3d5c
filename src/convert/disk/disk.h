// The disk helpers every conversion step shares: mounting a guest partition,
// waiting for partition nodes, moving a GPT backup header to the end of a
// grown disk, reading a file system's UUID, and the separate-boot test.
// Every tool runs through the Context's runner; no helper holds a lock except
// fixGptHeaderNotAtEndOfDisk (the task's Mutex, for its whole run).
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "convert/run/context.h"

namespace kestrova::convert {

// Mounts `device` on the existing directory `mountpoint`. A partition whose
// node is missing refreshes its disk first (updateDiskPartition on `device`
// without its last character). Runs `blkid -o value -s TYPE <device>`, then
// `mount -o nouuid <device> <mountpoint>` for xfs (the copied file system may
// share its UUID with one already mounted) or `mount <device> <mountpoint>`.
// Returns the combined output of the last command run and its error (the
// blkid failure, or the mount's); nothing is mounted on failure. An empty
// `device` is refused with "mount: empty device path" and runs nothing.
struct MountOutcome {
  std::string output;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};
MountOutcome mountDevice(const Context& ctx, const std::string& device,
                         const std::string& mountpoint);

// A mounted guest partition that is unmounted (`umount <device>`) when the
// guard goes out of scope, logging Error "umount failed" with the fields
// TaskID, mappedDevice, rootDir (the mount point), error and stdout when that
// fails. Move-only.
class MountGuard {
 public:
  MountGuard() = default;
  MountGuard(const Context* ctx, std::string device, std::string mountpoint);
  MountGuard(MountGuard&& o) noexcept;
  MountGuard& operator=(MountGuard&& o) noexcept;
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;
  ~MountGuard();
  // Unmounts now; returns the umount outcome (logged as above on failure).
  // Later calls and the destructor do nothing.
  MountOutcome Unmount();

 private:
  const Context* ctx_ = nullptr;
  std::string device_;
  std::string mountpoint_;
};

// Makes the kernel's view of `disk`'s partition table current and waits for
// the first partition's node: up to 30 rounds of `partx -u`, `partx -s`,
// `partprobe`, `udevadm settle [--exit-if-exists=<node>]`, 2 s apart (through
// ctx.sleep). Logs Warn "disk partition not online" after the last round.
void updateDiskPartition(const Context& ctx, const std::string& disk);

// For every volume whose Type is not "disk": the partition table type of
// its MappedDevice in the appliance and, on a gpt label, the backup GPT
// moved to the end of the disk there (its outcome ignored). A disk whose
// type cannot be read is logged as "fdisk failed". Holds the task's Mutex
// for the whole run. Only logs.
void fixGptHeaderNotAtEndOfDisk(const Context& ctx);

// `blkid -s UUID <dev>` and the text between the first and last double quote.
// Fails with the tool's error (logged "get device uuid failed") or "device
// uuid is empty<ID>".
Result<std::string> getDevUuid(const Context& ctx, const std::string& dev);

// True when partition 2 of `mappedDevice` exists.
bool separateBoot(const Context& ctx, const std::string& mappedDevice);

}  // namespace kestrova::convert
