// installGrub: writes a boot loader onto the target disk and gives it a
// configuration that names the root file system by UUID (GRUB 2: the
// machine's grub2-install and grub2-mkconfig plus two rewrites; GRUB legacy:
// grub-install and a configuration made from the installed template).
//
// Every tool runs through the Context's runner (the owner wraps it with the
// tool directory, whose adapters map these argument vectors onto the
// conversion machine's GRUB). The steps take no lock of their own; they read
// the task's HostOsName, KernelVer and LowRedHatVersion under its Mutex.
// One conversion run calls them from one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "convert/run/context.h"

namespace kestrova::convert {

// Mounts partition 1 of `mappedDevice` on `bootDir` (and partition 2 on
// `rootDir` when there is one), installs GRUB 2 (`isgrub2`) or GRUB legacy,
// writes its configuration, and unmounts by directory on every way out.
// Returns the failing step's error: a tool failure reads "<error>\n<output>";
// a mount failure of partition 2, a removal or lookup failure, and buildGrub's
// failures are returned as they are.
Status installGrub(const Context& ctx, bool isgrub2, bool needmodifynic,
                   const std::string& mappedDevice, const std::string& bootDir,
                   const std::string& rootDir);

// GRUB legacy: <grubDir>/grub/grub.conf from the template with the five
// placeholders replaced literally, and menu.lst linked to it. Returns the
// failing tool's "<error>\n<output>", or getDevUuid's error.
Status buildGrub(const Context& ctx, const std::string& grubDir,
                 const std::string& mappedDevice);

// Appends "(hd<n+1>)   <mappedDevice>" to the first existing device.map under
// `grubDir` unless it already names the disk. Fails with "Can not find
// device.map file!" when there is none, with the open/read/write error, or
// with the parse error of a drive number that is not a number.
Status addBootDevToDevMap(const Context& ctx, const std::string& mappedDevice,
                          const std::string& grubDir);

// --- Pure pieces, exposed for tests ---

// `value` escaped for the replacement part of a sed `s/.../.../` command so
// that it is inserted character for character: `\`, `&` and `/` are
// backslash-escaped and a line break becomes a backslash-newline.
std::string SedReplacement(std::string_view value);

// `text` escaped for the pattern part of a sed `s/.../.../` command (basic
// regular expression, `/` delimiter): it matches only itself.
std::string SedPattern(std::string_view text);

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
