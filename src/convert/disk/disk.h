// The disk helpers every conversion step shares: mounting a guest partition,
// waiting for partition nodes, moving a GPT backup header to the end of a
// grown disk, reading a file system's UUID, and the separate-boot test.
// Guest content is read through the run's appliance (ctx.appliance); the
// tools that still run on this machine go through the Context's runner. No
// helper holds a lock except fixGptHeaderNotAtEndOfDisk (the task's Mutex,
// for its whole run).
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "convert/disk/layout.h"
#include "convert/run/context.h"

namespace kestrova::convert {

// Mounting a guest partition. Inside a run's appliance (ctx.appliance set)
// `device` is the task's name of a disk of the run or one of its partitions
// ("/dev/vdb2", mapped through GuestDevice) and `mountpoint` a guest path
// ("/" first); the guest's file system never reaches this machine's kernel.
// Returns the outcome: `error` is the appliance's ("mount /dev/sda2 on /:
// ..."), or GuestDevice's for a device that is not the run's; `output` is
// empty. Nothing is mounted on failure. An empty `device` is refused with
// "mount: empty device path".
//
// Without an appliance mountDevice still runs this machine's tools on the
// directory `mountpoint` (a partition whose node is missing refreshes its
// disk first; `blkid -o value -s TYPE <device>`, then `mount -o nouuid` for
// xfs or plain `mount`; the combined output of the last command). Only the
// GRUB installation takes that way until it works in the appliance too;
// every step on guest content calls mountGuestDevice, which never does.
struct MountOutcome {
  std::string output;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};
MountOutcome mountDevice(const Context& ctx, const std::string& device,
                         const std::string& mountpoint);

// mountDevice in the run's appliance only: fails with "no conversion
// appliance for <device>" (and runs nothing) when no appliance is open.
MountOutcome mountGuestDevice(const Context& ctx, const std::string& device,
                              const std::string& mountpoint);

// A guest file system mounted in the run's appliance, unmounted (every
// guest mount of the appliance comes off) when the guard goes out of scope.
// A failure is logged at error level "umount failed" with the fields TaskID,
// mappedDevice (`device`), `dir_key` (the directory the step's texts name,
// "rootDir" unless given), error and stdout. Move-only.
class MountGuard {
 public:
  MountGuard() = default;
  MountGuard(const Context* ctx, std::string device, std::string dir,
             std::string dir_key = "rootDir");
  MountGuard(MountGuard&& o) noexcept;
  MountGuard& operator=(MountGuard&& o) noexcept;
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;
  ~MountGuard();
  // Unmounts now; returns the outcome (logged as above on failure). Later
  // calls and the destructor do nothing.
  MountOutcome Unmount();

 private:
  const Context* ctx_ = nullptr;
  std::string device_;
  std::string dir_;
  std::string dir_key_;
};

// Nothing inside a run's appliance, which reads the partition tables
// itself. Without one it makes the kernel's view of `disk`'s partition table
// current and waits for the first partition's node: up to 30 rounds of `partx
// -u`, `partx -s`, `partprobe`, `udevadm settle [--exit-if-exists=<node>]`, 2 s
// apart (through ctx.sleep). Logs Warn "disk partition not online" after the
// last round.
void updateDiskPartition(const Context& ctx, const std::string& disk);

// For every volume (whole copied disks included): the partition table type
// of its MappedDevice in the appliance and, on a gpt label, the backup GPT
// moved to the end of the disk there (its outcome ignored). A disk whose
// type cannot be read is logged as "fdisk failed". Holds the task's Mutex
// for the whole run. Only logs.
void fixGptHeaderNotAtEndOfDisk(const Context& ctx);

// The file-system UUID of the task's device `dev`: read by the run's
// appliance (without one, the text between the first and last double quote
// of `blkid -s UUID <dev>`). Fails with the lookup's error (logged "get
// device uuid failed") or "device uuid is empty<ID>".
Result<std::string> getDevUuid(const Context& ctx, const std::string& dev);

// True when the partition root's disk `mappedDevice` has a separate /boot:
// in the appliance, a partition beside root and the ESP (ReadPartitionLayout;
// on a disk without an ESP, partition 2 exists); without an appliance, a
// node of partition 2 on this machine. A lookup that fails logs Warn
// "separateBoot" and gives false.
bool separateBoot(const Context& ctx, const std::string& mappedDevice);

// The layout of the partition root's disk `mappedDevice` (a task name) as
// the run's appliance reads it. A lookup that fails logs Warn "separateBoot"
// and gives the layout of a disk without ESP or /boot (root in partition 1).
PartitionLayout partitionLayout(const Context& ctx,
                                const std::string& mappedDevice);

// The task's names of the root partition, of the partition holding /boot
// (the boot partition, else root) and of the ESP ("" when none) of the
// partition root's disk `mappedDevice`.
std::string rootPartition(const Context& ctx, const std::string& mappedDevice);
std::string bootPartition(const Context& ctx, const std::string& mappedDevice);
std::string espPartition(const Context& ctx, const std::string& mappedDevice);

}  // namespace kestrova::convert
