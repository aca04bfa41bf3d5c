#include "server/ingest/zero_range.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

namespace kestrova::server::ingest {
namespace {

// Source of written zeros. Never written to, so it stays in .bss and every
// page of it is the kernel's shared zero page: it costs no memory.
constexpr size_t kZeroChunk = size_t{1} << 20;
alignas(4096) char zero_chunk[kZeroChunk];

// The primitive is missing on this target, not refused for this range.
bool Unsupported(int err) {
  return err == EOPNOTSUPP || err == ENOTTY || err == ENOSYS;
}

}  // namespace

Zeroer::Zeroer(int fd, std::string path, ZeroCalls calls)
    : fd_(fd), path_(std::move(path)), calls_(std::move(calls)) {}

Status Zeroer::Zero(int64_t offset, int64_t length) {
  if (offset < 0 || length < 0 ||
      offset > std::numeric_limits<int64_t>::max() - length) {
    return SysError("write", path_, EINVAL);
  }
  if (length == 0) return Ok();
  RETURN_IF_ERROR(Examine());
  switch (kind_) {
    case Kind::kBlock:
      return ZeroBlockDevice(offset, length);
    case Kind::kFile:
      return ZeroFile(offset, length);
    default:
      return WriteZeros(offset, length);
  }
}

Status Zeroer::Examine() {
  if (kind_ != Kind::kUnknown) return Ok();
  struct stat st {};
  const int rc = calls_.fstat ? calls_.fstat(fd_, &st) : ::fstat(fd_, &st);
  if (rc != 0) return SysError("fstat", path_, errno);
  if (S_ISBLK(st.st_mode)) {
    kind_ = Kind::kBlock;
    // BLKZEROOUT takes only whole logical blocks; 512 is the least any
    // device has.
    int size = 0;
    const int got = calls_.block_size ? calls_.block_size(fd_, &size)
                                      : ::ioctl(fd_, BLKSSZGET, &size);
    if (got == 0 && size >= 512) block_size_ = size;
  } else if (S_ISREG(st.st_mode)) {
    kind_ = Kind::kFile;
  } else {
    kind_ = Kind::kOther;
  }
  return Ok();
}

Status Zeroer::ZeroBlockDevice(int64_t offset, int64_t length) {
  const int64_t end = offset + length;
  if (!zeroout_ok_ || length < block_size_) return WriteZeros(offset, length);
  const int64_t first = (offset + block_size_ - 1) / block_size_ * block_size_;
  const int64_t last = end / block_size_ * block_size_;
  if (first >= last) return WriteZeros(offset, length);

  RETURN_IF_ERROR(WriteZeros(offset, first - offset));
  uint64_t range[2] = {static_cast<uint64_t>(first),
                       static_cast<uint64_t>(last - first)};
  int rc;
  do {
    rc = calls_.zeroout ? calls_.zeroout(fd_, range)
                        : ::ioctl(fd_, BLKZEROOUT, range);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (Unsupported(err)) {
      zeroout_ok_ = false;
    } else if (err != EINVAL && err != EBUSY) {
      return SysError("write", path_, err);
    }
    // EINVAL: a range the device will not zero this way (e.g. past its end,
    // where the write below reports what a write of it would). EBUSY: the
    // kernel could not drop its cached pages of the range, which a plain
    // write does not need.
    RETURN_IF_ERROR(WriteZeros(first, last - first));
  }
  return WriteZeros(last, end - last);
}

Status Zeroer::ZeroFile(int64_t offset, int64_t length) {
  auto fallocate = [&](int mode) {
    int rc;
    do {
      rc = calls_.fallocate ? calls_.fallocate(fd_, mode, offset, length)
                            : ::fallocate(fd_, mode, offset, length);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  };
  if (zero_range_ok_) {
    const int err = fallocate(FALLOC_FL_ZERO_RANGE);
    if (err == 0) return Ok();
    if (!Unsupported(err) && err != EINVAL) {
      return SysError("write", path_, err);
    }
    zero_range_ok_ = false;
  }
  if (punch_ok_) {
    const int err = fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE);
    if (err == 0) return Extend(offset + length);
    if (!Unsupported(err) && err != EINVAL) {
      return SysError("write", path_, err);
    }
    punch_ok_ = false;
  }
  return WriteZeros(offset, length);
}

// A hole punched past the end of the file leaves its size alone; a write of
// the range would have grown it, so the last byte is written. Never shrinks
// the file, whatever other writers do meanwhile.
Status Zeroer::Extend(int64_t end) {
  struct stat st {};
  const int rc = calls_.fstat ? calls_.fstat(fd_, &st) : ::fstat(fd_, &st);
  if (rc != 0) return SysError("fstat", path_, errno);
  if (st.st_size >= end) return Ok();
  return WriteZeros(end - 1, 1);
}

Status Zeroer::WriteZeros(int64_t offset, int64_t length) {
  while (length > 0) {
    const size_t count =
        static_cast<size_t>(std::min<int64_t>(length, kZeroChunk));
    const ssize_t n = calls_.pwrite
                          ? calls_.pwrite(fd_, zero_chunk, count, offset)
                          : ::pwrite(fd_, zero_chunk, count, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path_, errno);
    }
    if (n == 0) {
      return Error("write " + path_ + ": short write",
                   std::make_error_code(std::errc::io_error));
    }
    offset += n;
    length -= n;
  }
  return Ok();
}

Status ZeroRange(int fd, int64_t offset, int64_t length,
                 const std::string& path, const ZeroCalls& calls) {
  return Zeroer(fd, path, calls).Zero(offset, length);
}

}  // namespace kestrova::server::ingest
