// ToolDirRunner over the real runner, with tiny scripts in a temporary tool
// directory.

#include "convert/run/tool_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "convert/testing.h"

namespace kestrova::convert {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

class ToolDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    bin_ = tmp_ / "bin";
    // Prints where it runs from and the PATH it sees.
    ASSERT_FALSE(tmp_.Write("bin/whereami",
                            "#!/bin/sh\necho \"$0\"\necho \"$PATH\"\n", 0755)
                     .empty());
    // Not executable: must not shadow the system's env.
    ASSERT_FALSE(
        tmp_.Write("bin/env", "#!/bin/sh\necho shadow\n", 0644).empty());
  }

  std::string DaemonPath() const {
    const char* p = std::getenv("PATH");
    return p ? p : "";
  }

  TempDir tmp_{"tool-dir-test"};
  std::string bin_;
};

TEST_F(ToolDirTest, ToolDirProgramsComeFirst) {
  ToolDirRunner runner(proc::NewRealRunner(), bin_ + "/");

  proc::RunResult own = runner.Run(proc::Command{.program = "whereami"});
  ASSERT_TRUE(own.ok()) << own.error->text();
  EXPECT_EQ(own.path, bin_ + "/whereami");
  EXPECT_EQ(own.output,
            bin_ + "/whereami\n" + bin_ + ":" + DaemonPath() + "\n");
  EXPECT_EQ(runner.LookPath("whereami"), bin_ + "/whereami");

  // A non-executable file of the same name is passed over; the system's
  // program runs, with the tool directory first on its PATH.
  proc::RunResult sys = runner.Run(proc::Command{.program = "env"});
  ASSERT_TRUE(sys.ok()) << sys.error->text();
  EXPECT_THAT(sys.path, ::testing::Not(StartsWith(bin_)));
  EXPECT_THAT(sys.output,
              HasSubstr("\nPATH=" + bin_ + ":" + DaemonPath() + "\n"));
  EXPECT_EQ(runner.LookPath("env"), proc::NewRealRunner()->LookPath("env"));

  // A PATH the command sets itself stays behind the tool directory.
  proc::Command own_path =
      runner.Adapt(proc::Command{.program = "x", .env = {"PATH=/opt/x"}});
  EXPECT_EQ(own_path.env.back(), "PATH=" + bin_ + ":/opt/x");

  // Streaming and pipelines are adapted too.
  auto child = runner.StartStreaming(proc::Command{.program = "whereami"});
  ASSERT_TRUE(child) << child.error().text();
  std::string line;
  auto got = (*child)->ReadLine(proc::Stream::kStdout, &line);
  ASSERT_TRUE(got && *got == proc::LineStatus::kLine);
  EXPECT_EQ(line, bin_ + "/whereami\n");
  EXPECT_TRUE((*child)->Wait());
  proc::RunResult piped =
      runner.RunPipeline(proc::Command{.program = "whereami"},
                         proc::Command{.program = "grep", .args = {"-c", "/"}});
  ASSERT_TRUE(piped.ok()) << piped.error->text();
  EXPECT_EQ(piped.output, "2\n");
}

TEST_F(ToolDirTest, EmptyOrMissingToolDirChangesNothing) {
  proc::Command cmd{.program = "whereami", .args = {"a"}, .env = {"K=V"}};
  for (const std::string& dir : {std::string(), tmp_ / "missing"}) {
    ToolDirRunner runner(proc::NewRealRunner(), dir);
    proc::Command adapted = runner.Adapt(cmd);
    EXPECT_EQ(adapted.program, "whereami") << dir;
    EXPECT_EQ(adapted.env, cmd.env) << dir;
    EXPECT_EQ(runner.LookPath("whereami"), "") << dir;
  }
}

}  // namespace
}  // namespace kestrova::convert
