// Env: what the host-information layer receives from its owner.
//
// The owner (the server, or a test) builds one Env at start: the process
// runner, the fixed paths, the process-wide offline state and where the
// offline lookup prints. Platform and Offline objects are made per query from
// a copy of it. An Env is a plain value; copies share the runner and the
// offline state, which are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "proc/runner.h"

namespace kestrova::platform {

// Fixed paths of the host layer, defaulting to the service's values. Tests
// point them at temporary trees.
struct PlatformPaths {
  // Taken from Paths (see FromPaths).
  std::string offline_flag = "/usr/bin/kestrova/offline_kestrovation";
  std::string offline_staging_dir = "/tmp/kestrova/";
  std::string system_release = "/etc/system-release";
  std::string issue = "/etc/issue";

  // Where dmidecode is looked for, in order.
  std::vector<std::string> dmidecode_dirs = {"/sbin", "/usr/sbin",
                                             "/usr/local/sbin"};
  // Boot directory of the running system (initial RAM disk check).
  std::string boot_dir = "/boot/";
  // Root of the running system for the rc.local autostart; empty is "/".
  std::string rc_local_root;

  // Offline migration: mount points of the installed system's partitions.
  std::string boot_mount = "/tmp/ksboot";
  std::string root_mount = "/tmp/ksroot";
  std::string efi_mount = "/tmp/ksefiboot";
  // Root logical volume of an openSUSE install on a GPT disk with BIOS boot.
  std::string opensuse_root_dev = "/dev/mapper/system-root";
  // Whole disks the offline discovery may look at. Empty: every disk the
  // machine has (bare `fdisk -l` and `blkid`). Otherwise `fdisk -l` lists only
  // these disks and `blkid` lines of other devices are ignored, so a test can
  // confine the discovery to its own loop devices.
  std::vector<std::string> offline_scan_disks;

  // The defaults above with the fields that Paths also carries taken from it.
  static PlatformPaths FromPaths(const Paths& paths);
};

// Process-wide state of the offline discovery: the EFI system partition whose
// grub.cfg selects the boot file system with a plain `search` (empty until a
// boot-device lookup finds one; never cleared). Thread-safe.
class OfflineState {
 public:
  std::string GrubInEfiBootDev() const;
  void SetGrubInEfiBootDev(std::string dev);

  // The one instance the daemon shares between queries.
  static std::shared_ptr<OfflineState> Process();

 private:
  mutable std::mutex mu_;
  std::string grub_in_efi_boot_dev_;
};

// Number of processors available to this process (its CPU affinity), counted
// once when the process starts.
int32_t AvailableProcessors();

// Writes `text` to standard output (the offline lookup's progress lines).
void PrintToStdout(std::string_view text);

struct Env {
  std::shared_ptr<proc::Runner> runner;
  PlatformPaths paths;
  std::shared_ptr<OfflineState> offline_state = OfflineState::Process();
  // Receives the offline lookup's progress lines, each with its line break.
  std::function<void(std::string_view)> print = PrintToStdout;
  // Pause between attempts to lock the offline flag file.
  std::chrono::milliseconds lock_retry_interval{1000};
  // Processors available to the process (the figure GetLogicProcessors scales).
  int32_t processors = AvailableProcessors();
};

// An Env with the real defaults, the given runner and the paths from `paths`.
Env NewEnv(const Paths& paths, std::shared_ptr<proc::Runner> runner);

}  // namespace kestrova::platform
