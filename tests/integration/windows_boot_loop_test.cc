// Windows boot repair and the GPT repair in the real conversion appliance,
// on qcow2 overlays of disk image files: disks laid out the way the set-up
// lays out a Windows Server 2008 R2 target (a 100 MiB boot partition from 1
// to 101 MiB in front of the root partition, here an NTFS made by mkntfs
// with a foreign geometry), and GPT disks grown after they were partitioned.
//
// One appliance runs every case. Its drives are two sets of overlays: the
// "kept" set is committed at the end and must then hold exactly what the
// steps wrote; the "dropped" set gets the same steps and is dropped, and its
// images must keep their sha256. The task's device names are links in the
// test's directory (<dir>/dev/vdb -> kept.img), so the host-side partition
// refresh between the two copies of bootFill finds them and runs nothing
// real (the Context's runner is a fake). Needs root, parted, mkntfs,
// qemu-img and the appliance's kernel; skipped otherwise. Images live in
// /dev/shm and are removed on every exit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "appliance_testing.h"
#include "common/fs.h"
#include "convert/appliance/overlays.h"
#include "convert/disk/disk.h"
#include "convert/run/context.h"
#include "convert/run/guest_disks.h"
#include "convert/testing.h"
#include "convert/windows/windows_boot.h"
#include "proc/runner.h"
#include "task/layout.h"

namespace kestrova::convert {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ReadAt;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr const char* kParted = "/usr/sbin/parted";
constexpr int64_t kBootMiB = 100;  // the 2008 boot partition
constexpr int64_t kRootMiB = 56;
constexpr int64_t kRootStart = (kBootMiB + 1) * kMiB;

// 1 MiB blocks, each stamped with its index and `seed`, so a shifted,
// missing or stale block shows.
std::string Block(int64_t index, int seed) {
  std::string b(kMiB, '\0');
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<char>((i * 31 + index * 7 + seed) & 0xff);
  std::string stamp =
      "block " + std::to_string(index) + "/" + std::to_string(seed);
  b.replace(0, stamp.size(), stamp);
  return b;
}

// The backup GPT header's LBA as the primary header (at LBA 1) of the
// test's image records it; 0 without one.
uint64_t BackupHeaderLba(const std::string& image) {
  const std::string hdr = ReadAt(image, 512, 92);
  if (hdr.size() != 92 || !hdr.starts_with("EFI PART")) return 0;
  uint64_t lba = 0;
  for (int i = 7; i >= 0; --i)
    lba = (lba << 8) | static_cast<unsigned char>(hdr[32 + i]);
  return lba;
}

class WindowsBootLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the appliance kernel)";
    if (!fs::Exists(kParted)) GTEST_SKIP() << "parted not at " << kParted;
    for (const char* tool : {"mkntfs", "qemu-img", "sha256sum"}) {
      if (real_->LookPath(tool).empty())
        GTEST_SKIP() << tool << " is not installed (ntfs-3g has mkntfs)";
    }
    if (std::string why = testing::ApplianceKernel(); !why.empty())
      GTEST_SKIP() << why;
    char tmpl[] = "/dev/shm/kestrova-winboot-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    stdfs::create_directories(dir_ + "/dev");
    stdfs::create_directories(dir_ + "/boot");
  }

  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) stdfs::remove_all(dir_, ec);
  }

  proc::RunResult Run(const std::string& program,
                      std::vector<std::string> args) {
    return real_->Run(
        {.program = program, .args = std::move(args), .c_locale = true});
  }

  // A sparse image <dir>/<name>.img of `mib` MiB named by the task as
  // <dir>/dev/<dev>; returns the image.
  std::string Image(const std::string& name, const std::string& dev,
                    int64_t mib) {
    const std::string image = dir_ + "/" + name + ".img";
    EXPECT_TRUE(fs::WriteFile(image, "", 0600));
    EXPECT_EQ(::truncate(image.c_str(), mib * kMiB), 0);
    stdfs::create_symlink(image, dir_ + "/dev/" + dev);
    return image;
  }
  // The set-up's 2008 layout: boot partition 1 of `boot_mib` from 1 MiB,
  // root partition 2 after it holding an NTFS of 32 sectors per track and
  // 16 heads.
  void Layout2008(const std::string& image, int64_t boot_mib) {
    for (auto args :
         {task::MklabelArgs(image, 0),
          task::MkpartArgs(image, "ntfs", "1MiB", task::MiB(boot_mib + 1)),
          task::SetBootArgs(image),
          task::MkpartArgs(image, "ntfs", task::MiB(boot_mib + 1),
                           task::MiB(boot_mib + 1 + kRootMiB))}) {
      auto r = Run(kParted, args);
      ASSERT_TRUE(r.ok()) << r.output;
    }
    const std::string ntfs = dir_ + "/root.ntfs";
    ASSERT_TRUE(fs::WriteFile(ntfs, "", 0600));
    ASSERT_EQ(::truncate(ntfs.c_str(), kRootMiB * kMiB), 0);
    auto mk = Run("mkntfs", {"-Q", "-F", "-H", "16", "-S", "32", ntfs});
    ASSERT_TRUE(mk.ok()) << mk.output;
    ASSERT_EQ(ReadAt(ntfs, 24, 4), std::string("\x20\x00\x10\x00", 4));
    ASSERT_TRUE(
        testing::WriteAt(image, (boot_mib + 1) * kMiB, *fs::ReadFile(ntfs)));
  }
  void WriteBootImage(int64_t mib, int seed) {
    std::string data;
    data.reserve(mib * kMiB);
    for (int64_t i = 0; i < mib; ++i) data += Block(i, seed);
    ASSERT_TRUE(fs::WriteFile(dir_ + "/boot/2008.boot", data, 0644));
  }
  std::string Dev(const std::string& name) const {
    return dir_ + "/dev/" + name;
  }

  std::shared_ptr<proc::Runner> real_ = proc::NewRealRunner();
  std::string dir_;
};

TEST_F(WindowsBootLoopTest, StepsLandOnlyThroughACommit) {
  const std::string kept = Image("kept", "vdb", 160);
  const std::string gpt = Image("gpt", "vdc", 32);
  const std::string whole = Image("whole", "vdf", 32);
  const std::string dropped = Image("dropped", "vdd", 160);
  const std::string narrow = Image("narrow", "vde", 160);
  ASSERT_NO_FATAL_FAILURE(Layout2008(kept, kBootMiB));
  ASSERT_NO_FATAL_FAILURE(Layout2008(narrow, kBootMiB - 1));  // a MiB short
  ASSERT_TRUE(
      stdfs::copy_file(kept, dropped, stdfs::copy_options::overwrite_existing));
  // GPTs written for a smaller disk: their backup header is not at the end.
  // One is a partition volume's disk, the other a disk copied whole.
  const uint64_t old_backup = 32 * kMiB / 512 - 1;
  for (const std::string& image : {gpt, whole}) {
    auto mk = Run(kParted, {"-s", image, "mklabel", "gpt", "mkpart", "p",
                            "1MiB", "30MiB"});
    ASSERT_TRUE(mk.ok()) << mk.output;
    ASSERT_EQ(::truncate(image.c_str(), 48 * kMiB), 0);
    ASSERT_EQ(BackupHeaderLba(image), old_backup);
  }
  const std::string table = ReadAt(kept, 446, 66);
  ASSERT_EQ(table.substr(64), "\x55\xaa");
  const std::string dropped_sum = testing::Sha256(*real_, dropped);
  const std::string narrow_sum = testing::Sha256(*real_, narrow);

  // A whole 512-byte sector as the boot code image: only 446 bytes may land.
  std::string mbr(512, '\xee');
  for (int i = 0; i < 446; ++i) mbr[i] = static_cast<char>(i * 13 + 5);
  ASSERT_TRUE(fs::WriteFile(dir_ + "/boot/2008.mbr", mbr, 0644));
  ASSERT_NO_FATAL_FAILURE(WriteBootImage(kBootMiB, 1));

  auto keep = Overlays::Create(real_, dir_ + "/run-kept", {kept, gpt, whole});
  ASSERT_TRUE(keep) << keep.error().text();
  auto drop = Overlays::Create(real_, dir_ + "/run-dropped", {dropped, narrow});
  ASSERT_TRUE(drop) << drop.error().text();
  std::vector<std::string> drives = keep->paths();
  for (const auto& p : drop->paths()) drives.push_back(p);
  auto launched = testing::LaunchTcgAppliance(drives);
  ASSERT_TRUE(launched) << launched.error().text();
  Appliance& g = **launched;
  // Drives in order: kept, gpt, whole, then dropped and narrow.
  GuestDisks disks(
      {Dev("vdb"), Dev("vdc"), Dev("vdf"), Dev("vdd"), Dev("vde")},
      {g.Drive(0), g.Drive(1), g.Drive(2), g.Drive(3), g.Drive(4)});

  LogCapture logs;
  Context ctx = testing::MakeContext(
      dir_ + "/ctx", std::make_shared<proc::FakeRunner>(), logs);
  ctx.paths.boot_image_dir = dir_ + "/boot";
  ctx.task->HostOsName = "Windows Server 2008 R2 Standard";
  ctx.task->SecsPerTrack = 63;
  ctx.task->Headers = 255;
  ctx.appliance = &g;
  ctx.guest_disks = &disks;

  // bootFill: the full image onto both 2008 disks, then onto the kept one an
  // image captured a MiB short (as earlier captures cut them), which goes
  // in too and leaves the full image's last MiB.
  for (const std::string& disk : {Dev("vdb"), Dev("vdd")}) {
    auto st = bootFill(ctx, disk);
    ASSERT_TRUE(st) << disk << ": " << st.error().text();
  }
  EXPECT_EQ(logs.Count("boot fill 2008 mbr success"), 2u);
  EXPECT_EQ(logs.Count("boot fill 2008 boot success"), 2u);
  ASSERT_NO_FATAL_FAILURE(WriteBootImage(kBootMiB - 1, 2));
  auto st = bootFill(ctx, Dev("vdb"));
  ASSERT_TRUE(st) << st.error().text();

  // A partition 1 laid out a MiB short refuses the full image before the
  // disk is touched.
  ASSERT_NO_FATAL_FAILURE(WriteBootImage(kBootMiB, 1));
  auto sector = g.PreadDevice(g.Drive(4), 512, 0);
  ASSERT_TRUE(sector) << sector.error().text();
  st = bootFill(ctx, Dev("vde"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(),
              HasSubstr("partition " + Dev("vde") + "1 only"));
  EXPECT_EQ(*g.PreadDevice(g.Drive(4), 512, 0), *sector);

  // CorrectBPB on both root partitions; a second run finds nothing to do.
  for (const std::string& part : {Dev("vdb") + "2", Dev("vdd") + "2"}) {
    st = CorrectBPB(ctx, part);
    ASSERT_TRUE(st) << part << ": " << st.error().text();
  }
  EXPECT_EQ(logs.Count("sector per track in bpb not equal with config"), 2u);
  EXPECT_EQ(logs.Count("headers in bpb not equal with config"), 2u);
  auto bpb = g.PreadDevice(g.Drive(0) + "2", 512, 0);
  ASSERT_TRUE(bpb) << bpb.error().text();
  EXPECT_EQ(bpb->substr(24, 4), std::string("\x3f\x00\xff\x00", 4));
  LogCapture quiet;
  ctx.logger = quiet.logger;
  ASSERT_TRUE(CorrectBPB(ctx, Dev("vdb") + "2"));
  EXPECT_EQ(*g.PreadDevice(g.Drive(0) + "2", 512, 0), *bpb);
  EXPECT_TRUE(quiet.Entries().empty());
  ctx.logger = logs.logger;

  // ntfsfix: the corrected volume is sound; the boot partition holds no
  // NTFS, and the tool's complaint reaches the error.
  proc::RunResult fix = ntfsfix(ctx, Dev("vdb") + "2");
  EXPECT_TRUE(fix.ok()) << fix.error->text();
  fix = ntfsfix(ctx, Dev("vdd") + "1");
  ASSERT_FALSE(fix.ok());
  EXPECT_THAT(fix.error->text(), HasSubstr("NTFS signature is missing"));

  // The GPT repair moves the backup header of every GPT disk of the task, a
  // disk copied whole onto a larger one included; an msdos disk is left
  // alone.
  wire::VolumeInfo root;
  root.Type = "part";
  root.MappedDevice = Dev("vdb");
  wire::VolumeInfo data = root;
  data.MappedDevice = Dev("vdc");
  wire::VolumeInfo copied;
  copied.Type = "disk";
  copied.MappedDevice = Dev("vdf");
  ctx.task->VolumeInfos = {root, data, copied};
  fixGptHeaderNotAtEndOfDisk(ctx);
  EXPECT_EQ(logs.Count("fdisk failed"), 0u);

  ASSERT_TRUE(g.Shutdown());
  drop->Drop();
  ASSERT_TRUE(keep->Commit());
  EXPECT_FALSE(stdfs::exists(dir_ + "/run-kept"));
  EXPECT_FALSE(stdfs::exists(dir_ + "/run-dropped"));

  EXPECT_EQ(testing::Sha256(*real_, dropped), dropped_sum);
  EXPECT_EQ(testing::Sha256(*real_, narrow), narrow_sum);

  EXPECT_EQ(ReadAt(kept, 0, 446), mbr.substr(0, 446));
  EXPECT_EQ(ReadAt(kept, 446, 66), table) << "partition table changed";
  for (int64_t i = 0; i < kBootMiB; ++i) {
    const std::string want = Block(i, i < kBootMiB - 1 ? 2 : 1);
    if (ReadAt(kept, kMiB + i * kMiB, kMiB) != want) {
      ADD_FAILURE() << "partition 1 differs from the images in MiB " << i;
      break;
    }
  }
  EXPECT_EQ(ReadAt(kept, kRootStart + 24, 4),
            std::string("\x3f\x00\xff\x00", 4));
  EXPECT_EQ(BackupHeaderLba(gpt), 48 * kMiB / 512 - 1);
  EXPECT_EQ(ReadAt(gpt, 48 * kMiB - 512, 8), "EFI PART");
  EXPECT_EQ(BackupHeaderLba(whole), 48 * kMiB / 512 - 1);
  EXPECT_EQ(ReadAt(whole, 48 * kMiB - 512, 8), "EFI PART");
  if (!real_->LookPath("sgdisk").empty()) {
    auto v = Run("sgdisk", {"-v", gpt});
    EXPECT_THAT(v.output, HasSubstr("No problems found"));
  }
}

}  // namespace
}  // namespace kestrova::convert
