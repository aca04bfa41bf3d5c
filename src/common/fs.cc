/*
 * File reading and writing on raw descriptors, with failures returned as errors naming the
 * operation and path. The loops resume after partial transfers and signal interruptions. The
 * atomic writer builds on WriteAll and orders its steps so that the target name never points at
 * unfinished data.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"

namespace kestrova::fs {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    // A short write is not an error: the view drops what was accepted and the loop sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteAllAndSync(int fd, std::string_view data, const std::string& path) {
  RETURN_IF_ERROR(WriteAll(fd, data, path));
  if (::fsync(fd) != 0) return SysError("fsync", path, errno);
  return Ok();
}

// The whole buffer is allocated before reading, so memory use follows `size`, not the file's
// length.
Result<std::string> ReadUpTo(int fd, size_t size, const std::string& path) {
  std::string buf(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf.data() + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

namespace {

// "task_a" gives ".", "/task_a" gives "/", and "/x/task_a" gives "/x".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return SysError("open", path, errno);
  return WriteAll(fd.get(), data, path);
}

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       mode_t mode) {
  // A unique hidden name in the same directory: two writers of one file never
  // share a temporary, and a leftover after a crash matches no reader's
  // pattern (task files start with "task_").
  std::string dir = DirOf(path);
  std::string base = path.substr(
      path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // mkostemp needs the six trailing X and overwrites them in place, so tmpl then holds the real
  // name. Staying in the target's directory keeps the rename within one file system.
  std::string tmpl = dir + "/." + base + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return SysError("open", tmpl, errno);
  const std::string& tmp = tmpl;
  // The Error argument is built before unlink runs, so the cleanup cannot disturb the errno it
  // reports.
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return e;
  };
  // mkostemp creates 0600; the umask must not narrow the requested bits either.
  if (::fchmod(fd.get(), mode) != 0) return fail(SysError("chmod", tmp, errno));
  if (auto st = WriteAll(fd.get(), data, tmp); !st) return fail(st.error());
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return fail(SysError("sync", tmp, errno));
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved at once, since building the message may change errno.
    int e = errno;
    return fail(
        Error(fmt::format("rename {} {}: {}", tmp, path, ErrnoMessage(e)),
              std::error_code(e, std::generic_category())));
  }
  // Syncing the directory makes the rename itself durable. Its result is ignored because the new
  // file is already in place.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) ::fsync(dfd.get());
  return Ok();
}

// stat follows symbolic links, so a dangling link counts as missing, as does a path that may not
// be searched.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace kestrova::fs
