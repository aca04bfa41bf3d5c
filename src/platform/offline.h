// Offline-migration discovery: host facts read from an installed system that
// is not running.
//
// The machine was started from a live USB stick; the installed system sits on
// its disks. Offline finds the installed system's boot partition (BIOS or
// UEFI), stages copies of its GRUB configuration, GRUB environment, release
// file and host-name file, and answers from them. Every tool runs through
// Exec with command lines built from the configured paths and device names
// read from fdisk or blkid, each quoted.
//
// Thread-safety: an Offline is made per query and used by one thread.
// Collections of the staging set exclude each other (also across processes)
// through an exclusive lock on the offline flag file; the mount points are
// fixed paths shared by all operations, and only the collection is
// serialised.
#pragma once

#include <string>

#include "common/result.h"
#include "log/logger.h"
#include "platform/env.h"

namespace kestrova::platform {

struct BootDevice {
  std::string dev;
  std::string type;  // "BIOS" or "UEFI"
};

struct RootAndKernel {
  std::string root_dev;
  std::string kernel;
};

class Offline {
 public:
  Offline(Env env, log::Logger logger);

  // Read-only mount, read-write mount and unmount. Fail with
  // "<run error>:<standard output of mount/umount>".
  Status MountDev(const std::string& dev, const std::string& dir);
  Status MountDevRW(const std::string& dev, const std::string& dir);
  Status UmountDev(const std::string& dir);

  // The device blkid lists with this file-system UUID / label. Fail with the
  // blkid error, or "Cannt find device with the uuid" / "... the label"
  // (Errc::kNotFound).
  Result<std::string> GetDevByUuid(const std::string& uuid);
  Result<std::string> GetDevByLabel(const std::string& label);

  // The live USB stick's disk ("/dev/sdb"); empty when there is none. Fails
  // with the blkid error.
  Result<std::string> GetUsbDevice();

  // The installed system's boot partition and boot type. May set the
  // process-wide GrubInEfiBootDev. Progress lines go to Env::print. Fails with
  // a tool error, "umount device <dev> from <dir> failed", "mount boot
  // dev(<dev>) failed.", "find grub.cfg from uefi boot device failed: ...",
  // "search grub.cfg from uefi boot device failed: ...", "unsupported system
  // boot device(<dev>)!!" or "Can not find offline system boot device!!".
  Result<BootDevice> GetOfflineBootDevice();

  // Makes sure the staging set is complete, collecting it under the flag-file
  // lock (10 attempts, Env::lock_retry_interval apart) when it is not. Fails
  // with "Open offline flag file failed!", "File has already been locked by
  // other thread!", "Lock offline flag file failed" or the collection's error.
  Result<bool> CheckOfflineSysConfFile();

  // Fills the staging set from the installed system's disks; call while
  // holding the flag-file lock. Fails with the logged message of the step
  // that failed ("mount boot dev failed.", "Can not find grub file!", ...).
  Result<bool> CopyOfflineSysConfFile();

  // Root device and kernel version from the staged GRUB files. Fails with
  // "Get offline system config files failed!" when the set cannot be
  // completed, else as the reader of the staged files.
  Result<RootAndKernel> GetOfflineRootdevAndKernelVersion();

  // The installed system's OS name and host name from the staged files.
  // Fail with "Get offline system config files failed!", the cat error, or
  // "Os name is empty!" (the empty staged file is then removed).
  Result<std::string> GetOfflineOsName();
  Result<std::string> GetOfflineHostName();

  // Whether the installed system lacks virtio drivers in the initial RAM
  // disk of `kernel`. On failure the answer is "needs them": the boot device
  // or mount error, or for openSUSE "virtio drivers must to be installed to
  // initramfs in host first for openSuse system!".
  Result<bool> GetOfflineHostNeedV2V(const std::string& kernel);

  // The rc.local autostart on the installed root, mounted read-write for the
  // time of the change. Fails with "get offline system root device failed",
  // "mount root dev failed.", "umount root dev failed" or the rc.local error.
  Status SetOfflinePostProcessScriptAutoStart();

  // Path of a staged file ("osname", "grub.cfg", "grubenv", "hostname",
  // "network").
  std::string StagedFile(std::string_view name) const;
  // "osname" and "grub.cfg" are staged, and "hostname" or "network".
  bool StagingSetComplete() const;

 private:
  // blkid / fdisk -l, confined to PlatformPaths::offline_scan_disks when set.
  Result<std::string> Blkid();
  Result<std::string> FdiskList();
  // First line of `find <dir>/* -name <name>`; empty when nothing was
  // listed. Fails with the run error.
  Result<std::string> FindFirst(const std::string& dir,
                                const std::string& name);
  // Mounts `dev` on the boot mount point and looks for a GRUB file.
  Result<bool> ProbeBootCandidate(const std::string& dev);
  Result<RootAndKernel> RootdevAndKernelFromStaged();
  // Logs `msg` at error level with `fields` and returns it as an Error
  // carrying `code`.
  Error LogFail(log::Msg msg, std::error_code code,
                std::vector<log::Field> fields);
  void Print(std::string_view text) const;

  Env env_;
  log::Logger logger_;
};

}  // namespace kestrova::platform
