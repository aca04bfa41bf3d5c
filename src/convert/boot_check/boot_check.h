// Boot check: boots a converted Linux disk once under qemu, without writing a
// byte of it, and says from the guest's serial console whether it came up.
//
// How a check runs (the README's "Boot check" explains why):
//  1. refuses to start while another process holds the disk open for writing
//     (or has it mounted);
//  2. reads the guest's default boot entry (kernel, initramfs, command line)
//     from its GRUB configuration through a read-only appliance (the guest's
//     file systems never reach this machine's kernel), and copies the kernel
//     and initramfs out; for a UEFI target the configuration is looked for
//     on the EFI System Partition first (found by its GPT type), following
//     the stub that hands over to the root's configuration;
//  3. disk boot: the firmware (SeaBIOS, or OVMF for a UEFI target, as
//     Context::firmware says) boots the disk through a throwaway qcow2
//     overlay, its serial console on, until the CPU runs the kernel (read
//     from the qemu monitor) or the firmware or boot loader gives up;
//  4. kernel boot: the guest's own kernel and initramfs with its own command
//     line plus a serial console, under the same firmware on a fresh overlay
//     of the same disk, until the console decides (BootVerdict).
// Both phases share one bound (`boot-check-seconds`); qemu is killed when the
// phase decides, when the bound passes, and when the service stops. The
// console transcript of both phases is kept as
// "<v2v-log-dir>/v2v_<ID>.console".
//
// Within a conversion run the disk booted is the run's overlay of the task's
// disk (Context::overlays), whose commit waits for the check's verdict.
//
// Thread-safety: one check per conversion run; checks of different tasks may
// run at once (each has its own work directory and overlays).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "convert/boot_check/boot_verdict.h"
#include "convert/run/guest_session.h"

namespace kestrova::convert {

struct Context;

// What the conversion's owner sets from the configuration.
struct BootCheckSettings {
  BootCheckMode mode = BootCheckMode::kOff;
  // Bound of one whole check.
  int64_t seconds = 300;
  // Skip the KVM probe and use TCG (machines whose /dev/kvm cannot run a
  // guest kernel; the `v2v-force-tcg` setting).
  bool force_tcg = false;
  // Guest memory.
  int memory_mib = 1024;
  // Set when the service stops; a running check then ends at once.
  std::shared_ptr<std::atomic<bool>> stopping;
  // The emulator (bare name or path).
  std::string qemu = "qemu-system-x86_64";
  // UEFI firmware for the runs that convert for "uefi" (Context::firmware):
  // its code, mapped read-only, and the variable store each boot gets a
  // fresh copy of (a target VM starts without boot entries of its own).
  std::string ovmf_code = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  std::string ovmf_vars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
  // Where the appliance that reads the boot entry comes from, and the KVM
  // device it tries first unless force_tcg.
  ApplianceLauncher launch_appliance = LaunchGuestfsAppliance;
  std::string kvm_device = "/dev/kvm";
};

struct BootCheckOutcome {
  BootVerdict verdict = BootVerdict::kNotChecked;
  std::string reason;
  double seconds = 0;
  // Raw console bytes of both phases, each after a "== <phase>" header line.
  std::string transcript;
  // Where the transcript was kept; empty when it could not be written.
  std::string transcript_path;
};

// One qemu boot as the check starts it.
struct QemuBoot {
  std::string accel = "tcg";  // "kvm" or "tcg"
  int memory_mib = 1024;
  std::string overlay{};  // qcow2 overlay over the target (the only disk)
  std::string console{};  // file receiving the guest's serial port
  std::string monitor{};  // unix socket of the human monitor; empty: none
  std::string sercon{};   // file naming the firmware's serial console port;
                          // empty: the firmware stays silent
  std::string firmware_code{};  // UEFI: firmware code (read-only pflash)
  std::string firmware_vars{};  // and this boot's own variable store;
                                // both empty: qemu's BIOS
  std::string kernel{};         // direct kernel boot when set
  std::string initrd{};
  std::string append{};
};

// The argument vector (after the program) for `b`. No network, no display,
// no reboot (a guest that resets ends qemu), one virtio disk; UEFI firmware
// as two pflash units when `b` names it.
std::vector<std::string> QemuArgs(const QemuBoot& b);

// Checks the Linux guest on `disk` (the task's root disk) as described
// above. Never throws; a check that cannot run is kNotChecked with the
// reason.
BootCheckOutcome RunBootCheck(const Context& ctx, const std::string& disk,
                              const BootCheckSettings& settings);

// The conversion's step: nothing when the mode is off; logs that Windows
// (any `osType` other than "linux") is not checked; otherwise runs the check,
// logs the verdict and keeps the transcript. Returns an error only with
// "require" and a verdict other than "came up": "boot check failed:
// <reason>" followed by the last console lines.
Status BootCheckStep(const Context& ctx, const std::string& disk,
                     const std::string& osType,
                     const BootCheckSettings& settings);

}  // namespace kestrova::convert
