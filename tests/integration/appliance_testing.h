// Shared by the integration tests on the real conversion appliance: finding
// a kernel for it, launching it on overlays, and reading the test's own
// image files back. Header-only; for test binaries.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/fd.h"
#include "convert/appliance/guestfs_appliance.h"
#include "convert/appliance/kernel_testing.h"
#include "proc/runner.h"

namespace kestrova::convert::testing {

// Empty when an appliance can boot here; else why the test cannot run.
inline std::string ApplianceKernel() { return ApplianceKernelMissing(); }

// The appliance on `drives` under TCG: these machines' KVM cannot run a
// stock guest kernel.
inline Result<std::unique_ptr<Appliance>> LaunchTcgAppliance(
    std::vector<std::string> drives) {
  ApplianceOptions options;
  options.drives = std::move(drives);
  options.force_tcg = true;
  return LaunchGuestfsAppliance(options);
}

inline std::string Sha256(proc::Runner& runner, const std::string& path) {
  auto r = runner.Run({.program = "sha256sum", .args = {path}});
  return r.output.substr(0, 64);
}

// `size` bytes of the test's file `path` from `offset`; shorter when the
// file ends first.
inline std::string ReadAt(const std::string& path, int64_t offset,
                          size_t size) {
  std::string buf(size, '\0');
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "<open failed>";
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd.get(), buf.data() + got, size - got,
                        static_cast<off_t>(offset + got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

// Writes `data` into the test's file `path` at `offset` (no truncation).
inline bool WriteAt(const std::string& path, int64_t offset,
                    const std::string& data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd.get(), data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kestrova::convert::testing
