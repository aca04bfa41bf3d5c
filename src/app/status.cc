/*
 * Implements the status subcommand by reading the task files straight from disk, without
 * contacting the daemon. RunStatus parses its arguments, loads the configuration to find the tasks
 * directory, has ReadTaskStatuses turn each task file into a TaskStatus, and hands the list to the
 * table or JSON formatter. A file that cannot be read or decoded does not stop the others: its
 * entry carries an Error text, which both formatters keep apart from the good tasks and which
 * makes the exit status 1.
 */
#include "app/status.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "config/config.h"
#include "log/logger.h"
#include "task/task.h"
#include "task/task_file.h"

namespace kestrova::app {
namespace {

constexpr int kBadUsage = 2;

constexpr char kStatusUsage[] =
    "Usage: kestrova-transport status [--json] [-config <path>]\n"
    "\n"
    "Shows every task of the tasks directory (tasks-dir of the configuration)\n"
    "as its task file records it, one line per task; the daemon need not run.\n"
    "\n"
    "  --json          one JSON object for scripts instead of the table\n"
    "  -config <path>  configuration file (default "
    "/etc/kestrova/transport.conf)\n";

// What a task file does not hold, named in both outputs.
constexpr char kNotRecordedNote[] =
    "Not in the task files: the source's host name (HOST is its address), the\n"
    "transfer speed, a finished conversion's result and the last error; the\n"
    "service log has them. CONVERSION \"running\" is the running mark, which\n"
    "the service clears at its next start when a run was cut off.\n";
// The JSON counterpart of the note above, as field names a script can test; keep the two in step.
const std::vector<std::string> kNotRecorded = {"HostName", "Speed",
                                               "ConversionResult", "LastError"};

// Task files by name, as the service's own reload picks them.
Result<std::vector<std::string>> TaskFileNames(const std::string& dir) {
  // The custom deleter closes the directory on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return SysError("open", dir, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    // The prefix test also drops "." and "..".
    if (!name.starts_with("task_")) continue;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is kept. A name whose lstat
    // fails is kept too, leaving the later read to decide.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      continue;
    names.push_back(std::move(name));
  }
  // readdir gives no useful order. The sort is by bytes, so task_10 comes before task_2.
  std::sort(names.begin(), names.end());
  return names;
}

// Leaves File and ChangedAt for the caller to set, and Error empty, which marks the entry as good.
TaskStatus FromTask(const task::Task& t) {
  TaskStatus s;
  s.TaskID = t.ID;
  s.HostAddr = t.HostAddr;
  s.HostOsType = t.HostOsType;
  s.HostOsName = t.HostOsName;
  for (const auto& v : t.VolumeInfos) {
    // An entry in VolumeMap for the path wins; the volume's own MappedDevice is only the fallback.
    auto mapped = t.VolumeMap.find(v.Path);
    s.Volumes.push_back(
        {v.Path, v.UseType, v.Capacity,
         mapped != t.VolumeMap.end() ? mapped->second : v.MappedDevice});
  }
  s.SnapshotTimes = t.SnapshotTimes;
  s.SnapshotSize = t.SnapshotSize;
  s.Progress = t.Progress;
  s.Compressed = t.Compressed;
  s.NeedV2V = t.NeedV2V;
  s.IsV2VRunning = t.IsV2VRunning;
  s.LastPredictDoneRecordTime = t.LastPredictDoneRecordTime;
  s.LastReceivedSize = t.LastReceivedSize;
  return s;
}

// Falls back to the plain decimal seconds when the time cannot be converted or the formatted text
// does not fit the buffer, so the caller gets some text either way.
std::string LocalTime(int64_t unix_seconds, const char* format) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  char buf[64];
  if (::localtime_r(&t, &tm) == nullptr ||
      ::strftime(buf, sizeof buf, format, &tm) == 0) {
    return std::to_string(unix_seconds);
  }
  return buf;
}

// RFC 3339: "+0100" from strftime becomes "+01:00".
std::string Rfc3339(int64_t unix_seconds) {
  std::string s = LocalTime(unix_seconds, "%Y-%m-%dT%H:%M:%S%z");
  // "2024-05-01T12:00:00+0100" has 24 characters, so the sign is at index 19 and the colon goes in
  // at 22. The check lets LocalTime's plain-number fallback through unchanged; the size test also
  // covers "-1234", whose minus sign would otherwise look like an offset.
  if (s.size() > 5 && (s[s.size() - 5] == '+' || s[s.size() - 5] == '-')) {
    s.insert(s.size() - 2, ":");
  }
  return s;
}

std::string Bytes(int64_t n) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n);
  size_t unit = 0;
  // The second condition keeps the index inside kUnits, so huge values stay in PiB. For example
  // 1536 passes once and prints "1.5 KiB", while 1023 never enters the loop and prints "1023 B".
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", n)
                   : fmt::format("{:.1f} {}", v, kUnits[unit]);
}

// Gives one cell for the whole list, such as "/dev/sda1->/dev/sdb /dev/sda2->?", where "?" marks a
// volume without a target.
std::string VolumesText(const TaskStatus& s) {
  if (s.Volumes.empty()) return "-";
  std::string text;
  for (const auto& v : s.Volumes) {
    if (!text.empty()) text += " ";
    text += v.Path + "->" + (v.Target.empty() ? "?" : v.Target);
  }
  return text;
}

std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

// Only a failure to list the directory fails the whole call; trouble with a single file ends up in
// that entry's Error.
Result<std::vector<TaskStatus>> ReadTaskStatuses(const std::string& dir) {
  ASSIGN_OR_RETURN(auto names, TaskFileNames(dir));
  std::vector<TaskStatus> out;
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    TaskStatus s;
    struct stat st;
    // Zero stands for an unknown time, when the file cannot be examined.
    int64_t changed = ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
    auto text = fs::ReadFile(path);
    // A fresh Task for each file serves only as the decoder's target, so no field carries over
    // from the previous file.
    task::Task t(Paths{}, nullptr, log::Logger());
    if (!text) {
      s.Error = text.error().text();
    } else if (auto decoded = task::DecodeTask(*text, t); !decoded) {
      // The partly filled Task is dropped here, so a failed entry never shows half-decoded values.
      s.Error = decoded.error().text();
    } else {
      s = FromTask(t);
    }
    // Set after the branches because FromTask's result replaces the whole struct. Failed entries
    // need the path as well, for their error message.
    s.File = path;
    s.ChangedAt = changed;
    out.push_back(std::move(s));
  }
  return out;
}

std::string FormatStatusTable(const std::vector<TaskStatus>& tasks) {
  std::vector<std::vector<std::string>> rows = {
      {"TASK", "HOST", "CYCLE", "PROGRESS", "SIZE", "CONVERSION", "CHANGED",
       "VOLUMES"}};
  for (const auto& s : tasks) {
    // Failed files get no row; RunStatus reports them on the error output.
    if (!s.Error.empty()) continue;
    rows.push_back(
        {OrDash(s.TaskID), OrDash(s.HostAddr), std::to_string(s.SnapshotTimes),
         std::to_string(s.Progress) + "%",
         s.SnapshotSize > 0 ? Bytes(s.SnapshotSize) : "-",
         s.IsV2VRunning ? "running" : "-",
         LocalTime(s.ChangedAt, "%Y-%m-%d %H:%M:%S"), VolumesText(s)});
  }
  // Widths are measured over all rows, the header included, before anything is printed. They count
  // bytes, not displayed characters.
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i)
      width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Pads to the column width plus two spaces: "TASK" in a column of width 6 gets four. The
      // last column gets none, so lines have no trailing blanks.
      if (i + 1 < r.size())
        line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  if (rows.size() == 1) out += "(no tasks)\n";
  return out + "\n" + kNotRecordedNote;
}

// The outer object is put together by hand so that each task takes exactly one line, which
// line-based tools can pick out, while the whole remains a single JSON document. ordered_json
// keeps the fields in the order written here.
std::string FormatStatusJson(const std::string& dir,
                             const std::vector<TaskStatus>& tasks) {
  using nlohmann::ordered_json;
  std::vector<std::string> lines;
  // Made an array explicitly because a default value would print as null, not [], when there are
  // no errors.
  ordered_json errors = ordered_json::array();
  for (const auto& s : tasks) {
    if (!s.Error.empty()) {
      errors.push_back({{"File", s.File}, {"Error", s.Error}});
      continue;
    }
    ordered_json volumes = ordered_json::array();
    for (const auto& v : s.Volumes) {
      volumes.push_back({{"Path", v.Path},
                         {"UseType", v.UseType},
                         {"Capacity", v.Capacity},
                         {"Target", v.Target}});
    }
    ordered_json j = {
        {"TaskID", s.TaskID},
        {"HostAddr", s.HostAddr},
        {"HostOsType", s.HostOsType},
        {"HostOsName", s.HostOsName},
        {"Volumes", volumes},
        {"SnapshotTimes", s.SnapshotTimes},
        {"SnapshotSize", s.SnapshotSize},
        {"Progress", s.Progress},
        {"Compressed", s.Compressed},
        {"NeedV2V", s.NeedV2V},
        {"IsV2VRunning", s.IsV2VRunning},
        {"LastPredictDoneRecordTime", s.LastPredictDoneRecordTime},
        {"LastReceivedSize", s.LastReceivedSize},
        {"ChangedAt", Rfc3339(s.ChangedAt)},
        {"File", s.File}};
    // Replaced rather than refused: a task ID is whatever the conductor sent.
    lines.push_back(
        j.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  }
  ordered_json head = {{"TasksDir", dir}, {"NotRecorded", kNotRecorded}};
  std::string out =
      head.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  out.pop_back();  // the closing brace; Tasks and Errors follow
  out += ",\"Tasks\":[";
  // The separator goes before each element, so no comma trails the last one and an empty list
  // prints as [].
  for (size_t i = 0; i < lines.size(); ++i) {
    out += (i == 0 ? "\n" : ",\n") + lines[i];
  }
  out += "],\n\"Errors\":" +
         errors.dump(-1, ' ', false, ordered_json::error_handler_t::replace) +
         "}\n";
  return out;
}

// `args` starts after the word "status", which would itself be refused here. Arguments are handled
// left to right, so help returns at once but an earlier mistake wins over it.
int RunStatus(const std::vector<std::string>& args, std::string& out,
              std::string& err) {
  bool json = false;
  bool have_config = false;
  std::string config_option;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Stays empty for plain words, "-" and "--", which sends them to the unexpected-argument
    // branch below.
    std::string name;
    if (a.size() >= 2 && a[0] == '-' && a != "--") {
      // Strips one or two dashes and then any value: "--config=/x" becomes "config".
      name = a.substr(a[1] == '-' ? 2 : 1);
      name = name.substr(0, name.find('='));
    }
    if (name == "h" || name == "help") {
      out += kStatusUsage;
      return 0;
    }
    // The switch takes no value, so "--json=1" falls through and is refused.
    if (name == "json" && a.find('=') == std::string::npos) {
      json = true;
      continue;
    }
    if (name != "config") {
      err += "status: unexpected argument \"" + a + "\"\n" + kStatusUsage;
      return kBadUsage;
    }
    if (auto eq = a.find('='); eq != std::string::npos) {
      config_option = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, as ParseFlags does: "-config --json"
      // names a file called "--json".
      config_option = args[++i];
    } else {
      err += "status: " + a + " needs a value\n";
      return kBadUsage;
    }
    have_config = true;
  }

  auto cfg = config::ParseConfig(
      config::GetConfigPath(have_config ? config_option : ""), log::Logger());
  if (!cfg) {
    err += "status: " + cfg.error().Wrap("parse config: %s").text() + "\n";
    return 1;
  }
  auto tasks = ReadTaskStatuses(cfg->TasksDir);
  if (!tasks) {
    err += "status: " + tasks.error().text() + "\n";
    return 1;
  }
  int status = 0;
  // One bad file makes the status 1, yet the output for the other tasks is still produced. With
  // --json the errors are already in the Errors array, so they are not repeated on the error
  // output.
  for (const auto& s : *tasks) {
    if (s.Error.empty()) continue;
    status = 1;
    if (!json) err += "status: " + s.File + ": " + s.Error + "\n";
  }
  out += json ? FormatStatusJson(cfg->TasksDir, *tasks)
              : FormatStatusTable(*tasks);
  return status;
}

}  // namespace kestrova::app
