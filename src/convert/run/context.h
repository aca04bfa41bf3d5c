// Context: what one conversion step works with. Built by the conversion
// driver's owner (the AskTransportV2V handler) for one run and handed to every
// step by reference; steps never reach for globals or path constants.
//
// Thread-safety: a Context belongs to one conversion run (one thread). The
// task it points to is shared and guarded by its own Mutex.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/paths.h"
#include "convert/appliance/appliance.h"
#include "convert/boot_check/boot_check.h"
#include "convert/run/guest_disks.h"
#include "convert/run/guest_session.h"
#include "convert/run/run_control.h"
#include "log/logger.h"
#include "proc/runner.h"
#include "task/task.h"

namespace kestrova::convert {

// Waits between retries (partition nodes, boot images); tests make it instant.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Sleeps on the calling thread.
void RealSleep(std::chrono::milliseconds d);

struct Context {
  std::shared_ptr<task::Task> task;
  // Work, log, boot-image, post-process and template paths (Paths::v2v_*,
  // boot_image_dir, post_process_dir, grub_legacy_template).
  Paths paths;
  // Runs every tool of the conversion. The owner wraps the service's runner
  // with ToolDirRunner so the programs of the tool directory come first.
  std::shared_ptr<proc::Runner> runner;
  // The task's logger (fields of the service already bound).
  log::Logger logger;
  // The tasks directory, where the task file is rewritten when the run
  // clears the task's IsV2VRunning; empty: not rewritten.
  std::string tasks_dir;
  // Run the conversion tool verbosely and keep its output per task.
  bool V2VDebugLog = false;
  // Extra "KEY=VALUE" environment entries for the conversion tool runs
  // (e.g. LIBGUESTFS_BACKEND_SETTINGS=force_tcg on machines whose KVM cannot
  // run a guest kernel). Empty on a normal conversion machine.
  std::vector<std::string> v2v_env;
  Sleeper sleep = RealSleep;
  // How the run's owner stops it (the service stopping); never null.
  std::shared_ptr<RunControl> control = std::make_shared<RunControl>();
  // The boot check after a successful conversion (off by default).
  BootCheckSettings boot_check;
  // The run's appliance and the names of the task's disks in it
  // (convert/run/guest_session.h): every step that reads or changes guest
  // content works through these, never through the conversion machine's
  // kernel or paths. Set by the run while its session is open; null before
  // and after (the virtio step and the boot check work on the overlays).
  Appliance* appliance = nullptr;
  const GuestDisks* guest_disks = nullptr;
  // The run's overlay of each of the task's disks while its session lives:
  // the virtio step and the boot check work on these, so nothing reaches a
  // target before the run commits.
  std::map<std::string, std::string> overlays;
  // The appliance's memory in MiB (0: libguestfs's default), TCG even where
  // /dev/kvm exists (`v2v-force-tcg`), and where appliances come from
  // (tests put a fake here).
  int appliance_memsize_mib = 0;
  bool appliance_force_tcg = false;
  ApplianceLauncher launch_appliance = LaunchGuestfsAppliance;
  // The firmware the run converts the target for, "bios" or "uefi": the
  // task's TargetFirmware, resolved from the guest's disk where set-up could
  // not tell ("auto"). The GRUB steps and the boot check follow it.
  std::string firmware = "bios";

  const std::string& ID() const { return task->ID; }
  // Work directories, each directly under the work directory. The task ID is
  // one file-name component (set-up and relay creation refuse anything
  // else), so these never leave the work directory.
  std::string WorkPath(const std::string& name) const;
  std::string RootDir() const { return WorkPath("root_" + ID()); }
  std::string BootDir() const { return WorkPath("grub_" + ID()); }
  std::string V2VDir() const { return WorkPath("v2v_" + ID()); }
  std::string CowDir() const { return WorkPath(ID()); }
};

// The appliance's name of the task's device `device` (a disk of the run or
// one of its partitions). Fails when no session is open or the device is
// not the run's.
Result<std::string> GuestDevice(const Context& ctx, const std::string& device);

// Partition `n` of `disk` ("%s%d": /dev/vdb, 2 -> /dev/vdb2).
std::string PartitionPath(const std::string& disk, int n);

// `s` with ASCII letters lower-cased (guest families and names are compared
// this way; other bytes are left alone).
std::string AsciiLower(std::string s);

// True when the last character of `dev` is a decimal digit.
bool EndsInDigit(const std::string& dev);

// "<error text>\n<output>": how a failed tool run reads to the conductor.
Error ToolError(const Error& err, const std::string& output);

}  // namespace kestrova::convert
