// Windows boot repair on a loop-device disk laid out by the real set-up code.
//
// The disk is a sparse image in /dev/shm attached as a loop device and named
// through a private /sys/block and /dev tree (<tmp>/dev/vdb -> /dev/loopN,
// <tmp>/dev/vdb1 -> /dev/loopNp1), so the set-up finds it by serial and the
// "disk + partition number" naming holds. Task::SetupVolumes partitions it as
// for a Windows Server 2012 guest (a 350 MiB boot partition from 1 to 351
// MiB in front of the root partition); bootFill then writes generated boot images through the
// real dd, and CorrectBPB rewrites the geometry of an NTFS file system made
// by mkntfs. Nothing is mounted. Needs root, losetup, parted and the ntfs-3g
// tools; skipped otherwise. Loop devices are detached and files removed on
// every exit.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/fs.h"
#include "convert/run/context.h"
#include "convert/testing.h"
#include "convert/windows/windows_boot.h"
#include "proc/runner.h"
#include "task/task.h"
#include "task/testing.h"

namespace kestrova::convert {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr const char* kParted = "/usr/sbin/parted";

// `size` bytes of `path` from `offset`; shorter when the file ends first.
std::string ReadAt(const std::string& path, int64_t offset, size_t size) {
  std::string buf(size, '\0');
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "<open failed>";
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd.get(), buf.data() + got, size - got, offset + got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

// 1 MiB blocks, each stamped with its index, so a shifted or missing block
// shows.
std::string Block(int64_t index) {
  std::string b(kMiB, '\0');
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<char>((i * 31 + index * 7 + 1) & 0xff);
  std::string stamp = "block " + std::to_string(index);
  b.replace(0, stamp.size(), stamp);
  return b;
}

class WindowsBootLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach loop devices";
    if (!fs::Exists(kParted))
      GTEST_SKIP() << "parted not installed at " << kParted;
    for (const char* tool :
         {"losetup", "partx", "dd", "mkntfs", "ntfsfix", "ntfsinfo"}) {
      if (runner_->LookPath(tool).empty())
        GTEST_SKIP() << tool << " is not installed (ntfs-3g has mkntfs)";
    }
    char tmpl[] = "/dev/shm/kestrova-winboot-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    paths_.sys_block = tmp_ + "/sys/block/";
    paths_.dev_prefix = tmp_ + "/dev/";
    paths_.partition_tool = kParted;
    paths_.boot_image_dir = tmp_ + "/boot";
    for (const std::string& d :
         {paths_.sys_block, paths_.dev_prefix, paths_.boot_image_dir})
      std::filesystem::create_directories(d);
  }

  void TearDown() override {
    for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) {
      auto r = runner_->Run({.program = "losetup", .args = {"-d", *it}});
      EXPECT_TRUE(r.ok()) << "losetup -d " << *it << ": " << r.output;
    }
    std::error_code ec;
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
  }

  // Attaches a sparse image of `size` bytes as disk vd<letter>, found by the
  // set-up through the serial of task::testing::Uuid(letter).
  std::string Attach(char letter, int64_t size) {
    std::string name = std::string("vd") + letter;
    std::string image = tmp_ + "/" + name + ".img";
    EXPECT_TRUE(fs::WriteFile(image, "", 0600));
    EXPECT_EQ(::truncate(image.c_str(), size), 0);
    auto r = runner_->Run({.program = "losetup",
                           .args = {"--find", "--show", "--partscan", image}});
    if (!r.ok()) {
      ADD_FAILURE() << "losetup: " << r.output;
      return "";
    }
    std::string loop = r.output.substr(0, r.output.find('\n'));
    loops_.push_back(loop);
    task::testing::WriteText(paths_.sys_block + name + "/serial",
                             task::testing::Serial(letter));
    std::string disk = paths_.dev_prefix + name;
    std::filesystem::create_symlink(loop, disk);
    for (int p = 1; p <= 4; ++p) {
      std::filesystem::create_symlink(loop + "p" + std::to_string(p),
                                      disk + std::to_string(p));
    }
    return disk;
  }

  // A Windows Server 2012 task whose root volume of `root_mib` sits on vdb,
  // laid out by the set-up code; the Context runs the real tools.
  void SetUpWindows2012(int64_t disk_mib, int64_t root_mib) {
    disk_ = Attach('b', disk_mib * kMiB);
    ASSERT_FALSE(disk_.empty());
    task_ = std::make_shared<task::Task>(paths_, runner_, logs_.logger);
    task_->ID = "wb";
    task_->HostOsType = "Windows";
    task_->HostOsName = "Windows Server 2012 R2 Datacenter";
    wire::VolumeInfo root;
    root.Path = "C:";
    root.Type = "part";
    root.UseType = "root";
    root.Capacity = root_mib * kMiB;
    root.MappedUuid = task::testing::Uuid('b');
    auto st = task_->SetupVolumes({root});
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(task_->NeedBootFill);
    ctx_.task = task_;
    ctx_.paths = paths_;
    ctx_.runner = runner_;
    ctx_.logger = logs_.logger;
    // Partition nodes of a loop device can lag behind the re-read briefly.
    ctx_.sleep = [](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(std::min(d, std::chrono::milliseconds(200)));
    };
    for (int i = 0; i < 50 && !fs::Exists(disk_ + "2"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::Exists(disk_ + "2")) << "partition 2 did not appear";
  }

  proc::RunResult Run(const std::string& program,
                      std::vector<std::string> args) {
    return runner_->Run(
        {.program = program, .args = std::move(args), .c_locale = true});
  }

  std::string tmp_;
  Paths paths_;
  std::shared_ptr<proc::Runner> runner_ = proc::NewRealRunner();
  LogCapture logs_;
  std::vector<std::string> loops_;
  std::shared_ptr<task::Task> task_;
  Context ctx_;
  std::string disk_;
};

TEST_F(WindowsBootLoopTest, BootFillWritesBootCodeAndBootPartition) {
  SetUpWindows2012(400, 40);
  if (HasFatalFailure()) return;
  const std::string part = disk_ + "1";
  const std::string table = ReadAt(disk_, 446, 66);
  ASSERT_EQ(table.size(), 66u);
  ASSERT_EQ(table.substr(64), "\x55\xaa");

  // A whole 512-byte sector as the boot code image: only 446 bytes may land.
  std::string mbr(512, '\xee');
  for (int i = 0; i < 446; ++i) mbr[i] = static_cast<char>(i * 13 + 5);
  ASSERT_TRUE(fs::WriteFile(paths_.boot_image_dir + "/2012.mbr", mbr, 0644));
  const std::string boot_image = paths_.boot_image_dir + "/2012.boot";
  auto write_image = [&](int64_t mib) {
    UniqueFd fd(::open(boot_image.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    for (int64_t i = 0; i < mib; ++i) {
      std::string b = Block(i);
      ASSERT_EQ(::write(fd.get(), b.data(), b.size()),
                static_cast<ssize_t>(b.size()));
    }
  };
  auto lands = [&](int64_t mib) {
    for (int64_t i = 0; i < mib; ++i) {
      if (ReadAt(part, i * kMiB, kMiB) != Block(i)) {
        ADD_FAILURE() << "partition 1 differs from the image in MiB " << i;
        return;
      }
    }
  };

  // The set-up's partition 1 holds the whole 350 MiB: a full-size image
  // fills it to its last MiB, where NTFS keeps its backup boot sector.
  write_image(350);
  auto st = bootFill(ctx_, disk_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(ReadAt(disk_, 0, 446), mbr.substr(0, 446));
  EXPECT_EQ(ReadAt(disk_, 446, 66), table) << "partition table changed";
  lands(350);
  EXPECT_EQ(logs_.With("boot fill 2012 mbr success").size(), 1u);
  EXPECT_EQ(logs_.With("boot fill 2012 boot success").size(), 1u);

  // An image captured a MiB short (as earlier captures cut it) still goes in.
  write_image(349);
  st = bootFill(ctx_, disk_);
  ASSERT_TRUE(st) << st.error().text();
  lands(349);

  // A disk laid out before partition 1 held the whole volume (1 to 350 MiB):
  // the full-size image is refused before the disk is touched.
  auto rm = Run(kParted, {"-s", disk_, "rm", "2", "rm", "1", "mkpart",
                          "primary", "ntfs", "1MiB", "350MiB"});
  ASSERT_TRUE(rm.ok()) << rm.output;
  for (int i = 0; i < 50 && fs::Exists(disk_ + "2"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  write_image(350);
  const std::string sector_before = ReadAt(disk_, 0, 512);
  st = bootFill(ctx_, disk_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("partition " + part + " only"));
  EXPECT_EQ(ReadAt(disk_, 0, 512), sector_before);
}

TEST_F(WindowsBootLoopTest, CorrectBPBOnNtfsBootSector) {
  SetUpWindows2012(400, 40);
  if (HasFatalFailure()) return;
  const std::string part = disk_ + "2";
  auto mk = Run("mkntfs", {"-Q", "-F", "-H", "16", "-S", "32", part});
  ASSERT_TRUE(mk.ok()) << mk.output;
  ASSERT_EQ(ReadAt(part, 24, 4), std::string("\x20\x00\x10\x00", 4));

  task_->SecsPerTrack = 63;
  task_->Headers = 255;
  auto st = CorrectBPB(ctx_, part);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(ReadAt(part, 24, 4), std::string("\x3f\x00\xff\x00", 4));
  EXPECT_EQ(logs_.With("sector per track in bpb not equal with config").size(),
            1u);
  EXPECT_EQ(logs_.With("headers in bpb not equal with config").size(), 1u);
  auto info = Run("ntfsinfo", {"-m", part});
  EXPECT_TRUE(info.ok()) << info.output;
  // Only the boot sector at the start is corrected; the alternate copy at the
  // end of the volume keeps the copied geometry, which ntfsfix (without -n)
  // refreshes and which nothing reads at boot. The volume itself must stay
  // sound.
  auto fix = Run("ntfsfix", {"-n", part});
  EXPECT_THAT(fix.output, HasSubstr("Mounting volume... OK")) << fix.output;
  EXPECT_THAT(fix.output, HasSubstr("Processing of $MFT and $MFTMirr completed "
                                    "successfully"))
      << fix.output;

  // Already equal: the sector stays as it is and nothing is logged.
  const std::string sector = ReadAt(part, 0, 512);
  LogCapture quiet;
  ctx_.logger = quiet.logger;
  st = CorrectBPB(ctx_, part);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(ReadAt(part, 0, 512), sector);
  EXPECT_TRUE(quiet.Entries().empty());
}

}  // namespace
}  // namespace kestrova::convert
