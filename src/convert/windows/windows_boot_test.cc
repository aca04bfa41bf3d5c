// Windows boot repair with a fake runner (the dd runs are scripted) and real
// files standing in for the disk, partition and boot images. Real dd on loop
// devices and a real NTFS boot sector are in tests/integration.

#include "convert/windows/windows_boot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.h"
#include "convert/testing.h"
#include "proc/runner.h"
#include "task/windows_version.h"

namespace kestrova::convert {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using testing::MakeContext;
using testing::TempDir;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr const char* kNoSuchFile =
    "dd: failed to open '/x/vdb1': No such file or directory\n";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(c));
  return s;
}

TEST(SelectBootImagesTest, VersionFromTheLayoutTable) {
  static const struct {
    const char* name;
    const char* version;
    int64_t mib;
  } kCases[] = {
      {"Windows Server 2008 R2 Standard", "2008", 100},
      {"Windows 7 Professional", "win7", 100},
      {"Windows 10 Pro", "win10", 549},
      {"Windows Server 2012 R2 Datacenter", "2012", 350},
      {"Windows Server 2016 Standard", "2016", 500},
      // A later year wins over a "7" or "10" in the build number, for the
      // partition size and the image alike.
      {"Windows Server 2019 Datacenter 10.0.17763", "2019", 549},
      {"Windows Server 2012 R2 6.3.9600.17031", "2012", 350},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto images = SelectBootImages("/etc/kestrova/boot/", c.name);
    ASSERT_TRUE(images) << images.error().text();
    EXPECT_EQ(images->version, c.version);
    EXPECT_EQ(images->mib, c.mib);
    EXPECT_EQ(images->mbr,
              std::string("/etc/kestrova/boot/") + c.version + ".mbr");
    EXPECT_EQ(images->boot,
              std::string("/etc/kestrova/boot/") + c.version + ".boot");
    auto layout = task::WindowsBootFor(Lower(c.name));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->size_mib, images->mib);
  }
  for (const char* dir : {"/b", "/b/", "/b//"}) {
    EXPECT_EQ(SelectBootImages(dir, "Windows 10")->mbr, "/b/win10.mbr") << dir;
  }

  auto refused = SelectBootImages("/b", "Windows Server 2003");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Host os not in gpt boot support: Windows Server 2003");
}

class BootFillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = MakeContext(tmp_.path(), runner_, logs_);
    ctx_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    ctx_.task->HostOsName = "Windows Server 2012 R2";
    disk_ = tmp_.Write("vdb", "");
    part_ = tmp_.Write("vdb1", "");
    mbr_ = WriteImage("2012.mbr", 446);
    boot_ = WriteImage("2012.boot", 349 * kMiB);
  }

  std::string WriteImage(const std::string& name, int64_t size) {
    std::string path = tmp_.Write("boot/" + name, "");
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  }

  std::string MbrCmd() const {
    return "dd if=" + mbr_ + " of=" + disk_ + " bs=446 count=1";
  }
  std::string BootCmd() const {
    return "dd conv=nocreat if=" + boot_ + " of=" + part_ + " bs=1M count=350";
  }
  std::vector<std::string> DdCalls() const {
    std::vector<std::string> out;
    for (const auto& c : runner_->Calls())
      if (c.starts_with("dd ")) out.push_back(c);
    return out;
  }

  TempDir tmp_;
  std::shared_ptr<proc::FakeRunner> runner_ =
      std::make_shared<proc::FakeRunner>();
  LogCapture logs_;
  Context ctx_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::string disk_, part_, mbr_, boot_;
};

TEST_F(BootFillTest, CopiesBootCodeThenRefreshesThenBootPartition) {
  ASSERT_TRUE(bootFill(ctx_, disk_));
  auto calls = runner_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), MbrCmd());
  EXPECT_EQ(calls.back(), BootCmd());
  EXPECT_EQ(calls[1], "partx -u " + disk_) << "partitions refreshed between";
  for (const auto& c : runner_->Commands()) {
    if (c.program == "dd") {
      EXPECT_TRUE(c.c_locale);
    }
  }

  EXPECT_THAT(logs_.Messages(),
              ElementsAre("Start to bootFill", "boot fill 2012 mbr success",
                          "boot fill 2012 boot success"));
  auto start = logs_.With("Start to bootFill");
  EXPECT_EQ(start[0]["TaskID"], "t1");
  EXPECT_EQ(start[0]["mappedDevice"], disk_);
  EXPECT_EQ(logs_.With("boot fill 2012 mbr success")[0]["cmd"], MbrCmd());
  EXPECT_EQ(logs_.With("boot fill 2012 boot success")[0]["cmd"], BootCmd());
}

TEST_F(BootFillTest, UnsupportedVersionWritesNothing) {
  ctx_.task->HostOsName = "Windows Server 2003";
  auto st = bootFill(ctx_, disk_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Host os not in gpt boot support: Windows Server 2003");
  EXPECT_TRUE(runner_->Calls().empty());
  EXPECT_THAT(logs_.Messages(), ElementsAre("Start to bootFill"));
}

TEST_F(BootFillTest, MissingOrShortImageFailsBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::string path;
    int64_t size;  // -1: missing
    std::string want;
  };
  const std::string hint =
      "make it with `kestrova-transport boot-image capture --version 2012 "
      "--disk /dev/vdX`";
  const Case cases[] = {
      {"mbr missing", mbr_, -1, "boot image " + mbr_ + " is missing: " + hint},
      {"boot missing", boot_, -1,
       "boot image " + boot_ + " is missing: " + hint},
      {"mbr short", mbr_, 445,
       "boot image " + mbr_ +
           " holds 445 bytes, at least 446 are needed: " + hint},
      {"boot short", boot_, 349 * kMiB - 1,
       "boot image " + boot_ +
           " holds 365953023 bytes, at least 365953024 "
           "are needed: " +
           hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<proc::FakeRunner>();
    ctx_.runner = runner_;
    mbr_ = WriteImage("2012.mbr", 446);
    boot_ = WriteImage("2012.boot", 349 * kMiB);
    if (c.size < 0) {
      std::filesystem::remove(c.path);
    } else {
      ASSERT_EQ(::truncate(c.path.c_str(), c.size), 0);
    }
    auto st = bootFill(ctx_, disk_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_TRUE(runner_->Calls().empty());
  }
}

TEST_F(BootFillTest, WaitsForPartitionNodeThenCopies) {
  runner_->Script("dd conv=nocreat", {{.output = kNoSuchFile, .exit_status = 1},
                                      {.output = kNoSuchFile, .exit_status = 1},
                                      {.output = "350+0 records out\n"}});
  ASSERT_TRUE(bootFill(ctx_, disk_));
  EXPECT_EQ(DdCalls().size(), 4u);
  auto warns = logs_.With("boot fill 2012 boot failed due to device not exist");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0]["level"], "warn");
  EXPECT_EQ(warns[0]["cmd"], BootCmd());
  EXPECT_EQ(warns[0]["stdout"], kNoSuchFile);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(
                         2, std::chrono::milliseconds(1000)));
  EXPECT_EQ(logs_.With("boot fill 2012 boot success").size(), 1u);
}

TEST_F(BootFillTest, GivesUpWhenPartitionNeverAppears) {
  runner_->Script("dd conv=nocreat",
                  {{.output = kNoSuchFile, .exit_status = 1}});
  auto st = bootFill(ctx_, disk_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "boot fill 2012 boot failed: partition " +
                                   part_ + " did not appear within 60 s\n" +
                                   kNoSuchFile);
  EXPECT_EQ(DdCalls().size(), 61u);  // the boot code once, then 60 tries
  EXPECT_EQ(sleeps_.size(), 59u);
  EXPECT_TRUE(logs_.With("boot fill 2012 boot success").empty());
}

TEST_F(BootFillTest, CopyFailureEndsWithToolOutput) {
  struct Case {
    const char* prefix;
    const char* logged;
    size_t dd_runs;
  };
  const Case cases[] = {
      {"dd if=", "boot fill 2012 mbr failed", 1},
      {"dd conv=nocreat", "boot fill 2012 boot failed", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    runner_ = std::make_shared<proc::FakeRunner>();
    ctx_.runner = runner_;
    LogCapture logs;
    ctx_.logger = logs.logger;
    const std::string out = "dd: error writing: Input/output error\n";
    runner_->Script(c.prefix, {{.output = out, .exit_status = 1}});
    auto st = bootFill(ctx_, disk_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "exit status 1\n" + out);
    EXPECT_EQ(DdCalls().size(), c.dd_runs);
    auto err = logs.With(c.logged);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["level"], "error");
    EXPECT_EQ(err[0]["error"], "exit status 1");
    EXPECT_EQ(err[0]["cmd"], DdCalls().back());
    EXPECT_EQ(err[0]["stdout"], out);
  }
}

TEST_F(BootFillTest, UnopenablePartitionAfterCopyFails) {
  std::filesystem::remove(part_);
  auto st = bootFill(ctx_, disk_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + part_ + ": no such file or directory");
  auto err = logs_.With("open device failed");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["device"], part_);
}

class CorrectBPBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ =
        MakeContext(tmp_.path(), std::make_shared<proc::FakeRunner>(), logs_);
    ctx_.task->SecsPerTrack = 63;
    ctx_.task->Headers = 255;
  }

  // A boot sector of `size` bytes (at most 512) with the given geometry.
  std::string Sector(size_t size, uint16_t secs, uint16_t heads) {
    std::string s(512, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7);
    s[24] = static_cast<char>(secs & 0xff);
    s[25] = static_cast<char>(secs >> 8);
    s[26] = static_cast<char>(heads & 0xff);
    s[27] = static_cast<char>(heads >> 8);
    return s.substr(0, size);
  }

  TempDir tmp_;
  LogCapture logs_;
  Context ctx_;
};

TEST_F(CorrectBPBTest, WritesOnlyFieldsThatDiffer) {
  struct Case {
    const char* name;
    uint16_t secs, heads;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"both differ",
       32,
       16,
       {"sector per track in bpb not equal with config",
        "headers in bpb not equal with config"}},
      {"heads differ", 63, 0x100, {"headers in bpb not equal with config"}},
      {"sectors differ",
       0x3f00,
       255,
       {"sector per track in bpb not equal with config"}},
      {"equal", 63, 255, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ctx_.logger = logs.logger;
    std::string part = tmp_.Write("vdb1", Sector(512, c.secs, c.heads));
    ASSERT_TRUE(CorrectBPB(ctx_, part));
    EXPECT_EQ(fs::ReadFile(part).value_or(""), Sector(512, 63, 255));
    EXPECT_EQ(logs.Messages(), c.logged);
    if (c.logged.size() != 2) continue;
    auto s = logs.Entries();
    EXPECT_EQ(s[0]["SecsPerTrack in BPB"], c.secs);
    EXPECT_EQ(s[0]["SecsPerTrack in config"], 63);
    EXPECT_EQ(s[1]["Headers in BPB"], c.heads);
    EXPECT_EQ(s[1]["Headers in config"], 255);
  }
}

TEST_F(CorrectBPBTest, ShortOrMissingPartitionFails) {
  struct Case {
    const char* name;
    int size;  // -1: no file
    std::string want_error;
    std::string want_content;  // after the call
  };
  const std::string p = tmp_ / "vdb1";
  const Case cases[] = {
      {"20 bytes", 20, "read " + p + ": EOF", Sector(20, 0, 0)},
      {"one byte of the field", 25, "read " + p + ": unexpected EOF",
       Sector(25, 0, 0)},
      // The first field is corrected before the second cannot be read.
      {"heads cut off", 27, "read " + p + ": unexpected EOF",
       Sector(27, 63, 0)},
      {"missing", -1, "open " + p + ": no such file or directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ctx_.logger = logs.logger;
    std::filesystem::remove(p);
    if (c.size >= 0) tmp_.Write("vdb1", Sector(c.size, 0, 0));
    auto st = CorrectBPB(ctx_, p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want_error);
    auto err = logs.With("correct BPB failed");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["TaskID"], "t1");
    EXPECT_EQ(err[0]["mappedDevice"], p);
    EXPECT_EQ(err[0]["error"], c.want_error);
    if (c.size >= 0) {
      EXPECT_EQ(fs::ReadFile(p).value_or(""), c.want_content);
    }
  }
}

}  // namespace
}  // namespace kestrova::convert
