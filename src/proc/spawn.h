// Internal to proc: the pieces every real run shares (program lookup, the
// child's environment, pipes, posix_spawn, wait-status texts). Stateless;
// safe from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "common/result.h"
#include "proc/runner.h"

namespace kestrova::proc::internal {

// Resolves a bare name through PATH; a name containing '/' is returned as is.
// Fails with `exec: "<name>": executable file not found in $PATH` (ENOENT).
Result<std::string> ResolveProgram(const std::string& program);

// The daemon's environment with `cmd.env` entries added or replacing (last
// wins) and LC_ALL=C when `cmd.c_locale` is set.
std::vector<std::string> ChildEnvironment(const Command& cmd);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// A close-on-exec pipe whose ends are both above 2, so that duplicating one
// onto 0, 1 or 2 in the child never meets itself. Fails with "pipe: ...".
Result<Pipe> MakePipe();

// Where the child's standard streams go; -1 for stdin means /dev/null.
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `path` with argv `cmd.program` + `cmd.args` and the child
// environment, in `cmd.dir` when set, with an empty signal mask, default
// signal actions and no descriptor beyond 0..2. Fails with
// "fork/exec <path>: <message>" and the errno.
Result<pid_t> Spawn(const std::string& path, const Command& cmd,
                    const Stdio& stdio);

// waitpid() until it reports `pid`, retrying on EINTR; returns the raw wait
// status, or -1 when the child cannot be waited for (ECHILD).
int WaitPid(pid_t pid);

// Ok() for a normal exit with status 0; "exit status N" or "signal: <name>"
// (with " (core dumped)") otherwise.
Status WaitStatusError(int wait_status);

// Reads every descriptor of `outs` until each reaches end of file, appending
// what it delivers to the paired string; a child writing much to one while
// another is still open never blocks. Returns the first read error ("read:
// ...") after draining the others.
Status Drain(const std::vector<std::pair<int, std::string*>>& outs);

// The streaming child of Runner::StartStreaming for a resolved `path`.
Result<std::unique_ptr<Child>> StartChild(const std::string& path,
                                          const Command& cmd);

// "killed", "terminated", "segmentation fault", ... ("signal N" when unnamed).
std::string SignalName(int signo);

}  // namespace kestrova::proc::internal
