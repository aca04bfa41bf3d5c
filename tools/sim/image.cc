/*
 * Makes and compares disk images one MiB at a time, so memory use does not grow with the image.
 * The functions share no state: each opens its own descriptors, which UniqueFd closes on every
 * return path, and reports a failed system call with the path it concerned.
 */
#include "sim/image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "common/fd.h"

namespace kestrova::sim {

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kPiece = 64 << 10;

// write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
// interrupted by a signal is repeated.
Status WriteAll(int fd, const std::string& path, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

}  // namespace

// The same seed gives the same bytes, and a longer image begins with the bytes of a shorter one,
// since a whole MiB is generated even when only part of it is written.
Status WriteTestImage(const std::string& path, int64_t size, uint32_t seed) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return SysError("open", path, errno);
  std::mt19937_64 rng(seed);
  std::string mib(kMiB, '\0');
  static const char kText[] =
      "kestrova simulated source volume line of text 0123456789\n";
  for (int64_t off = 0; off < size; off += kMiB) {
    std::fill(mib.begin(), mib.end(), '\0');
    // Leaves MiB 1, 4, 7 and so on as zeros; an image of 1 MiB or less has no such region.
    if ((off / kMiB) % 3 != 1) {
      for (int64_t p = 0; p < kMiB; p += kPiece) {
        char* dst = mib.data() + p;
        switch (rng() % 3) {
          case 0:
            for (int64_t i = 0; i < kPiece; i += 8) {
              uint64_t x = rng();
              std::memcpy(dst + i, &x, 8);
            }
            break;
          // The text is 57 bytes without its terminating NUL, so a piece of 65536 bytes ends 43
          // bytes into a line.
          case 1:
            for (int64_t i = 0; i < kPiece; ++i)
              dst[i] = kText[i % (sizeof kText - 1)];
            break;
          default:
            break;  // zeros inside a data block
        }
      }
    }
    // For a size of 2.5 MiB the third round writes 512 KiB.
    const size_t n = static_cast<size_t>(std::min(kMiB, size - off));
    RETURN_IF_ERROR(WriteAll(fd.get(), path, mib.data(), n));
  }
  return Ok();
}

Status CreateTarget(const std::string& path, int64_t size) {
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return SysError("open", path, errno);
  // O_TRUNC has dropped any old contents, so the whole length reads as zeros afterwards.
  if (::ftruncate(fd.get(), size) != 0)
    return SysError("truncate", path, errno);
  return Ok();
}

Result<int64_t> FirstDifference(const std::string& a, const std::string& b,
                                int64_t limit) {
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa.valid()) return SysError("open", a, errno);
  UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fb.valid()) return SysError("open", b, errno);
  std::string ba(kMiB, '\0'), bb(kMiB, '\0');
  for (int64_t off = 0;;) {
    const size_t want =
        limit < 0 ? kMiB : static_cast<size_t>(std::min(kMiB, limit - off));
    // Reached when `limit` bytes have matched, or at once for a limit of 0.
    if (want == 0) return -1;
    ssize_t na = ::pread(fa.get(), ba.data(), want, off);
    if (na < 0) return SysError("read", a, errno);
    ssize_t nb = ::pread(fb.get(), bb.data(), want, off);
    if (nb < 0) return SysError("read", b, errno);
    const ssize_t n = std::min(na, nb);
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(n)) != 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (ba[static_cast<size_t>(i)] != bb[static_cast<size_t>(i)])
          return off + i;
      }
    }
    // One file ended first: equal files of 10 and 12 bytes give 10.
    if (na != nb) return off + n;
    if (na == 0) return -1;
    off += na;
  }
}

// 1023 gives "1023 B", 1536 gives "1.5 KiB" and 1.5 times 2^30 gives "1.50 GiB".
std::string HumanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < kMiB) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  if (n < (int64_t{1} << 30))
    return fmt::format("{:.1f} MiB", static_cast<double>(n) / kMiB);
  return fmt::format("{:.2f} GiB", static_cast<double>(n) / (int64_t{1} << 30));
}

}  // namespace kestrova::sim
