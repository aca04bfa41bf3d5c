/*
 * Puts a guarded call of the script into the rc.local under a given root. SetRcLocalAutoStart
 * drives the steps: ResolveInRoot finds the real file, its mode decides whether to go on,
 * ScanRcLocal turns its content into a line number, and that number becomes a sed command for the
 * runner. The number is right only while the file stays as it was read.
 */
#include "platform/rc_local.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "common/fd.h"
#include "platform/exec.h"
#include "platform/text.h"

namespace kestrova::platform {
namespace {

constexpr std::string_view kScript = "/root/post_linux_process.sh";

// Empty components are skipped, so extra slashes leave no trace: "/etc//rc.local" gives "etc" and
// "rc.local".
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) parts.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return parts;
}

std::string JoinRoot(const std::string& root,
                     const std::vector<std::string>& parts) {
  std::string out = root;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

RcLocalScan ScanRcLocal(std::string_view content) {
  RcLocalScan scan;
  int number = 0;
  while (true) {
    // Counted before the search for a line break, so running out of lines leaves it one past the
    // complete ones: two complete lines give 3, empty content gives 1.
    ++number;
    size_t nl = content.find('\n');
    if (nl == std::string_view::npos)
      break;  // end of file (or a last partial line)
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl + 1);
    // Must come before the '#' test: the inserted "if" line has no '#', so the other order would
    // stop there and add the block again on the next run.
    if (Contains(line, kScript)) {
      scan.already_set = true;
      scan.line = number;
      return scan;
    }
    if (!Contains(line, "#")) break;
  }
  scan.line = number;
  return scan;
}

std::string RcLocalSedCommand(int line, const std::string& file) {
  return fmt::format("sed -i \"{}a if [ -f \"{}\" ];then\\n{}\\nfi\" {}",
                     line - 1, kScript, kScript, ShellQuote(file));
}

Result<std::string> ResolveInRoot(const std::string& root,
                                  const std::string& path) {
  std::string base = root == "/" ? "" : root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<std::string> done;  // resolved components below root
  std::vector<std::string> todo = SplitPath(path);
  std::reverse(todo.begin(), todo.end());
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      // At the root ".." has no effect, so the walk cannot climb above it.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    std::string current = JoinRoot(base, done);
    struct stat st;
    // lstat reports the link itself; stat would let the kernel follow an absolute target outside
    // `root`.
    if (::lstat(current.c_str(), &st) != 0)
      return SysError("lstat", current, errno);
    if (!S_ISLNK(st.st_mode)) continue;
    // Ends link cycles: the 256th link met fails with ELOOP.
    if (++links > 255) {
      return Error("too many links",
                   std::error_code(ELOOP, std::generic_category()));
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), buf, sizeof buf);
    if (n < 0) return SysError("readlink", current, errno);
    std::string target(buf, static_cast<size_t>(n));
    // The link's own name is dropped, so a relative target continues from the directory holding
    // the link.
    done.pop_back();
    if (!target.empty() && target.front() == '/') done.clear();
    std::vector<std::string> more = SplitPath(target);
    // Pushed backwards so that the target's first component is taken next, ahead of the rest of
    // the path. If /etc/init links to /etc/rc.d, "/etc/init/rc.local" now has etc, rc.d and
    // rc.local left to walk.
    for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
  }
  return JoinRoot(base, done);
}

Status SetRcLocalAutoStart(proc::Runner& runner, const log::Logger& logger,
                           const std::string& root) {
  const std::string unresolved = root + "/etc/rc.local";
  Result<std::string> resolved = ResolveInRoot(root, "/etc/rc.local");
  if (!resolved) {
    logger.Error("Get rc.local failed!", log::F("file", unresolved),
                 log::Err(resolved.error()));
    return resolved.error();
  }
  const std::string& rc_local = *resolved;

  struct stat st;
  if (::stat(rc_local.c_str(), &st) != 0) {
    // Built before logging, which could change errno.
    Error err = SysError("stat", rc_local, errno);
    logger.Error("get rc.local file info failed!", log::F("file", rc_local),
                 log::Err(err));
    return err;
  }
  // All three execute bits are required: 0754 & 0111 is 0110, so such a file is skipped.
  if ((st.st_mode & 0111) != 0111) {
    logger.Warn("rc.local have no execute permission, skip post process!",
                log::F("file", rc_local));
    return Ok();
  }

  UniqueFd fd(::open(rc_local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    Error err = SysError("open", rc_local, errno);
    logger.Error("Open rc.local failed!", log::F("file", rc_local),
                 log::Err(err));
    return err;
  }
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = SysError("read", rc_local, errno);
      logger.Error("Reading rc.local file failed!", log::F("file", rc_local),
                   log::Err(err));
      return err;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  fd.Reset();

  RcLocalScan scan = ScanRcLocal(content);
  if (scan.already_set) {
    logger.Info("Post process auto start is set.");
    return Ok();
  }
  // sed edits the resolved file: `sed -i` on a symbolic link would replace
  // the link with a copy and leave the file the boot actually runs unchanged.
  ExecResult r = ExecWithOutput(runner, RcLocalSedCommand(scan.line, rc_local));
  if (!r.status) {
    logger.Error("Set kestrova post process script auto start failed!",
                 log::F("file", unresolved), log::F("output", r.output),
                 log::Err(r.status.error()));
    return r.status;
  }
  return Ok();
}

}  // namespace kestrova::platform
