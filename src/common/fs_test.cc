/*
 * Replaces a file twice in a scratch directory, then checks its content, mode and neighbours, and
 * a failing path.
 */
#include "common/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace kestrova::fs {
namespace {

TEST(FsTest, WriteFileAtomicReplacesWithModeAndLeavesNoTemporary) {
  char tmpl[] = "/tmp/kestrova-fs-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/task_a";
  // This umask would cut 0660 to 0600 at creation, so the mode check passes only if the bits are
  // set explicitly.
  mode_t old = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0660));
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0660));
  ::umask(old);
  EXPECT_EQ(*ReadFile(path), "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  // A leftover temporary would make this 2.
  EXPECT_EQ(entries, 1);
  auto missing = WriteFileAtomic(dir + "/no/such/file", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ENOENT));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrova::fs
