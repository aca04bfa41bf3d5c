// GRUB 2 for a copied Linux guest, installed and configured inside the
// conversion appliance: boot code for BIOS on the target disk, and a
// configuration made by the guest's own grub-mkconfig that names the root
// file system by UUID.
//
// Nothing of the guest runs on this machine and no guest path is resolved
// here: every read, write and program goes through the Appliance. The boot
// code comes from the guest's own installer (run inside the guest) when the
// guest carries GRUB 2's BIOS modules, else from the appliance's own GRUB,
// which the appliance has only when it was built with them
// (MakeAppliancePath with kGrubAppliancePackages).
//
// Thread-safety: as Appliance (one conversion run, one thread).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "convert/appliance/appliance.h"
#include "convert/disk/layout.h"
#include "log/logger.h"

namespace kestrova::convert {

// This machine's packages the appliance needs for guests without GRUB 2 for
// BIOS of their own.
inline const std::vector<std::string> kGrubAppliancePackages = {"grub-pc-bin"};

struct GrubApplianceOptions {
  // Adds "net.ifnames=0 biosdevname=0" after the root parameter (the source
  // used classic interface names).
  bool needmodifynic = false;
  // Bounds of the installer and of grub-mkconfig (under TCG both take tens of
  // seconds; a guest program that hangs must not hold the run).
  std::chrono::seconds install_limit{600};
  std::chrono::seconds mkconfig_limit{600};
  // "bios" (boot code on the disk for i386-pc) or "uefi" (a loader on the
  // ESP's removable path for x86_64-efi).
  std::string firmware = "bios";
  // Makes this machine's own GRUB for x86_64-efi as one file (never from
  // guest content) and returns its path here, for guests that carry no
  // GRUB for UEFI; none: such guests fail.
  std::function<Result<std::string>()> efi_image;
};

struct GrubApplianceOutcome {
  // The guest's installer that ran ("/usr/sbin/grub-install"), or
  // "appliance" for the appliance's own.
  std::string installer;
  // The guest's configuration tool that ran.
  std::string mkconfig;
  // The UUID the configuration names the root by.
  std::string root_uuid;
};

// The removable path a UEFI firmware without boot entries starts, and the
// directory it lies in, as the guest sees them with the ESP at /boot/efi.
inline constexpr char kEfiBootDir[] = "/boot/efi/EFI/BOOT";
inline constexpr char kEfiRemovableLoader[] = "/boot/efi/EFI/BOOT/BOOTX64.EFI";

// Installs GRUB 2 onto drive 0 of `appliance` and writes its configuration.
// Expects nothing of the guest mounted, and leaves nothing mounted on any
// way out. The disk's partitions are read as ReadPartitionLayout does: root,
// /boot before it when there are two, the ESP (known by its GPT type) apart;
// root is mounted at "/", /boot at "/boot" and, for UEFI, the ESP at
// "/boot/efi".
//
// For UEFI, step 1 puts a loader on the removable path instead (a target
// has no boot entries in its firmware): the guest's signed shim and GRUB
// (from /usr/lib/shim and /usr/lib/grub/x86_64-efi-signed, else from an
// EFI/<name>/ directory of the ESP) copied to EFI/BOOT/BOOTX64.EFI and
// EFI/BOOT/grubx64.efi; else the guest's own installer for x86_64-efi with
// --removable --no-nvram; else this machine's GRUB (options.efi_image),
// logged Warn "the guest has no GRUB for UEFI of its own: its updates will
// not maintain the boot loader the conversion installed". Nothing of the
// guest's /boot/grub is removed. After step 5, EFI/BOOT/grub.cfg hands
// over to the configuration of step 3 by the UUID of its file system.
//
//  1. removes /boot/grub and /boot/grub2, then installs for i386-pc with
//     /boot as the boot directory (the guest's grub2-install or
//     grub-install, else the appliance's); an installer that says the disk
//     "does not have any corresponding BIOS drive" is run once more after
//     the disk was added to the device.map; with the appliance's GRUB (a
//     guest without GRUB for BIOS, e.g. a UEFI source converted for BIOS)
//     it logs Warn "the guest has no GRUB for BIOS of its own: its updates
//     will not maintain the boot code the conversion installed" with the
//     package that would (grub-pc on Debian and Ubuntu, grub2-pc on Red Hat
//     relatives);
//  2. links /boot/grub2 to grub unless the installer used grub2 itself, so
//     systems that name their directory grub2 read the installed one;
//  3. runs the guest's grub2-mkconfig (or grub-mkconfig) -o
//     /boot/grub2/grub.cfg with os-prober off and the root named by device:
//     each GRUB defaults file ends, for that run only, in the settings that
//     say so, and each os-prober on the tool's PATH is moved aside; all are
//     restored afterwards, on failure too;
//  4. names the root as root=/dev/<partition> (the appliance's name, e.g.
//     sda1), adds the NIC parameters when asked, then replaces that with
//     root=UUID=<uuid of the root file system>;
//  5. copies the configuration to /etc/grub2.cfg unless that exists (or is a
//     link).
// Returns the failing step's error. After a failure the guest may be half
// changed (and, past a time limit, the appliance gone): the run drops its
// overlays rather than commit them.
Result<GrubApplianceOutcome> InstallGrub2InAppliance(
    Appliance& appliance, const log::Logger& logger,
    const GrubApplianceOptions& options);

// Step 1 of InstallGrub2InAppliance for UEFI on its own: a loader for
// x86_64-efi on the ESP's removable path, from the guest's signed shim and
// GRUB, else its installer, else options.efi_image. Expects the guest's
// root at "/" and its ESP at "/boot/efi". Returns what put the loader there
// (the shim's path, the installer's or "appliance"); errors are logged
// "grub install failed".
Result<std::string> InstallEfiLoader(Appliance& appliance,
                                     const log::Logger& logger,
                                     const GrubApplianceOptions& options);

// EFI/BOOT/grub.cfg (EfiStubConfig) beside the removable loader: hands over
// to the guest's configuration on the file system holding /boot of drive
// `disk` (layout.boot, else the root, whose UUID is `root_uuid`). Expects
// the guest mounted as InstallEfiLoader does.
Status WriteEfiStub(Appliance& appliance, const log::Logger& logger,
                    const std::string& disk, const PartitionLayout& layout,
                    const std::string& root_uuid);

// Unmounts everything of the guest when it goes out of scope (logging "v2v
// umount boot dir failed" when that fails): the GRUB steps leave nothing
// mounted on any way out.
class GuestUnmount {
 public:
  GuestUnmount(Appliance& a, const log::Logger& logger)
      : a_(a), logger_(logger) {}
  GuestUnmount(const GuestUnmount&) = delete;
  GuestUnmount& operator=(const GuestUnmount&) = delete;
  ~GuestUnmount();

 private:
  Appliance& a_;
  const log::Logger& logger_;
};

// Mounts the guest's boot file systems of drive 0 for a GRUB step: root at
// "/", a separate /boot at "/boot", and with `esp` the ESP at "/boot/efi"
// (made in the root when missing). Logs "mount root dir failed" / "mount
// boot dir failed" and returns the error; what it mounted stays for the
// caller's UmountAll.
Status MountGuestBoot(Appliance& appliance, const log::Logger& logger,
                      const PartitionLayout& layout, bool esp = false);

// The stub the removable loader reads from its own directory: the file
// system with UUID `uuid` becomes the root and `dir` (its path there, e.g.
// "/boot/grub") GRUB's prefix, whose grub.cfg it then reads.
std::string EfiStubConfig(std::string_view uuid, std::string_view dir);

// The installers' retry when they find no BIOS drive for the disk:
// "(hd<n+1>)   <disk>" appended to the first of /boot/grub/device.map and
// /boot/grub2/device.map unless it names `disk` (the appliance's name, the
// one the installer sees). Fails with "Can not find device.map file!" when
// there is none, or the read, parse or write error (each logged).
Status AddDiskToDeviceMapInAppliance(Appliance& appliance,
                                     const log::Logger& logger,
                                     const std::string& disk);

// --- Pure pieces, exposed for tests ---

// `cfg` with every `from` that is followed by the end, a blank, a line end or
// a quote replaced by `to` (so root=/dev/sda1 never matches inside
// root=/dev/sda10).
std::string ReplaceRootParameter(std::string_view cfg, std::string_view from,
                                 std::string_view to);

// `cfg` with every "root=/dev/sd<letters><partition>" (bounded as in
// ReplaceRootParameter) replaced by `to`: the name a guest's grub-mkconfig
// gives the root when it names it by device is the kernel's in the
// appliance, which need not be the appliance's name of the drive.
std::string RootByKernelName(std::string_view cfg, int partition,
                             std::string_view to);

// `content` of a GRUB defaults file with the lines that turn os-prober off
// and make grub-mkconfig name the root by its device appended (the last
// assignment read wins).
std::string DefaultsForMkconfig(std::string_view content);

}  // namespace kestrova::convert
