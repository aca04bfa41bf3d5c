/*
 * Clears what a stopped run left under a work directory, in two passes that both find mount points
 * through MountsBelow. UnmountLeftovers hands each mount point to umount, deepest first.
 * RemoveLeftoverWorkDirs then reads the mount table afresh and deletes direct subdirectories that
 * have no mount at or below them. The passes share no state: a mount that could not be taken off
 * in the first is found again by the second and keeps its directory. A failure on one entry is
 * logged and the loop goes on, so the returned counts cover successes only.
 */
#include "convert/run/leftovers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "convert/appliance/overlays.h"
#include "common/fs.h"

namespace kestrova::convert {
namespace {

// Turns a backslash and three octal digits into one byte: for \040, base 8 gives 32, a space.
// Anything else, including a backslash with fewer than three characters after it, is copied
// unchanged.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string oct = field.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) {
            return c >= '0' && c <= '7';
          })) {
        out.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
        // Skips the three digits; the loop's own ++i steps past the backslash.
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Drops trailing slashes but keeps a lone one: "/work//" becomes "/work", "/" stays "/".
std::string Trimmed(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Removes `dir` when it holds only directories that hold nothing else,
// deepest first; stops at the first entry that is not such a directory.
// Returns 0 or the errno of the failure (ENOTEMPTY when a file is inside).
int RemoveEmptyTree(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  std::vector<std::string> subdirs;
  int result = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    std::string path = dir + "/" + name;
    // lstat does not follow links, so a symlink to a directory counts as a file here and stops the
    // removal.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      result = ENOTEMPTY;
      break;
    }
    subdirs.push_back(std::move(path));
  }
  ::closedir(d);
  // A file directly in `dir` ends the call before any subdirectory is touched. Further down,
  // subdirectories already removed stay removed when a later one fails.
  if (result != 0) return result;
  for (const std::string& sub : subdirs) {
    if (int rc = RemoveEmptyTree(sub); rc != 0) return rc;
  }
  // rmdir refuses a directory that is not empty, so an entry created since the scan gives an error
  // and is not lost.
  return ::rmdir(dir.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::vector<std::string> MountsBelow(const std::string& mountinfo,
                                     const std::string& dir) {
  // The closing slash keeps siblings out: for "/work" the prefix "/work/" matches "/work/a" but
  // neither "/work" nor "/work2/a".
  const std::string prefix = Trimmed(dir) + "/";
  std::vector<std::string> out;
  std::istringstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    if (!(fields >> id >> parent >> devno >> root >> point)) continue;
    // Decoding has to wait until the line is split, or a space in the path would end the field
    // early.
    point = Unescape(point);
    if (point.size() > prefix.size() && point.starts_with(prefix)) {
      out.push_back(point);
    }
  }
  // Later mounts stack on earlier ones: take them off in reverse order.
  std::reverse(out.begin(), out.end());
  // Depth is the number of slashes, so "/w/a/b" (3) comes before "/w/a" (2). The sort must be
  // stable: mounts stacked on one point have equal depth and keep the newest-first order made
  // above.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::count(a.begin(), a.end(), '/') >
           std::count(b.begin(), b.end(), '/');
  });
  return out;
}

int UnmountLeftovers(const std::string& work_dir, proc::Runner& runner,
                     const log::Logger& logger,
                     const std::string& mountinfo_path) {
  // An empty name would give MountsBelow the prefix "/", which matches every mount point on the
  // machine but "/" itself.
  if (work_dir.empty()) return 0;
  auto info = fs::ReadFile(mountinfo_path);
  if (!info) return 0;
  int unmounted = 0;
  for (const std::string& point : MountsBelow(*info, work_dir)) {
    proc::RunResult r =
        runner.Run(proc::Command{.program = "umount", .args = {point}});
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

int RemoveLeftoverWorkDirs(const std::string& work_dir,
                           const log::Logger& logger,
                           const std::string& mountinfo_path) {
  if (work_dir.empty()) return 0;
  const std::string dir = Trimmed(work_dir);
  std::vector<std::string> mounts =
      MountsBelow(fs::ReadFile(mountinfo_path).value_or(""), dir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  // The names are collected first so that nothing is deleted from the directory while readdir is
  // still walking it.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);

  int removed = 0;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A removal through a mount would delete the guest's own files.
    bool mounted = std::any_of(
        mounts.begin(), mounts.end(),
        [&](const auto& m) { return m == path || m.starts_with(path + "/"); });
    if (mounted) {
      logger.Error("leftover conversion work directory kept",
                   log::F("path", path), log::F("error", "still mounted"));
      continue;
    }
    int rc = 0;
    if (name.starts_with("overlay_") &&
        fs::Exists(path + "/" + kCommitBegunMarker)) {
      // Half of the target is already the converted system: dropping the
      // rest would leave it neither source nor conversion, and unsaid.
      logger.Error(
          "conversion overlay kept: its commit had begun, so its target is "
          "partly written; convert the task again or restore the target",
          log::F("path", path));
      continue;
    }
    if (name.starts_with("v2v_") || name.starts_with("overlay_")) {
      std::error_code ec;
      // The error_code overload reports file system errors in `ec` without throwing, so one bad
      // directory does not end the loop. Symlinks inside are removed, not followed.
      std::filesystem::remove_all(path, ec);
      rc = ec.value();
    } else {
      rc = RemoveEmptyTree(path);
      // Anything holding files is not one of ours to take.
      if (rc == ENOTEMPTY || rc == EEXIST) continue;
    }
    if (rc != 0) {
      logger.Error("leftover conversion work directory kept",
                   log::F("path", path), log::F("error", ErrnoMessage(rc)));
      continue;
    }
    logger.Warn("removed leftover conversion work directory",
                log::F("path", path));
    ++removed;
  }
  return removed;
}

}  // namespace kestrova::convert
