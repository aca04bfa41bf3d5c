// Post-process staging and the swap-line step: first-boot scripts and their
// flag file placed into the copied root file system, and the swap entries of
// a Linux guest's /etc/fstab commented out. Each mounts the root partition in
// the run's appliance (at the guest's "/") only for its own duration and
// unmounts it on every way out; without an appliance each fails at its
// mount. The guest's paths resolve inside the guest (the appliance's doing),
// so its links never lead onto this machine's files. `rootDir` is the name
// the steps' log texts give the guest's root.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "convert/run/context.h"

namespace kestrova::convert {

// `fstab` with a "#" put in front of every line that contains "swap"
// anywhere (a comment line gets a second one); line ends, a missing final
// one included, stay as they are (pure).
std::string CommentSwapLines(std::string_view fstab);

// Linux guest (lower-cased HostOsType "linux"): <post_process_dir>/
// post_linux_process.sh (this machine's file) to the guest's
// /root/post_linux_process.sh and an empty /root/postprocessflag. Any other
// guest: every entry of the post-process directory whose name does not
// contain "linux", in name order, to /kestrova/<name>, plus /kestrova/log
// and an empty /kestrova/postprocessflag. Copied files get mode 0755 (the
// guest runs them); only regular files are copied. `mappedDevice` is
// mounted as is when it ends in a digit, else its partition 2 when that
// exists, else partition 1. A mount that fails on an LVM physical volume or
// btrfs stages nothing and succeeds. Errors: the mount's ("<text>\n"), the
// listing's, the copy's, the flag file's.
Status CopyPostProcessFilesForTargetHost(const Context& ctx,
                                         const std::string& rootDir,
                                         const std::string& mappedDevice);

// Mounts `mappedDevice` (the root partition) and rewrites the guest's
// /etc/fstab with CommentSwapLines. Errors: "<text>\n" of the mount, or of
// reading or writing the file (a missing fstab among them).
Status CommentSwapLineInFstab(const Context& ctx, const std::string& rootDir,
                              const std::string& mappedDevice);

}  // namespace kestrova::convert
