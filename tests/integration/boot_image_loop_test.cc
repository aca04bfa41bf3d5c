// Boot image capture from a reference disk on a loop device, and the
// captured images written back by bootFill, in the real conversion
// appliance, onto overlays of target disk images partitioned the way the
// set-up partitions a Windows Server 2012 target.
//
// The reference is a synthetic disk image in /dev/shm (MBR with 55 AA,
// partition 1 at 1 MiB of 349 or 350 MiB whose boot sector ends in 55 AA and
// whose first, middle and last MiB carry a pattern), attached read-only with
// partition scanning (partx -a when the nodes do not appear), so the capture
// must work without write access and must match what the kernel shows as
// partition 1. Needs root, losetup and parted (and the appliance's kernel
// for bootFill); skipped otherwise. Loop devices are detached and files
// removed on every exit.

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

#include "appliance_testing.h"
#include "common/fd.h"
#include "common/fs.h"
#include "convert/appliance/overlays.h"
#include "convert/run/guest_disks.h"
#include "convert/testing.h"
#include "convert/windows/boot_image.h"
#include "convert/windows/boot_image_testing.h"
#include "convert/windows/windows_boot.h"
#include "proc/runner.h"

namespace kestrova::convert {
namespace {

using testing::kMiB;
using testing::LogCapture;
using testing::ReadAt;
using testing::SameBytes;

constexpr const char* kParted = "/usr/sbin/parted";

class BootImageLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach loop devices";
    if (!fs::Exists(kParted))
      GTEST_SKIP() << "parted not installed at " << kParted;
    for (const char* tool : {"losetup", "partx", "dd"}) {
      if (runner_->LookPath(tool).empty())
        GTEST_SKIP() << tool << " is not installed";
    }
    char tmpl[] = "/dev/shm/kestrova-bootimg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }

  void TearDown() override {
    for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) {
      auto r = runner_->Run({.program = "losetup", .args = {"-d", *it}});
      EXPECT_TRUE(r.ok()) << "losetup -d " << *it << ": " << r.output;
    }
    std::error_code ec;
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
  }

  // Attaches `image` with partition scanning; returns the loop device, whose
  // partition 1 node exists on return (empty after a failure).
  std::string Attach(const std::string& image, bool read_only) {
    std::vector<std::string> args = {"--find", "--show", "--partscan"};
    if (read_only) args.push_back("--read-only");
    args.push_back(image);
    auto r = runner_->Run({.program = "losetup", .args = args});
    if (!r.ok()) {
      ADD_FAILURE() << "losetup: " << r.output;
      return "";
    }
    std::string loop = r.output.substr(0, r.output.find('\n'));
    loops_.push_back(loop);
    for (int i = 0; i < 30 && !fs::Exists(loop + "p1"); ++i) {
      if (i == 10) runner_->Run({.program = "partx", .args = {"-a", loop}});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!fs::Exists(loop + "p1")) {
      ADD_FAILURE() << loop << "p1 did not appear";
      return "";
    }
    return loop;
  }

  std::string tmp_;
  std::shared_ptr<proc::Runner> runner_ = proc::NewRealRunner();
  std::vector<std::string> loops_;
};

// Both a reference partition of the version's full size (350 MiB for 2012)
// and one a MiB short (as earlier set-ups laid it out) are captured and
// written into partition 1 of a target each, which holds the full size. One
// appliance fills both targets; they are compared once committed.
TEST_F(BootImageLoopTest, CaptureFromLoopDeviceThenBootFill) {
  if (std::string why = testing::ApplianceKernel(); !why.empty())
    GTEST_SKIP() << why;
  const std::vector<int64_t> sizes = {350 * kMiB, 349 * kMiB};
  std::vector<std::string> targets, tables, refs, out_dirs;
  for (const int64_t part : sizes) {
    SCOPED_TRACE(part / kMiB);
    const std::string mib = std::to_string(part / kMiB);
    const std::string target = tmp_ + "/target-" + mib + ".img";
    ASSERT_TRUE(fs::WriteFile(target, "", 0600));
    ASSERT_EQ(::truncate(target.c_str(), 400 * kMiB), 0);
    auto mk =
        runner_->Run({.program = kParted,
                      .args = {"-s", target, "mklabel", "msdos", "mkpart",
                               "primary", "ntfs", "1MiB", "351MiB", "mkpart",
                               "primary", "ntfs", "351MiB", "100%"}});
    ASSERT_TRUE(mk.ok()) << mk.output;
    targets.push_back(target);
    tables.push_back(ReadAt(target, 446, 66));

    const std::string ref_image = tmp_ + "/reference-" + mib + ".img";
    ASSERT_TRUE(testing::WriteReferenceDisk(
        ref_image, {.disk_bytes = 400 * kMiB, .part_bytes = part}));
    const std::string ref = Attach(ref_image, /*read_only=*/true);
    ASSERT_FALSE(ref.empty());
    refs.push_back(ref_image);

    const std::string out = tmp_ + "/boot-" + mib;
    auto got = CaptureBootImages(
        {.version = "Windows Server 2012 R2", .disk = ref, .out_dir = out});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->version, "2012");
    EXPECT_EQ(got->boot_bytes, part);
    EXPECT_EQ(*fs::ReadFile(out + "/2012.mbr"), testing::BootCode());
    std::string why;
    EXPECT_TRUE(SameBytes(out + "/2012.boot", 0, ref + "p1", 0, part, &why))
        << "image vs the kernel's partition 1: " << why;
    out_dirs.push_back(out);
  }

  {
    auto overlays = Overlays::Create(runner_, tmp_ + "/run", targets);
    ASSERT_TRUE(overlays) << overlays.error().text();
    auto launched = testing::LaunchTcgAppliance(overlays->paths());
    ASSERT_TRUE(launched) << launched.error().text();
    Appliance& g = **launched;
    // The task's names of the targets; the host-side partition refresh
    // finds them and runs nothing real (the runner is a fake).
    std::vector<std::string> names;
    for (size_t i = 0; i < targets.size(); ++i) {
      names.push_back(tmp_ + "/vd" + static_cast<char>('b' + i));
      std::filesystem::create_symlink(targets[i], names.back());
    }
    GuestDisks disks(names, {g.Drive(0), g.Drive(1)});
    for (size_t i = 0; i < targets.size(); ++i) {
      SCOPED_TRACE(names[i]);
      LogCapture logs;
      Context ctx = testing::MakeContext(
          tmp_ + "/ctx", std::make_shared<proc::FakeRunner>(), logs);
      ctx.paths.boot_image_dir = out_dirs[i];
      ctx.task->HostOsName = "Windows Server 2012 R2 Datacenter";
      ctx.appliance = &g;
      ctx.guest_disks = &disks;
      auto st = bootFill(ctx, names[i]);
      ASSERT_TRUE(st) << st.error().text();
    }
    ASSERT_TRUE(g.Shutdown());
    ASSERT_TRUE(overlays->Commit());
  }

  for (size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(sizes[i] / kMiB);
    EXPECT_EQ(ReadAt(targets[i], 0, 446), testing::BootCode());
    EXPECT_EQ(ReadAt(targets[i], 446, 66), tables[i])
        << "partition table changed";
    std::string why;
    EXPECT_TRUE(SameBytes(targets[i], kMiB, refs[i], kMiB, sizes[i], &why))
        << "target partition 1 vs the reference's: " << why;
  }
}

// A GPT disk is refused with its reason, and leaves nothing behind.
TEST_F(BootImageLoopTest, CaptureRefusesAGptDisk) {
  const std::string out = tmp_ + "/boot";
  const std::string gpt_image = tmp_ + "/gpt.img";
  ASSERT_TRUE(fs::WriteFile(gpt_image, "", 0600));
  ASSERT_EQ(::truncate(gpt_image.c_str(), 64 * kMiB), 0);
  auto mk = runner_->Run({.program = kParted,
                          .args = {"-s", gpt_image, "mklabel", "gpt", "mkpart",
                                   "sys", "1MiB", "60MiB"}});
  ASSERT_TRUE(mk.ok()) << mk.output;
  const std::string gpt = Attach(gpt_image, /*read_only=*/true);
  ASSERT_FALSE(gpt.empty());
  auto refused =
      CaptureBootImages({.version = "2008", .disk = gpt, .out_dir = out});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(),
              ::testing::HasSubstr("GPT partition table"));
  EXPECT_FALSE(fs::Exists(out + "/2008.mbr"));
}

}  // namespace
}  // namespace kestrova::convert
