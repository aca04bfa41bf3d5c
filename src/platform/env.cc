/*
 * Supplies what an Env starts with: paths copied from Paths, the shared offline state, the
 * processor count and the printer. NewEnv sets only the runner and the paths; the other members
 * keep their default initialisers. The processor count and the shared state are created once and
 * then reused.
 */
#include "platform/env.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>

namespace kestrova::platform {
namespace {

// The affinity mask can hold fewer processors than are online, for example under taskset, so it is
// asked first. The online count is the fallback, and the result is at least 1.
int32_t CountProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int32_t>(n) : 1;
}

// Counted during static initialisation, before main starts threads or changes
// its affinity.
[[maybe_unused]] const int32_t kCountedAtStart = AvailableProcessors();

}  // namespace

PlatformPaths PlatformPaths::FromPaths(const Paths& paths) {
  PlatformPaths p;
  p.offline_flag = paths.offline_flag;
  p.offline_staging_dir = paths.offline_staging_dir;
  p.system_release = paths.system_release;
  p.issue = paths.issue;
  return p;
}

std::string OfflineState::GrubInEfiBootDev() const {
  std::lock_guard lock(mu_);
  return grub_in_efi_boot_dev_;
}

void OfflineState::SetGrubInEfiBootDev(std::string dev) {
  std::lock_guard lock(mu_);
  grub_in_efi_boot_dev_ = std::move(dev);
}

std::shared_ptr<OfflineState> OfflineState::Process() {
  // The pointer is never deleted, so code running during process exit can still use the state.
  static const auto* const state =
      new std::shared_ptr<OfflineState>(std::make_shared<OfflineState>());
  return *state;
}

int32_t AvailableProcessors() {
  static const int32_t n = CountProcessors();
  return n;
}

void PrintToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Shows progress at once even when stdout is a pipe or file and therefore fully buffered.
  std::fflush(stdout);
}

Env NewEnv(const Paths& paths, std::shared_ptr<proc::Runner> runner) {
  Env env;
  env.runner = std::move(runner);
  env.paths = PlatformPaths::FromPaths(paths);
  return env;
}

}  // namespace kestrova::platform
