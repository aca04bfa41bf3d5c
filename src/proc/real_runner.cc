// The Runner that starts real processes (see runner.h for the contract).

#include <sys/types.h>
#include <sys/wait.h>

#include <utility>

#include "proc/runner.h"
#include "proc/spawn.h"

namespace kestrova::proc {
namespace {

using internal::Drain;
using internal::MakePipe;
using internal::Pipe;
using internal::ResolveProgram;
using internal::Spawn;
using internal::Stdio;
using internal::WaitPid;
using internal::WaitStatusError;

RunResult StartFailure(std::string path, Error error) {
  RunResult result;
  result.path = std::move(path);
  result.error = std::move(error);
  return result;
}

// Records the outcome of a reaped child: its exit status and, unless it exited
// 0, its error.
void RecordExit(int wait_status, RunResult* result) {
  if (wait_status != -1 && WIFEXITED(wait_status))
    result->exit_status = WEXITSTATUS(wait_status);
  Status exit = WaitStatusError(wait_status);
  if (!exit) result->error = exit.error();
}

// The output pipes of a run: one combined, or standard output and standard
// error apart.
struct Capture {
  Pipe out;
  std::optional<Pipe> err;

  static Result<Capture> Make(bool separate) {
    ASSIGN_OR_RETURN(Pipe out, MakePipe());
    Capture c{std::move(out), std::nullopt};
    if (separate) {
      ASSIGN_OR_RETURN(Pipe err, MakePipe());
      c.err = std::move(err);
    }
    return c;
  }
  int out_fd() const { return out.write.get(); }
  int err_fd() const { return err ? err->write.get() : out.write.get(); }
  // Drops the parent's write ends so that end of file arrives when the
  // children are done.
  void CloseWriteEnds() {
    out.write.Reset();
    if (err) err->write.Reset();
  }
  // Reads the output to its end. The read ends are closed afterwards, so that
  // a child still writing after a failed read ends on a broken pipe instead
  // of blocking the wait for it.
  Status DrainInto(RunResult* result) {
    std::vector<std::pair<int, std::string*>> outs{
        {out.read.get(), &result->output}};
    if (err) outs.emplace_back(err->read.get(), &result->stderr_output);
    Status drained = Drain(outs);
    out.read.Reset();
    if (err) err->read.Reset();
    return drained;
  }
};

class RealRunner : public Runner {
 public:
  RunResult Run(const Command& cmd) override {
    auto path = ResolveProgram(cmd.program);
    if (!path) return StartFailure(cmd.program, path.error());
    auto capture = Capture::Make(cmd.separate_stderr);
    if (!capture) return StartFailure(*path, capture.error());

    auto pid =
        Spawn(*path, cmd, Stdio{-1, capture->out_fd(), capture->err_fd()});
    capture->CloseWriteEnds();
    if (!pid) return StartFailure(*path, pid.error());

    RunResult result;
    result.path = *path;
    Status drained = capture->DrainInto(&result);
    RecordExit(WaitPid(*pid), &result);
    if (!drained && result.ok()) result.error = drained.error();
    return result;
  }

  std::string LookPath(const std::string& program) override {
    auto path = ResolveProgram(program);
    return path ? *path : std::string();
  }

  RunResult RunPipeline(const Command& first, const Command& second) override {
    auto first_path = ResolveProgram(first.program);
    if (!first_path) return StartFailure(first.program, first_path.error());
    auto second_path = ResolveProgram(second.program);
    if (!second_path) return StartFailure(second.program, second_path.error());

    auto capture = Capture::Make(second.separate_stderr);
    if (!capture) return StartFailure(*first_path, capture.error());
    auto link = MakePipe();
    if (!link) return StartFailure(*first_path, link.error());

    auto first_pid = Spawn(*first_path, first,
                           Stdio{-1, link->write.get(), capture->err_fd()});
    link->write.Reset();
    if (!first_pid) {
      capture->CloseWriteEnds();
      return StartFailure(*first_path, first_pid.error());
    }
    auto second_pid =
        Spawn(*second_path, second,
              Stdio{link->read.get(), capture->out_fd(), capture->err_fd()});
    // Without a reader the first program ends on a broken pipe.
    link->read.Reset();
    capture->CloseWriteEnds();
    if (!second_pid) {
      WaitPid(*first_pid);
      return StartFailure(*second_path, second_pid.error());
    }

    RunResult result;
    Status drained = capture->DrainInto(&result);
    RunResult first_exit;
    RecordExit(WaitPid(*first_pid), &first_exit);
    RecordExit(WaitPid(*second_pid), &result);
    result.path = *second_path;
    if (result.ok() && !first_exit.ok()) {
      result.error = first_exit.error;
      result.exit_status = first_exit.exit_status;
      result.path = *first_path;
    }
    if (!drained && result.ok()) result.error = drained.error();
    return result;
  }

  Result<std::unique_ptr<Child>> StartStreaming(const Command& cmd) override {
    ASSIGN_OR_RETURN(std::string path, ResolveProgram(cmd.program));
    return internal::StartChild(path, cmd);
  }
};

}  // namespace

std::shared_ptr<Runner> NewRealRunner() {
  return std::make_shared<RealRunner>();
}

}  // namespace kestrova::proc
