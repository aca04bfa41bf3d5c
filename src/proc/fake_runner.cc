// FakeRunner: the scripted Runner for unit tests (see runner.h).

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "proc/runner.h"
#include "proc/spawn.h"

namespace kestrova::proc {
namespace {

// Builds the key that scripts are matched against. Arguments are not quoted, so {"-c", "uname -r"}
// and {"-c", "uname", "-r"} give the same text.
std::string Join(const Command& cmd) {
  std::string text = cmd.program;
  for (const auto& a : cmd.args) text.append(" ").append(a);
  return text;
}

// A program containing '/' skips the PATH lookup and gets the "fork/exec" text; a bare name gets
// the "$PATH" one. Both carry ENOENT.
Error NotFound(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return Error(fmt::format("fork/exec {}: {}", program, ErrnoMessage(ENOENT)),
                 std::error_code(ENOENT, std::generic_category()));
  }
  return Error(
      fmt::format("exec: \"{}\": executable file not found in $PATH", program),
      std::error_code(ENOENT, std::generic_category()));
}

Error Signaled(int signo) {
  return Error("signal: " + internal::SignalName(signo), Errc::kSignaled);
}

Status ExitOf(int exit_status) {
  if (exit_status == 0) return Ok();
  return Errorf(Errc::kExitStatus, "exit status {}", exit_status);
}

// Fills `result` (whose path is set) from a scripted answer.
void Apply(const FakeRunner::Answer& answer, bool separate_stderr,
           RunResult* result) {
  // Overwrites the 0 that Run and RunPipeline set beforehand. A start error or a signal returns
  // early and leaves -1, since no exit status exists then.
  result->exit_status = -1;
  if (answer.start_error) {
    result->error = answer.start_error;
    return;
  }
  result->output = answer.output;
  if (separate_stderr) result->stderr_output = answer.stderr_output;
  // A signal takes precedence over the scripted exit status, but the output produced before it is
  // kept.
  if (answer.signal != 0) {
    result->error = Signaled(answer.signal);
    return;
  }
  result->exit_status = answer.exit_status;
  Status exit = ExitOf(answer.exit_status);
  if (!exit) result->error = exit.error();
}

// Index of the longest prefix of `key` among `scripts`; -1 when none matches.
template <typename Scripts>
int LongestPrefix(const Scripts& scripts, const std::string& key) {
  int best = -1;
  for (size_t i = 0; i < scripts.size(); ++i) {
    const std::string& prefix = scripts[i].first;
    // This is a plain text prefix, not a word match: "blkid" also matches a key starting with
    // "blkid2". A key shorter than the prefix does not match, and an empty prefix matches every
    // key.
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    // With "blkid" and "blkid -s UUID" both matching, the longer one replaces the shorter whatever
    // their order in `scripts`.
    if (best < 0 ||
        prefix.size() > scripts[static_cast<size_t>(best)].first.size()) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

// Sets the list for `prefix`, overwriting an existing entry so that each prefix occurs once. The
// use count goes back to 0 as well; otherwise a new list would start at the position the old one
// had reached.
template <typename Scripts, typename T>
void Replace(Scripts* scripts, std::map<std::string, size_t>* used,
             std::string prefix, std::vector<T> items) {
  (*used)[prefix] = 0;
  for (auto& entry : *scripts) {
    if (entry.first == prefix) {
      entry.second = std::move(items);
      return;
    }
  }
  scripts->emplace_back(std::move(prefix), std::move(items));
}

// A child without a process: its lines and exit come from a script copied in at the start. Reading
// lines, a signal or Wait moves it to exited; TryWait or Wait then marks it reaped, after which
// signals are refused. One mutex guards this state, and methods ending in Locked expect it to be
// held.
class FakeChild : public Child {
 public:
  FakeChild(FakeRunner::StreamScript script, std::string path)
      : script_(std::move(script)), path_(std::move(path)) {}

  // Returns at once whatever the timeout, with a line or the end, never kTimeout. Lines are
  // delivered as scripted, without splitting long ones, and stay readable after the child has
  // exited or been reaped.
  Result<LineStatus> ReadLine(
      Stream stream, std::string* line,
      std::optional<std::chrono::milliseconds> /*timeout*/) override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto& lines =
        stream == Stream::kStdout ? script_.stdout_lines : script_.stderr_lines;
    size_t& next = next_[static_cast<size_t>(stream)];
    if (next >= lines.size()) return LineStatus::kEnd;
    *line = lines[next++];
    // Counts lines of both streams together, for exit_after_lines. Reads that hit the end are not
    // counted.
    ++lines_read_;
    return LineStatus::kLine;
  }

  bool TryWait(Status* exit) override {
    std::lock_guard<std::mutex> lock(mu_);
    // While the child runs, *exit is left untouched. Seeing the exit also reaps the child, so a
    // later Kill fails.
    if (!ExitedLocked()) return false;
    reaped_ = true;
    if (exit) *exit = ExitLocked();
    return true;
  }

  // Returns at once. If a signal was recorded earlier, that is the result; otherwise it is the
  // scripted exit status.
  Status Wait() override {
    std::lock_guard<std::mutex> lock(mu_);
    ran_out_ = true;  // a real Wait blocks until the program ends by itself
    reaped_ = true;
    return ExitLocked();
  }

  Status Kill() override { return Signal(SIGKILL); }

  Status Signal(int signo) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) {
      return Error("os: process already finished",
                   std::error_code(ESRCH, std::generic_category()));
    }
    // The first non-zero signal ends the child, whichever signal it is. One sent after the exit
    // but before the reaping succeeds and does not alter the outcome.
    if (!ExitedLocked()) signal_ = signo;
    return Ok();
  }

  // All fake children share this number, so it cannot be used to tell them apart.
  int pid() const override { return 4242; }
  const std::string& path() const override { return path_; }

 private:
  // A script with exit_after_lines = 0 has exited from the start; one without it needs a signal or
  // Wait.
  bool ExitedLocked() const {
    return signal_ != 0 || ran_out_ ||
           (script_.exit_after_lines &&
            lines_read_ >= *script_.exit_after_lines);
  }
  Status ExitLocked() const {
    if (signal_ != 0) return Signaled(signal_);
    return ExitOf(script_.exit_status);
  }

  std::mutex mu_;
  const FakeRunner::StreamScript script_;
  const std::string path_;
  size_t next_[2] = {0, 0};
  size_t lines_read_ = 0;
  int signal_ = 0;
  bool ran_out_ = false;
  bool reaped_ = false;
};

}  // namespace

void FakeRunner::Script(std::string prefix, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  Replace(&scripts_, &used_, std::move(prefix), std::move(answers));
}

void FakeRunner::ScriptStreaming(std::string prefix,
                                 std::vector<StreamScript> scripts) {
  std::lock_guard<std::mutex> lock(mu_);
  Replace(&stream_scripts_, &stream_used_, std::move(prefix),
          std::move(scripts));
}

void FakeRunner::SetMissing(std::string program) {
  std::lock_guard<std::mutex> lock(mu_);
  missing_.push_back(std::move(program));
}

// The caller must hold mu_ and use the result before releasing it: the pointer leads into
// scripts_, which Script may change.
const FakeRunner::Answer* FakeRunner::NextAnswer(const std::string& key) {
  int i = LongestPrefix(scripts_, key);
  if (i < 0) return nullptr;
  auto& [prefix, answers] = scripts_[static_cast<size_t>(i)];
  // An empty list counts as unscripted. It also has to be caught here because size() - 1 below
  // would wrap around.
  if (answers.empty()) return nullptr;
  size_t& used = used_[prefix];
  // Clamping makes the last answer repeat: with two answers, successive calls use index 0, 1, 1
  // and so on.
  const Answer* answer = &answers[std::min(used, answers.size() - 1)];
  ++used;
  return answer;
}

std::string FakeRunner::LookPathLocked(const std::string& program) const {
  // Names are compared exactly, so marking "sgdisk" missing does not affect "/usr/sbin/sgdisk".
  if (std::find(missing_.begin(), missing_.end(), program) != missing_.end())
    return "";
  // An empty program comes back empty, which the callers treat as not found.
  if (program.empty() || program.find('/') != std::string::npos) return program;
  return "/usr/bin/" + program;
}

// Takes the lock and delegates. Code already holding mu_ has to call LookPathLocked, as the mutex
// is not recursive.
std::string FakeRunner::LookPath(const std::string& program) {
  std::lock_guard<std::mutex> lock(mu_);
  return LookPathLocked(program);
}

RunResult FakeRunner::Run(const Command& cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded before the lookup, so commands that fail to start also appear in Calls() and
  // Commands().
  calls_.push_back({cmd});
  RunResult result;
  result.path = LookPathLocked(cmd.program);
  if (result.path.empty()) {
    result.path = cmd.program;
    result.error = NotFound(cmd.program);
    return result;
  }
  // RunResult starts at -1, so success has to be set explicitly for a command without a script.
  result.exit_status = 0;
  if (const Answer* answer = NextAnswer(Join(cmd)))
    Apply(*answer, cmd.separate_stderr, &result);
  return result;
}

RunResult FakeRunner::RunPipeline(const Command& first, const Command& second) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back({first, second});
  RunResult result;
  // Both programs are checked before an answer is chosen, so a missing one consumes nothing from
  // the script. If both are missing, the first is reported.
  for (const Command* cmd : {&first, &second}) {
    if (LookPathLocked(cmd->program).empty()) {
      result.path = cmd->program;
      result.error = NotFound(cmd->program);
      return result;
    }
  }
  // The path is the second program's even when the scripted answer is a failure.
  result.path = LookPathLocked(second.program);
  result.exit_status = 0;
  if (const Answer* answer = NextAnswer(Join(first) + " | " + Join(second))) {
    Apply(*answer, second.separate_stderr, &result);
  }
  return result;
}

Result<std::unique_ptr<Child>> FakeRunner::StartStreaming(const Command& cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back({cmd});
  std::string path = LookPathLocked(cmd.program);
  if (path.empty()) return NotFound(cmd.program);
  // The default script has no lines and no exit condition; it is used when no prefix matches or
  // the matching list is empty.
  StreamScript script;
  int i = LongestPrefix(stream_scripts_, Join(cmd));
  if (i >= 0 && !stream_scripts_[static_cast<size_t>(i)].second.empty()) {
    auto& [prefix, scripts] = stream_scripts_[static_cast<size_t>(i)];
    size_t& used = stream_used_[prefix];
    // Copied rather than moved, because the last script may be needed again for later starts.
    script = scripts[std::min(used, scripts.size() - 1)];
    ++used;
  }
  // A failing start has already used up its entry, so a list of one failure and one working script
  // plays a retry.
  if (script.start_error) return *script.start_error;
  return std::unique_ptr<Child>(
      std::make_unique<FakeChild>(std::move(script), std::move(path)));
}

std::vector<std::string> FakeRunner::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& call : calls_) {
    std::string text;
    for (const auto& cmd : call) {
      // `text` is empty only before the first command, so the separator appears just between the
      // two halves of a pipeline.
      if (!text.empty()) text += " | ";
      text += Join(cmd);
    }
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<Command> FakeRunner::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Command> out;
  for (const auto& call : calls_)
    out.insert(out.end(), call.begin(), call.end());
  return out;
}

}  // namespace kestrova::proc
