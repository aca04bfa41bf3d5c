// proc::Runner: the one seam through which every external tool runs.
//
// Tools are run with an argument vector, never through a shell (the host
// information layer's Exec hands its locally built line to "/bin/bash -c" as
// an ordinary argument vector). Standard output and standard error are
// captured together unless a Command asks for them apart. The child's
// standard input is /dev/null; it inherits no descriptor other than 0, 1 and
// 2; its signal mask is empty and every signal has its default action.
//
// Three ways to run:
//   Run          one program to completion, output captured;
//   RunPipeline  two programs, the first one's standard output feeding the
//                second one's standard input (`cat file | grep word`);
//   StartStreaming  a long-running program whose standard output and
//                standard error are read line by line while it runs, then
//                killed or waited for (virt-v2v).
//
// Error texts follow the style the service's peers know:
//   exec: "name": executable file not found in $PATH     (ENOENT)
//   fork/exec /path: permission denied                   (the errno)
//   exit status N                                        (Errc::kExitStatus)
//   signal: killed, signal: segmentation fault (core dumped)  (Errc::kSignaled)
//
// Thread-safety: Runner implementations are thread-safe; many handlers may run
// tools at once. A Child documents its own contract below.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace kestrova::proc {

// Members have default initialisers so that `Command{"cat", {path}}` names
// only what it needs.
struct Command {
  // Bare name (looked up on PATH) or a path containing '/' (used as is).
  std::string program{};
  // Arguments after the program name.
  std::vector<std::string> args{};
  // Extra "KEY=VALUE" entries added to (or replacing in) the inherited
  // environment.
  std::vector<std::string> env{};
  // Working directory; empty keeps the daemon's.
  std::string dir{};
  // Set LC_ALL=C for tools whose output is parsed. Applied after `env`, so it
  // wins over an LC_ALL entry there.
  bool c_locale = false;
  // Capture standard error apart: RunResult::output then holds standard
  // output only and RunResult::stderr_output holds standard error.
  bool separate_stderr = false;
  // Start the program as the leader of a process group of its own: a
  // terminal's interrupt or a signal to the daemon's group never reaches it,
  // and a streaming child's Kill/Signal reach every process it started.
  bool own_process_group = false;
};

struct RunResult {
  // Combined standard output and standard error; standard output only when
  // the command set separate_stderr.
  std::string output{};
  // Absent on success (started and exited 0). Otherwise "exit status N"
  // (Errc::kExitStatus), "signal: killed" style texts (Errc::kSignaled), or
  // the start failure ("exec: \"name\": executable file not found in $PATH",
  // "fork/exec /path: permission denied") with its errno.
  std::optional<Error> error{};
  // The path actually executed (PATH lookup resolved); the program as given
  // when it could not be resolved.
  std::string path{};
  // Exit status when the child exited; -1 otherwise.
  int exit_status = -1;
  // Standard error, only when the command set separate_stderr.
  std::string stderr_output{};

  bool ok() const { return !error.has_value(); }
};

// The two output streams of a streaming child.
enum class Stream { kStdout = 0, kStderr = 1 };

// Outcome of Child::ReadLine.
enum class LineStatus {
  kLine,     // a line (or a piece of a long one) was stored
  kEnd,      // the stream is at its end and every byte has been delivered
  kTimeout,  // the timeout passed before a whole line arrived
};

// Longest line ReadLine delivers, not counting its line feed. Longer lines
// arrive in pieces of this size, each handled as a line.
inline constexpr size_t kMaxLineLength = 4096;

// A program started by Runner::StartStreaming.
//
// Thread-safety: every method may be called from any thread, also while
// another thread is inside ReadLine or Wait (the waiting-thread pattern: one
// thread blocks in Wait while another reads and kills). ReadLine calls are
// serialised among themselves. Destruction must not overlap any other call.
//
// Destroying a Child that is still running kills it with SIGKILL and reaps it.
class Child {
 public:
  virtual ~Child() = default;

  // Reads the next line of `stream` into *line. A line keeps its terminating
  // '\n'; a piece of a line longer than kMaxLineLength, and the last bytes of
  // a stream that does not end in '\n', have none. Data that arrives on the
  // other stream meanwhile is buffered (up to 32 MiB per stream), so a child
  // writing much to the stream not being read never blocks the reader.
  // `timeout` absent: block until a line or the end; zero: do not block.
  // Returns the read error (e.g. "read stderr: input/output error") when the
  // stream cannot be read.
  virtual Result<LineStatus> ReadLine(
      Stream stream, std::string* line,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;

  // Non-blocking exit check: true once the child has exited; then *exit (when
  // given) is Ok() for status 0, else "exit status N" / "signal: killed".
  virtual bool TryWait(Status* exit = nullptr) = 0;

  // Blocks until the child exits; returns what TryWait would store. May be
  // called again (and from several threads); the child is reaped once.
  virtual Status Wait() = 0;

  // SIGKILL (to its whole process group when started with
  // own_process_group). Returns "os: process already finished" (ESRCH) once
  // the child has been reaped (by Wait or TryWait); killing an exited but not
  // yet reaped child succeeds and changes nothing.
  virtual Status Kill() = 0;
  // Sends `signo`; same failure as Kill.
  virtual Status Signal(int signo) = 0;

  // The process id, and the path executed.
  virtual int pid() const = 0;
  virtual const std::string& path() const = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunResult Run(const Command& cmd) = 0;
  // The path `program` resolves to through PATH (or itself when it contains
  // a '/'); empty when it cannot be resolved.
  virtual std::string LookPath(const std::string& program) = 0;

  // Runs `first` with its standard output connected to the standard input of
  // `second`; both start directly, no shell. The result describes the
  // pipeline as a whole:
  //   output        `second`'s standard output, plus the standard error of
  //                 both programs unless `second.separate_stderr` is set, in
  //                 which case those go to stderr_output (as a shell shows
  //                 both programs' errors); `first.separate_stderr` is ignored;
  //   error         `second`'s failure; when `second` succeeded, `first`'s
  //                 (e.g. cat of a missing file under a grep with no match
  //                 reports grep's "exit status 1"); a start failure of
  //                 `first` starts nothing, one of `second` reaps `first`;
  //   path, exit_status  of the program whose error is reported, else of
  //                 `second`.
  // The environment and directory of each command apply to that program.
  // Runners that do not support pipelines return an ENOSYS error.
  virtual RunResult RunPipeline(const Command& first, const Command& second);

  // Starts `cmd` with standard output and standard error on two separate
  // pipes read through Child::ReadLine (`separate_stderr` is implied).
  // Returns the start failure (the same texts as Run) when it cannot start.
  // Runners that do not support streaming return an ENOSYS error.
  virtual Result<std::unique_ptr<Child>> StartStreaming(const Command& cmd);
};

// Runs real processes. PATH is read from the daemon's environment at each
// lookup; relative PATH entries (including empty ones) are skipped, so a tool
// is never picked up from the working directory. The environment handed to a
// child is the daemon's at the time of the call plus the command's entries;
// the daemon sets its own environment only before it starts threads.
std::shared_ptr<Runner> NewRealRunner();

// Records every command and answers from a script; for tests.
//
// Matching: a command's argv (program + args joined by ' '; for a pipeline
// "<first> | <second>") is compared with every scripted prefix and the
// longest matching prefix wins. Its answers are consumed in order and the last
// one repeats. Unscripted commands succeed with empty output; unscripted
// streaming commands start, have no lines and run until killed.
// LookPath returns the program itself when it contains a '/', "" for a name
// made missing with SetMissing, and "/usr/bin/<name>" otherwise; Run reports
// that path in RunResult::path. Thread-safe.
class FakeRunner : public Runner {
 public:
  struct Answer {
    std::string output{};
    int exit_status = 0;  // non-zero gives "exit status N"
    // When set, the run fails to start with this error (exit_status ignored).
    std::optional<Error> start_error{};
    // Returned as RunResult::stderr_output when the command set
    // separate_stderr; otherwise ignored (write combined text in `output`).
    std::string stderr_output{};
    // Non-zero: the program "was killed" by this signal ("signal: killed").
    int signal = 0;
  };
  // Answers for commands whose argv starts with `prefix`. Scripting the same
  // prefix again replaces its answers.
  void Script(std::string prefix, std::vector<Answer> answers);

  // What a streaming child started by StartStreaming does.
  struct StreamScript {
    // Lines as ReadLine delivers them (include '\n' where the tool would).
    std::vector<std::string> stdout_lines{};
    std::vector<std::string> stderr_lines{};
    // The child reports its exit once this many lines, both streams
    // together, have been read; absent: it runs until killed. Wait() on a
    // child that is neither exited nor killed returns the exit at once.
    std::optional<size_t> exit_after_lines{};
    int exit_status = 0;
    // When set, StartStreaming fails with this error.
    std::optional<Error> start_error{};
  };
  void ScriptStreaming(std::string prefix, std::vector<StreamScript> scripts);

  // Makes LookPath("name") fail and Run of the bare name fail to start with
  // "exec: \"name\": executable file not found in $PATH" (ENOENT).
  void SetMissing(std::string program);

  RunResult Run(const Command& cmd) override;
  std::string LookPath(const std::string& program) override;
  RunResult RunPipeline(const Command& first, const Command& second) override;
  Result<std::unique_ptr<Child>> StartStreaming(const Command& cmd) override;

  // Every argv run so far (runs, pipelines and streaming starts, in order),
  // program first, joined by ' '; a pipeline is "<first> | <second>".
  std::vector<std::string> Calls() const;
  // Every command run so far in order; a pipeline contributes both of its
  // commands, first then second.
  std::vector<Command> Commands() const;

 private:
  // Picks the answer for `key`; nullptr when unscripted.
  const Answer* NextAnswer(const std::string& key);
  std::string LookPathLocked(const std::string& program) const;

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<Answer>>> scripts_;
  std::vector<std::pair<std::string, std::vector<StreamScript>>>
      stream_scripts_;
  std::map<std::string, size_t> used_;  // answers consumed per prefix
  std::map<std::string, size_t> stream_used_;
  std::vector<std::string> missing_;
  std::vector<std::vector<Command>> calls_;
};

}  // namespace kestrova::proc
