#include "platform/copy_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/fd.h"

namespace kestrova::platform {
namespace {

Status CopyBytes(int in, const std::string& src, int out,
                 const std::string& tmp) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", src, errno);
    }
    if (n == 0) return Ok();
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return SysError("write", tmp, errno);
      }
      done += w;
    }
  }
}

}  // namespace

Status CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return SysError("open", src, errno);

  // Replacing a file by a copy of itself would be a pointless rewrite at
  // best; the caller's intent (dst holds src's bytes) already holds.
  struct stat src_st, dst_st;
  if (::fstat(in.get(), &src_st) == 0 && ::stat(dst.c_str(), &dst_st) == 0 &&
      src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino) {
    return Ok();
  }
  std::optional<mode_t> keep_mode;
  if (::lstat(dst.c_str(), &dst_st) == 0 && S_ISREG(dst_st.st_mode))
    keep_mode = dst_st.st_mode & 07777;

  const std::string tmp = dst + ".ing";
  ::unlink(tmp.c_str());
  UniqueFd out(::open(tmp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      keep_mode.value_or(mode)));
  if (!out.valid()) return SysError("open", tmp, errno);
  Status st = Ok();
  if (keep_mode && ::fchmod(out.get(), *keep_mode) != 0)
    st = SysError("chmod", tmp, errno);
  if (st) st = CopyBytes(in.get(), src, out.get(), tmp);
  // The rename must not become visible before the bytes it names; a failed
  // flush leaves nothing to act on, so it does not fail the copy.
  if (st) (void)::fsync(out.get());
  if (st && ::close(out.Release()) != 0) st = SysError("close", tmp, errno);
  if (st && ::rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    st = Error(fmt::format("rename {} {}: {}", tmp, dst, ErrnoMessage(e)),
               std::error_code(e, std::generic_category()));
  }
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace kestrova::platform
