/*
 * Finds the boot entry for a lowercase OS name by substring search.
 */
#include "task/windows_version.h"

#include <array>

namespace kestrova::task {

std::optional<WindowsBootSpec> WindowsBootFor(std::string_view os_name_lower) {
  static constexpr std::array<WindowsBootSpec, 6> kTable = {{
      {"2008", 100},
      {"2012", 350},
      {"2016", 500},
      {"2019", 549},
      {"7", 100},
      {"10", 549},
  }};
  // The first match in table order wins: "windows server 2012 r2" gives the 350 entry.
  for (const auto& spec : kTable) {
    if (os_name_lower.find(spec.key) != std::string_view::npos) return spec;
  }
  return std::nullopt;
}

}  // namespace kestrova::task
