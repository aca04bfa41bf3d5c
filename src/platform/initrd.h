// The initial-RAM-disk check: does a system lack virtio drivers at boot?
// Stateless; thread-safe as the runner and logger are.
#pragma once

#include <string>
#include <vector>

#include "log/logger.h"
#include "proc/runner.h"

namespace kestrova::platform {

// The initial RAM disk names tried for `kernel`, in order.
std::vector<std::string> InitrdCandidates(const std::string& kernel);

// True when the initial RAM disk of `kernel` under `boot_path` lists no path
// containing "/virtio" (lsinitrd and lsinitramfs both asked), or when there is
// no initial RAM disk at all. Tool failures are logged and count as listing
// nothing. Never fails.
bool InitrdNeedsV2V(proc::Runner& runner, const log::Logger& logger,
                    const std::string& boot_path, const std::string& kernel);

}  // namespace kestrova::platform
