// The boot check on small real guests (tests/integration/boot_check_guest.sh:
// GRUB, a Debian kernel, a busybox initramfs and init) attached as loop
// devices: one verdict per kind of guest, the target's bytes unchanged by
// every check, the transcript kept, nothing left running or mounted, and a
// check that ends when the service stops or refuses a disk open for writing.
//
// Needs root, qemu-system-x86_64 and qemu-img, GRUB's i386-pc modules, a
// static busybox and an unpacked Debian kernel package (./dev.sh test puts
// one in /var/cache/kestrova-dev/boot-check-kernel; KESTROVA_BOOT_CHECK_KERNEL
// names another); skipped otherwise. The UEFI cases also need OVMF and
// GRUB's x86_64-efi modules. Runs under TCG: a few minutes here.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/fd.h"
#include "common/fs.h"
#include "convert/appliance/guestfs_appliance.h"
#include "convert/appliance/kernel_testing.h"
#include "convert/boot_check/boot_check.h"
#include "convert/testing.h"
#include "proc/runner.h"
#include "proc/testing.h"

namespace kestrova::convert {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace stdfs = std::filesystem;

std::string SourceDir() {
  const char* root = std::getenv("KESTROVA_SOURCE_DIR");
  return root ? root : KESTROVA_SOURCE_DIR_DEFAULT;
}

std::string KernelDir() {
  const char* dir = std::getenv("KESTROVA_BOOT_CHECK_KERNEL");
  return dir ? dir : "/var/cache/kestrova-dev/boot-check-kernel";
}

bool HasKernel(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir + "/boot", ec)) {
    if (e.path().filename().string().starts_with("vmlinuz-")) return true;
  }
  return false;
}

using proc::testing::MountsUnder;

// Processes whose command line names `dir`.
std::vector<std::string> ProcessesNaming(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& p : stdfs::directory_iterator("/proc", ec)) {
    std::string pid = p.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = fs::ReadFile("/proc/" + pid + "/cmdline");
    if (cmd && cmd->find(dir) != std::string::npos) out.push_back(pid);
  }
  return out;
}

class BootCheckLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root to attach loop devices and mount";
      return;
    }
    auto runner = proc::NewRealRunner();
    for (const char* tool :
         {"qemu-system-x86_64", "qemu-img", "losetup", "sfdisk", "mkfs.ext4",
          "grub-install", "partx", "gzip", "sha256sum", "blkid"}) {
      if (runner->LookPath(tool).empty()) {
        skip_ = std::string(tool) + " is not installed";
        return;
      }
    }
    if (!fs::Exists("/usr/lib/grub/i386-pc/boot.img")) {
      skip_ = "GRUB's i386-pc modules are not installed (grub-pc-bin)";
      return;
    }
    if (!HasKernel(KernelDir())) {
      skip_ = "no unpacked Debian kernel in " + KernelDir() +
              " (./dev.sh test fetches one)";
      return;
    }
    char tmpl[] = "/dev/shm/kestrova-bootcheck-it-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      skip_ = "cannot make a directory in /dev/shm";
      return;
    }
    guests_ = tmpl;
    proc::RunResult r = runner->Run(
        {.program = "/bin/bash",
         .args = {SourceDir() + "/tests/integration/boot_check_guest.sh",
                  guests_, KernelDir()},
         .c_locale = true});
    if (!r.ok()) build_error_ = r.error->text() + "\n" + r.output;
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    if (!guests_.empty()) stdfs::remove_all(guests_, ec);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(build_error_, "") << "building the guests failed";
    char tmpl[] = "/dev/shm/kestrova-bootcheck-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    ctx_ = testing::MakeContext(tmp_, runner_, logs_);
    settings_.mode = BootCheckMode::kRequire;
    // Generous: every case decides on its own well before this, but TCG on a
    // loaded two-core machine can take minutes to get through the firmware's
    // reads of the kernel and initramfs.
    settings_.seconds = 600;
    settings_.force_tcg = true;  // this machine's /dev/kvm cannot run a guest
    settings_.memory_mib = 256;
    settings_.stopping = std::make_shared<std::atomic<bool>>(false);
  }

  void TearDown() override {
    if (tmp_.empty()) return;
    EXPECT_TRUE(MountsUnder(tmp_).empty());
    EXPECT_TRUE(ProcessesNaming(tmp_).empty()) << "a check left a process";
    for (const auto& loop : loops_) {
      proc::RunResult r =
          runner_->Run({.program = "losetup", .args = {"-d", loop}});
      EXPECT_TRUE(r.ok()) << "losetup -d " << loop << ": " << r.output;
    }
    std::error_code ec;
    if (MountsUnder(tmp_).empty()) stdfs::remove_all(tmp_, ec);
  }

  // A copy of guest `name` on a loop device with its partitions, named
  // <tmp>/vdb and <tmp>/vdb1 as the conversion names a target disk.
  std::string Attach(const std::string& name) {
    std::string image = tmp_ + "/" + name + ".img";
    std::error_code ec;
    stdfs::copy_file(guests_ + "/" + name + ".img", image, ec);
    EXPECT_FALSE(ec) << ec.message();
    proc::RunResult r =
        runner_->Run({.program = "losetup",
                      .args = {"--find", "--show", "--partscan", image}});
    if (!r.ok()) {
      ADD_FAILURE() << "losetup: " << r.output;
      return "";
    }
    std::string loop = r.output.substr(0, r.output.find('\n'));
    loops_.push_back(loop);
    for (int i = 0; i < 100 && !fs::Exists(loop + "p1"); ++i) {
      if (i == 10) runner_->Run({.program = "partx", .args = {"-a", loop}});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(fs::Exists(loop + "p1")) << loop << "p1 did not appear";
    std::string disk = tmp_ + "/vdb";
    stdfs::remove(disk, ec);
    stdfs::remove(disk + "1", ec);
    stdfs::create_symlink(loop, disk);
    stdfs::create_symlink(loop + "p1", disk + "1");
    return disk;
  }

  std::string Sha256(const std::string& dev) {
    proc::RunResult r = runner_->Run({.program = "sha256sum", .args = {dev}});
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output.substr(0, 64);
  }

  static inline std::string skip_;
  static inline std::string guests_;
  static inline std::string build_error_;
  std::shared_ptr<proc::Runner> runner_ = proc::NewRealRunner();
  testing::LogCapture logs_;
  Context ctx_;
  BootCheckSettings settings_;
  std::string tmp_;
  std::vector<std::string> loops_;
};

TEST_F(BootCheckLoopTest,
       EachKindOfGuestGetsItsVerdictAndTheDiskStaysUnchanged) {
  static const struct {
    const char* guest;
    BootVerdict verdict;
    const char* reason;
  } cases[] = {
      // GRUB, kernel and init on the serial console.
      {"serial", BootVerdict::kCameUp, "came up: Starting rc-local.service"},
      // Nothing on a serial line: the disk boot shows GRUB reaching the
      // kernel, the kernel boot with console=ttyS0 the rest.
      {"silent", BootVerdict::kCameUp, "came up: Starting rc-local.service"},
      // Zeroed boot code under a valid signature: the firmware jumps into
      // it and it loops without a word. The firmware's serial console
      // flushes lazily, so the line's last dots may never come out.
      {"nobootcode", BootVerdict::kNoBootCode,
       "no boot code: nothing after \"Booting from Hard Disk"},
      {"nokernel", BootVerdict::kBootLoaderStopped,
       "boot loader stopped: error: file `/boot/vmlinuz-missing' not found."},
      {"nodriver", BootVerdict::kInitramfsShell,
       "initramfs emergency shell: Gave up waiting for root file system"},
      {"badfstab", BootVerdict::kEmergencyMode,
       "init system emergency mode: [DEPEND] Dependency failed for Local "
       "File Systems."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest);
    std::string disk = Attach(c.guest);
    ASSERT_FALSE(disk.empty());
    std::string before = Sha256(disk);
    BootCheckOutcome out = RunBootCheck(ctx_, disk, settings_);
    EXPECT_EQ(VerdictName(out.verdict), VerdictName(c.verdict))
        << out.reason << "\n"
        << LastConsoleLines(out.transcript, 25);
    EXPECT_THAT(out.reason, HasSubstr(c.reason));
    EXPECT_EQ(Sha256(disk), before) << "the check changed the target";
    EXPECT_EQ(out.transcript_path, tmp_ + "/log/v2v/v2v_t1.console");
    auto kept = fs::ReadFile(out.transcript_path);
    ASSERT_TRUE(kept);
    EXPECT_THAT(*kept, StartsWith("== disk boot"));
    EXPECT_FALSE(fs::Exists(tmp_ + "/work/bootcheck_t1"));
    std::printf("boot check %-10s %-28s %5.1f s\n", c.guest,
                std::string(VerdictName(out.verdict)).c_str(), out.seconds);
  }
}

// A UEFI target: both boots under OVMF, the entry read through the ESP's
// stub configuration. OVMF under TCG needs more memory than SeaBIOS for
// GRUB to load the kernel (256 MiB: "error: out of memory.").
TEST_F(BootCheckLoopTest, UefiGuestsBootUnderOvmf) {
  if (!fs::Exists(guests_ + "/uefi.img")) {
    GTEST_SKIP() << "no UEFI guests built (they need grub-efi-amd64-bin, "
                    "mtools, gdisk and dosfstools)";
  }
  for (const std::string* f : {&settings_.ovmf_code, &settings_.ovmf_vars}) {
    if (!fs::Exists(*f)) GTEST_SKIP() << *f << " is missing (package ovmf)";
  }
  ctx_.firmware = "uefi";
  settings_.memory_mib = 512;
  static const struct {
    const char* guest;
    BootVerdict verdict;
    const char* reason;
  } cases[] = {
      {"uefi", BootVerdict::kCameUp, "came up: Starting rc-local.service"},
      {"uefinoloader", BootVerdict::kNoBootCode,
       "no boot code: BdsDxe: failed to load Boot0001 \"UEFI Misc Device\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest);
    std::string disk = Attach(c.guest);
    ASSERT_FALSE(disk.empty());
    std::string before = Sha256(disk);
    BootCheckOutcome out = RunBootCheck(ctx_, disk, settings_);
    EXPECT_EQ(VerdictName(out.verdict), VerdictName(c.verdict))
        << out.reason << "\n"
        << LastConsoleLines(out.transcript, 25);
    EXPECT_THAT(out.reason, HasSubstr(c.reason));
    EXPECT_EQ(Sha256(disk), before) << "the check changed the target";
    EXPECT_FALSE(fs::Exists(tmp_ + "/work/bootcheck_t1"));
    std::printf("boot check %-12s %-28s %5.1f s\n", c.guest,
                std::string(VerdictName(out.verdict)).c_str(), out.seconds);
  }
  if (HasFailure()) return;
  // The entry came from the root's configuration the ESP's stub named.
  auto entries = logs_.With("boot check entry");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0]["partition"], tmp_ + "/vdb2");
  EXPECT_EQ(entries[0]["title"], "Test guest");

  // Without the firmware nothing is booted, and the text says what is
  // missing.
  settings_.ovmf_vars = tmp_ + "/no/OVMF_VARS_4M.fd";
  BootCheckOutcome out = RunBootCheck(ctx_, tmp_ + "/vdb", settings_);
  EXPECT_EQ(out.verdict, BootVerdict::kNotChecked);
  EXPECT_EQ(out.reason,
            "not checked: the UEFI firmware file " + tmp_ +
                "/no/OVMF_VARS_4M.fd does not exist (package ovmf)");
}

TEST_F(BootCheckLoopTest, RequireTurnsAFailedCheckIntoTheConversionsError) {
  std::string disk = Attach("nodriver");
  ASSERT_FALSE(disk.empty());
  Status st = BootCheckStep(ctx_, disk, "linux", settings_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(),
              StartsWith("boot check failed: initramfs emergency shell: "));
  // The last console lines follow the reason.
  EXPECT_THAT(st.error().text(), HasSubstr("\nALERT!  UUID="));
  auto logged = logs_.With("boot check");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "error");
  EXPECT_EQ(logged[0]["verdict"], "initramfs emergency shell");
  EXPECT_EQ(logged[0]["TaskID"], "t1");

  // With report the outcome stays; a disk busy for writing is not booted
  // (which keeps this case short) and that is logged too.
  settings_.mode = BootCheckMode::kReport;
  {
    UniqueFd writer(::open(disk.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    EXPECT_TRUE(BootCheckStep(ctx_, disk, "linux", settings_));
  }
  logged = logs_.With("boot check");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1]["verdict"], "not checked");
  // Windows guests are not booted at all.
  settings_.mode = BootCheckMode::kRequire;
  EXPECT_TRUE(BootCheckStep(ctx_, disk, "windows", settings_));
  EXPECT_EQ(logs_.With("boot check skipped").size(), 1u);
}

TEST_F(BootCheckLoopTest, AStopOfTheServiceEndsTheCheck) {
  std::string disk = Attach("serial");
  ASSERT_FALSE(disk.empty());
  // What is timed is the stop, not supermin building libguestfs's appliance
  // on a machine that never launched one: that happens once, here.
  if (auto why = testing::ApplianceKernelMissing(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  {
    ApplianceOptions o;
    o.drives = {disk};
    o.format = "raw";
    o.readonly = true;
    o.force_tcg = true;
    auto warm = LaunchGuestfsAppliance(o);
    ASSERT_TRUE(warm) << warm.error().text();
    ASSERT_TRUE((*warm)->Shutdown());
  }
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    settings_.stopping->store(true);
  });
  auto t0 = std::chrono::steady_clock::now();
  BootCheckOutcome out = RunBootCheck(ctx_, disk, settings_);
  stopper.join();
  EXPECT_EQ(out.verdict, BootVerdict::kNotChecked);
  EXPECT_EQ(out.reason, "not checked: the service is stopping");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(BootCheckLoopTest, ADiskOpenForWritingIsNotChecked) {
  std::string disk = Attach("serial");
  ASSERT_FALSE(disk.empty());
  UniqueFd writer(::open(disk.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  BootCheckOutcome out = RunBootCheck(ctx_, disk, settings_);
  EXPECT_EQ(out.verdict, BootVerdict::kNotChecked);
  EXPECT_THAT(out.reason, HasSubstr(" is open for writing by process " +
                                    std::to_string(::getpid())));
}

}  // namespace
}  // namespace kestrova::convert

namespace kestrova::convert {
namespace {

// Opt-in: checks a real guest disk image (KESTROVA_BOOT_CHECK_GUEST_IMAGE,
// attached read-only) and prints the verdict and the time taken;
// KESTROVA_BOOT_CHECK_EXPECT names the verdict wanted (default "came up").
TEST_F(BootCheckLoopTest, RealGuestImage) {
  const char* image = std::getenv("KESTROVA_BOOT_CHECK_GUEST_IMAGE");
  if (image == nullptr) GTEST_SKIP() << "KESTROVA_BOOT_CHECK_GUEST_IMAGE unset";
  const char* want = std::getenv("KESTROVA_BOOT_CHECK_EXPECT");
  proc::RunResult r = runner_->Run(
      {.program = "losetup",
       .args = {"--find", "--show", "--partscan", "--read-only", image}});
  ASSERT_TRUE(r.ok()) << r.output;
  std::string loop = r.output.substr(0, r.output.find('\n'));
  loops_.push_back(loop);
  for (int i = 0; i < 100 && !fs::Exists(loop + "p1"); ++i) {
    if (i == 10) runner_->Run({.program = "partx", .args = {"-a", loop}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stdfs::create_symlink(loop, tmp_ + "/vdb");
  stdfs::create_symlink(loop + "p1", tmp_ + "/vdb1");
  settings_.seconds = 900;
  settings_.memory_mib = 1024;
  BootCheckOutcome out = RunBootCheck(ctx_, tmp_ + "/vdb", settings_);
  std::printf("boot check of %s: %s after %.1f s: %s\n", image,
              std::string(VerdictName(out.verdict)).c_str(), out.seconds,
              out.reason.c_str());
  if (const char* keep = std::getenv("KESTROVA_BOOT_CHECK_KEEP_CONSOLE")) {
    (void)fs::WriteFile(keep, out.transcript, 0644);
  }
  EXPECT_EQ(VerdictName(out.verdict), want ? want : "came up") << out.reason;
}

}  // namespace
}  // namespace kestrova::convert
