// GRUB 2 installation onto a loop-device disk through the shipped tool
// directory adapters (packaging/tool-dir): grub2-install runs this machine's
// grub-install for BIOS, grub2-mkconfig runs the guest's own mkconfig in a
// chroot. The GRUB legacy path's grub-install either runs the guest's own
// legacy installer in a chroot (a stand-in here: no legacy GRUB exists for
// this machine) or installs a GRUB 2 core that reads the legacy menu. The guest
// is minimal: a static busybox as /bin/sh and a stand-in grub-mkconfig that
// writes a configuration naming GRUB_DEVICE as root, plus one entry naming the
// real loop partition, as a guest tool that ignores GRUB_DEVICE would.
//
// The disk lives in /dev/shm and is named through symlinks (<tmp>/vdb ->
// /dev/loopN, <tmp>/vdb1 -> /dev/loopNp1). Needs root, grub-install with the
// i386-pc modules, udevadm, a static busybox and the usual disk tools;
// skipped otherwise. Every mount and loop device is undone on every exit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "convert/linux/grub_install.h"
#include "convert/testing.h"
#include "convert/run/tool_dir.h"
#include "proc/runner.h"
#include "proc/testing.h"

namespace kestrova::convert {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MakeContext;
using ::testing::Not;
using ::testing::StartsWith;

namespace stdfs = std::filesystem;

std::string SourceDir() {
  const char* root = std::getenv("KESTROVA_SOURCE_DIR");
  return root ? root : KESTROVA_SOURCE_DIR_DEFAULT;
}

using proc::testing::MountsUnder;

// The stand-in for the guest's grub-mkconfig (busybox sh: builtins only).
std::string FakeMkconfig(const std::string& real_partition) {
  return "#!/bin/sh\n"
         "[ \"$1\" = -o ] || exit 2\n"
         "dev=${GRUB_DEVICE:-/dev/${KESTROVADEVICE##*/}1}\n"
         "printf '%s\\n' \"menuentry 'Guest' {\" "
         "\"\tlinux /boot/vmlinuz root=$dev ro quiet\" "
         "\"\tinitrd /boot/initrd.img\" '}' "
         "\"menuentry 'Guest rescue' {\" "
         "\"\tlinux /boot/vmlinuz root=" +
         real_partition + " ro\" '}' > \"$2\"\n";
}

class GrubInstallLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to attach loop devices and mount";
    for (const char* tool :
         {"grub-install", "udevadm", "losetup", "sfdisk", "partx", "mkfs.ext4",
          "mount", "umount", "blkid", "findmnt", "chroot", "debugfs", "ldd"}) {
      if (runner_->LookPath(tool).empty())
        GTEST_SKIP() << tool << " is not installed";
    }
    if (!fs::Exists("/usr/lib/grub/i386-pc/boot.img"))
      GTEST_SKIP() << "GRUB's i386-pc modules are not installed (grub-pc-bin)";
    proc::RunResult ldd = Run("ldd", {"/bin/busybox"});
    if (ldd.output.find("not a dynamic executable") == std::string::npos)
      GTEST_SKIP() << "needs a static /bin/busybox (busybox-static)";
    if (!fs::Exists("/dev/shm")) GTEST_SKIP() << "no /dev/shm";

    scratch_.emplace(runner_, "/dev/shm/kestrova-grub-it-XXXXXX");
    tmp_ = scratch_->dir();
    ASSERT_FALSE(tmp_.empty());
  }

  void TearDown() override { scratch_.reset(); }

  proc::RunResult Run(const std::string& program,
                      std::vector<std::string> args) {
    return runner_->Run(
        {.program = program, .args = std::move(args), .c_locale = true});
  }

  // A 64 MiB msdos disk with the sfdisk `script`, attached; waits for the
  // last partition's node. Returns the loop device.
  std::string Attach(const std::string& script, int partitions) {
    const std::string image = scratch_->NewImage("disk.img", 64 << 20);
    scratch_->Partition(image, script);
    return scratch_->Attach(image, partitions);
  }

  // ext4 on `dev` holding the tree at `dir`.
  void Mkfs(const std::string& dev, const std::string& dir) {
    proc::RunResult r = Run("mkfs.ext4", {"-q", "-F", "-d", dir, dev});
    ASSERT_TRUE(r.ok()) << r.output;
  }

  // A root file system with what the adapters and the stand-in mkconfig need.
  void GuestRoot(const std::string& dir, const std::string& real_partition) {
    for (const char* d : {"boot", "etc", "dev", "proc", "sys", "bin", "sbin",
                          "usr/sbin", "tmp"}) {
      stdfs::create_directories(dir + "/" + d);
    }
    stdfs::copy_file("/bin/busybox", dir + "/bin/busybox");
    stdfs::create_symlink("busybox", dir + "/bin/sh");
    ASSERT_TRUE(fs::WriteFile(dir + "/usr/sbin/grub-mkconfig",
                              FakeMkconfig(real_partition), 0755));
    ::chmod((dir + "/usr/sbin/grub-mkconfig").c_str(), 0755);
    ::chmod((dir + "/bin/busybox").c_str(), 0755);
  }

  std::string DebugfsCat(const std::string& dev, const std::string& path) {
    proc::RunResult r = runner_->Run({.program = "debugfs",
                                      .args = {"-R", "cat " + path, dev},
                                      .c_locale = true,
                                      .separate_stderr = true});
    return r.ok() ? r.output : "<" + r.stderr_output + ">";
  }

  // Whether `path` names anything on the ext4 file system on `dev`.
  bool DebugfsHas(const std::string& dev, const std::string& path) {
    proc::RunResult r = runner_->Run({.program = "debugfs",
                                      .args = {"-R", "stat " + path, dev},
                                      .c_locale = true,
                                      .separate_stderr = true});
    return r.ok() && r.stderr_output.find("not found") == std::string::npos;
  }

  std::string Uuid(const std::string& dev) {
    proc::RunResult r = Run("blkid", {"-o", "value", "-s", "UUID", dev});
    return r.output.substr(0, r.output.find('\n'));
  }

  // The first sector: a BIOS boot signature and GRUB's boot code.
  void ExpectGrubBootCode(const std::string& loop) {
    std::ifstream in(loop, std::ios::binary);
    std::string mbr(512, '\0');
    in.read(mbr.data(), 512);
    ASSERT_EQ(in.gcount(), 512);
    EXPECT_EQ(static_cast<unsigned char>(mbr[0x1FE]), 0x55);
    EXPECT_EQ(static_cast<unsigned char>(mbr[0x1FF]), 0xAA);
    EXPECT_NE(mbr.find("GRUB"), std::string::npos) << "no GRUB boot code";
  }

  Context NewContext(LogCapture& logs) {
    auto runner = std::make_shared<ToolDirRunner>(
        proc::NewRealRunner(), SourceDir() + "/packaging/tool-dir");
    Context ctx = MakeContext(tmp_, runner, logs, "it");
    ctx.paths.tool_dir = SourceDir() + "/packaging/tool-dir";
    stdfs::create_directories(ctx.BootDir());
    stdfs::create_directories(ctx.RootDir());
    return ctx;
  }

  std::shared_ptr<proc::Runner> runner_ = proc::NewRealRunner();
  std::optional<proc::testing::LoopScratch> scratch_;
  std::string tmp_;  // scratch_->dir()
};

TEST_F(GrubInstallLoopTest, RootFileSystemHoldsBoot) {
  const std::string loop =
      Attach("label: dos\nstart=2048, type=83, bootable\n", 1);
  ASSERT_FALSE(loop.empty());
  const std::string part = loop + "p1";
  GuestRoot(tmp_ + "/guest", part);
  Mkfs(part, tmp_ + "/guest");
  stdfs::create_symlink(loop, tmp_ + "/vdb");
  stdfs::create_symlink(part, tmp_ + "/vdb1");

  LogCapture logs;
  Context ctx = NewContext(logs);
  Status st =
      installGrub(ctx, true, true, tmp_ + "/vdb", ctx.BootDir(), ctx.RootDir());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(MountsUnder(tmp_).empty());

  ExpectGrubBootCode(loop);
  const std::string uuid = Uuid(part);
  ASSERT_FALSE(uuid.empty());
  const std::string cfg = DebugfsCat(part, "/boot/grub2/grub.cfg");
  const std::string root = "root=UUID=" + uuid + " net.ifnames=0 biosdevname=0";
  EXPECT_THAT(cfg, HasSubstr("linux /boot/vmlinuz " + root + " ro quiet\n"));
  EXPECT_THAT(cfg, HasSubstr("linux /boot/vmlinuz " + root + " ro\n"));
  EXPECT_THAT(cfg, Not(HasSubstr("root=/dev/")));
  // GRUB reads <boot>/grub; the configuration path the system knows leads
  // there.
  EXPECT_EQ(DebugfsCat(part, "/boot/grub/grub.cfg"), cfg);
  EXPECT_THAT(DebugfsCat(part, "/boot/grub/i386-pc/normal.mod"),
              Not(StartsWith("<")));
  EXPECT_EQ(DebugfsCat(part, "/etc/grub2.cfg"), cfg);
}

TEST_F(GrubInstallLoopTest, SeparateBootPartition) {
  const std::string loop = Attach(
      "label: dos\nstart=2048, size=32768, type=83, bootable\n"
      "start=34816, type=83\n",
      2);
  ASSERT_FALSE(loop.empty());
  const std::string boot = loop + "p1";
  const std::string root_part = loop + "p2";
  stdfs::create_directories(tmp_ + "/bootfs");
  Mkfs(boot, tmp_ + "/bootfs");
  GuestRoot(tmp_ + "/guest", root_part);
  Mkfs(root_part, tmp_ + "/guest");
  stdfs::create_symlink(loop, tmp_ + "/vdb");
  stdfs::create_symlink(boot, tmp_ + "/vdb1");
  stdfs::create_symlink(root_part, tmp_ + "/vdb2");

  LogCapture logs;
  Context ctx = NewContext(logs);
  Status st = installGrub(ctx, true, false, tmp_ + "/vdb", ctx.BootDir(),
                          ctx.RootDir());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(MountsUnder(tmp_).empty());
  EXPECT_FALSE(stdfs::exists(ctx.RootDir())) << "emptied mount point kept";

  ExpectGrubBootCode(loop);
  const std::string uuid = Uuid(root_part);
  ASSERT_FALSE(uuid.empty());
  const std::string cfg = DebugfsCat(boot, "/grub2/grub.cfg");
  EXPECT_THAT(
      cfg, HasSubstr("linux /boot/vmlinuz root=UUID=" + uuid + " ro quiet\n"));
  EXPECT_THAT(cfg,
              HasSubstr("linux /boot/vmlinuz root=UUID=" + uuid + " ro\n"));
  EXPECT_EQ(DebugfsCat(root_part, "/etc/grub2.cfg"), cfg);
}

// A guest whose GRUB defaults turn os-prober back on, with an os-prober of
// its own: its mkconfig (a stand-in that reads the defaults and probes as
// GRUB's does, and reports what it can see) finds os-prober off, the probe
// finds nothing, and no disk but the guest's is in /dev, /proc/partitions or
// /sys/block (whose entries lead to the real device). The guest's files are
// as they were afterwards.
TEST_F(GrubInstallLoopTest, GuestToolsSeeOnlyTheGuest) {
  const std::string loop = Attach("label: dos\nstart=2048, type=83\n", 1);
  ASSERT_FALSE(loop.empty());
  const std::string part = loop + "p1";
  const std::string guest = tmp_ + "/guest";
  GuestRoot(guest, part);
  stdfs::create_directories(guest + "/etc/default/grub.d");
  stdfs::create_directories(guest + "/usr/bin");
  const std::string defaults = "GRUB_TIMEOUT=5\nGRUB_DISABLE_OS_PROBER=false\n";
  const std::string dropin = "GRUB_DISABLE_OS_PROBER=false\n";
  const std::string prober = "#!/bin/sh\necho PROBED\n";
  ASSERT_TRUE(fs::WriteFile(guest + "/etc/default/grub", defaults, 0644));
  ASSERT_TRUE(
      fs::WriteFile(guest + "/etc/default/grub.d/50-probe.cfg", dropin, 0644));
  ASSERT_TRUE(fs::WriteFile(guest + "/usr/bin/os-prober", prober, 0755));
  ::chmod((guest + "/usr/bin/os-prober").c_str(), 0755);
  ASSERT_TRUE(fs::WriteFile(
      guest + "/usr/sbin/grub-mkconfig",
      "#!/bin/sh\n"
      "[ \"$1\" = -o ] || exit 2\n"
      ". /etc/default/grub\n"
      "for f in /etc/default/grub.d/*.cfg; do . \"$f\"; done\n"
      "{\n"
      "  echo \"menuentry 'Guest' { linux /vmlinuz root=$GRUB_DEVICE }\"\n"
      "  echo \"# os-prober off: $GRUB_DISABLE_OS_PROBER\"\n"
      "  echo \"# probed: $(os-prober)\"\n"
      "  for n in /dev/* /dev/*/*; do [ -b \"$n\" ] && echo \"# dev: $n\"; "
      "done\n"
      "  while read -r a b c n; do [ -n \"$n\" ] && echo \"# part: $n\"; "
      "done < /proc/partitions\n"
      "  for n in /sys/block/* /sys/class/block/*; do [ -e \"$n/dev\" ] && "
      "echo \"# sys: $n\"; done\n"
      "} > \"$2\"\n",
      0755));
  Mkfs(part, guest);
  stdfs::create_symlink(loop, tmp_ + "/vdb");
  stdfs::create_symlink(part, tmp_ + "/vdb1");
  const std::string mnt = tmp_ + "/mnt";
  stdfs::create_directories(mnt);
  ASSERT_TRUE(Run("mount", {part, mnt}).ok());
  stdfs::create_directories(mnt + "/boot/grub2");

  auto tools = std::make_shared<ToolDirRunner>(
      proc::NewRealRunner(), SourceDir() + "/packaging/tool-dir");
  proc::RunResult r = tools->Run({.program = "grub2-mkconfig",
                                  .args = {"-o", mnt + "/boot/grub2/grub.cfg"},
                                  .env = {"KESTROVADEVICE=" + tmp_ + "/vdb"}});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(MountsUnder(tmp_), std::vector<std::string>{mnt});

  Result<std::string> read = fs::ReadFile(mnt + "/boot/grub2/grub.cfg");
  ASSERT_TRUE(read) << read.error().text();
  const std::string cfg = *read;
  EXPECT_THAT(cfg, HasSubstr("# os-prober off: true\n"));
  EXPECT_THAT(cfg, HasSubstr("# probed: \n"));
  const std::string disk = loop.substr(5);  // loopN
  std::vector<std::string> seen;
  std::istringstream lines(cfg);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# dev: ") || line.starts_with("# part: ") ||
        line.starts_with("# sys: "))
      seen.push_back(line);
  }
  EXPECT_THAT(
      seen, ::testing::UnorderedElementsAre(
                "# dev: /dev/" + disk, "# dev: /dev/" + disk + "p1",
                "# part: name", "# part: " + disk, "# part: " + disk + "p1",
                "# sys: /sys/block/" + disk, "# sys: /sys/class/block/" + disk,
                "# sys: /sys/class/block/" + disk + "p1"));

  EXPECT_EQ(fs::ReadFile(mnt + "/etc/default/grub").value_or(""), defaults);
  EXPECT_EQ(fs::ReadFile(mnt + "/etc/default/grub.d/50-probe.cfg").value_or(""),
            dropin);
  EXPECT_EQ(fs::ReadFile(mnt + "/usr/bin/os-prober").value_or(""), prober);
  EXPECT_TRUE(Run("umount", {mnt}).ok());
}

TEST_F(GrubInstallLoopTest, MkconfigAdapterRefusalsLeaveNothingMounted) {
  const std::string loop = Attach("label: dos\nstart=2048, type=83\n", 1);
  ASSERT_FALSE(loop.empty());
  const std::string part = loop + "p1";
  GuestRoot(tmp_ + "/guest", part);
  stdfs::remove(tmp_ + "/guest/usr/sbin/grub-mkconfig");
  Mkfs(part, tmp_ + "/guest");
  stdfs::create_symlink(loop, tmp_ + "/vdb");
  stdfs::create_symlink(part, tmp_ + "/vdb1");
  const std::string mnt = tmp_ + "/mnt";
  stdfs::create_directories(mnt);
  ASSERT_TRUE(Run("mount", {part, mnt}).ok());
  stdfs::create_directories(mnt + "/boot/grub2");
  stdfs::create_directories(tmp_ + "/elsewhere");

  auto tools = std::make_shared<ToolDirRunner>(
      proc::NewRealRunner(), SourceDir() + "/packaging/tool-dir");
  static const struct {
    const char* cfg;  // below tmp_
    const char* complaint;
  } cases[] = {
      {"/mnt/boot/grub2/grub.cfg",
       "the system has no grub2-mkconfig or grub-mkconfig"},
      // Never a chroot into a file system that is not the disk's.
      {"/elsewhere/grub.cfg", "is not on "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg);
    proc::RunResult r =
        tools->Run({.program = "grub2-mkconfig",
                    .args = {"-o", tmp_ + c.cfg},
                    .env = {"KESTROVADEVICE=" + tmp_ + "/vdb"}});
    EXPECT_FALSE(r.ok());
    EXPECT_THAT(r.output, HasSubstr(c.complaint));
    EXPECT_EQ(MountsUnder(tmp_), std::vector<std::string>{mnt});
  }
  EXPECT_TRUE(Run("umount", {mnt}).ok());
}

// The stand-in for a guest's GRUB legacy installer (busybox sh): like the
// real one it makes a device.map when there is none, finds no BIOS drive for
// a disk the map does not name, and otherwise records what it was given and
// which devices it could see.
constexpr const char* kLegacyInstaller =
    "#!/bin/sh\n"
    "echo \"$*\" >> /boot/grub/installer.calls\n"
    "map=/boot/grub/device.map\n"
    "[ -f $map ] || echo '(fd0)\t/dev/fd0' > $map\n"
    "for a; do dev=$a; done\n"
    "if ! /bin/busybox grep -q \" $dev\\$\" $map; then\n"
    "  echo \"$dev does not have any corresponding BIOS drive.\"; exit 1\n"
    "fi\n"
    "[ -b \"$dev\" ] || { echo \"no block device $dev\"; exit 1; }\n"
    "[ -b \"${dev}1\" ] || { echo \"no block device ${dev}1\"; exit 1; }\n"
    "/bin/busybox find /dev -type b | /bin/busybox sort > /boot/grub/seen\n";

class GrubLegacyLoopTest : public GrubInstallLoopTest {
 protected:
  // installGrub on the legacy path as the conversion runs it: partition 1
  // on <work>/grub_<ID>/boot, the template this package installs.
  Status InstallLegacy(Context& ctx) {
    ctx.paths.grub_legacy_template = SourceDir() + "/packaging/grub.conf";
    {
      std::lock_guard<std::mutex> lock(ctx.task->Mutex);
      ctx.task->HostOsName = "Legacy Linux 6";
      ctx.task->KernelVer = "2.6.32-1";
    }
    stdfs::create_directories(ctx.BootDir() + "/boot");
    return installGrub(ctx, false, false, tmp_ + "/vdb",
                       ctx.BootDir() + "/boot", ctx.RootDir());
  }

  void Grub2CoreReadsTheLegacyMenu(bool separate_boot);

  // A legacy guest's /boot/grub: stage files, no GRUB 2 configuration.
  void LegacyBoot(const std::string& grub) {
    stdfs::create_directories(grub);
    ASSERT_TRUE(fs::WriteFile(grub + "/stage1", "stage1", 0644));
    ASSERT_TRUE(fs::WriteFile(grub + "/stage2", "stage2", 0644));
  }
};

TEST_F(GrubLegacyLoopTest, GuestsOwnLegacyGrubRunsInItsRoot) {
  const std::string loop =
      Attach("label: dos\nstart=2048, type=83, bootable\n", 1);
  ASSERT_FALSE(loop.empty());
  const std::string part = loop + "p1";
  const std::string guest = tmp_ + "/guest";
  GuestRoot(guest, part);
  LegacyBoot(guest + "/boot/grub");
  stdfs::create_directories(guest + "/usr/lib/grub/x86_64-pc");
  ASSERT_TRUE(
      fs::WriteFile(guest + "/usr/lib/grub/x86_64-pc/stage1", "s", 0644));
  ASSERT_TRUE(fs::WriteFile(guest + "/sbin/grub", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(
      fs::WriteFile(guest + "/sbin/grub-install", kLegacyInstaller, 0755));
  ::chmod((guest + "/sbin/grub").c_str(), 0755);
  ::chmod((guest + "/sbin/grub-install").c_str(), 0755);
  Mkfs(part, guest);
  stdfs::create_symlink(loop, tmp_ + "/vdb");
  stdfs::create_symlink(part, tmp_ + "/vdb1");

  LogCapture logs;
  Context ctx = NewContext(logs);
  Status st = InstallLegacy(ctx);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(MountsUnder(tmp_).empty());

  // First run: no BIOS drive; the conversion adds the disk to the map the
  // installer made, and the second run uses it.
  const std::string disk = tmp_ + "/vdb";
  EXPECT_EQ(DebugfsCat(part, "/boot/grub/installer.calls"),
            "--no-floppy " + disk + "\n--no-floppy " + disk + "\n");
  EXPECT_EQ(DebugfsCat(part, "/boot/grub/device.map"),
            "(fd0)\t/dev/fd0\n(hd1)   " + disk + "\n");
  // Only the disk and its partition, under both names; none of this
  // machine's disks.
  EXPECT_EQ(DebugfsCat(part, "/boot/grub/seen"),
            loop + "\n" + part + "\n" + disk + "\n" + disk + "1\n");
  // GRUB 2 never came near.
  EXPECT_TRUE(DebugfsHas(part, "/boot/grub/stage1"));
  EXPECT_FALSE(DebugfsHas(part, "/boot/grub/i386-pc"));
  EXPECT_THAT(
      DebugfsCat(part, "/boot/grub/grub.conf"),
      HasSubstr("kernel /boot/vmlinuz-2.6.32-1 ro root=UUID=" + Uuid(part)));
}

// The GRUB 2 form, onto a disk whose partition 1 is the root file system or
// a separate boot partition.
void GrubLegacyLoopTest::Grub2CoreReadsTheLegacyMenu(bool separate_boot) {
  const std::string loop =
      separate_boot ? Attach(
                          "label: dos\nstart=2048, size=32768, type=83, "
                          "bootable\nstart=34816, type=83\n",
                          2)
                    : Attach("label: dos\nstart=2048, type=83, bootable\n", 1);
  ASSERT_FALSE(loop.empty());
  const std::string boot = loop + "p1";
  const std::string root_part = loop + (separate_boot ? "p2" : "p1");
  const std::string guest = tmp_ + "/guest";
  GuestRoot(guest, root_part);
  // A legacy installer without its grub shell is no GRUB legacy to run.
  ASSERT_TRUE(
      fs::WriteFile(guest + "/sbin/grub-install", "#!/bin/sh\nexit 7\n", 0755));
  ::chmod((guest + "/sbin/grub-install").c_str(), 0755);
  if (separate_boot) {
    LegacyBoot(tmp_ + "/bootfs/grub");
    Mkfs(boot, tmp_ + "/bootfs");
  } else {
    LegacyBoot(guest + "/boot/grub");
  }
  Mkfs(root_part, guest);
  stdfs::create_symlink(loop, tmp_ + "/vdb");
  stdfs::create_symlink(boot, tmp_ + "/vdb1");
  if (separate_boot) stdfs::create_symlink(root_part, tmp_ + "/vdb2");

  LogCapture logs;
  Context ctx = NewContext(logs);
  Status st = InstallLegacy(ctx);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(MountsUnder(tmp_).empty());

  ExpectGrubBootCode(loop);
  const std::string grub = separate_boot ? "/grub" : "/boot/grub";
  EXPECT_THAT(DebugfsCat(boot, grub + "/i386-pc/core.img"),
              Not(StartsWith("<")));
  EXPECT_THAT(DebugfsCat(boot, grub + "/i386-pc/legacycfg.mod"),
              Not(StartsWith("<")));
  // The core finds the boot file system by UUID and reads the menu the
  // conversion wrote; no GRUB 2 configuration stands in its way.
  EXPECT_EQ(DebugfsCat(boot, grub + "/i386-pc/legacy-embedded.cfg"),
            "search.fs_uuid " + Uuid(boot) + " root\n" + "set prefix=($root)" +
                grub + "\n" +
                "insmod normal\ninsmod legacycfg\ninsmod linux16\n"
                "legacy_configfile $prefix/menu.lst\n"
                "legacy_configfile $prefix/grub.conf\n");
  EXPECT_FALSE(DebugfsHas(boot, grub + "/grub.cfg"));
  const std::string kernel = separate_boot ? "/vmlinuz" : "/boot/vmlinuz";
  EXPECT_THAT(DebugfsCat(boot, grub + "/grub.conf"),
              HasSubstr("kernel " + kernel +
                        "-2.6.32-1 ro root=UUID=" + Uuid(root_part)));
}

TEST_F(GrubLegacyLoopTest, Grub2CoreOnRootFileSystem) {
  Grub2CoreReadsTheLegacyMenu(false);
}

TEST_F(GrubLegacyLoopTest, Grub2CoreOnSeparateBootPartition) {
  Grub2CoreReadsTheLegacyMenu(true);
}

}  // namespace
}  // namespace kestrova::convert
