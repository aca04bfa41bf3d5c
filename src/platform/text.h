// Small text helpers of the host layer and the cleaning of the release and
// host-name texts it reports. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform {

// Blank-separated fields (spaces, tabs, line breaks), empty ones dropped.
std::vector<std::string_view> Fields(std::string_view s);

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// Lines of `s` without their '\n'; a final line without '\n' is kept, and a
// text ending in '\n' yields no empty last line.
std::vector<std::string_view> Lines(std::string_view s);

// `s` with every `from` replaced by `to`.
std::string ReplaceAll(std::string s, std::string_view from,
                       std::string_view to);

inline bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// A release text (/etc/system-release, /etc/issue) as the OS name: every line
// break removed, then the /etc/issue escapes "\n" and "\l" (backslash and a
// letter) removed. Nothing else is trimmed.
std::string CleanOsName(std::string_view text);

// The OS name of an installed system's staged release file: CleanOsName, then
// every "VERSION =" removed ("openSUSE\nVERSION = 15.0\n" -> "openSUSE 15.0").
std::string CleanOfflineOsName(std::string_view text);

// The host name from a sysconfig network file: the text after the first '='
// of the last line that contains "HOSTNAME", does not begin with '#' and has
// a '='. Empty when there is none.
std::string NetworkFileHostName(std::string_view text);

}  // namespace kestrova::platform
