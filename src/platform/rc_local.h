// Post-migration script autostart through rc.local.
//
// The script "/root/post_linux_process.sh" is started at boot by a guarded
// call inserted into the system's rc.local, before its first command line.
// Works on the running system (root "") or on a mounted installed system.
// Stateless; thread-safe as the runner and logger are. Two runs on the same
// file at once are not serialised.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "log/logger.h"
#include "proc/runner.h"

namespace kestrova::platform {

// Where the script block goes in an rc.local.
struct RcLocalScan {
  bool already_set = false;  // a line already names the script
  int line = 0;  // insertion line L (from 1); the block follows line L-1
};

// Scans rc.local content line by line: a line naming the script means it is
// already set up; the first line without '#' is the insertion line; at the end
// the insertion line is one past the complete lines (a last line without a
// line break is not examined).
RcLocalScan ScanRcLocal(std::string_view content);

// The sed command line that appends the script block after line `line` - 1
// of `file` (quoted for the shell).
std::string RcLocalSedCommand(int line, const std::string& file);

// `path` (absolute) inside the tree at `root` with every symbolic link
// resolved; absolute link targets are taken relative to `root`, so a mounted
// system's links never lead into the running one. `root` empty or "/" is the
// running system. Fails with "lstat <path>: ..." / "readlink <path>: ..."
// (errno kept), or "too many links" (ELOOP).
Result<std::string> ResolveInRoot(const std::string& root,
                                  const std::string& path);

// Inserts the script block into `root`/etc/rc.local unless it is there
// already or rc.local is not executable by all (then a warning and success).
// Fails with the resolution, stat, open, read or sed error after logging it.
Status SetRcLocalAutoStart(proc::Runner& runner, const log::Logger& logger,
                           const std::string& root);

}  // namespace kestrova::platform
