#include "convert/linux/staging.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "convert/disk/disk.h"
#include "log/logger.h"

namespace kestrova::convert {
namespace {

using log::F;

// The staged scripts are run by the guest at its first boot.
constexpr int kStagedMode = 0755;

// Entry names of `dir` in name order, "." and ".." left out.
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SysError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return SysError("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Join(const std::string& dir, const std::string& name) {
  return (!dir.empty() && dir.back() == '/') ? dir + name : dir + "/" + name;
}

// Copies the conversion machine's file `src` to the guest path `dst` with
// the staged mode. Only a regular file is copied: the appliance would read
// a directory or a device node as whatever it yields.
Status UploadIntoGuest(const Context& ctx, const std::string& src,
                       const std::string& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return SysError("open", src, errno);
  if (S_ISDIR(st.st_mode)) return SysError("read", src, EISDIR);
  if (!S_ISREG(st.st_mode)) return SysError("read", src, EINVAL);
  RETURN_IF_ERROR(ctx.appliance->Upload(src, dst));
  return ctx.appliance->Chmod(kStagedMode, dst);
}

void LogMountFailed(const Context& ctx, const std::string& device,
                    const std::string& rootDir, const MountOutcome& m) {
  ctx.logger.Error("mount failed", F("TaskID", ctx.ID()),
                   F("mappedDevice", device), F("rootDir", rootDir),
                   log::Err(*m.error), F("stdout", m.output));
}

}  // namespace

std::string CommentSwapLines(std::string_view fstab) {
  std::string out;
  out.reserve(fstab.size() + 16);
  size_t pos = 0;
  while (pos < fstab.size()) {
    size_t nl = fstab.find('\n', pos);
    size_t end = nl == std::string_view::npos ? fstab.size() : nl + 1;
    std::string_view line = fstab.substr(pos, end - pos);
    if (line.find("swap") != std::string_view::npos) out += '#';
    out += line;
    pos = end;
  }
  return out;
}

Status CopyPostProcessFilesForTargetHost(const Context& ctx,
                                         const std::string& rootDir,
                                         const std::string& mappedDevice) {
  std::string device = mappedDevice;
  if (!EndsInDigit(mappedDevice)) {
    device = rootPartition(ctx, mappedDevice);
  }
  MountOutcome m = mountGuestDevice(ctx, device, "/");
  if (!m.ok()) {
    LogMountFailed(ctx, device, rootDir, m);
    Error err = ToolError(*m.error, m.output);
    // A root on an LVM physical volume or on btrfs cannot be mounted this
    // way; the guest then simply gets no first-boot scripts.
    if (err.text().find("LVM2_member") != std::string::npos ||
        err.text().find("btrfs") != std::string::npos) {
      return Ok();
    }
    return err;
  }
  MountGuard mounted(&ctx, device, rootDir);
  Appliance& guest = *ctx.appliance;

  const std::string& src_dir = ctx.paths.post_process_dir;
  std::string flag;
  if (AsciiLower(ctx.task->HostOsType) != "linux") {
    (void)guest.MkdirP("/kestrova/log");
    Result<std::vector<std::string>> names = ListDir(src_dir);
    if (!names) {
      ctx.logger.Error("read state dir failed: " + names.error().text());
      return names.error();
    }
    for (const std::string& name : *names) {
      if (name.find("linux") != std::string::npos) continue;
      Status st =
          UploadIntoGuest(ctx, Join(src_dir, name), "/kestrova/" + name);
      if (!st) {
        ctx.logger.Error("copy windows post process file failed",
                         F("TaskID", ctx.ID()), F("file", name),
                         log::Err(st.error()));
        return st;
      }
    }
    flag = "/kestrova/postprocessflag";
  } else {
    Status st = UploadIntoGuest(ctx, Join(src_dir, "post_linux_process.sh"),
                                "/root/post_linux_process.sh");
    if (!st) {
      ctx.logger.Error("copy post_linux_process.sh file failed",
                       F("TaskID", ctx.ID()), log::Err(st.error()));
      return st;
    }
    flag = "/root/postprocessflag";
  }

  if (Status st = guest.WriteFile(flag, ""); !st) {
    ctx.logger.Error("create kestrova post process flag failed",
                     F("TaskID", ctx.ID()), F("mappedDevice", mappedDevice),
                     F("filepath", rootDir + flag), log::Err(st.error()));
    return st;
  }
  ctx.logger.Info("Copy kestrova post process script and flag done.",
                  F("TaskID", ctx.ID()), F("mappedSystemPartition", device));
  return Ok();
}

Status CommentSwapLineInFstab(const Context& ctx, const std::string& rootDir,
                              const std::string& mappedDevice) {
  MountOutcome m = mountGuestDevice(ctx, mappedDevice, "/");
  if (!m.ok()) {
    LogMountFailed(ctx, mappedDevice, rootDir, m);
    return ToolError(*m.error, m.output);
  }
  MountGuard mounted(&ctx, mappedDevice, rootDir);

  Result<std::string> fstab = ctx.appliance->ReadFile("/etc/fstab");
  Status st =
      fstab ? ctx.appliance->WriteFile("/etc/fstab", CommentSwapLines(*fstab))
            : Status(fstab.error());
  if (!st) {
    ctx.logger.Error("comment swap line in /etc/fstab failed",
                     F("TaskID", ctx.ID()), log::Err(st.error()),
                     F("stdout", ""));
    return ToolError(st.error(), "");
  }
  return Ok();
}

}  // namespace kestrova::convert
