#include "convert/leftovers.h"

#include <algorithm>
#include <sstream>

#include "common/fs.h"

namespace kestrova::convert {
namespace {

std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The bound makes sure three characters follow the backslash; "\040" becomes one space, while
    // a backslash without three octal digits is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string oct = field.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) {
            return c >= '0' && c <= '7';
          })) {
        out.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Drops trailing slashes but keeps a lone "/", so "/work//" becomes "/work".
std::string Trimmed(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

std::vector<std::string> MountsBelow(const std::string& mountinfo,
                                     const std::string& dir) {
  // The closing slash keeps "/work2/a" from matching "/work", and leaves out a mount on the
  // directory itself.
  const std::string prefix = Trimmed(dir) + "/";
  std::vector<std::string> out;
  std::istringstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    if (!(fields >> id >> parent >> devno >> root >> point)) continue;
    // Decoded before the comparison, since the prefix is a plain path.
    point = Unescape(point);
    if (point.size() > prefix.size() && point.starts_with(prefix)) {
      out.push_back(point);
    }
  }
  // Later mounts stack on earlier ones: take them off in reverse order.
  std::reverse(out.begin(), out.end());
  // Stable, so points of equal depth keep the reversed order: /w/a, /w/a/b, /w/c comes out as
  // /w/a/b, /w/c, /w/a.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::count(a.begin(), a.end(), '/') >
           std::count(b.begin(), b.end(), '/');
  });
  return out;
}

int UnmountLeftovers(const std::string& work_dir, proc::Runner& runner,
                     const log::Logger& logger,
                     const std::string& mountinfo_path) {
  // An empty name would give the prefix "/", which matches every mount below the root.
  if (work_dir.empty()) return 0;
  auto info = fs::ReadFile(mountinfo_path);
  if (!info) return 0;
  int unmounted = 0;
  for (const std::string& point : MountsBelow(*info, work_dir)) {
    proc::RunResult r =
        runner.Run(proc::Command{.program = "umount", .args = {point}});
    // A failed umount is logged and not counted, and the loop goes on to the remaining points.
    if (r.ok()) {
      logger.Warn("unmounted leftover conversion mount", log::F("path", point));
      ++unmounted;
    } else {
      logger.Error("umount leftover conversion mount failed",
                   log::F("path", point), log::Err(*r.error),
                   log::F("stdout", r.output));
    }
  }
  return unmounted;
}

}  // namespace kestrova::convert
