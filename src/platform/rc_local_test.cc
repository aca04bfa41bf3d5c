/*
 * Tests the scan, the sed command text, the link resolution and the whole insertion, the last on
 * rc.local files in a temporary root. Where the edited file matters, the real runner executes the
 * command, so shell quoting and sed's own parsing are covered too. Where no command should be
 * reached, a fake runner takes its place, and captured log entries show which branch was taken.
 */
#include "platform/rc_local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/fs.h"
#include "platform/testing.h"

namespace kestrova::platform {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempDir;

// The path is unquoted here although the command quotes it: the shell removes those inner quotes
// before sed reads its script.
constexpr char kBlock[] =
    "if [ -f /root/post_linux_process.sh "
    "];then\n/root/post_linux_process.sh\nfi\n";

TEST(ScanRcLocalTest, InsertionLine) {
  struct Case {
    const char* content;
    bool already_set;
    int line;
  } cases[] = {
      {"#!/bin/sh -e\n# comment\nexit 0\n", false, 3},
      {"exit 0\n", false, 1},
      {"", false, 1},
      {"#!/bin/sh\n# only comments\n", false, 3},
      // A last line without a line break is not examined.
      {"#!/bin/sh\n# c\nexit 0", false, 3},
      {"#!/bin/sh\nif [ -f /root/post_linux_process.sh ];then\n", true, 2},
      // Only lines up to the insertion line are looked at.
      {"#!/bin/sh\ntouch /var/lock/subsys/local\n/root/post_linux_process.sh\n",
       false, 2},
  };
  for (const Case& c : cases) {
    RcLocalScan scan = ScanRcLocal(c.content);
    EXPECT_EQ(scan.already_set, c.already_set) << c.content;
    // When the script is found, the scan reports the number of that line, which
    // SetRcLocalAutoStart does not use, so it is not compared.
    if (!c.already_set) {
      EXPECT_EQ(scan.line, c.line) << c.content;
    }
  }
}

TEST(RcLocalSedCommandTest, AppendsTheBlockAfterThePreviousLine) {
  EXPECT_EQ(RcLocalSedCommand(3, "/tmp/ks root/etc/rc.local"),
            "sed -i \"2a if [ -f \"/root/post_linux_process.sh\" ];then\\n"
            "/root/post_linux_process.sh\\nfi\" '/tmp/ks root/etc/rc.local'");
}

// GoogleTest builds a new fixture for each test, so files and log entries do not carry over
// between tests.
class RcLocalTest : public ::testing::Test {
 protected:
  std::string Content(const std::string& rel) {
    return fs::ReadFile(root_ / rel).value_or("<missing>");
  }

  TempDir root_;
  LogCapture log_;
  std::shared_ptr<proc::Runner> real_ = proc::NewRealRunner();
};

// Real sed: the command line must produce exactly the three script lines.
TEST_F(RcLocalTest, InsertsOnceWithRealSed) {
  root_.Write("etc/rc.local", "#!/bin/sh -e\n# comment\nexit 0\n", 0755);
  ASSERT_TRUE(SetRcLocalAutoStart(*real_, log_.logger, root_.path()));
  const std::string want =
      std::string("#!/bin/sh -e\n# comment\n") + kBlock + "exit 0\n";
  EXPECT_EQ(Content("etc/rc.local"), want);

  ASSERT_TRUE(SetRcLocalAutoStart(*real_, log_.logger, root_.path()));
  EXPECT_EQ(Content("etc/rc.local"), want);
  EXPECT_EQ(log_.With("Post process auto start is set.").size(), 1u);
}

TEST_F(RcLocalTest, FirstLineWithoutHashMakesSedRefuseLineZero) {
  root_.Write("etc/rc.local", "exit 0\n", 0755);
  Status st = SetRcLocalAutoStart(*real_, log_.logger, root_.path());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Errc::kExitStatus));
  auto logged =
      log_.With("Set kestrova post process script auto start failed!");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["file"], root_.path() + "/etc/rc.local");
  EXPECT_EQ(logged[0]["error"], "exit status 1");
  EXPECT_EQ(Content("etc/rc.local"), "exit 0\n");
}

// Mode 0754 lacks execute for others. The call still succeeds, and the empty call list shows that
// no command was started.
TEST_F(RcLocalTest, NotExecutableByAllIsSkipped) {
  root_.Write("etc/rc.local", "#!/bin/sh\nexit 0\n", 0754);
  proc::FakeRunner fake;
  ASSERT_TRUE(SetRcLocalAutoStart(fake, log_.logger, root_.path()));
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ(log_.With("rc.local have no execute permission, skip post process!")
                .size(),
            1u);
  EXPECT_EQ(Content("etc/rc.local"), "#!/bin/sh\nexit 0\n");
}

// Resolution fails here, so the log entry carries the path as joined from the root.
TEST_F(RcLocalTest, MissingRcLocal) {
  proc::FakeRunner fake;
  Status st = SetRcLocalAutoStart(fake, log_.logger, root_.path());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ENOENT));
  auto logged = log_.With("Get rc.local failed!");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["file"], root_.path() + "/etc/rc.local");
}

// rc.local is often a link into rc.d; the link must stay a link, the file the
// boot runs must get the block, and an absolute link must stay inside the
// mounted system.
TEST_F(RcLocalTest, EditsTheLinkTargetInsideTheRoot) {
  for (const char* target : {"rc.d/rc.local", "/etc/rc.d/rc.local"}) {
    SCOPED_TRACE(target);
    // Removes the previous round's link, not its target; in the first round there is nothing to
    // remove.
    std::filesystem::remove(root_ / "etc/rc.local");
    // Written anew each round, or the second would find the script already set.
    root_.Write("etc/rc.d/rc.local",
                "#!/bin/bash\n# c\ntouch /var/lock/subsys/local\n", 0755);
    std::filesystem::create_symlink(target, root_ / "etc/rc.local");

    ASSERT_TRUE(SetRcLocalAutoStart(*real_, log_.logger, root_.path()));
    EXPECT_TRUE(std::filesystem::is_symlink(root_ / "etc/rc.local"));
    EXPECT_EQ(Content("etc/rc.d/rc.local"),
              std::string("#!/bin/bash\n# c\n") + kBlock +
                  "touch /var/lock/subsys/local\n");
  }
}

TEST(ResolveInRootTest, LinksStayInsideTheRoot) {
  TempDir root;
  root.Write("etc/rc.d/rc.local", "");
  std::filesystem::create_symlink("/etc/rc.d", root / "etc/init");
  // From etc the first ".." reaches the root and the other three stay there, so the target is
  // still found under `root`.
  std::filesystem::create_symlink("../../../../etc/rc.d/rc.local",
                                  root / "etc/up");
  // Points to itself, so each pass pushes the same name again until the link limit is passed.
  std::filesystem::create_symlink("loop", root / "etc/loop");

  EXPECT_EQ(*ResolveInRoot(root.path(), "/etc/init/rc.local"),
            root / "etc/rc.d/rc.local");
  EXPECT_EQ(*ResolveInRoot(root.path(), "/etc/up"), root / "etc/rc.d/rc.local");
  EXPECT_EQ(*ResolveInRoot("", "/"), "/");
  Result<std::string> loop = ResolveInRoot(root.path(), "/etc/loop");
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Is(ELOOP));
  // The walk stops at the first component that does not exist, so the message names etc/none and
  // not x.
  Result<std::string> missing = ResolveInRoot(root.path(), "/etc/none/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "lstat " + root.path() + "/etc/none: no such file or directory");
}

}  // namespace
}  // namespace kestrova::platform
