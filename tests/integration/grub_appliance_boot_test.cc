// GRUB 2 installed and configured inside the conversion appliance on a real
// Debian 12 guest, then the converted target booted from its own disk under
// qemu (TCG): the firmware must reach GRUB, GRUB the kernel, and the kernel
// the guest's multi-user target.
//
// The guest is the boot proof's cached image (tools/boot-proof/make-guest.sh
// plain); its partition is copied onto a fresh msdos-labelled target image
// laid out as set-up lays out a root partition alone (1 MiB in, bootable) or
// boot and root partitions, whose first MiB is zeros: only boot code the
// step writes can start it.
// The cached image is only ever read. Nothing is mounted on this machine and
// no loop device is used: the appliance works on qcow2 overlays of image
// files, and the boot runs on a throwaway overlay.
//
// Three cases, one appliance launch each: the guest's own grub-install, the
// appliance's (the guest's i386-pc modules hidden for the run, the
// appliance built with grub-pc-bin), and the guest's with its /boot moved
// to a boot partition of its own (partition 1, the root on partition 2). Each
// takes about a minute here under TCG (launch 12 to 18 s, GRUB 11 to 19 s,
// boot 24 to 28 s); it skips itself without root or without the cached guest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "convert/appliance/guestfs_appliance.h"
#include "convert/appliance/overlays.h"
#include "convert/boot_check/boot_check.h"
#include "convert/boot_check/boot_verdict.h"
#include "convert/linux/grub_appliance.h"
#include "appliance_testing.h"
#include "proc/runner.h"
#include "proc/testing.h"

extern char** environ;

namespace kestrova::convert {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using proc::testing::LoopScratch;
using proc::testing::MountsUnder;

constexpr int64_t kMiB = 1 << 20;

std::string Cache() {
  const char* c = std::getenv("KESTROVA_CACHE");
  return c ? c : "/var/cache/kestrova-dev";
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One qemu boot of `overlay` from its own disk; returns the console's
// verdict within `bound` seconds. qemu is killed on every way out.
BootDecision BootFromDisk(const std::string& overlay,
                          const std::string& console, int64_t bound,
                          double* seconds) {
  QemuBoot boot;
  boot.accel = "tcg";
  boot.memory_mib = 1024;
  boot.overlay = overlay;
  boot.console = console;
  std::vector<std::string> args = {"qemu-system-x86_64"};
  for (std::string& a : QemuArgs(boot)) args.push_back(std::move(a));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (console + ".qemu").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const auto start = Clock::now();
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {BootVerdict::kNotChecked, "spawn qemu failed"};

  BootDecision d;
  bool exited = false;
  while (Since(start) < static_cast<double>(bound)) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string raw = fs::ReadFile(console).value_or("");
    d = DecideConsole(raw);
    if (d.verdict != BootVerdict::kUndecided) break;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      exited = true;
      d = DecideAtBound(raw, bound);
      break;
    }
  }
  if (d.verdict == BootVerdict::kUndecided) {
    d = DecideAtBound(fs::ReadFile(console).value_or(""), bound);
  }
  *seconds = Since(start);
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return d;
}

// The boot code area of the MBR of `image`.
std::string BootCode(const std::string& image) {
  std::string code(440, '\0');
  std::ifstream in(image, std::ios::binary);
  in.read(code.data(), static_cast<std::streamsize>(code.size()));
  return code;
}

class GrubApplianceBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the appliance, qemu)";
    if (std::string why = testing::ApplianceKernel(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    guest_ = Cache() + "/guest/debian12.raw";
    if (!stdfs::exists(guest_)) {
      GTEST_SKIP() << guest_
                   << " is missing (tools/boot-proof/make-guest.sh plain)";
    }
    scratch_ = std::make_unique<LoopScratch>(
        runner_, "/var/tmp/kestrova-grubappl-XXXXXX");
    dir_ = scratch_->dir();
    ASSERT_FALSE(dir_.empty());
    // The appliance with GRUB's BIOS modules, cached across runs in a cache
    // of its own.
    auto path = MakeAppliancePath(dir_ + "/appliance", kGrubAppliancePackages);
    ASSERT_TRUE(path) << path.error().text();
    path_ = *path;
    cachedir_ = Cache() + "/grub-appliance";
    stdfs::create_directories(cachedir_);
  }

  void TearDown() override {
    if (!scratch_) return;
    scratch_.reset();
    EXPECT_TRUE(MountsUnder(dir_).empty());
  }

  // A target disk holding the guest's partition as set-up lays it out: the
  // root partition alone, or after a boot partition of 256 MiB.
  std::string MakeTarget(const std::string& name, bool separate_boot) {
    const int64_t part = static_cast<int64_t>(stdfs::file_size(guest_)) - kMiB;
    const int64_t boot = separate_boot ? 256 * kMiB : 0;
    std::string image = scratch_->NewImage(name, boot + part + 2 * kMiB);
    std::string script = "label: dos\n";
    if (separate_boot) {
      script += "start=2048, size=" + std::to_string(boot / 512) +
                ", type=83, bootable\n";
    }
    script += "start=" + std::to_string((kMiB + boot) / 512) +
              ", size=" + std::to_string(part / 512) + ", type=83" +
              (separate_boot ? "" : ", bootable") + "\n";
    scratch_->Partition(image, script);
    auto r = scratch_->Run(
        "dd",
        {"if=" + guest_, "of=" + image, "bs=1M", "conv=sparse,notrunc",
         "iflag=skip_bytes,count_bytes", "oflag=seek_bytes",
         "skip=" + std::to_string(kMiB), "seek=" + std::to_string(kMiB + boot),
         "count=" + std::to_string(part), "status=none"});
    EXPECT_TRUE(r.ok()) << r.output;
    return image;
  }

  // Moves the guest's /boot onto a fresh ext4 on partition 1, inside the
  // appliance (the guest's own mkfs and cp), as a system installed with a
  // separate boot partition has it.
  void SplitBoot(Appliance& g) {
    ASSERT_TRUE(g.Mount("/dev/sda2", "/"));
    auto out = g.Command({"/sbin/mkfs.ext4", "-q", "-F", "/dev/sda1"},
                         std::chrono::seconds(300));
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(g.Mount("/dev/sda1", "/mnt"));
    out = g.Command({"/bin/cp", "-a", "/boot/.", "/mnt/"},
                    std::chrono::seconds(300));
    ASSERT_TRUE(out) << out.error().text();
    auto names = g.List("/boot");
    ASSERT_TRUE(names);
    for (const std::string& n : *names) {
      ASSERT_TRUE(g.RemoveAll("/boot/" + n));
    }
    ASSERT_TRUE(g.UmountAll());
  }

  Result<std::unique_ptr<Appliance>> Launch(const Overlays& overlays) {
    ApplianceOptions options;
    options.drives = overlays.paths();
    options.force_tcg = true;  // this machine kind's KVM cannot run a guest
    options.path = path_;
    options.cachedir = cachedir_;
    const auto start = Clock::now();
    auto a = LaunchGuestfsAppliance(options);
    std::cout << "appliance launch " << Since(start) << " s\n";
    return a;
  }

  struct Case {
    bool separate_boot = false;
    bool hide_guest_modules = false;
    std::string installer;
  };

  // Installs GRUB into `target` through an appliance, commits, boots it.
  void ConvertAndBoot(const std::string& target, const Case& c) {
    EXPECT_EQ(BootCode(target), std::string(440, '\0'));
    const std::string root_part = c.separate_boot ? "/dev/sda2" : "/dev/sda1";
    auto mount_guest = [&](Appliance& g) {
      ASSERT_TRUE(g.Mount(root_part, "/"));
      if (c.separate_boot) {
        ASSERT_TRUE(g.Mount("/dev/sda1", "/boot"));
      }
    };
    const std::string want_installer = c.installer;
    std::string root_uuid;
    auto overlays = Overlays::Create(runner_, target + ".run", {target});
    ASSERT_TRUE(overlays) << overlays.error().text();
    {
      auto launched = Launch(*overlays);
      ASSERT_TRUE(launched) << launched.error().text();
      Appliance& g = **launched;
      if (c.separate_boot) {
        SplitBoot(g);
        if (HasFatalFailure()) return;
      }
      const char* modules = "/usr/lib/grub/i386-pc";
      const std::string hidden = std::string(modules) + ".hidden-by-test";
      std::string defaults_before;
      {
        mount_guest(g);
        if (HasFatalFailure()) return;
        auto d = g.ReadFile("/etc/default/grub");
        ASSERT_TRUE(d) << d.error().text();
        defaults_before = *d;
        if (c.hide_guest_modules) {
          ASSERT_TRUE(g.Rename(modules, hidden));
        }
        ASSERT_TRUE(g.UmountAll());
      }

      const auto start = Clock::now();
      auto r =
          InstallGrub2InAppliance(g, log::Logger(), GrubApplianceOptions{});
      std::cout << "install and configure GRUB (" << want_installer << ") "
                << Since(start) << " s\n";
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->installer, want_installer);
      EXPECT_EQ(r->mkconfig, "/usr/sbin/grub-mkconfig");

      mount_guest(g);
      if (HasFatalFailure()) return;
      auto uuid = g.VfsUuid(root_part);
      ASSERT_TRUE(uuid);
      EXPECT_EQ(r->root_uuid, *uuid);
      root_uuid = *uuid;
      auto cfg = g.ReadFile("/boot/grub/grub.cfg");
      ASSERT_TRUE(cfg) << cfg.error().text();
      EXPECT_NE(cfg->find("root=UUID=" + *uuid + " "), std::string::npos);
      EXPECT_EQ(cfg->find("root=/dev/"), std::string::npos);
      EXPECT_TRUE(*g.IsSymlink("/boot/grub2"));
      EXPECT_TRUE(*g.IsFile("/boot/grub/i386-pc/normal.mod"));
      EXPECT_TRUE(*g.IsFile("/etc/grub2.cfg"));
      auto defaults_after = g.ReadFile("/etc/default/grub");
      ASSERT_TRUE(defaults_after);
      EXPECT_EQ(*defaults_after, defaults_before);
      auto etc_default = g.List("/etc/default");
      ASSERT_TRUE(etc_default);
      for (const std::string& n : *etc_default) {
        EXPECT_EQ(n.find("kestrova"), std::string::npos) << n;
      }
      EXPECT_FALSE(*g.Exists("/usr/bin/os-prober.kestrova-off"));
      if (c.hide_guest_modules) {
        ASSERT_TRUE(g.Rename(hidden, modules));
      }
      ASSERT_TRUE(g.Shutdown());
    }
    ASSERT_TRUE(overlays->Commit());

    // Boot code in the MBR, written by the step.
    EXPECT_NE(BootCode(target).find("GRUB"), std::string::npos);

    const std::string boot = target + ".boot.qcow2";
    auto made = scratch_->Run("qemu-img", {"create", "-q", "-f", "qcow2", "-b",
                                           target, "-F", "raw", boot});
    ASSERT_TRUE(made.ok()) << made.output;
    double seconds = 0;
    BootDecision d = BootFromDisk(boot, target + ".console", 900, &seconds);
    std::cout << "boot (" << want_installer << ") " << VerdictName(d.verdict)
              << " after " << seconds << " s: " << d.reason << "\n";
    const std::string console = fs::ReadFile(target + ".console").value_or("");
    EXPECT_EQ(d.verdict, BootVerdict::kCameUp) << d.reason << "\n"
                                               << LastConsoleLines(console, 30);
    // The kernel was started by the configuration the step wrote.
    EXPECT_NE(console.find("root=UUID=" + root_uuid + " "), std::string::npos)
        << LastConsoleLines(console, 30);
  }

  std::shared_ptr<proc::Runner> runner_ = proc::NewRealRunner();
  std::unique_ptr<LoopScratch> scratch_;
  std::string guest_, dir_, path_, cachedir_;
};

TEST_F(GrubApplianceBootTest, GuestsOwnInstallerBoots) {
  ConvertAndBoot(MakeTarget("guest-installer.img", false),
                 {.installer = "/usr/sbin/grub-install"});
}

TEST_F(GrubApplianceBootTest, AppliancesInstallerBoots) {
  ConvertAndBoot(MakeTarget("appliance-installer.img", false),
                 {.hide_guest_modules = true, .installer = "appliance"});
}

TEST_F(GrubApplianceBootTest, SeparateBootPartitionBoots) {
  ConvertAndBoot(
      MakeTarget("separate-boot.img", true),
      {.separate_boot = true, .installer = "/usr/sbin/grub-install"});
}

}  // namespace
}  // namespace kestrova::convert
