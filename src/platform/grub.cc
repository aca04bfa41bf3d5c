/*
 * Extracts boot information from GRUB text by matching substrings line by line, without evaluating
 * GRUB variables or syntax. ParseUefiGrubCfg yields the UUID that a search line names. The other
 * two readers fill one GrubBootEntry, and ParseGrubCfgBootLine has to run first: it overwrites
 * fields, while ParseGrubEnv keeps a kernel or root already set.
 */
#include "platform/grub.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"

namespace kestrova::platform {
namespace {

// Two blanks in a row give an empty piece, and tabs do not split. There is at least one piece even
// for empty input, so the caller may read pieces[0].
std::vector<std::string_view> SplitSingleBlank(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(' ');
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

std::string After(std::string_view s, std::string_view marker) {
  size_t at = s.find(marker);
  return at == std::string_view::npos
             ? std::string()
             : std::string(s.substr(at + marker.size()));
}

}  // namespace

UefiGrubSearch ParseUefiGrubCfg(std::string_view content) {
  UefiGrubSearch result;
  for (std::string_view raw : Lines(content)) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("#")) continue;
    if (!line.starts_with("search") || !Contains(line, "root")) continue;
    std::vector<std::string_view> pieces = SplitSingleBlank(line);
    for (std::string_view piece : pieces) {
      // A UUID in 8-4-4-4-12 form has four '-'. An option such as "--fs-uuid" has only three, and
      // the "--" test also rejects longer options.
      if (std::count(piece.begin(), piece.end(), '-') > 3 &&
          !Contains(piece, "--")) {
        result.uuid = std::string(piece);
        // A command such as "search.fs_uuid" gives false here.
        result.plain_search = pieces[0] == "search";
        return result;
      }
    }
  }
  return result;
}

void ParseGrubCfgBootLine(std::string_view content, GrubBootEntry* entry) {
  for (std::string_view raw : Lines(content)) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("#") || !Contains(line, "vmlinuz-")) continue;
    std::string prefix;
    if (Contains(line, "root=/dev/")) prefix = "root=";
    if (Contains(line, "root=UUID=")) prefix = "root=UUID=";
    if (Contains(line, "root=LABEL=")) prefix = "root=LABEL=";
    // A kernel line without a known root form does not end the search; later lines are still
    // tried.
    if (prefix.empty()) continue;
    entry->root_prefix = prefix;
    for (std::string_view field : Fields(line)) {
      if (Contains(field, "vmlinuz-")) entry->kernel = After(field, "vmlinuz-");
      // If the chosen prefix occurs twice on the line, the last value wins.
      if (field.starts_with(prefix))
        entry->root = std::string(field.substr(prefix.size()));
    }
    return;
  }
}

void ParseGrubEnv(std::string_view content, GrubBootEntry* entry) {
  for (std::string_view raw : Lines(content)) {
    if (entry->complete()) return;
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("#")) continue;
    if (entry->kernel.empty() && line.starts_with("saved_entry")) {
      // "saved_entry=abc-4.18.0" gives "4.18.0"; without a '-' the kernel stays empty and a later
      // line may still set it.
      entry->kernel = After(line, "-");
    }
    if (entry->root.empty()) {
      if (Contains(line, "root=LABEL=")) {
        entry->root_prefix = "root=LABEL=";
      } else if (Contains(line, "root=UUID=")) {
        entry->root_prefix = "root=UUID=";
      } else if (Contains(line, "root=/dev/")) {
        entry->root_prefix = "root=";
      }
      // The prefix may also come from an earlier line or from grub.cfg, so this test stands
      // outside the chain above.
      if (!entry->root_prefix.empty()) {
        for (std::string_view field : Fields(line)) {
          // The parameter can sit inside a field, as in "kernelopts=root=UUID=...", so a match at
          // the start would miss it.
          if (Contains(field, entry->root_prefix)) {
            entry->root = After(field, entry->root_prefix);
            break;
          }
        }
      }
    }
  }
}

}  // namespace kestrova::platform
