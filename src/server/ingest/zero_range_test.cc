// Tests of Zeroer: real files on tmpfs (/dev/shm, which punches holes) and on
// the temporary directory's file system (normally one with ZERO_RANGE), and
// the primitive chosen for each kind of target through the ZeroCalls seams.
#include "server/ingest/zero_range.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/testing/temp_dir.h"

namespace kestrova::server::ingest {
namespace {

using ::kestrova::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr int64_t kMiB = int64_t{1} << 20;
// Long enough that only the case meant to grow the file ends beyond it: the longest other range
// ends exactly here, at 2 MiB + 1 MiB.
constexpr int64_t kFileSize = 3 * kMiB;

// Reads through a descriptor of its own, so the result does not depend on the writer's file
// position. A read error ends the loop just as the end of the file does, and then shows up as a
// short string in the caller's comparison.
std::string ReadAll(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  std::string out;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
    out.append(buf, n);
  return out;
}

// A file of kFileSize bytes of 0xAA, open for writing.
UniqueFd StaleFile(const std::string& path) {
  // O_TRUNC matters because successive cases reuse one path: each must start from exactly
  // kFileSize stale bytes, whatever size the previous case left.
  UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.valid()) << path;
  const std::string stale(kFileSize, '\xAA');
  EXPECT_EQ(::pwrite(fd.get(), stale.data(), stale.size(), 0), kFileSize);
  return fd;
}

TEST(ZeroerTest, StaleBytesOnRealFilesReadZero) {
  TempDir shm("/dev/shm/kestrova-zero");  // an absolute prefix replaces /tmp
  TempDir tmp;
  ASSERT_FALSE(shm.path().empty());
  ASSERT_FALSE(tmp.path().empty());

  // The unaligned range covers bytes 1000 up to 2098485, so neither end falls on a page or sector
  // boundary. The last range ends at 4194816, which is 1 MiB + 512 past the old end, and starts
  // inside the file, so it leaves no gap.
  struct Case {
    const char* name;
    int64_t offset, length;
  } cases[] = {
      {"one aligned MiB", kMiB, kMiB},
      {"unaligned head and tail", 1000, 2 * kMiB + 333},
      {"inside one page", 4097, 10},
      {"up to the end", 2 * kMiB, kMiB},
      {"past the end grows the file", 2 * kMiB + 512, 2 * kMiB},
  };
  for (const std::string& dir : {shm.path(), tmp.path()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} in {}", c.name, dir));
      const std::string path = dir + "/disk.img";
      UniqueFd fd = StaleFile(path);
      Zeroer zeroer(fd.get(), path);
      ASSERT_TRUE(zeroer.Zero(c.offset, c.length));
      // A second range through the same Zeroer takes the remembered route.
      ASSERT_TRUE(zeroer.Zero(0, 7));

      const int64_t end = c.offset + c.length;
      // Built at the final size, as a plain write would leave it. Any 0xAA filled in past the old
      // end is overwritten by the next line, because a range that grows the file also covers all
      // the new bytes.
      std::string want(std::max(kFileSize, end), '\xAA');
      want.replace(c.offset, c.length, c.length, '\0');
      want.replace(0, 7, 7, '\0');
      const std::string got = ReadAll(path);
      // Must stop the test on a difference: std::mismatch below walks `want` for the length of
      // `got` and would run off a shorter string.
      ASSERT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want)
          << "first difference at "
          << std::mismatch(got.begin(), got.end(), want.begin()).first -
                 got.begin();
    }
  }
}

TEST(ZeroerTest, RangesAWriteWouldRefuse) {
  TempDir tmp;
  const std::string path = tmp / "disk.img";
  UniqueFd fd = StaleFile(path);
  const std::string invalid = "write " + path + ": invalid argument";
  // The check for bad arguments comes before the early return for a zero length, so -1+0 is an
  // error while 4096+0 succeeds. The overflow case misses by one: with length 11 the largest
  // offset accepted is max - 11, and max - 10 is refused.
  struct Case {
    int64_t offset, length;
    std::string error;  // empty: succeeds without touching the file
  } cases[] = {
      {-4096, 4096, invalid},
      {-1, 0, invalid},  // as an empty write at a negative offset
      {0, -1, invalid},
      {std::numeric_limits<int64_t>::max() - 10, 11, invalid},
      {4096, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}+{}", c.offset, c.length));
    Status st = ZeroRange(fd.get(), c.offset, c.length, path);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_TRUE(st.error().Is(EINVAL));
    }
  }
  // Checked once after all the cases, since neither a refused nor an empty range may change a
  // byte.
  EXPECT_EQ(ReadAll(path), std::string(kFileSize, '\xAA'));
}

// Records every call a Zeroer makes as text ("zero 0+4096", "punch ...",
// "zeroout ...", "write ...") and answers from per-call scripts.
struct FakeTarget {
  // The file type bits that Zeroer::Examine sees; they pick the route for the whole life of the
  // Zeroer.
  mode_t mode = S_IFREG;
  int block_size = 512;
  // For each of the three errno fields, 0 makes the call succeed and any other value makes every
  // such call fail with it.
  int zero_range_errno = 0;
  int punch_errno = 0;
  int zeroout_errno = 0;
  // What fstat reports. Recorded writes do not change it.
  off_t size = kFileSize;
  std::vector<std::string> calls;

  // The lambdas hold `this`, so the FakeTarget must outlive the returned calls and stay where it
  // is. In return, a field changed after Calls() still takes effect.
  ZeroCalls Calls() {
    ZeroCalls c;
    c.fstat = [this](int, struct stat* st) {
      st->st_mode = mode;
      st->st_size = size;
      return 0;
    };
    c.block_size = [this](int, int* size) {
      *size = block_size;
      return 0;
    };
    c.fallocate = [this](int, int mode, off_t off, off_t len) {
      const bool zero = mode == FALLOC_FL_ZERO_RANGE;
      EXPECT_TRUE(zero || mode == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE));
      calls.push_back(
          fmt::format("{} {}+{}", zero ? "zero" : "punch", off, len));
      // Set last, after the formatting and the push_back, which may themselves change errno; the
      // Zeroer reads it as soon as the call returns -1.
      errno = zero ? zero_range_errno : punch_errno;
      return errno == 0 ? 0 : -1;
    };
    c.zeroout = [this](int, uint64_t range[2]) {
      calls.push_back(fmt::format("zeroout {}+{}", range[0], range[1]));
      errno = zeroout_errno;
      return errno == 0 ? 0 : -1;
    };
    c.pwrite = [this](int, const void* buf, size_t n, off_t off) -> ssize_t {
      EXPECT_EQ(std::string(static_cast<const char*>(buf), n),
                std::string(n, '\0'));
      calls.push_back(fmt::format("write {}+{}", off, n));
      // The full count is always accepted, so each recorded write is one pass of the WriteZeros
      // loop.
      return static_cast<ssize_t>(n);
    };
    return c;
  }
};

TEST(ZeroerTest, RegularFileFallbacksAreRemembered) {
  struct Case {
    const char* name;
    int zero_range_errno, punch_errno;
    // Matters only after a successful punch. With 5000, the first range ends at 12288, so byte
    // 12287 is written to grow the file; the second ends at 10, inside the file, and needs no
    // write.
    off_t size;
    std::vector<std::string> calls;  // for Zero(4096, 8192) then Zero(0, 10)
  } cases[] = {
      {"zero range", 0, 0, kFileSize, {"zero 4096+8192", "zero 0+10"}},
      {"no zero range",
       EOPNOTSUPP,
       0,
       kFileSize,
       {"zero 4096+8192", "punch 4096+8192", "punch 0+10"}},
      {"zero range refused as invalid",
       EINVAL,
       0,
       kFileSize,
       {"zero 4096+8192", "punch 4096+8192", "punch 0+10"}},
      {"punched past the end: the last byte grows the file",
       EOPNOTSUPP,
       0,
       5000,
       {"zero 4096+8192", "punch 4096+8192", "write 12287+1", "punch 0+10"}},
      {"neither",
       EOPNOTSUPP,
       EOPNOTSUPP,
       kFileSize,
       {"zero 4096+8192", "punch 4096+8192", "write 4096+8192", "write 0+10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTarget t;
    t.zero_range_errno = c.zero_range_errno;
    t.punch_errno = c.punch_errno;
    t.size = c.size;
    Zeroer zeroer(3, "/dev/x", t.Calls());
    // Both ranges must go through one Zeroer, as the refusals are remembered in its members;
    // ZeroRange would start afresh each time.
    ASSERT_TRUE(zeroer.Zero(4096, 8192));
    ASSERT_TRUE(zeroer.Zero(0, 10));
    EXPECT_THAT(t.calls, ElementsAreArray(c.calls));
  }
}

TEST(ZeroerTest, WrittenZerosComeInChunks) {
  FakeTarget t;
  t.mode = S_IFCHR;  // neither file nor block device
  // Each write starts where the last ended: 100 + 1048576 = 1048676, then 2097252, which leaves 5
  // bytes.
  ASSERT_TRUE(ZeroRange(3, 100, 2 * kMiB + 5, "/dev/x", t.Calls()));
  EXPECT_THAT(t.calls, ElementsAre("write 100+1048576", "write 1048676+1048576",
                                   "write 2097252+5"));
}

TEST(ZeroerTest, BlockDevices) {
  struct Case {
    const char* name;
    // With 4096, the range 1000+10000 ends at 11000: its start rounds up to 4096 and its end down
    // to 8192, leaving a head of 3096 bytes and a tail of 2808 to write. A reported size of 0 is
    // ignored and the default of 512 stays.
    int block_size;
    int zeroout_errno;
    int64_t offset, length;
    std::vector<std::string> calls;  // then Zero(8192, 4096)
  } cases[] = {
      {"aligned", 512, 0, 0, kMiB, {"zeroout 0+1048576", "zeroout 8192+4096"}},
      {"unaligned head and tail written",
       4096,
       0,
       1000,
       10000,
       {"write 1000+3096", "zeroout 4096+4096", "write 8192+2808",
        "zeroout 8192+4096"}},
      {"within one logical block",
       4096,
       0,
       4097,
       100,
       {"write 4097+100", "zeroout 8192+4096"}},
      {"512 bytes is the least block size",
       0,
       0,
       512,
       512,
       {"zeroout 512+512", "zeroout 8192+4096"}},
      {"no zeroout",
       512,
       EOPNOTSUPP,
       0,
       1024,
       {"zeroout 0+1024", "write 0+1024", "write 8192+4096"}},
      {"range refused: written, tried again next time",
       512,
       EINVAL,
       0,
       1024,
       {"zeroout 0+1024", "write 0+1024", "zeroout 8192+4096",
        "write 8192+4096"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTarget t;
    t.mode = S_IFBLK;
    t.block_size = c.block_size;
    t.zeroout_errno = c.zeroout_errno;
    Zeroer zeroer(3, "/dev/x", t.Calls());
    ASSERT_TRUE(zeroer.Zero(c.offset, c.length));
    // Aligned for both block sizes used here, so it shows whether zeroout is still tried:
    // EOPNOTSUPP turns it off for good, EINVAL only for that range.
    ASSERT_TRUE(zeroer.Zero(8192, 4096));
    EXPECT_THAT(t.calls, ElementsAreArray(c.calls));
  }
}

TEST(ZeroerTest, FailuresReadLikeWriteErrors) {
  struct Case {
    const char* name;
    mode_t mode;
    // The punch case needs EOPNOTSUPP from zero range first, or punching would never be reached.
    // EIO and EPERM are not among the errors that lead to a fallback, so they come back to the
    // caller.
    int zero_range_errno, punch_errno, zeroout_errno;
    int want;
  } cases[] = {
      {"zero range", S_IFREG, EIO, 0, 0, EIO},
      {"punch", S_IFREG, EOPNOTSUPP, EPERM, 0, EPERM},
      {"zeroout", S_IFBLK, 0, 0, EPERM, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTarget t;
    t.mode = c.mode;
    t.zero_range_errno = c.zero_range_errno;
    t.punch_errno = c.punch_errno;
    t.zeroout_errno = c.zeroout_errno;
    Status st = ZeroRange(3, 0, 4096, "/dev/x", t.Calls());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "write /dev/x: " + ErrnoMessage(c.want));
    EXPECT_TRUE(st.error().Is(c.want));
  }

  FakeTarget t;
  ZeroCalls calls = t.Calls();
  // Fails in Examine, before a route is chosen, hence the "fstat" prefix instead of "write".
  calls.fstat = [](int, struct stat*) {
    errno = EBADF;
    return -1;
  };
  Status st = ZeroRange(3, 0, 4096, "/dev/x", calls);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "fstat /dev/x: bad file descriptor");

  calls = t.Calls();
  // A write that returns 0 sets no errno and makes no progress, so WriteZeros has to report it
  // rather than loop forever.
  calls.pwrite = [](int, const void*, size_t, off_t) -> ssize_t { return 0; };
  t.mode = S_IFCHR;
  st = ZeroRange(3, 0, 4096, "/dev/x", calls);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write /dev/x: short write");
}

}  // namespace
}  // namespace kestrova::server::ingest
