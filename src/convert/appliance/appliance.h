// Appliance: the one way a conversion step reads or changes guest content.
//
// A guest's file systems are hostile input: a crafted superblock is an
// attack on whatever kernel parses it, a guest's links point wherever the
// guest likes, and its programs do whatever they like as root. So none of
// it reaches the conversion machine. The appliance is a throwaway VM with a
// kernel and userland of its own, whose drives are qcow2 overlays over the
// task's target disks (convert/appliance/overlays.h): it mounts the guest's
// file systems, resolves the guest's paths and runs the guest's programs,
// and what it changes lands in the overlays until the run commits them.
//
// Paths are guest paths as the appliance sees them once the guest's file
// systems are mounted (the root file system at "/"); devices are the
// appliance's names for them ("/dev/sda" for the first drive given at
// launch, "/dev/sda1" for its first partition). Every call returns an error
// whose text names the operation and its subject ("write /etc/fstab: ...").
//
// Thread-safety: an Appliance belongs to one conversion run; calls are made
// from one thread at a time. Kill (from any thread) ends the appliance: the
// call under way and every later one fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kestrova::convert {

class Appliance {
 public:
  virtual ~Appliance() = default;

  // The appliance's device name of drive `index`, in launch order
  // ("/dev/sda", "/dev/sdb", ...).
  virtual std::string Drive(size_t index) const = 0;
  // The name a program run inside the appliance (Command) must be given for
  // `device`, a drive or one of its partitions by the names above. Every
  // other call here translates those names itself; a program sees the
  // kernel's, and the kernel may name the disks in another order than they
  // were added (it probes them in parallel), so "/dev/sda" there can be the
  // appliance's own disk.
  virtual std::string ProgramDevice(const std::string& device) const {
    return device;
  }
  // Every partition of every drive, in device order ("/dev/sda1", ...).
  virtual Result<std::vector<std::string>> Partitions() = 0;
  // The file system type ("ext4", "xfs", "ntfs", "" when none is found) and
  // UUID ("" when it has none) of `device`, read inside the appliance.
  virtual Result<std::string> VfsType(const std::string& device) = 0;
  virtual Result<std::string> VfsUuid(const std::string& device) = 0;

  // Mounts `device` on the guest path `mountpoint` (read-write; "/" first).
  virtual Status Mount(const std::string& device,
                       const std::string& mountpoint) = 0;
  // Unmounts every file system of the guest, deepest first.
  virtual Status UmountAll() = 0;

  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Creates or replaces the file `path` with `content`.
  virtual Status WriteFile(const std::string& path,
                           std::string_view content) = 0;
  // Whether `path` exists / is a directory / a regular file (links followed
  // inside the guest) / a symbolic link (not followed).
  virtual Result<bool> Exists(const std::string& path) = 0;
  virtual Result<bool> IsDir(const std::string& path) = 0;
  virtual Result<bool> IsFile(const std::string& path) = 0;
  virtual Result<bool> IsSymlink(const std::string& path) = 0;
  // The names in the directory `path` (without "." and "..").
  virtual Result<std::vector<std::string>> List(const std::string& path) = 0;
  virtual Status MkdirP(const std::string& path) = 0;
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Copies the file `from` to `to`, keeping mode and times (cp -a).
  virtual Status Copy(const std::string& from, const std::string& to) = 0;
  // Copies the bytes of the file `from` to `to`, nothing of its owner,
  // mode or times (plain cp): a FAT file system refuses most modes, and
  // boot loaders are larger than WriteFile carries.
  virtual Status CopyContent(const std::string& from,
                             const std::string& to) = 0;
  // Removes the file or the tree `path`; nothing when it does not exist.
  virtual Status RemoveAll(const std::string& path) = 0;
  virtual Status Symlink(const std::string& target,
                         const std::string& linkname) = 0;
  virtual Status Chmod(int mode, const std::string& path) = 0;
  // Copies the conversion machine's file `host_path` (never guest content)
  // to the guest path `path`, or whole onto the device `path` from its
  // first byte.
  virtual Status Upload(const std::string& host_path,
                        const std::string& path) = 0;
  // Copies the guest file `path` (links resolved inside the guest) to the
  // new host file `host_path`: bytes only, never interpreted on the way.
  virtual Status Download(const std::string& path,
                          const std::string& host_path) = 0;

  // Runs `argv` inside the guest (its root file system as "/", the
  // appliance's own /dev, /proc and /sys) and returns its standard output;
  // a non-zero exit is an error carrying the program's error output. The
  // appliance is killed when the program runs past `limit`.
  virtual Result<std::string> Command(const std::vector<std::string>& argv,
                                      std::chrono::seconds limit) = 0;

  // Installs the appliance's own GRUB (never the guest's) onto the drive
  // `device` for the firmware the appliance boots with (BIOS), its files in
  // the guest directory `root` + "boot/grub". For guests that carry no
  // installer of their own for that firmware; the appliance must have been
  // built with GRUB's modules (AppliancePackages). Bounded like Command.
  virtual Status GrubInstall(const std::string& root, const std::string& device,
                             std::chrono::seconds limit) {
    (void)root;
    (void)limit;
    return Error("grub-install " + device +
                 ": this appliance has no GRUB installer of its own");
  }

  // Raw bytes of a drive or partition.
  virtual Result<std::string> PreadDevice(const std::string& device,
                                          size_t count, int64_t offset) = 0;
  virtual Status PwriteDevice(const std::string& device, std::string_view data,
                              int64_t offset) = 0;

  // Unmounts, flushes and ends the appliance; the overlays then hold every
  // change. Only after it succeeded may the overlays be committed.
  virtual Status Shutdown() = 0;
  // Ends the appliance at once (a stop, a time limit). Safe from any thread.
  virtual void Kill() = 0;

  // The size in bytes of a drive or partition.
  virtual Result<int64_t> DeviceSize(const std::string& device) = 0;
  // The partition table type of the drive `device` ("msdos", "gpt", ...);
  // an error when it has none.
  virtual Result<std::string> PartType(const std::string& device) = 0;
  // The GPT partition type GUID of partition `partnum` of the drive
  // `device` ("C12A7328-F81F-11D2-BA4B-00A0C93EC93B" for an EFI System
  // Partition); an error on a drive without a GPT.
  virtual Result<std::string> PartGetGptType(const std::string& device,
                                             int partnum) = 0;
  // Moves the backup GPT header and table of the drive `device` to its end
  // (a disk larger than the one the table was written for).
  virtual Status PartExpandGpt(const std::string& device) = 0;
  // The appliance's ntfsfix on the partition `device`: repairs what it can
  // of the NTFS and marks it for a check at Windows's next boot. The error
  // carries the tool's messages.
  virtual Status Ntfsfix(const std::string& device) = 0;
};

}  // namespace kestrova::convert
