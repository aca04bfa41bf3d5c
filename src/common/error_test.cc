/*
 * Checks the wording and codes of errors built from errno, and how the Result macros carry an
 * error outwards.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/result.h"

namespace kestrova {
namespace {

TEST(ErrorTest, SysErrorReadsLikeTheCLibraryLowerCased) {
  Error e = SysError("open", "/dev/vdb", ENOENT);
  EXPECT_EQ(e.text(), "open /dev/vdb: no such file or directory");
  EXPECT_TRUE(e.Is(ENOENT));
  EXPECT_FALSE(e.Is(EPERM));
}

TEST(ErrorTest, WrapKeepsTheCondition) {
  Error e = SysError("open", "/x", EACCES).Wrap("parse config: %s");
  EXPECT_EQ(e.text(), "parse config: open /x: permission denied");
  EXPECT_TRUE(e.Is(EACCES));
  // Without "%s" the old text follows after ": ".
  EXPECT_EQ(Error("boom", Errc::kEof).Wrap("read message type").text(), "read message type: boom");
}

Result<int> Half(int x) {
  if (x % 2) return Error("odd", Errc::kInvalid);
  return x / 2;
}

// Quarter(8) goes 8, 4, 2. Quarter(6) gets 3 from the first call and fails in the second, since 3
// is odd.
Result<int> Quarter(int x) {
  ASSIGN_OR_RETURN(int h, Half(x));
  ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

// A Result<int> error can leave a function returning Status because the macro goes through Fail,
// whose type converts to either.
Status Check(int x) {
  RETURN_IF_ERROR(Half(x));
  return Ok();
}

TEST(ResultTest, MacrosPropagateTheFirstError) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "odd");
  EXPECT_TRUE(Check(4));
  EXPECT_FALSE(Check(3));
}

}  // namespace
}  // namespace kestrova
