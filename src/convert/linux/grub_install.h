// installGrub: writes a boot loader onto the target disk and gives it a
// configuration that names the root file system by UUID, all inside the
// run's appliance (GRUB 2: linux/grub_appliance.h; GRUB legacy: the guest's
// own legacy installer run inside the guest, else GRUB 2 boot code of the
// appliance's that reads the legacy menu, and a configuration made from the
// installed template).
//
// The steps take no lock of their own; they read the task's HostOsName,
// KernelVer and LowRedHatVersion under its Mutex. One conversion run calls
// them from one thread, with its appliance open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "convert/run/context.h"

namespace kestrova::convert {

// Installs GRUB 2 (`isgrub2`) or GRUB legacy onto `mappedDevice` (which must
// be the appliance's first drive) and writes its configuration; mounts what
// it needs in the appliance and unmounts it on every way out. `bootDir` and
// `rootDir` are the run's names for the boot and root trees, kept for the
// texts. GRUB legacy: removes /boot/grub/device.map, runs the installer
// (retried once after the disk was added to the device.map when it finds no
// BIOS drive for it), then buildGrub; with the appliance's GRUB 2, a
// /boot/grub/grub.cfg that hands over to the legacy menu. Returns the
// failing step's error (each logged as before: "grub install failed",
// "config grub failed", ...).
Status installGrub(const Context& ctx, bool isgrub2, bool needmodifynic,
                   const std::string& mappedDevice, const std::string& bootDir,
                   const std::string& rootDir);

// GRUB legacy, in the appliance: <grubDir>/grub/grub.conf from this
// machine's template with the five placeholders replaced literally, and
// menu.lst linked to it. Returns getDevUuid's error, or the write's or the
// link's (logged "cp template grub.conf failed", "link menu.lst to grub.conf
// failed").
Status buildGrub(const Context& ctx, const std::string& grubDir,
                 const std::string& mappedDevice);

// This machine's GRUB for x86_64-efi as one standalone image, every module
// inside, that reads grub.cfg from its own directory: for UEFI targets of
// guests without GRUB for UEFI. Built by grub-mkstandalone in the fresh
// directory `dir` from this machine's files only. Returns the image's path,
// or "<error>\n<output>" of the tool.
Result<std::string> BuildEfiImage(const Context& ctx, const std::string& dir);

// --- Pure pieces, exposed for tests ---

struct GrubTemplateValues {
  std::string osname, kernelver, vmlinuz, initrd, root;
};
// The template with OSNAME, KERNELVER, VMLINUZ, INITRD and ROOT replaced, in
// that order, each everywhere in the text so far.
std::string FillGrubTemplate(std::string text, const GrubTemplateValues& v);

// What the newline-terminated lines of a device.map say about `mappedDevice`:
// scanning stops at the first line naming it, or at the first drive number
// that is no decimal integer.
struct DeviceMapScan {
  bool listed = false;
  // Drive number of the last line of the form "...hd<n>)...".
  int64_t drive = 0;
  // Set when a drive number is no number: the number's text, its line and
  // the parse error ("strconv.Atoi: parsing \"x\": invalid syntax").
  std::optional<Error> bad_number;
  std::string bad_text;
  std::string bad_line;
};
DeviceMapScan ScanDeviceMap(std::string_view content,
                            std::string_view mappedDevice);

// The line appended for `mappedDevice` after drive `last_drive`:
// "(hd<last_drive+1>)   <mappedDevice>\n".
std::string DeviceMapEntry(int64_t last_drive, std::string_view mappedDevice);

}  // namespace kestrova::convert
