// Exec: runs one locally built command line through "/bin/bash" "-c".
//
// The host layer builds its command lines only from its own constants, the
// configured paths and device names read from blkid or fdisk; every such
// value goes through ShellQuote, so no name can change what the line does.
// Stateless; thread-safe as the runner is.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "proc/runner.h"

namespace kestrova::platform {

// Runs `line` with "/bin/bash" "-c" (LC_ALL=C, so tool output parses the same
// everywhere). Returns standard output; standard error is discarded. Fails
// with the run error ("exit status N", or the start failure) when bash cannot
// start or exits non-zero.
Result<std::string> Exec(proc::Runner& runner, const std::string& line);

// Like Exec, but also hands back standard output on failure, for callers that
// report it.
struct ExecResult {
  std::string output;
  Status status;
};
ExecResult ExecWithOutput(proc::Runner& runner, const std::string& line);

// `s` as one shell word in single quotes ("it's" -> 'it'\''s').
std::string ShellQuote(std::string_view s);

}  // namespace kestrova::platform
