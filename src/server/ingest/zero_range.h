// Making a byte range of a target device or file read as zeros.
//
// A block the source reports as all zeros carries no bytes, but its range on
// the target must still read zeros afterwards: a later snapshot cycle, or a
// set-up retried onto a disk that already holds data, finds old bytes there.
// Writing a zero buffer would cost as much as a data block, so each range goes
// through the cheapest primitive the target offers:
//   - block device: BLKZEROOUT over the part aligned to the device's logical
//     block size; an unaligned head or tail, or a device that refuses the
//     request, gets written zeros;
//   - regular file: fallocate(FALLOC_FL_ZERO_RANGE), else
//     fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE) (the file still
//     grows to cover the range, as a write would make it), else written zeros;
//   - anything else: written zeros.
// What the target refuses is remembered, so a request's later blocks go
// straight to what works.
//
// Thread-safety: a Zeroer is used by one thread at a time (one request);
// several Zeroers on the same file or device may run at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"

namespace kestrova::server::ingest {

// Seams for tests: the system calls a Zeroer makes, each with the contract
// (return value, errno) of the call it stands for. Empty members use the real
// system.
struct ZeroCalls {
  std::function<int(int fd, struct stat* st)> fstat;
  // ioctl(fd, BLKSSZGET, size).
  std::function<int(int fd, int* size)> block_size;
  // ioctl(fd, BLKZEROOUT, range), range = {start, length} in bytes.
  std::function<int(int fd, uint64_t range[2])> zeroout;
  std::function<int(int fd, int mode, off_t offset, off_t length)> fallocate;
  std::function<ssize_t(int fd, const void* buf, size_t count, off_t offset)>
      pwrite;
};

class Zeroer {
 public:
  // `fd` is open for writing and outlives the Zeroer; `path` names it in
  // errors.
  Zeroer(int fd, std::string path, ZeroCalls calls = {});

  // Makes [offset, offset + length) read as zeros. A zero length does
  // nothing. On failure returns the error a write of the range would give,
  // e.g. "write <path>: invalid argument" for a negative offset or length,
  // "write <path>: no space left on device" past the end of a device;
  // "fstat <path>: ..." when the target cannot be examined. Part of the range
  // may be zeroed when it fails.
  Status Zero(int64_t offset, int64_t length);

 private:
  enum class Kind { kUnknown, kBlock, kFile, kOther };

  Status Examine();
  Status ZeroBlockDevice(int64_t offset, int64_t length);
  Status ZeroFile(int64_t offset, int64_t length);
  Status Extend(int64_t end);
  Status WriteZeros(int64_t offset, int64_t length);

  int fd_;
  std::string path_;
  ZeroCalls calls_;
  Kind kind_ = Kind::kUnknown;
  int64_t block_size_ = 512;
  bool zeroout_ok_ = true;
  bool zero_range_ok_ = true;
  bool punch_ok_ = true;
};

// Zeroes one range with a Zeroer of its own; see Zeroer::Zero.
Status ZeroRange(int fd, int64_t offset, int64_t length,
                 const std::string& path, const ZeroCalls& calls = {});

}  // namespace kestrova::server::ingest
