// For tests that launch the conversion appliance: supermin boots a kernel
// of this machine's, and a machine without one in /boot (a container, a VM
// booted from outside) uses the one ./dev.sh unpacked into its cache
// (tools/appliance-kernel.sh). Header-only; for test binaries.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestrova::convert::testing {

// Empty when an appliance can boot (naming the cached kernel to supermin
// through the environment, which children inherit); else why it cannot.
inline std::string ApplianceKernelMissing() {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator("/boot", ec)) {
    if (e.path().filename().string().starts_with("vmlinuz-")) return "";
  }
  const char* cache = std::getenv("KESTROVA_CACHE");
  const std::string dir =
      std::string(cache ? cache : "/var/cache/kestrova-dev") +
      "/appliance-kernel";
  for (const auto& e : stdfs::directory_iterator(dir + "/boot", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("vmlinuz-")) continue;
    const std::string ver = name.substr(8);
    ::setenv("SUPERMIN_KERNEL", e.path().c_str(), 1);
    ::setenv("SUPERMIN_MODULES", (dir + "/lib/modules/" + ver).c_str(), 1);
    ::setenv("SUPERMIN_KERNEL_VERSION", ver.c_str(), 1);
    stdfs::create_directories("/lib/modules", ec);
    return "";
  }
  return "no kernel for the conversion appliance: /boot has none and " + dir +
         " is empty (./dev.sh test unpacks one)";
}

}  // namespace kestrova::convert::testing
