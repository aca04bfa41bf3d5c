// The scripted fake other subsystems' tests rely on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "proc/runner.h"

namespace kestrova::proc {
namespace {

using ::testing::ElementsAre;

TEST(FakeRunnerTest, LongestPrefixAnswersInOrderAndTheLastRepeats) {
  FakeRunner fake;
  fake.Script("blkid", {{"generic\n"}});
  // The second answer has empty output and exit status 2. Both prefixes match the commands below,
  // and the longer one has to win.
  fake.Script("blkid -s UUID", {{"first\n"}, {"", 2}});
  EXPECT_EQ(fake.Run({"blkid", {"-s", "UUID", "/dev/vdb1"}}).output, "first\n");
  RunResult second = fake.Run({"blkid", {"-s", "UUID", "/dev/vdb1"}});
  // The third call goes past the two answers and gets the last one again, so it is checked
  // together with the second.
  RunResult third = fake.Run({"blkid", {"-s", "UUID", "/dev/vdb1"}});
  for (const RunResult* r : {&second, &third}) {
    ASSERT_FALSE(r->ok());
    EXPECT_TRUE(r->error->Is(Errc::kExitStatus));
    EXPECT_EQ(r->error->text(), "exit status 2");
    EXPECT_EQ(r->exit_status, 2);
  }
  // The bare key is shorter than "blkid -s UUID", so only the generic prefix matches.
  EXPECT_EQ(fake.Run({"blkid"}).output, "generic\n");

  RunResult unscripted = fake.Run({"partprobe", {"/dev/vdb"}});
  EXPECT_TRUE(unscripted.ok());
  EXPECT_EQ(unscripted.output, "");
  EXPECT_EQ(unscripted.exit_status, 0);
  EXPECT_EQ(unscripted.path, "/usr/bin/partprobe");

  EXPECT_THAT(
      fake.Calls(),
      ElementsAre("blkid -s UUID /dev/vdb1", "blkid -s UUID /dev/vdb1",
                  "blkid -s UUID /dev/vdb1", "blkid", "partprobe /dev/vdb"));
  // Two commands here failed with status 2, and they are recorded like the successful ones.
  ASSERT_EQ(fake.Commands().size(), 5u);
  EXPECT_EQ(fake.Commands()[4].args, std::vector<std::string>{"/dev/vdb"});
}

TEST(FakeRunnerTest, ScriptingAPrefixAgainStartsItsNewAnswers) {
  FakeRunner fake;
  fake.Script("mount", {{"a"}, {"b"}});
  EXPECT_EQ(fake.Run({"mount"}).output, "a");
  // "b" is still unused at this point; replacing the list drops it, so the next run gives "c".
  fake.Script("mount", {{"c"}});
  EXPECT_EQ(fake.Run({"mount"}).output, "c");
}

TEST(FakeRunnerTest, StartFailuresSignalsAndSeparateStderr) {
  FakeRunner fake;
  // The error is returned as scripted, including its errno, and the exit status has to stay -1
  // because nothing started.
  fake.Script("dd", {{.start_error = Error(
                          "fork/exec /usr/bin/dd: permission denied",
                          std::error_code(EACCES, std::generic_category()))}});
  fake.Script("grub-install", {{.output = "dying", .signal = 9}});
  fake.Script("bash -c",
              {{.output = "out", .exit_status = 1, .stderr_output = "err"}});
  // One bare name and one path are made missing, to cover both "not found" texts checked below.
  fake.SetMissing("sgdisk");
  fake.SetMissing("/usr/sbin/dmidecode");

  RunResult dd = fake.Run({"dd"});
  EXPECT_TRUE(dd.error->Is(EACCES));
  EXPECT_EQ(dd.exit_status, -1);

  RunResult grub = fake.Run({"grub-install"});
  EXPECT_TRUE(grub.error->Is(Errc::kSignaled));
  EXPECT_EQ(grub.error->text(), "signal: killed");
  EXPECT_EQ(grub.output, "dying");

  Command exec{"/bin/bash", {"-c", "uname -r"}};
  // Keys use the program as given, not its resolved path. "bash" makes the key "bash -c uname -r",
  // which the scripted prefix matches; "/bin/bash" would not.
  exec.program = "bash";
  exec.separate_stderr = true;
  RunResult bash = fake.Run(exec);
  EXPECT_EQ(bash.output, "out");
  EXPECT_EQ(bash.stderr_output, "err");
  exec.separate_stderr = false;
  // The single answer repeats, but its standard error is dropped now that the command does not ask
  // for it apart.
  EXPECT_EQ(fake.Run(exec).stderr_output, "");

  EXPECT_EQ(fake.LookPath("sgdisk"), "");
  RunResult sgdisk = fake.Run({"sgdisk", {"-e", "/dev/vdb"}});
  EXPECT_TRUE(sgdisk.error->Is(ENOENT));
  EXPECT_EQ(sgdisk.error->text(),
            "exec: \"sgdisk\": executable file not found in $PATH");
  EXPECT_EQ(fake.Run({"/usr/sbin/dmidecode"}).error->text(),
            "fork/exec /usr/sbin/dmidecode: no such file or directory");
  // A path with a '/' comes back unchanged; the file system is not consulted.
  EXPECT_EQ(fake.LookPath("/usr/bin/kestrova/parted"),
            "/usr/bin/kestrova/parted");
}

TEST(FakeRunnerTest, PipelinesMatchOnBothCommands) {
  FakeRunner fake;
  // The prefix spans both commands, joined by " | " just as the runner builds the key.
  fake.Script("cat /r/etc/default/grub | grep biosdevname=0",
              {{"biosdevname=0\n"}});
  Command grep{"grep", {"biosdevname=0"}};
  RunResult hit = fake.RunPipeline({"cat", {"/r/etc/default/grub"}}, grep);
  EXPECT_EQ(hit.output, "biosdevname=0\n");
  EXPECT_EQ(hit.path, "/usr/bin/grep");
  // Only the first command differs, which is enough to miss the script: the pipeline then succeeds
  // with empty output.
  EXPECT_EQ(fake.RunPipeline({"cat", {"/other"}}, grep).output, "");

  EXPECT_THAT(fake.Calls(),
              ElementsAre("cat /r/etc/default/grub | grep biosdevname=0",
                          "cat /other | grep biosdevname=0"));
  // Two pipelines were run, and each adds both of its commands, while Calls() lists each pipeline
  // once.
  EXPECT_EQ(fake.Commands().size(), 4u);
}

TEST(FakeRunnerTest, StreamingChildReadsScriptedLinesAndExitsOnCue) {
  FakeRunner fake;
  // The exit is due after two lines in total. Three are scripted, so one is still unread when the
  // child exits.
  fake.ScriptStreaming("virt-v2v", {{.stdout_lines = {"verdict\n"},
                                     .stderr_lines = {"a", "b"},
                                     .exit_after_lines = 2,
                                     .exit_status = 1}});
  auto child = fake.StartStreaming({"virt-v2v", {"-x"}});
  ASSERT_TRUE(child);
  std::string line;
  EXPECT_FALSE((*child)->TryWait());
  EXPECT_EQ(*(*child)->ReadLine(Stream::kStderr, &line), LineStatus::kLine);
  EXPECT_EQ(line, "a");
  // One of the two lines has been read, so the child still counts as running.
  EXPECT_FALSE((*child)->TryWait());
  EXPECT_EQ(*(*child)->ReadLine(Stream::kStderr, &line), LineStatus::kLine);
  Status exit;
  // The second line reached the limit. This call reports the exit and also reaps the child, which
  // is why Kill fails further down.
  EXPECT_TRUE((*child)->TryWait(&exit));
  EXPECT_EQ(exit.error().text(), "exit status 1");
  EXPECT_EQ(*(*child)->ReadLine(Stream::kStderr, &line), LineStatus::kEnd);
  // Output left over on the other stream can still be read after the child has been reaped.
  EXPECT_EQ(*(*child)->ReadLine(Stream::kStdout, &line), LineStatus::kLine);
  EXPECT_EQ(line, "verdict\n");
  EXPECT_EQ((*child)->Kill().error().text(), "os: process already finished");
  EXPECT_THAT(fake.Calls(), ElementsAre("virt-v2v -x"));
}

TEST(FakeRunnerTest, UnscriptedStreamingChildRunsUntilKilled) {
  FakeRunner fake;
  auto child = fake.StartStreaming({"virt-v2v"});
  ASSERT_TRUE(child);
  std::string line;
  // The end of a stream does not mean that the program has exited: without a script there are no
  // lines, yet TryWait still says it is running.
  EXPECT_EQ(*(*child)->ReadLine(Stream::kStderr, &line), LineStatus::kEnd);
  EXPECT_FALSE((*child)->TryWait());
  EXPECT_TRUE((*child)->Kill());
  // The recorded signal takes precedence over the default exit status 0.
  EXPECT_EQ((*child)->Wait().error().text(), "signal: killed");

  // A script added later applies to the next start; here it makes the start itself fail.
  fake.ScriptStreaming("virt-v2v", {{.start_error = Error("boom")}});
  EXPECT_EQ(fake.StartStreaming({"virt-v2v"}).error().text(), "boom");
}

}  // namespace
}  // namespace kestrova::proc
