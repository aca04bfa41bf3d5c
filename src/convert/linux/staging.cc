#include "convert/linux/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/fd.h"
#include "convert/disk/disk.h"
#include "log/logger.h"
#include "platform/copy_file.h"

namespace kestrova::convert {
namespace {

using log::F;

constexpr mode_t kStagedMode = 0755;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Opens `rel` below `rootfd` the way the guest would see it: absolute links
// and ".." never leave the guest's root.
int OpenInRoot(int rootfd, const std::string& rel) {
  struct open_how how = {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(
      ::syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof how));
}

Result<std::string> FdPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return SysError("readlink", link, errno);
  return std::string(buf, static_cast<size_t>(n));
}

// `root` followed by the guest-relative part of the resolved `fd`.
Result<std::string> UnderRoot(const std::string& root, int rootfd, int fd) {
  ASSIGN_OR_RETURN(std::string real_root, FdPath(rootfd));
  ASSIGN_OR_RETURN(std::string real, FdPath(fd));
  if (real_root == "/") real_root.clear();
  if (real != real_root &&
      !(real.size() > real_root.size() && real.starts_with(real_root + "/"))) {
    return Error("resolve " + real + ": outside of " + root,
                 std::make_error_code(std::errc::permission_denied));
  }
  return root + real.substr(real_root.size());
}

// The path on this machine of `rel` inside the guest file system mounted at
// `root`, resolved as the guest itself would resolve it. The copied system's
// symbolic links are its own: an absolute link in it names a file of the
// guest, and following it from here would read or overwrite a file of this
// machine. A missing last component is accepted when it is really missing
// (not a dangling link); the result then ends in that name. Fails with the
// open error of the path.
Result<std::string> GuestPath(const std::string& root, const std::string& rel) {
  UniqueFd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd.valid()) return SysError("open", root, errno);
  const std::string shown = root + "/" + rel;
  UniqueFd fd(OpenInRoot(rootfd.get(), rel));
  if (fd.valid()) return UnderRoot(root, rootfd.get(), fd.get());
  if (errno != ENOENT) return SysError("open", shown, errno);

  size_t slash = rel.rfind('/');
  std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  UniqueFd dir(OpenInRoot(rootfd.get(), parent));
  struct stat st;
  if (!dir.valid() ||
      ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != ENOENT) {
    return SysError("open", shown, ENOENT);
  }
  ASSIGN_OR_RETURN(std::string base, UnderRoot(root, rootfd.get(), dir.get()));
  return base + "/" + name;
}

// Creates `rel` and its missing parents (mode 0755) inside the guest.
Status MkdirAllInGuest(const std::string& root, const std::string& rel) {
  for (size_t end = 0; end != std::string::npos;) {
    end = rel.find('/', end + 1);
    ASSIGN_OR_RETURN(std::string dir, GuestPath(root, rel.substr(0, end)));
    if (::mkdir(dir.c_str(), kStagedMode) != 0 && errno != EEXIST)
      return SysError("mkdir", dir, errno);
  }
  return Ok();
}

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

Status CopyIntoGuest(const std::string& src, const std::string& root,
                     const std::string& rel) {
  ASSIGN_OR_RETURN(std::string dst, GuestPath(root, rel));
  return platform::CopyFile(src, dst, kStagedMode);
}

// Creates the flag file empty, or empties it.
Status TouchEmpty(const std::string& root, const std::string& rel) {
  ASSIGN_OR_RETURN(std::string path, GuestPath(root, rel));
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                     0666));
  if (!fd.valid()) return SysError("open", path, errno);
  if (::close(fd.Release()) != 0) return SysError("close", path, errno);
  return Ok();
}

void LogMountFailed(const Context& ctx, const std::string& device,
                    const std::string& rootDir, const MountOutcome& m) {
  ctx.logger.Error("mount failed", F("TaskID", ctx.ID()),
                   F("mappedDevice", device), F("rootDir", rootDir),
                   log::Err(*m.error), F("stdout", m.output));
}

}  // namespace

Status CopyPostProcessFilesForTargetHost(const Context& ctx,
                                         const std::string& rootDir,
                                         const std::string& mappedDevice) {
  std::string device = mappedDevice;
  if (!EndsInDigit(mappedDevice)) {
    device =
        Exists(mappedDevice + "2") ? mappedDevice + "2" : mappedDevice + "1";
  }
  MountOutcome m = mountDevice(ctx, device, rootDir);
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

  const std::string& src_dir = ctx.paths.post_process_dir;
  std::string flag;
  if (AsciiLower(ctx.task->HostOsType) != "linux") {
    (void)MkdirAllInGuest(rootDir, "kestrova/log");
    Result<std::vector<std::string>> names = ListDir(src_dir);
    if (!names) {
      ctx.logger.Error("read state dir failed: " + names.error().text());
      return names.error();
    }
    for (const std::string& name : *names) {
      if (name.find("linux") != std::string::npos) continue;
      Status st =
          CopyIntoGuest(Join(src_dir, name), rootDir, "kestrova/" + name);
      if (!st) {
        ctx.logger.Error("copy windows post process file failed",
                         F("TaskID", ctx.ID()), F("file", name),
                         log::Err(st.error()));
        return st;
      }
    }
    flag = "kestrova/postprocessflag";
  } else {
    Status st = CopyIntoGuest(Join(src_dir, "post_linux_process.sh"), rootDir,
                              "root/post_linux_process.sh");
    if (!st) {
      ctx.logger.Error("copy post_linux_process.sh file failed",
                       F("TaskID", ctx.ID()), log::Err(st.error()));
      return st;
    }
    flag = "root/postprocessflag";
  }

  if (Status st = TouchEmpty(rootDir, flag); !st) {
    ctx.logger.Error("create kestrova post process flag failed",
                     F("TaskID", ctx.ID()), F("mappedDevice", mappedDevice),
                     F("filepath", rootDir + "/" + flag), log::Err(st.error()));
    return st;
  }
  ctx.logger.Info("Copy kestrova post process script and flag done.",
                  F("TaskID", ctx.ID()), F("mappedSystemPartition", device));
  return Ok();
}

Status CommentSwapLineInFstab(const Context& ctx, const std::string& rootDir,
                              const std::string& mappedDevice) {
  MountOutcome m = mountDevice(ctx, mappedDevice, rootDir);
  if (!m.ok()) {
    LogMountFailed(ctx, mappedDevice, rootDir, m);
    return ToolError(*m.error, m.output);
  }
  MountGuard mounted(&ctx, mappedDevice, rootDir);

  proc::RunResult r;
  Result<std::string> fstab = GuestPath(rootDir, "etc/fstab");
  if (fstab) {
    r = ctx.runner->Run(proc::Command{.program = "sed",
                                      .args = {"-i", "/swap/s/^/#/", *fstab}});
  } else {
    r.error = fstab.error();
  }
  if (!r.ok()) {
    ctx.logger.Error("comment swap line in /etc/fstab failed",
                     F("TaskID", ctx.ID()), log::Err(*r.error),
                     F("stdout", r.output));
    return ToolError(*r.error, r.output);
  }
  return Ok();
}

}  // namespace kestrova::convert
