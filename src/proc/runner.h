// proc::Runner: the one seam through which every external tool runs.
//
// Tools are run with an argument vector, never through a shell (the host
// information layer's Exec is the single exception and lives elsewhere).
// Standard output and standard error are captured together. Every descriptor
// the daemon opens is close-on-exec, so children inherit none of them.
// Implementations are thread-safe: many handlers may run tools at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"

namespace kestrova::proc {

struct Command {
  // Bare name (looked up on PATH) or an absolute path.
  std::string program;
  // Arguments after the program name.
  std::vector<std::string> args;
  // Extra "KEY=VALUE" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> env;
  // Working directory; empty keeps the daemon's.
  std::string dir;
  // Set LC_ALL=C for tools whose output is parsed.
  bool c_locale = false;
};

struct RunResult {
  // Combined standard output and standard error.
  std::string output;
  // Absent on success (started and exited 0). Otherwise "exit status N"
  // (Errc::kExitStatus), "signal: killed" style texts (Errc::kSignaled), or
  // the start failure ("exec: \"name\": executable file not found in $PATH",
  // "fork/exec /path: permission denied") with its errno.
  std::optional<Error> error;
  // The path actually executed (PATH lookup resolved); the program as given
  // when it could not be resolved.
  std::string path;
  // Exit status when the child exited; -1 otherwise.
  int exit_status = -1;

  bool ok() const { return !error.has_value(); }
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunResult Run(const Command& cmd) = 0;
  // The path `program` resolves to through PATH (or itself when it contains
  // a '/'); empty when it cannot be resolved.
  virtual std::string LookPath(const std::string& program) = 0;
};

// Runs real processes.
std::shared_ptr<Runner> NewRealRunner();

// Records every command and answers from a script; for tests.
class FakeRunner : public Runner {
 public:
  struct Answer {
    std::string output;
    int exit_status = 0;  // non-zero gives "exit status N"
  };
  // Answers for commands whose argv (program + args joined by ' ') starts with
  // `prefix`, consumed in order; the last one repeats. Unscripted commands
  // succeed with empty output.
  void Script(std::string prefix, std::vector<Answer> answers);

  RunResult Run(const Command& cmd) override;
  std::string LookPath(const std::string& program) override;

  // Every argv run so far, program first, joined by ' '.
  std::vector<std::string> Calls() const;
  std::vector<Command> Commands() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::vector<Answer>>> scripts_;
  std::vector<Command> calls_;
};

}  // namespace kestrova::proc
