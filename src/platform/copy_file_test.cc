#include "platform/copy_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The conversion stages first-boot scripts with it: new files get the mode
// asked for, files already there keep theirs, a longer old file is cut to the
// source's length.
TEST(CopyFileTest, ModeOnCreationAndKeptOnReplace) {
  TempDir tmp;
  mode_t mask = ::umask(022);
  std::string src = tmp.Write("src", "#!/bin/sh\n");
  ASSERT_TRUE(CopyFile(src, tmp / "new", 0755));
  EXPECT_EQ(ModeOf(tmp / "new"), 0755u);
  EXPECT_EQ(fs::ReadFile(tmp / "new").value_or(""), "#!/bin/sh\n");

  std::string old = tmp.Write("old", std::string(5000, 'o'), 0600);
  ASSERT_TRUE(CopyFile(src, old, 0755));
  EXPECT_EQ(ModeOf(old), 0600u);
  EXPECT_EQ(fs::ReadFile(old).value_or(""), "#!/bin/sh\n");
  ::umask(mask);
}

TEST(CopyFileTest, LinkToTheSourceLeavesItAlone) {
  TempDir tmp;
  std::string src = tmp.Write("src", "same");
  std::filesystem::create_symlink(src, tmp / "dst");
  struct stat before;
  ASSERT_EQ(::stat(src.c_str(), &before), 0);
  ASSERT_TRUE(CopyFile(src, tmp / "dst"));
  struct stat after;
  ASSERT_EQ(::stat(src.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "dst"));
  EXPECT_EQ(fs::ReadFile(src).value_or(""), "same");
}

// A link at the target (say, planted in a copied guest file system) is
// replaced by the copy; whatever it pointed at stays as it was.
TEST(CopyFileTest, LinkAtTheTargetIsReplacedNotFollowed) {
  TempDir tmp;
  std::string victim = tmp.Write("victim", "keep");
  std::string src = tmp.Write("src", "new");
  std::filesystem::create_symlink(victim, tmp / "dst");
  ASSERT_TRUE(CopyFile(src, tmp / "dst"));
  EXPECT_EQ(fs::ReadFile(victim).value_or(""), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "dst"));
  EXPECT_EQ(fs::ReadFile(tmp / "dst").value_or(""), "new");
}

TEST(CopyFileTest, DirectorySourceFailsAndLeavesNoTemporary) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "dir");
  Status st = CopyFile(tmp / "dir", tmp / "dst", 0755);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(EISDIR));
  EXPECT_EQ(st.error().text(), "read " + (tmp / "dir") + ": is a directory");
  EXPECT_FALSE(fs::Exists(tmp / "dst"));
  EXPECT_FALSE(fs::Exists(tmp / "dst.ing"));
}

}  // namespace
}  // namespace kestrova::platform
