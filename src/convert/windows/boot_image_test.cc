// Boot image capture from synthetic reference disks kept in image files (a
// regular file is accepted as the disk, so no loop device is needed here;
// tests/integration captures from a loop device). The full-size NTFS case
// runs the real mkntfs and ntfsfix on files and is skipped without them.

#include "convert/windows/boot_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.h"
#include "convert/windows/boot_image_testing.h"
#include "convert/testing.h"
#include "proc/runner.h"

namespace kestrova::convert {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kMiB;
using testing::ReferenceDisk;
using testing::TempDir;

std::string Slurp(const std::string& path) {
  auto r = fs::ReadFile(path);
  return r ? *r : "<unreadable " + path + ">";
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    out_ = tmp_ / "boot";
    disk_ = tmp_ / "ref.img";
  }

  Result<CapturedImages> Capture(const std::string& version) {
    return CaptureBootImages(
        {.version = version, .disk = disk_, .out_dir = out_});
  }

  TempDir tmp_{"kestrova-capture"};
  std::string out_;
  std::string disk_;
  std::shared_ptr<proc::Runner> runner_ = proc::NewRealRunner();
};

TEST_F(CaptureTest, RefusesWhatBootFillCouldNotUse) {
  auto with = [](auto change) {
    ReferenceDisk d;
    change(d);
    return d;
  };
  static const auto kNone = [](ReferenceDisk&) {};
  const struct {
    const char* name;
    std::string version;
    ReferenceDisk disk;
    std::string want;
  } kCases[] = {
      {"unknown version", "2003", with(kNone),
       "Host os not in gpt boot support: 2003 (known versions: 2008, 2012, "
       "2016, 2019, win7, win10)"},
      {"no boot signature", "2008",
       with([](ReferenceDisk& d) { d.mbr_signature = false; }),
       "has no master boot record"},
      {"no partition 1", "2008", with([](ReferenceDisk& d) { d.type = 0; }),
       "has no partition 1"},
      {"GPT", "2008", with([](ReferenceDisk& d) { d.type = 0xee; }),
       "has a GPT partition table"},
      {"too small", "2008",
       with([](ReferenceDisk& d) { d.part_bytes = 98 * kMiB; }),
       "is 98 MiB; a 2008 boot partition must be 99 to 100 MiB"},
      {"too large", "2008",
       with([](ReferenceDisk& d) { d.part_bytes = 100 * kMiB + 512; }),
       "is 100.00 MiB; a 2008 boot partition must be 99 to 100 MiB"},
      {"past the disk's end", "2008",
       with([](ReferenceDisk& d) { d.disk_bytes = 90 * kMiB; }),
       "beyond the end of the disk"},
      {"not at 1 MiB", "2008",
       with([](ReferenceDisk& d) { d.start = 2 * kMiB; }), "not at 1 MiB"},
      {"no boot sector", "2008",
       with([](ReferenceDisk& d) { d.boot_signature = false; }),
       "does not start with a boot sector"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::WriteReferenceDisk(disk_, c.disk));
    auto got = Capture(c.version);
    ASSERT_FALSE(got) << "captured " << got->boot;
    EXPECT_THAT(got.error().text(), HasSubstr(c.want));
    EXPECT_THAT(Names(out_), IsEmpty()) << "nothing may be left behind";
  }

  auto missing = CaptureBootImages(
      {.version = "2012", .disk = tmp_ / "none", .out_dir = out_});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + (tmp_ / "none") + ": no such file or directory");
  auto dir = CaptureBootImages(
      {.version = "2012", .disk = tmp_.path(), .out_dir = out_});
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().text(),
              HasSubstr("neither a block device nor a disk image file"));
}

// The images hold exactly the boot code and the whole of partition 1, under
// the version's names, and replace older ones without leaving temporary
// files. The target's partition 1 holds the version's full size, so a
// full-size partition is copied whole, and one a MiB short as it is.
TEST_F(CaptureTest, WritesBootCodeAndPartitionImage) {
  const struct {
    const char* version;
    const char* name;
    ReferenceDisk disk;
  } kCases[] = {
      {"2008", "2008", ReferenceDisk{}},
      {"Windows 7 Professional", "win7", ReferenceDisk{}},
      {"win7", "win7", ReferenceDisk{.part_bytes = 100 * kMiB}},
      {"2008", "2008",
       ReferenceDisk{
           .part_bytes = 100 * kMiB, .oem = "FAT16   ", .fs_bytes = 98 * kMiB}},
  };
  ASSERT_FALSE(tmp_.Write("boot/win7.boot", "old").empty());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    ASSERT_TRUE(testing::WriteReferenceDisk(disk_, c.disk));
    const std::string before = testing::Digest(disk_);
    auto got = Capture(c.version);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->version, c.name);
    EXPECT_EQ(got->mbr, out_ + "/" + c.name + ".mbr");
    EXPECT_EQ(got->boot, out_ + "/" + c.name + ".boot");
    EXPECT_EQ(got->partition_bytes, c.disk.part_bytes);
    EXPECT_EQ(got->boot_bytes, c.disk.part_bytes);
    EXPECT_EQ(Slurp(got->mbr), testing::BootCode());
    std::string why;
    EXPECT_TRUE(testing::SameBytes(got->boot, 0, disk_, c.disk.start,
                                   c.disk.part_bytes, &why))
        << "the image is not partition 1: " << why;
    struct stat st;
    ASSERT_EQ(::stat(got->boot.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(testing::Digest(disk_), before) << "the reference disk changed";
  }
  EXPECT_EQ(Names(out_), (std::vector<std::string>{"2008.boot", "2008.mbr",
                                                   "win7.boot", "win7.mbr"}));
}

// A reference partition of the version's full size, filled by its NTFS
// volume as Windows makes it (backup boot sector in the last sector): the
// image is the whole volume and checks clean.
TEST_F(CaptureTest, CapturesAFullSizeNtfsVolumeWhole) {
  for (const char* tool : {"mkntfs", "ntfsfix"}) {
    if (runner_->LookPath(tool).empty())
      GTEST_SKIP() << tool << " is not installed (package ntfs-3g)";
  }
  ASSERT_TRUE(testing::WriteReferenceDisk(
      disk_, ReferenceDisk{.part_bytes = 100 * kMiB}));
  // The volume goes into a file of its own, then into the disk at 1 MiB.
  const std::string vol = tmp_ / "vol.img";
  ASSERT_TRUE(fs::WriteFile(vol, "", 0600));
  ASSERT_EQ(::truncate(vol.c_str(), 100 * kMiB), 0);
  auto mk = runner_->Run({.program = "mkntfs",
                          .args = {"-F", "-Q", "-q", "-p", "2048", "-H", "255",
                                   "-S", "63", "-L", "System Reserved", vol},
                          .c_locale = true});
  ASSERT_TRUE(mk.ok()) << mk.output;
  auto dd = runner_->Run({.program = "dd",
                          .args = {"if=" + vol, "of=" + disk_, "bs=1M",
                                   "seek=1", "conv=notrunc,sparse"}});
  ASSERT_TRUE(dd.ok()) << dd.output;
  const std::string before = testing::Digest(disk_);

  auto got = Capture("2008");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->boot_bytes, 100 * kMiB);
  std::string why;
  EXPECT_TRUE(testing::SameBytes(got->boot, 0, vol, 0, 100 * kMiB, &why))
      << "the image is not the volume: " << why;
  EXPECT_EQ(testing::Digest(disk_), before) << "the reference disk changed";
  auto check = runner_->Run(
      {.program = "ntfsfix", .args = {"-n", got->boot}, .c_locale = true});
  EXPECT_THAT(check.output, HasSubstr("Mounting volume... OK")) << check.output;
  EXPECT_EQ(Names(out_), (std::vector<std::string>{"2008.boot", "2008.mbr"}));
}

}  // namespace
}  // namespace kestrova::convert
