/*
 * Runs the dmidecode binary and turns its text into records that can be searched by key. Run looks
 * for the binary in the search directories, executes it through the runner and parses the output,
 * and a failure at one step ends the run with that error. Records are grouped by handle in Data,
 * which the searches scan in full. A run must have filled Data before a search, otherwise the
 * search returns an error.
 */
#include "platform/dmidecode.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <optional>

namespace kestrova::platform {
namespace {

// Yields at least one piece, and keeps empty ones: "a\n\nb" split on "\n" gives "a", "" and "b".
// The pieces are views into s, and sep must not be empty or the loop would never advance.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

std::string JoinItems(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "\t\t";
    out += items[i];
  }
  return out;
}

}  // namespace

Result<DmiData> ParseDmidecodeOutput(std::string_view output) {
  // The patterns are static so that they are compiled once, on the first call.
  static const RE2 kHandle(
      R"(^Handle\s+(.+),\s+DMI\s+type\s+(\d+),\s+(\d+)\s+bytes$)");
  static const RE2 kListItem(R"(^\t\t(.+)$)");
  static const RE2 kProperty(R"(\t(.+):\s+(.+)$)");
  static const RE2 kListName(R"(\t(.+):$)");

  DmiData data;
  bool found = false;
  for (std::string_view section : Split(output, "\n\n")) {
    std::vector<std::string_view> lines = Split(section, "\n");
    // A usable section needs a handle line, a name line and at least one line after them.
    if (lines.size() < 3) continue;
    std::string handle, type, size;
    // Text that does not open with a handle line, such as a banner, is skipped without failing the
    // parse.
    if (!RE2::PartialMatch(lines[0], kHandle, &handle, &type, &size)) continue;
    Record record;
    record["DMIType"] = type;
    record["DMISize"] = size;
    record["DMIName"] = std::string(lines[1]);

    std::optional<std::string> list_name;
    std::vector<std::string> items;
    for (size_t i = 2; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      if (list_name) {
        std::string item;
        if (RE2::PartialMatch(line, kListItem, &item)) {
          items.push_back(std::move(item));
          // Rewritten after each item, so the value is complete even if the section ends inside
          // the list. Items "A" and "B" give "A", then "A\t\tB"; a list without items adds no key.
          record[*list_name] = JoinItems(items);
          continue;
        }
        // The line that ends a list is not consumed: it falls through and may itself be a property
        // or start another list.
        list_name.reset();
        items.clear();
      }
      std::string key, value;
      if (RE2::PartialMatch(line, kProperty, &key, &value)) {
        record[key] = value;
      } else if (RE2::PartialMatch(line, kListName, &key)) {
        list_name = std::move(key);
      }
    }
    // Appending keeps every record when the same handle occurs more than once.
    data[handle].push_back(std::move(record));
    found = true;
  }
  if (!found)
    return Error("unable to parse 'dmidecode' output", Errc::kInvalid);
  return data;
}

DMI::DMI(std::shared_ptr<proc::Runner> runner,
         std::vector<std::string> search_dirs)
    : runner_(std::move(runner)), search_dirs_(std::move(search_dirs)) {}

Status DMI::Run() {
  ASSIGN_OR_RETURN(std::string bin, FindBin(Binary));
  ASSIGN_OR_RETURN(std::string output, ExecDmidecode(bin));
  return ParseDmidecode(output);
}

Result<std::string> DMI::FindBin(const std::string& program) const {
  for (const std::string& dir : search_dirs_) {
    std::string path = dir + "/" + program;
    struct stat st;
    // The first directory with a match wins. stat follows symbolic links, so a link to the program
    // counts, while a directory of that name is passed over.
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
  }
  return Errorf(Errc::kNotFound, "Unable to find the '{}' binary", program);
}

Result<std::string> DMI::ExecDmidecode(const std::string& bin) {
  proc::Command cmd;
  cmd.program = bin;
  // The parser matches English words such as "Handle" and "bytes", so the output must not be
  // localised.
  cmd.c_locale = true;
  cmd.separate_stderr = true;
  proc::RunResult r = runner_->Run(cmd);
  if (r.error) return *r.error;
  return std::move(r.output);
}

Status DMI::ParseDmidecode(std::string_view output) {
  ASSIGN_OR_RETURN(Data, ParseDmidecodeOutput(output));
  return Ok();
}

Result<std::vector<Record>> DMI::GenericSearchBy(
    const std::string& key, const std::string& value) const {
  // Tells an empty Data, which is an error, from a search without matches, which succeeds with an
  // empty vector.
  bool any = false;
  std::vector<Record> found;
  for (const auto& [handle, records] : Data) {
    for (const Record& r : records) {
      any = true;
      auto it = r.find(key);
      // The comparison is exact and case-sensitive; a list property has to equal the whole joined
      // string.
      if (it != r.end() && it->second == value) found.push_back(r);
    }
  }
  if (!any)
    return Error("DMI data is empty; make sure to .Run() first",
                 Errc::kNotFound);
  return found;
}

Result<std::vector<Record>> DMI::SearchByName(const std::string& name) const {
  return GenericSearchBy("DMIName", name);
}

}  // namespace kestrova::platform
