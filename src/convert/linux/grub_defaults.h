// The three checks and edits that prepare the boot-loader installation of a
// Linux guest: LVM words dropped from /etc/default/grub, whether the source
// uses classic NIC names (biosdevname=0), and whether it boots with GRUB 2.
// Each mounts the partition it needs at the guest's "/" in the run's
// appliance (failing at the mount without one) and unmounts it on every way
// out, logging "umount failed" when that fails. The guest's paths resolve
// inside the guest; `rootDir` and `bootDir` are the names the log texts give
// the mounted file system.
//
// Thread-safety: the pure rewrites are safe from any thread; the steps run on
// the conversion's own thread and take no lock.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "convert/run/context.h"

namespace kestrova::convert {

// A line of /etc/default/grub with every word that mentions "lvm" dropped
// while the quoted assignment stays well formed (pure). Words are split at
// single spaces, so two spaces stay two spaces.
std::string RebuildLvmLine(const std::string& line);

// The whole new /etc/default/grub: every newline-separated piece of
// `content` (the empty piece after a final newline included) rebuilt when it
// mentions "lvm", each followed by a newline (pure).
std::string RebuildDefaultGrub(std::string_view content);

// Rewrites the guest's /etc/default/grub of the root partition of
// `mappedDevice` through /etc/default/grub1 (mode 0644), keeping the
// source's file as grub.old. A missing file is success with nothing
// changed. Errors: "<text>\n" of the mount or the final rename; the
// appliance's error looking up or reading the file, or writing grub1
// (nothing is moved then).
Status checkDefaultGrub(const Context& ctx, const std::string& rootDir,
                        const std::string& mappedDevice);

// True when the root partition's /etc/default/grub contains biosdevname=0
// anywhere (a comment counts; a missing or unreadable file is false). Fails
// only when the mount fails ("<text>\n<output>").
Result<bool> needModifyNic(const Context& ctx, const std::string& rootDir,
                           const std::string& mappedDevice);

// True when partition 1 of `mappedDevice`, mounted alone at the guest's "/",
// has no GRUB legacy stage1 (grub/stage1 on a separate boot partition, else
// boot/grub/stage1); a lookup that fails is false. Fails only when the mount
// fails ("<text>\n<output>").
Result<bool> isGrub2(const Context& ctx, const std::string& bootDir,
                     const std::string& mappedDevice);

}  // namespace kestrova::convert
