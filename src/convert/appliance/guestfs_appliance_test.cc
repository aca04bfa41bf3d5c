/*
 * Runs MakeAppliancePath against a made-up libguestfs directory under /tmp; no appliance is
 * launched. The fixture builds that directory and points LIBGUESTFS_PATH at it before a test body
 * runs, then restores the variable and deletes the tree. The first test calls the function three
 * times on one output directory, so each call starts from what the previous one left, and the
 * order of its steps matters. The second checks the error when supermin.d is absent.
 */
#include "convert/appliance/guestfs_appliance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/fs.h"

namespace kestrova::convert {
namespace {

namespace stdfs = std::filesystem;

// libguestfs's path (LIBGUESTFS_PATH) pointed at a supermin.d of the test's.
class MakeAppliancePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrova-appl-path-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    stdfs::create_directories(dir_ + "/lib/supermin.d");
    std::ofstream(dir_ + "/lib/supermin.d/packages") << "bash\n";
    // Three bytes of text are enough, since the test checks only that this entry is linked and
    // never unpacks it.
    std::ofstream(dir_ + "/lib/supermin.d/base.tar.gz") << "tar";
    if (const char* old = std::getenv("LIBGUESTFS_PATH")) saved_ = old;
    ::setenv("LIBGUESTFS_PATH", (dir_ + "/lib").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("LIBGUESTFS_PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("LIBGUESTFS_PATH");
    }
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  std::string dir_;
  // Empty when the variable was unset before the test, so TearDown unsets it again instead of
  // leaving it as an empty string.
  std::optional<std::string> saved_;
};

TEST_F(MakeAppliancePathTest,
       LinksLibguestfsFilesAndRewritesTheListOnlyOnChange) {
  const std::string out = dir_ + "/appliance";
  const std::string d = out + "/supermin.d";
  auto path = MakeAppliancePath(out, {"grub-pc-bin"});
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, out);
  EXPECT_EQ(stdfs::read_symlink(d + "/packages"),
            stdfs::path(dir_ + "/lib/supermin.d/packages"));
  EXPECT_TRUE(stdfs::is_symlink(d + "/base.tar.gz"));
  EXPECT_EQ(fs::ReadFile(d + "/packages-kestrova").value_or(""),
            "grub-pc-bin\n");

  // The same list keeps its time, so supermin keeps the cached appliance; a
  // link to a file libguestfs no longer ships goes.
  const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(24);
  // Set a day back so that any rewrite, even one with identical content, would show as a different
  // time.
  stdfs::last_write_time(d + "/packages-kestrova", old);
  stdfs::create_symlink(dir_ + "/lib/supermin.d/gone", d + "/gone");
  ASSERT_TRUE(MakeAppliancePath(out, {"grub-pc-bin"}));
  EXPECT_EQ(stdfs::last_write_time(d + "/packages-kestrova"), old);
  // is_symlink looks at the link itself; an existence check would follow it and report false even
  // if the dangling link were still there.
  EXPECT_FALSE(stdfs::is_symlink(d + "/gone"));

  ASSERT_TRUE(MakeAppliancePath(out, {"grub-pc-bin", "mtools"}));
  EXPECT_EQ(fs::ReadFile(d + "/packages-kestrova").value_or(""),
            "grub-pc-bin\nmtools\n");
  EXPECT_NE(stdfs::last_write_time(d + "/packages-kestrova"), old);
}

TEST_F(MakeAppliancePathTest, FailsWithoutLibguestfsSupermin) {
  // Only supermin.d goes; its parent stays, and the error must quote that parent as the path
  // searched.
  stdfs::remove_all(dir_ + "/lib/supermin.d");
  auto path = MakeAppliancePath(dir_ + "/appliance", {"grub-pc-bin"});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(),
            "appliance path: no supermin.d in libguestfs's path \"" + dir_ +
                "/lib\"");
}

}  // namespace
}  // namespace kestrova::convert
