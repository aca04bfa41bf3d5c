// buildFstab: replaces the copied Linux root file system's /etc/fstab with one
// that names every migrated volume by its file-system UUID (fixed /dev/vda
// partition names on old Red Hat-family releases), and decides the task's
// LowRedHatVersion for the GRUB legacy configuration that follows.
//
// The line rules are pure functions (RebuildFstab, UuidFromBlkid,
// IsLowRedHatRelease); buildFstab and isLowRedHatVersion are the thin shells
// that mount, read, run the tools and write. Thread-safety: the pure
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
// never match; unmatched lines are dropped.
std::string RebuildFstab(std::string_view old_content,
                         const std::vector<FstabVolume>& volumes,
                         bool low_release, bool separate_boot);

// The text between the first and the last double quote of `blkid -s UUID`
// output; empty when there is no such pair after the first character.
std::string UuidFromBlkid(std::string_view output);

// True when a newline-terminated line of a release file has a word "release"
// followed by a word whose first character is a digit 0-5 ("5.11" counts as
// 5, "10" as 1). A last line without a newline is not looked at.
bool IsLowRedHatRelease(std::string_view content);

// Mounts the root partition of `mappedDevice` (partition 2 with a separate
// boot partition, else 1) on `rootDir`, rewrites etc/fstab (backup
// etc/fstab.old, new content through etc/fstab1 with mode 0755, written whole
// and synced before the move), unmounts on every way out. Holds the task's
// Mutex from the release check to the end and stores LowRedHatVersion.
// Errors: "<text>\n<output>" of the mount or the final mv; "open/stat/read
// <path>: ..." of the old fstab or fstab1; "write/fsync <fstab1>: ..." when
// the new file cannot be written whole (the old fstab then stays); blkid's
// error, unchanged, for a root or boot volume. A data volume whose blkid
// fails is left out with a warning.
Status buildFstab(const Context& ctx, const std::string& rootDir,
                  const std::string& mappedDevice);

// True when <rootDir>/etc/redhat-release names a release whose first digit
// is 0-5. Never fails (a missing file logs a warning and gives false).
bool isLowRedHatVersion(const Context& ctx, const std::string& rootDir);

}  // namespace kestrova::convert
