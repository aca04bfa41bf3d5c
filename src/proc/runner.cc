/*
 * Fallbacks for the two optional ways to run: neither starts a program, and both report ENOSYS, so
 * a runner that implements only Run and LookPath is still complete.
 */
#include "proc/runner.h"

#include <cerrno>

namespace kestrova::proc {

RunResult Runner::RunPipeline(const Command& first, const Command& /*second*/) {
  RunResult result;
  result.path = first.program;
  result.error = Error("pipelines are not supported by this runner",
                       std::error_code(ENOSYS, std::generic_category()));
  return result;
}

Result<std::unique_ptr<Child>> Runner::StartStreaming(const Command& /*cmd*/) {
  return Error("streaming children are not supported by this runner",
               std::error_code(ENOSYS, std::generic_category()));
}

}  // namespace kestrova::proc
