#include "convert/linux/clean_cow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "convert/disk/disk.h"
#include "log/logger.h"

namespace kestrova::convert {
namespace {

using log::F;

// Names of the snapshot driver's copy-on-write files in a volume's top
// directory.
constexpr std::string_view kCowPrefix = ".datto";

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Removes the empty mount point on every way out.
class DirRemover {
 public:
  explicit DirRemover(std::string dir) : dir_(std::move(dir)) {}
  ~DirRemover() { ::rmdir(dir_.c_str()); }
  DirRemover(const DirRemover&) = delete;
  DirRemover& operator=(const DirRemover&) = delete;

 private:
  std::string dir_;
};

struct RemoveFailure {
  Error error;
  // One line per entry that could not be removed, as an operator reads it.
  std::string diagnostic;
};

// Removes every entry directly inside `dir` whose name begins with ".datto",
// with everything below it. A symbolic link is removed itself, never
// followed. Entries that vanish meanwhile are no failure. Returns the first
// failure and a line for each.
std::optional<RemoveFailure> RemoveCowEntries(const std::string& dir) {
  namespace fs = std::filesystem;
  std::optional<RemoveFailure> failure;
  auto fail = [&](const Error& e) {
    if (!failure) failure = RemoveFailure{e, ""};
    failure->diagnostic += e.text() + "\n";
  };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    fail(SysError("open", dir, ec.value()));
    return failure;
  }
  // Listed first, removed after: a directory changing under its reader may
  // skip names.
  std::vector<fs::path> cow;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(kCowPrefix))
      cow.push_back(it->path());
  }
  if (ec) fail(SysError("readdirent", dir, ec.value()));
  for (const fs::path& p : cow) {
    std::error_code rm;
    fs::remove_all(p, rm);
    if (rm) fail(SysError("remove", p.string(), rm.value()));
  }
  return failure;
}

}  // namespace

Status cleanCow(const Context& ctx) {
  ctx.logger.Info("clean cow", F("TaskID", ctx.ID()));
  std::lock_guard<std::mutex> lock(ctx.task->Mutex);

  const std::string dir = ctx.CowDir();
  if (!Exists(dir)) ::mkdir(dir.c_str(), 0755);
  // Declared after the lock: the directory goes before the lock is released.
  DirRemover remove_dir(dir);

  for (const wire::VolumeInfo& v : ctx.task->VolumeInfos) {
    std::string dev;
    if (EqualFold(v.UseType, "boot")) {
      dev = v.MappedDevice + "1";
    } else if (EqualFold(v.UseType, "root")) {
      dev = Exists(v.MappedDevice + "2") ? v.MappedDevice + "2"
                                         : v.MappedDevice + "1";
    } else {
      dev = v.MappedDevice;
    }
    ctx.logger.Info("clean cow", F("TaskID", ctx.ID()), F("dev", dev),
                    F("Dir", dir));
    MountOutcome m = mountDevice(ctx, dev, dir);
    if (!m.ok()) {
      ctx.logger.Warn("clean cow warning", F("TaskID", ctx.ID()), F("Dev", dev),
                      F("stdout", m.output));
      continue;
    }
    std::optional<RemoveFailure> failed = RemoveCowEntries(dir);
    proc::Command umount{.program = "umount", .args = {dev}};
    if (failed) {
      (void)ctx.runner->Run(umount);
      ctx.logger.Error("clean cow failed", F("TaskID", ctx.ID()), F("Dev", dev),
                       F("stdout", failed->diagnostic),
                       log::Err(failed->error));
      return ToolError(failed->error, failed->diagnostic);
    }
    proc::RunResult u = ctx.runner->Run(umount);
    if (!u.ok()) {
      ctx.logger.Error("clean cow failed", F("TaskID", ctx.ID()), F("Dev", dev),
                       F("stdout", u.output), log::Err(*u.error));
      return ToolError(*u.error, u.output);
    }
  }
  return Ok();
}

}  // namespace kestrova::convert
