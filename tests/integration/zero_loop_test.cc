// All-zero ranges on a real block device: a loop device over an image in
// /dev/shm full of stale bytes is zeroed through Zeroer (BLKZEROOUT for the
// aligned part, written zeros for the rest), then read back through the
// device and from the image behind it. Needs root and losetup; skipped
// otherwise. The loop device is detached and the image removed on every exit.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "common/fd.h"
#include "common/testing/temp_dir.h"
#include "proc/runner.h"
#include "proc/testing.h"
#include "server/ingest/zero_range.h"

namespace kestrova::server::ingest {
namespace {

using ::kestrova::testing::TempDir;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kImageSize = 8 * kMiB;

using proc::testing::LoopDevice;

std::string ReadRange(int fd, int64_t offset, int64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  EXPECT_EQ(::pread(fd, out.data(), out.size(), offset), length);
  return out;
}

TEST(ZeroLoopTest, StaleRangesReadZero) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach loop devices";
  if (::access("/dev/loop-control", F_OK) != 0)
    GTEST_SKIP() << "no loop devices (/dev/loop-control is missing)";

  TempDir dir("/dev/shm/kestrova-zero-loop");  // absolute: replaces /tmp
  ASSERT_FALSE(dir.path().empty());
  const std::string image = dir / "disk.img";
  {
    UniqueFd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    const std::string stale(kImageSize, '\xAA');
    ASSERT_EQ(::pwrite(fd.get(), stale.data(), stale.size(), 0), kImageSize);
  }
  auto runner = proc::NewRealRunner();
  auto res =
      runner->Run({.program = "losetup", .args = {"--find", "--show", image}});
  if (!res.ok() && res.output.find("not found") != std::string::npos)
    GTEST_SKIP() << "losetup is not installed";
  ASSERT_TRUE(res.ok()) << res.output;
  const std::string dev = res.output.substr(0, res.output.find('\n'));
  ASSERT_TRUE(dev.starts_with("/dev/loop")) << res.output;
  LoopDevice loop(runner, dev);

  UniqueFd fd(::open(dev.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << dev;
  int zeroouts = 0;
  ZeroCalls calls;
  calls.zeroout = [&](int f, uint64_t range[2]) {
    ++zeroouts;
    return ::ioctl(f, BLKZEROOUT, range);
  };
  Zeroer zeroer(fd.get(), dev, calls);

  struct Case {
    const char* name;
    int64_t offset, length;
    int zeroouts;  // BLKZEROOUT calls for the range
  } cases[] = {
      {"one aligned MiB", kMiB, kMiB, 1},
      {"unaligned head and tail", 3 * kMiB + 100, kMiB + 1000, 1},
      {"inside one sector", 5 * kMiB + 7, 300, 0},
  };
  std::string want(kImageSize, '\xAA');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zeroouts = 0;
    ASSERT_TRUE(zeroer.Zero(c.offset, c.length));
    EXPECT_EQ(zeroouts, c.zeroouts);
    want.replace(c.offset, c.length, c.length, '\0');
  }
  EXPECT_TRUE(ReadRange(fd.get(), 0, kImageSize) == want);

  // Past the end of the device: what fits is zeroed, and the failure reads
  // like the failure of a write there.
  Status st = zeroer.Zero(kImageSize - kMiB, 2 * kMiB);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write " + dev + ": no space left on device");
  want.replace(kImageSize - kMiB, kMiB, kMiB, '\0');

  ASSERT_EQ(::fsync(fd.get()), 0);
  EXPECT_TRUE(ReadRange(fd.get(), 0, kImageSize) == want);
  UniqueFd backing(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(backing.valid());
  const std::string landed = ReadRange(backing.get(), 0, kImageSize);
  EXPECT_TRUE(landed == want)
      << "image differs from byte "
      << std::mismatch(landed.begin(), landed.end(), want.begin()).first -
             landed.begin();
}

}  // namespace
}  // namespace kestrova::server::ingest
