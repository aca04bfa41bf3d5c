// Windows versions whose system partition we synthesize on the root disk.
//
// Set-up sizes the boot partition from this table and the boot repair later
// picks the matching boot image by `key`, so both read the same answer for one
// host. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova::task {

struct WindowsBootSpec {
  // Marker found in the lower-cased OS name ("2008", "2012", "2016", "2019",
  // "7", "10"); names the boot image set of that version.
  std::string_view key;
  // Size of the synthesized boot partition.
  int64_t size_mib = 0;
  int64_t size_bytes() const { return size_mib * 1024 * 1024; }
};

// The boot partition spec for a lower-cased OS name, or nullopt when the name
// carries no known version marker. Server years are tested before the short
// desktop markers, because build numbers in server names ("10.0.17763" of
// 2019) contain "7" or "10"; the first marker found in that order wins.
std::optional<WindowsBootSpec> WindowsBootFor(std::string_view os_name_lower);

}  // namespace kestrova::task
