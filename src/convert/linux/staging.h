// Post-process staging and the swap-line step: first-boot scripts and their
// flag file placed into the copied root file system, and the swap entries of
// a Linux guest's /etc/fstab commented out. Each mounts the root partition on
// the run's root directory only for its own duration and unmounts it on
// every way out. Paths below the root directory are resolved the way the
// guest resolves them: the copied system's symbolic links (absolute ones,
// "..") never lead out of it onto this machine's own files.
#pragma once

#include <string>

#include "common/result.h"
#include "convert/run/context.h"

namespace kestrova::convert {

// Linux guest (lower-cased HostOsType "linux"): <post_process_dir>/
// post_linux_process.sh to <rootDir>/root/post_linux_process.sh and an empty
// <rootDir>/root/postprocessflag. Any other guest: every entry of the
// post-process directory whose name does not contain "linux", in name order,
// to <rootDir>/kestrova/<name>, plus <rootDir>/kestrova/log and an empty
// <rootDir>/kestrova/postprocessflag. `mappedDevice` is mounted as is when it
// ends in a digit, else its partition 2 when that exists, else partition 1.
// A mount that fails on an LVM physical volume or btrfs stages nothing and
// succeeds. Errors: the mount's ("<text>\n<output>"), the listing's, the
// copy's, the flag file's.
Status CopyPostProcessFilesForTargetHost(const Context& ctx,
                                         const std::string& rootDir,
                                         const std::string& mappedDevice);

// Mounts `mappedDevice` (the root partition) on `rootDir` and runs
// `sed -i /swap/s/^/#/ <rootDir>/etc/fstab`. Errors: "<text>\n<output>" of
// the mount or of sed.
Status CommentSwapLineInFstab(const Context& ctx, const std::string& rootDir,
                              const std::string& mappedDevice);

}  // namespace kestrova::convert
