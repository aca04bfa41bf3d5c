#include "platform/copy_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/fs.h"
#include "platform/testing.h"

namespace kestrova::platform {
namespace {

using testing::TempDir;

TEST(CopyFileTest, ReplacesTheTargetOnlyWhenComplete) {
  TempDir tmp;
  std::string src = tmp.Write("src", std::string(200000, 'x'));
  std::string dst = tmp.Write("dst", "old");
  ASSERT_TRUE(CopyFile(src, dst));
  EXPECT_EQ(fs::ReadFile(dst).value_or(""), std::string(200000, 'x'));
  EXPECT_FALSE(fs::Exists(dst + ".ing"));

  Status missing = CopyFile(tmp / "none", dst);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ENOENT));
  EXPECT_EQ(missing.error().text(),
            "open " + (tmp / "none") + ": no such file or directory");
  EXPECT_EQ(fs::ReadFile(dst).value_or("").size(), 200000u);
}

// Staging directories live under /tmp: a planted link at the temporary name
// must not redirect the write.
TEST(CopyFileTest, NeverWritesThroughALinkAtTheTemporaryName) {
  TempDir tmp;
  std::string victim = tmp.Write("victim", "keep");
  std::string src = tmp.Write("src", "new");
  std::filesystem::create_symlink(victim, tmp / "dst.ing");
  ASSERT_TRUE(CopyFile(src, tmp / "dst"));
  EXPECT_EQ(fs::ReadFile(victim).value_or(""), "keep");
  EXPECT_EQ(fs::ReadFile(tmp / "dst").value_or(""), "new");
}

}  // namespace
}  // namespace kestrova::platform
