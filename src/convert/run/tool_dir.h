// ToolDirRunner: puts the programs of the service's tool directory first for
// the conversion's tool runs. The conversion keeps the argument vectors the
// protocol's operators know (grub2-install, grub2-mkconfig, ...); where this
// machine names or builds a tool differently, a small program of the same name
// in the tool directory adapts it.
//
// A bare program name that names an executable file in the tool directory runs
// from there; every command also gets PATH with the tool directory in front,
// so the adapters find their siblings (a PATH the command sets itself follows
// the tool directory instead of the daemon's). Everything else passes to the
// wrapped runner unchanged. The directory is looked at on every run.
// Thread-safe when the wrapped runner is.
#pragma once

#include <memory>
#include <string>

#include "proc/runner.h"

namespace kestrova::convert {

class ToolDirRunner : public proc::Runner {
 public:
  // `tool_dir` empty or missing: every command passes through unchanged.
  ToolDirRunner(std::shared_ptr<proc::Runner> inner, std::string tool_dir);

  proc::RunResult Run(const proc::Command& cmd) override;
  std::string LookPath(const std::string& program) override;
  proc::RunResult RunPipeline(const proc::Command& first,
                              const proc::Command& second) override;
  Result<std::unique_ptr<proc::Child>> StartStreaming(
      const proc::Command& cmd) override;

  // The command as it will be run: program resolved into the tool directory
  // where it is found there, PATH entry added.
  proc::Command Adapt(const proc::Command& cmd) const;

 private:
  std::shared_ptr<proc::Runner> inner_;
  std::string tool_dir_;
};

}  // namespace kestrova::convert
