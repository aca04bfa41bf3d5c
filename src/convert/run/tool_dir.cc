#include "convert/run/tool_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace kestrova::convert {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ToolDirRunner::ToolDirRunner(std::shared_ptr<proc::Runner> inner,
                             std::string tool_dir)
    : inner_(std::move(inner)), tool_dir_(std::move(tool_dir)) {
  while (tool_dir_.size() > 1 && tool_dir_.back() == '/') tool_dir_.pop_back();
}

proc::Command ToolDirRunner::Adapt(const proc::Command& cmd) const {
  // Checked at every run: the directory may be installed or removed while
  // the service runs, and a missing one must not put a dead entry on PATH.
  if (tool_dir_.empty() || !IsDirectory(tool_dir_)) return cmd;
  proc::Command out = cmd;
  if (!cmd.program.empty() && cmd.program.find('/') == std::string::npos) {
    std::string candidate = tool_dir_ + "/" + cmd.program;
    if (IsExecutableFile(candidate)) out.program = candidate;
  }
  // A PATH the command sets itself keeps its entries behind the tool
  // directory; otherwise the daemon's PATH does.
  std::string rest;
  bool has_path = false;
  for (const std::string& entry : cmd.env) {
    if (entry.rfind("PATH=", 0) == 0) {
      rest = entry.substr(5);
      has_path = true;
    }
  }
  if (!has_path) {
    const char* daemon_path = ::getenv("PATH");
    rest = daemon_path ? daemon_path : "";
  }
  out.env.push_back("PATH=" + tool_dir_ + (rest.empty() ? "" : ":" + rest));
  return out;
}

proc::RunResult ToolDirRunner::Run(const proc::Command& cmd) {
  return inner_->Run(Adapt(cmd));
}

std::string ToolDirRunner::LookPath(const std::string& program) {
  proc::Command adapted = Adapt(proc::Command{.program = program});
  if (adapted.program != program) return adapted.program;
  return inner_->LookPath(program);
}

proc::RunResult ToolDirRunner::RunPipeline(const proc::Command& first,
                                           const proc::Command& second) {
  return inner_->RunPipeline(Adapt(first), Adapt(second));
}

Result<std::unique_ptr<proc::Child>> ToolDirRunner::StartStreaming(
    const proc::Command& cmd) {
  return inner_->StartStreaming(Adapt(cmd));
}

}  // namespace kestrova::convert
