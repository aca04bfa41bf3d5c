// The kernel the conversion appliance boots in integration tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestrova::convert::testing {

// supermin boots a kernel of this machine's; a machine without one in /boot
// (a container, a VM booted from outside) uses the one dev.sh unpacked into
// its cache. Empty when there is one; else why the test cannot run.
inline std::string ApplianceKernel() {
  for (const auto& e : std::filesystem::directory_iterator("/boot")) {
    if (e.path().filename().string().starts_with("vmlinuz-")) return "";
  }
  const char* cache = std::getenv("KESTROVA_CACHE");
  const std::string dir =
      std::string(cache ? cache : "/var/cache/kestrova-dev") +
      "/appliance-kernel";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/boot", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("vmlinuz-")) continue;
    const std::string ver = name.substr(8);
    ::setenv("SUPERMIN_KERNEL", e.path().c_str(), 1);
    ::setenv("SUPERMIN_MODULES", (dir + "/lib/modules/" + ver).c_str(), 1);
    ::setenv("SUPERMIN_KERNEL_VERSION", ver.c_str(), 1);
    std::filesystem::create_directories("/lib/modules");
    return "";
  }
  return "no kernel for the appliance: /boot has none and " + dir +
         " is empty (./dev.sh test unpacks one)";
}

}  // namespace kestrova::convert::testing
