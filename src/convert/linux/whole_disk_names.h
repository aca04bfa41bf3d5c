// nameWholeDiskByUuid: a Linux guest copied as a whole disk keeps the names
// its source gave its partitions. Names by device (/dev/sda2) stop being true
// on a target whose disks are virtio (/dev/vda2), so the guest's fstab and
// GRUB configurations are made to name those partitions by file-system UUID,
// and on a UEFI target the ESP gets the removable loader a target without
// boot entries starts. Everything else of the copied disk stays as it was.
//
// The line rules are pure functions; nameWholeDiskByUuid is the shell that
// mounts, reads and writes, all inside the run's appliance.
// Thread-safety: the pure functions are safe from any thread; the step runs
// on the conversion's own thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "convert/run/context.h"

namespace kestrova::convert {

// A partition named by its device: "/dev/sda2" is disk "/dev/sda", 2.
struct DeviceName {
  std::string disk;
  int partition = 0;
  bool operator==(const DeviceName&) const = default;
};

// `name` read as /dev/{sd,hd,xvd,vd}<letters><number>; nullopt for anything
// else (UUID=, LABEL=, /dev/mapper/..., a whole disk, a number past 999).
std::optional<DeviceName> ParseDeviceName(std::string_view name);

// The UUID of partition N of the copied disk ("" when it has none).
using PartitionUuid = std::function<Result<std::string>(int partition)>;

// What a rename did: the new text, whether it differs from the old one, and
// the names left as they were because their partition has no UUID.
struct Renamed {
  std::string text;
  bool changed = false;
  std::vector<std::string> left;
};

// The disk the guest's fstab names the root by: the device of its "/" line
// when that names partition `root_partition`; "" otherwise (the root named
// by UUID or LABEL, or by a partition that is not the copied root, which
// says the names do not describe this disk).
std::string FstabRootDisk(std::string_view fstab, int root_partition);

// The same read from a GRUB configuration's first root=<device> parameter.
std::string GrubRootDisk(std::string_view cfg, int root_partition);

// The first field of each fstab line that names a partition of `disk` by
// device, turned into UUID=<uuid>. Comments, blank lines, other fields and
// the spacing stay byte for byte; a partition whose UUID is "" keeps its
// name (listed in `left`). The lookup's error is returned.
Result<Renamed> RenameFstabDevices(std::string_view fstab,
                                   std::string_view disk,
                                   const PartitionUuid& uuid_of);

// Every root=<disk><N> parameter of a GRUB configuration (bounded as
// ReplaceRootParameter bounds it) turned into root=UUID=<uuid of N>.
Result<Renamed> RenameGrubRoots(std::string_view cfg, std::string_view disk,
                                const PartitionUuid& uuid_of);

// The first field of the first fstab line (not a comment) whose second
// field is `mountpoint`; "" when there is none.
std::string FstabDeviceOf(std::string_view fstab, std::string_view mountpoint);

// For a whole-disk Linux root (`mappedDevice` the first drive of the
// appliance, the root file system in partition `rootPartition`): mounts the
// root at "/", the guest's /boot when its fstab names a separate partition
// of the disk for it, and on a UEFI run the ESP at /boot/efi; then
//  - /etc/fstab: device names of the copied disk become UUID=; written only
//    when changed, after the backup /etc/fstab.old, through /etc/fstab1
//    (a copy of the old file, so its mode stays) renamed over it;
//  - /boot/grub/grub.cfg, /boot/grub2/grub.cfg and, on UEFI, the ESP's
//    EFI/*/grub.cfg: root=<device> becomes root=UUID=; each written only
//    when changed;
//  - on UEFI, an ESP without EFI/BOOT/BOOTX64.EFI gets the removable loader
//    (InstallEfiLoader) and, when it has none, EFI/BOOT/grub.cfg
//    (WriteEfiStub). A BIOS run leaves the boot code alone.
// A root partition holding no file system of its own (an LVM or RAID
// member) leaves everything as it is, with a warning.
// The disk the names refer to is the one the fstab's (else a grub.cfg's)
// root line names as partition `rootPartition`; when none does, device
// names are left and logged. Unmounts on every way out. Errors: "rename
// whole disk devices: <the failing call's error>".
Status nameWholeDiskByUuid(const Context& ctx, const std::string& mappedDevice,
                           int rootPartition);

}  // namespace kestrova::convert
