/*
 * Runs a command line in bash; ExecWithOutput returns output and status together, and Exec reduces
 * them to one or the other.
 */
#include "platform/exec.h"

namespace kestrova::platform {

ExecResult ExecWithOutput(proc::Runner& runner, const std::string& line) {
  proc::Command cmd;
  cmd.program = "/bin/bash";
  cmd.args = {"-c", line};
  cmd.c_locale = true;
  cmd.separate_stderr = true;
  proc::RunResult r = runner.Run(cmd);
  ExecResult out{std::move(r.output), Ok()};
  if (r.error) out.status = *r.error;
  return out;
}

Result<std::string> Exec(proc::Runner& runner, const std::string& line) {
  ExecResult r = ExecWithOutput(runner, line);
  if (!r.status) return r.status.error();
  return std::move(r.output);
}

// A single-quoted word cannot contain a quote, so each one closes the word, adds an escaped quote
// and reopens it. Empty input gives '', still one word.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace kestrova::platform
