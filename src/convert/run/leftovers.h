// Mounts a conversion left behind. A conversion unmounts what it mounted on
// every way out, but a daemon stopped hard in the middle of one (second
// signal, kill, power loss of the service) cannot; the next start, and every
// orderly shutdown, take off whatever is still mounted under the work
// directory so a target disk is never left mounted on the conversion machine.
#pragma once

#include <string>
#include <vector>

#include "log/logger.h"
#include "proc/runner.h"

namespace kestrova::convert {

// Mount points strictly below `dir` in a /proc/<pid>/mountinfo text, deepest
// first, with the kernel's octal escapes (\040 for a space) decoded.
std::vector<std::string> MountsBelow(const std::string& mountinfo,
                                     const std::string& dir);

// Unmounts (`umount <point>`) every mount below `work_dir` listed in
// `mountinfo_path`; logs Warn "unmounted leftover conversion mount" with
// field "path" for each one taken off, Error "umount leftover conversion
// mount failed" with "path", "error" and "stdout" when one cannot be.
// Returns how many were unmounted.
int UnmountLeftovers(
    const std::string& work_dir, proc::Runner& runner,
    const log::Logger& logger,
    const std::string& mountinfo_path = "/proc/self/mountinfo");

// Removes what runs that died with the service left directly in `work_dir`
// (call it only when no run is alive, after UnmountLeftovers): every
// "v2v_<ID>" directory with all it holds (the tool's output and our
// overlay), every "overlay_<ID>" directory of a run's overlays unless its
// commit had begun (then it is kept and logged at error level "conversion
// overlay kept: ..." with "path": its target is partly written), and every
// other directory there when it holds nothing but empty
// directories (the mount points). Nothing at or below a path that is still
// a mount point is touched, and files outside "v2v_<ID>" stay. Logs Warn
// "removed leftover conversion work directory" with "path" for each removal,
// Error "leftover conversion work directory kept" with "path" and "error"
// when one cannot be removed. Returns how many were removed.
int RemoveLeftoverWorkDirs(
    const std::string& work_dir, const log::Logger& logger,
    const std::string& mountinfo_path = "/proc/self/mountinfo");

}  // namespace kestrova::convert
