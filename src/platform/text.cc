/*
 * Splits, trims and cleans small texts. Fields, TrimSpace and Lines return views into the caller's
 * text, which must outlive them, while the functions returning std::string build on ReplaceAll or
 * Lines and own their result.
 */
#include "platform/text.h"

namespace kestrova::platform {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

}  // namespace

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // With trailing blanks the last pass finds no field, and this check keeps an empty one out.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(s);
      break;
    }
    out.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from,
                       std::string_view to) {
  // An empty `from` would match at every position and the loop would never end.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Steps over the inserted text, so a `to` that contains `from` is not replaced again: "a" to
    // "aa" turns "aa" into "aaaa".
    pos += to.size();
  }
  return s;
}

std::string CleanOsName(std::string_view text) {
  std::string s = ReplaceAll(std::string(text), "\n", "");
  s = ReplaceAll(std::move(s), "\\n", "");
  return ReplaceAll(std::move(s), "\\l", "");
}

std::string CleanOfflineOsName(std::string_view text) {
  // The blank after '=' is not part of the match; it stays and separates name from number.
  return ReplaceAll(CleanOsName(text), "VERSION =", "");
}

std::string NetworkFileHostName(std::string_view text) {
  std::string name;
  for (std::string_view line : Lines(text)) {
    if (!Contains(line, "HOSTNAME") || line.starts_with("#")) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The loop goes on after a match, so a later line overwrites an earlier one.
    name = std::string(line.substr(eq + 1));
  }
  return name;
}

}  // namespace kestrova::platform
