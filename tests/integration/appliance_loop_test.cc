// The conversion appliance on real overlays: a hostile guest's links and
// programs reach nothing of this machine, a dropped overlay leaves the target
// as it was, a committed one lands whole.
//
// The "machine files" a hostile guest aims at live on a scratch file system
// of the test's own (an ext4 loop device mounted below the test's
// directory), never on this machine's disk: an escape could hurt only the
// scratch, and the test would see it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/fs.h"
#include "convert/appliance/guestfs_appliance.h"
#include "convert/appliance/kernel_testing.h"
#include "convert/appliance/overlays.h"
#include "proc/runner.h"
#include "proc/testing.h"

namespace kestrova::convert {
namespace {

namespace stdfs = std::filesystem;
using proc::testing::LoopScratch;
using proc::testing::MountsUnder;

std::string Sha256(proc::Runner& runner, const std::string& path) {
  auto r = runner.Run({.program = "sha256sum", .args = {path}});
  return r.output.substr(0, 64);
}

// Every file below `dir` with its content, as one text.
std::string TreeText(const std::string& dir) {
  std::ostringstream out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    out << e.path().string();
    if (e.is_regular_file()) {
      out << "=" << fs::ReadFile(e.path().string()).value_or("?");
    }
    out << "\n";
  }
  return out.str();
}

class ApplianceLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop devices, mount)";
    if (std::string why = testing::ApplianceKernelMissing(); !why.empty())
      GTEST_SKIP() << why;
    scratch_ = std::make_unique<LoopScratch>(runner_, "/tmp/kestrova-appl-XXXXXX");
    dir_ = scratch_->dir();
    ASSERT_FALSE(dir_.empty());

    // The machine files a hostile guest aims at, on a file system of the
    // test's own.
    machine_ = dir_ + "/machine";
    stdfs::create_directories(machine_);
    std::string img = scratch_->NewImage("machine.img", 16 << 20);
    ASSERT_TRUE(scratch_->Run("mkfs.ext4", {"-q", "-F", img}).ok());
    std::string loop = scratch_->Attach(img, 0);
    ASSERT_FALSE(loop.empty());
    ASSERT_TRUE(scratch_->Run("mount", {loop, machine_}).ok());
    for (const char* d : {"default", "boot/grub", "etc"}) {
      stdfs::create_directories(machine_ + "/" + d);
    }
    std::ofstream(machine_ + "/default/grub") << "GRUB_TIMEOUT=5 # machine\n";
    std::ofstream(machine_ + "/boot/grub/grub.cfg") << "machine grub.cfg\n";
    std::ofstream(machine_ + "/etc/fstab.old") << "machine fstab.old\n";
    std::ofstream(machine_ + "/etc/hostname") << "conversion-machine\n";
    machine_before_ = TreeText(machine_);

    // The guest: an ext4 file system (the whole target disk) with a shell,
    // and links that lead out of it to the machine files.
    std::string tree = dir_ + "/tree";
    for (const char* d : {"etc", "bin", "dev", "proc", "sys", "tmp"}) {
      stdfs::create_directories(tree + "/" + d);
    }
    std::ofstream(tree + "/etc/fstab") << "/dev/sda1 / ext4 defaults 0 1\n";
    stdfs::create_symlink(machine_ + "/default", tree + "/etc/default");
    stdfs::create_symlink(machine_ + "/etc/fstab.old", tree + "/etc/fstab.old");
    stdfs::create_symlink(machine_ + "/boot", tree + "/boot");
    stdfs::create_symlink(machine_ + "/boot/grub/grub.cfg",
                          tree + "/etc/grub2.cfg");
    stdfs::copy_file("/bin/busybox", tree + "/bin/busybox");
    stdfs::create_symlink("busybox", tree + "/bin/sh");
    disk_ = scratch_->NewImage("target.img", 64 << 20);
    ASSERT_TRUE(
        scratch_->Run("mkfs.ext4", {"-q", "-F", "-d", tree, disk_}).ok());
    disk_before_ = Sha256(*runner_, disk_);
  }

  void TearDown() override {
    if (!scratch_) return;
    if (!machine_.empty()) {
      EXPECT_EQ(TreeText(machine_), machine_before_)
          << "a guest reached a machine file";
      (void)scratch_->Run("umount", {machine_});
    }
    scratch_.reset();
    EXPECT_TRUE(MountsUnder(dir_).empty());
  }

  Result<std::unique_ptr<Appliance>> Launch(const Overlays& overlays) {
    ApplianceOptions options;
    options.drives = overlays.paths();
    options.force_tcg = true;  // this machine kind's KVM cannot run a guest
    return LaunchGuestfsAppliance(options);
  }

  std::shared_ptr<proc::Runner> runner_ = proc::NewRealRunner();
  std::unique_ptr<LoopScratch> scratch_;
  std::string dir_, machine_, machine_before_, disk_, disk_before_;
};

TEST_F(ApplianceLoopTest, HostileGuestReachesNothingAndADroppedOverlayLeavesTheDisk) {
  auto overlays = Overlays::Create(runner_, dir_ + "/run", {disk_});
  ASSERT_TRUE(overlays) << overlays.error().text();
  auto a = Launch(*overlays);
  ASSERT_TRUE(a) << a.error().text();
  Appliance& g = **a;
  ASSERT_TRUE(g.Mount(g.Drive(0), "/"));

  // The steps' own writes through the guest's links stay in the guest:
  // an absolute link resolves inside it, where the machine's paths do not
  // exist.
  auto text = g.ReadFile("/etc/fstab");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "/dev/sda1 / ext4 defaults 0 1\n");
  EXPECT_FALSE(g.Copy("/etc/fstab", "/etc/fstab.old"));
  EXPECT_FALSE(g.WriteFile("/etc/default/grub", "GRUB_TIMEOUT=0\n"));
  (void)g.RemoveAll("/boot/grub");  // the guest's link, not the machine's tree
  EXPECT_FALSE(*g.IsFile("/etc/grub2.cfg"));

  // The guest's own program, hostile: it sees the appliance's /proc, /dev
  // and no network, never this machine's.
  auto out = g.Command(
      {"/bin/sh", "-c",
       "cat /proc/1/root" + machine_ + "/etc/hostname 2>&1;"
       "echo escaped > /proc/1/root" + machine_ + "/default/grub 2>&1;"
       "mknod /tmp/disk b 253 0 2>&1 && echo mknod-ok;"
       "cat /tmp/disk 2>&1 | head -c 0;"
       "mount -t ext4 /dev/vda /tmp 2>&1;"
       "echo hi | nc -w 2 127.0.0.1 22 2>&1;"
       "echo done"},
      std::chrono::seconds(120));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_NE(out->find("done"), std::string::npos) << *out;
  EXPECT_EQ(out->find("conversion-machine"), std::string::npos) << *out;

  ASSERT_TRUE(g.Shutdown());
  overlays->Drop();
  EXPECT_FALSE(stdfs::exists(dir_ + "/run"));
  EXPECT_EQ(Sha256(*runner_, disk_), disk_before_);
}

TEST_F(ApplianceLoopTest, CommittedOverlayLandsAndTimeLimitEndsTheAppliance) {
  {
    auto overlays = Overlays::Create(runner_, dir_ + "/run", {disk_});
    ASSERT_TRUE(overlays) << overlays.error().text();
    auto a = Launch(*overlays);
    ASSERT_TRUE(a) << a.error().text();
    Appliance& g = **a;
    ASSERT_TRUE(g.Mount(g.Drive(0), "/"));
    ASSERT_TRUE(g.WriteFile("/etc/fstab", "UUID=x / ext4 defaults 0 1\n"));
    ASSERT_TRUE(g.Shutdown());
    EXPECT_EQ(Sha256(*runner_, disk_), disk_before_);  // nothing yet
    ASSERT_TRUE(overlays->Commit());
    EXPECT_FALSE(stdfs::exists(dir_ + "/run"));
  }
  auto cat = scratch_->Run("debugfs", {"-R", "cat /etc/fstab", disk_});
  EXPECT_NE(cat.output.find("UUID=x / ext4 defaults 0 1"), std::string::npos)
      << cat.output;
  EXPECT_TRUE(scratch_->Run("e2fsck", {"-fn", disk_}).ok());

  // A guest program that never ends is bounded: the appliance is killed.
  auto overlays = Overlays::Create(runner_, dir_ + "/run2", {disk_});
  ASSERT_TRUE(overlays);
  auto a = Launch(*overlays);
  ASSERT_TRUE(a) << a.error().text();
  Appliance& g = **a;
  ASSERT_TRUE(g.Mount(g.Drive(0), "/"));
  auto out = g.Command({"/bin/sh", "-c", "sleep 600"}, std::chrono::seconds(5));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(),
            "command /bin/sh: no end within 5 s; the appliance was stopped");
  EXPECT_FALSE(g.ReadFile("/etc/fstab"));
}

}  // namespace
}  // namespace kestrova::convert
