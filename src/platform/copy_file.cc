#include "platform/copy_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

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

Status CopyFile(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return SysError("open", src, errno);
  const std::string tmp = dst + ".ing";
  ::unlink(tmp.c_str());
  UniqueFd out(::open(
      tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return SysError("open", tmp, errno);
  Status st = CopyBytes(in.get(), src, out.get(), tmp);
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
