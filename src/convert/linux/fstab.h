// buildFstab: replaces the copied Linux root file system's /etc/fstab with one
// that names every migrated volume by its file-system UUID (fixed /dev/vda
// partition names on old Red Hat-family releases), and decides the task's
// LowRedHatVersion for the GRUB legacy configuration that follows.
//
// The line rules are pure functions (RebuildFstab, IsLowRedHatRelease);
// buildFstab and isLowRedHatVersion are the thin shells that mount, read and
// write, all inside the run's appliance: the guest's file systems, links and
// UUIDs never meet this machine's kernel or tools. Thread-safety: the pure
// functions are safe from any thread; buildFstab takes the task's Mutex
// itself and runs on the conversion's own thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "convert/run/context.h"

namespace kestrova::convert {

// One migrated volume as the fstab rewrite sees it.
struct FstabVolume {
  std::string Path{};     // device path on the source, as its fstab may name it
  std::string UseType{};  // "root", "boot" or "data" (exact)
  std::string FileSystem{};  // third column of the old-release lines
  // File-system UUID of the volume's target device; empty writes no line
  // (except the old-release root and boot lines, which need none).
  std::string uuid{};
};

// The new fstab for `old_content`: one line per volume, in `volumes` order,
// taken from the first old line that names the volume (by Path, UUID= or
// UUID="..."; by /dev/disk/by-uuid/; or, for root, an LVM by-id path mounted
// on /) with the Path turned into UUID=. With `low_release` the root and boot
// volumes get fixed /dev/vda lines instead and the pseudo-file-system lines
// (/dev/pts, /dev/shm, /proc, /sys) follow. Comment lines and /boot/efi lines
// never match; unmatched lines are dropped. With an `esp_uuid` (a target
// that boots with UEFI from its ESP) the first /boot/efi line (the second
// field exactly "/boot/efi", no "#") follows the volume lines with its first
// field turned into UUID=<esp_uuid>.
std::string RebuildFstab(std::string_view old_content,
                         const std::vector<FstabVolume>& volumes,
                         bool low_release, bool separate_boot,
                         std::string_view esp_uuid = "");

// True when a newline-terminated line of a release file has a word "release"
// followed by a word whose first character is a digit 0-5 ("5.11" counts as
// 5, "10" as 1). A last line without a newline is not looked at.
bool IsLowRedHatRelease(std::string_view content);

// Mounts the root partition of `mappedDevice` (partition 2 with a separate
// boot partition, else 1) at the guest's "/" and rewrites its /etc/fstab:
// backup /etc/fstab.old (a copy, mode and times kept), the new content
// through /etc/fstab1 (created empty first, then written, mode 0755) and a
// rename; unmounts on every way out. `rootDir` names the root in the log
// texts.
// Holds the task's Mutex from the release check to the end and stores
// LowRedHatVersion. Errors: "<text>\n" of the mount or the final rename; the
// appliance's error reading /etc/fstab or writing /etc/fstab1 (the old fstab
// then stays); the UUID lookup's error, unchanged, for a root or boot
// volume. A data volume whose lookup fails is left out with a warning.
Status buildFstab(const Context& ctx, const std::string& rootDir,
                  const std::string& mappedDevice);

// True when the guest's /etc/redhat-release (its root file system mounted
// at "/" in the run's appliance) names a release whose first digit is 0-5.
// Never fails: a missing file (every guest but a Red Hat-family one) logs at
// debug level and gives false, an unreadable one logs a warning.
bool isLowRedHatVersion(const Context& ctx, const std::string& rootDir);

}  // namespace kestrova::convert
