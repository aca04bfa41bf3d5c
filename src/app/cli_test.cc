/*
 * Calls RunOneShot in process with argument lists and checks the status and both texts, so no
 * service is started. One table test covers how command lines are told apart and refused; the
 * other captures from a generated reference disk and follows where the images are stored. Both go
 * through RunArgs, which gives each call its own strings.
 */
#include "app/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/testing/temp_dir.h"
#include "convert/windows/boot_image_testing.h"

namespace kestrova::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one call produced; an empty status means the arguments ask for the service.
struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// RunOneShot appends to its strings, so a fresh Outcome keeps the text of one call out of the
// next.
Outcome RunArgs(const std::vector<std::string>& args) {
  Outcome o;
  o.status = RunOneShot(args, o.out, o.err);
  return o;
}

TEST(RunOneShotTest, HelpVersionAndTheService) {
  // An empty out matches any output, since every string starts with "", but an empty err requires
  // that nothing was written there.
  const struct {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string out;  // prefix of standard output
    std::string err;  // part of standard error
  } kCases[] = {
      {{"--version"}, 0, "kestrova-transport 0.", ""},
      {{"-version"}, 0, "kestrova-transport ", ""},
      {{"-config", "/a.conf", "--version"}, 0, "kestrova-transport ", ""},
      {{"-h"}, 0, "Usage: kestrova-transport [-config <path>]", ""},
      {{"--help"}, 0, "Usage: ", ""},
      {{"-config=/a.conf", "-help"}, 0, "Usage: ", ""},
      // The service, for every spelling of its one option.
      {{}, std::nullopt, "", ""},
      {{"-config", "/a.conf"}, std::nullopt, "", ""},
      {{"--config", "/a.conf"}, std::nullopt, "", ""},
      {{"-config=/a.conf"}, std::nullopt, "", ""},
      {{"--config=/a.conf", "--"}, std::nullopt, "", ""},
      {{"-config", "--version"}, std::nullopt, "", ""},  // a path named so
      // Anything else is refused with the usage, never started.
      {{"statsu"}, 2, "", "kestrova-transport: unknown command \"statsu\""},
      {{"-x", "--version"}, 2, "", "flag provided but not defined: -x"},
      {{"/dev/null", "--version"}, 2, "", "unknown command \"/dev/null\""},
      {{"-config", "/a.conf", "status"},
       2,
       "",
       "unexpected argument \"status\""},
      {{"-config"}, 2, "", "flag needs an argument: -config"},
      // The subcommand's own usage errors.
      {{"boot-image"}, 2, "", "Usage: kestrova-transport boot-image capture"},
      {{"boot-image", "-h"}, 0, "Usage: kestrova-transport boot-image", ""},
      {{"boot-image", "list"}, 2, "", "unknown action \"list\""},
      {{"boot-image", "capture", "--version", "2012"},
       2,
       "",
       "--version and --disk are required"},
      {{"boot-image", "capture", "--disk"}, 2, "", "--disk needs a value"},
      {{"boot-image", "capture", "--disk=/x", "extra"},
       2,
       "",
       "unexpected argument \"extra\""},
  };
  for (const auto& c : kCases) {
    // Names the failing row's arguments, as all rows share the same expectations.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = RunArgs(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_THAT(o.out, StartsWith(c.out));
    EXPECT_THAT(o.err, HasSubstr(c.err));
    // HasSubstr("") matches everything, so a silent err needs its own exact check.
    if (c.err.empty()) {
      EXPECT_EQ(o.err, "");
    }
    // Comparing the status first keeps the row with no arguments from being indexed. The
    // boot-image rows are exempt because that subcommand prints its own usage, or just one line
    // when a value is lacking.
    if (c.status == 2 && c.args[0] != "boot-image") {
      EXPECT_THAT(o.err, HasSubstr("\n\nUsage: kestrova-transport [-config"));
    }
  }
  EXPECT_EQ(VersionText().back(), '\n');
}

TEST(RunOneShotTest, BootImageCaptureFindsItsDirectory) {
  testing::TempDir tmp("kestrova-cli");
  // Every path below is built from this directory, so the test stops here without it.
  ASSERT_FALSE(tmp.path().empty());
  const std::string disk = tmp / "ref.img";
  // The same image serves all the runs below; the names of the stored files follow --version, not
  // the disk.
  ASSERT_TRUE(convert::testing::WriteReferenceDisk(disk, {}));

  // From the configuration's boot-image-dir.
  const std::string conf =
      tmp.Write("t.conf", "boot-image-dir = \"" + (tmp / "conf-boot") + "\"\n");
  // The test never creates conf-boot, so success also shows that the capture makes its target
  // directory.
  Outcome o = RunArgs({"boot-image", "capture", "--version", "2008", "--disk",
                       disk, "-config", conf});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("captured the 2008 boot images from " + disk));
  EXPECT_TRUE(fs::Exists(tmp / "conf-boot/2008.mbr"));
  EXPECT_TRUE(fs::Exists(tmp / "conf-boot/2008.boot"));

  // --out-dir wins, and needs no configuration file.
  o = RunArgs({"boot-image", "capture", "--version=win7", "--disk=" + disk,
               "--out-dir", tmp / "out", "-config", tmp / "missing.conf"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::Exists(tmp / "out/win7.boot"));

  // The same missing file that was harmless with --out-dir is now fatal, because the directory can
  // come only from the configuration. The status is 1, as the command line itself was well formed.
  o = RunArgs({"boot-image", "capture", "--version", "2008", "--disk", disk,
               "-config", tmp / "missing.conf"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("parse config: open " + (tmp / "missing.conf") +
                               ": no such file or directory"));

  // 2003 passes the argument checks and is refused by CaptureBootImages, hence status 1. Naming
  // --out-dir keeps the configuration out of this case, so the error can only concern the version.
  o = RunArgs({"boot-image", "capture", "--version", "2003", "--disk", disk,
               "--out-dir", tmp / "out"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Host os not in gpt boot support: 2003"));
}

}  // namespace
}  // namespace kestrova::app
