// The real runner against tiny real programs.

#include "proc/runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "common/fd.h"
#include "common/fs.h"

namespace kestrova::proc {
namespace {

using ::testing::StartsWith;

// The script travels as one argument after -c, so the shell alone parses it. That lets a case
// choose its own exit status, signal and use of the two streams.
Command Sh(std::string script) {
  return Command{"/bin/sh", {"-c", std::move(script)}};
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp() replaces the XXXXXX in place, so it needs this writable copy; the string then
    // holds the real name. If it fails, the path stays empty.
    std::string tmpl = ::testing::TempDir() + "proc_test.XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor. The result is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What a failed run must look like: the condition, the exact text, and the
// exit status when there is one.
struct Outcome {
  const char* name;
  Command cmd;
  // A default error_code converts to false, which is how the loop tells the success cases from the
  // others.
  std::error_code code;  // default: success
  std::string text;
  // The child's own status when it exited by itself; -1 when a signal ended it or it never
  // started.
  int exit_status;
};

// Comparing error codes compares category as well as number, so this must use the generic category
// that spawn.cc attaches to its errors.
std::error_code Errno(int e) { return {e, std::generic_category()}; }

TEST(RealRunnerTest, ExitOutcomes) {
  TempDir tmp;
  // Mode 0644 leaves out every execute bit, so even root gets EACCES. The name contains a slash,
  // so the PATH lookup passes it through and the failure comes from starting it.
  std::string plain = tmp.path() + "/not-executable";
  ASSERT_TRUE(fs::WriteFile(plain, "#!/bin/sh\nexit 0\n", 0644));

  const Outcome cases[] = {
      {"true", {"/bin/true"}, {}, "", 0},
      {"bare name on PATH", {"true"}, {}, "", 0},
      {"false",
       {"/bin/false"},
       make_error_code(Errc::kExitStatus),
       "exit status 1",
       1},
      {"exit 3", Sh("exit 3"), make_error_code(Errc::kExitStatus),
       "exit status 3", 3},
      {"kill -9", Sh("kill -9 $$"), make_error_code(Errc::kSignaled),
       "signal: killed", -1},
      {"kill -TERM", Sh("kill -TERM $$"), make_error_code(Errc::kSignaled),
       "signal: terminated", -1},
      {"segv without core", Sh("ulimit -c 0; kill -SEGV $$"),
       make_error_code(Errc::kSignaled), "signal: segmentation fault", -1},
      {"missing bare name",
       {"kestrova-no-such-tool"},
       Errno(ENOENT),
       "exec: \"kestrova-no-such-tool\": executable file not found in $PATH",
       -1},
      {"missing path",
       {"/nonexistent/kestrova-tool"},
       Errno(ENOENT),
       "fork/exec /nonexistent/kestrova-tool: no such file or directory",
       -1},
      {"not executable",
       {plain},
       Errno(EACCES),
       "fork/exec " + plain + ": permission denied",
       -1},
  };
  auto runner = NewRealRunner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runner->Run(c.cmd);
    // The error is read only after ASSERT_FALSE has shown there is one. A failure there leaves the
    // whole test, so the remaining cases do not run.
    if (!c.code) {
      EXPECT_TRUE(r.ok()) << r.error->text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->code(), c.code);
      EXPECT_EQ(r.error->text(), c.text);
    }
    EXPECT_EQ(r.exit_status, c.exit_status);
  }
}

TEST(RealRunnerTest, PathIsTheResolvedProgram) {
  auto runner = NewRealRunner();
  RunResult r = runner->Run({"sh", {"-c", "true"}});
  EXPECT_TRUE(r.ok());
  EXPECT_THAT(r.path, StartsWith("/"));
  // Run must report the same path LookPath finds. A name with a slash comes back without a check
  // that it exists. For an unknown bare name LookPath gives an empty string, while the run result
  // keeps the name as it was asked for.
  EXPECT_EQ(r.path, runner->LookPath("sh"));
  EXPECT_EQ(runner->LookPath("/some/where/x"), "/some/where/x");
  EXPECT_EQ(runner->LookPath("kestrova-no-such-tool"), "");
  EXPECT_EQ(runner->Run({"kestrova-no-such-tool"}).path,
            "kestrova-no-such-tool");
}

TEST(RealRunnerTest, OutputCombinedOrSeparate) {
  auto runner = NewRealRunner();
  // The writes alternate between the streams so that the combined text also shows their order. The
  // final exit 2 shows that output is kept when the run fails.
  Command cmd = Sh("echo out; echo err >&2; echo out2; exit 2");
  RunResult combined = runner->Run(cmd);
  EXPECT_EQ(combined.output, "out\nerr\nout2\n");
  EXPECT_EQ(combined.stderr_output, "");
  EXPECT_EQ(combined.error->text(), "exit status 2");

  cmd.separate_stderr = true;
  RunResult separate = runner->Run(cmd);
  EXPECT_EQ(separate.output, "out\nout2\n");
  EXPECT_EQ(separate.stderr_output, "err\n");
  EXPECT_EQ(separate.exit_status, 2);
}

TEST(RealRunnerTest, ManyMebibytesOnBothStreamsDoNotDeadlock) {
  // 6291456 bytes per stream, far above the 64 KiB a Linux pipe holds by default. A reader that
  // finished one stream before touching the other would leave the child stuck in a write.
  constexpr size_t kSize = 6 * 1024 * 1024;
  auto runner = NewRealRunner();
  // The first head writes to stderr in the background while the second writes to stdout, so both
  // streams fill at once. The shell's wait keeps it from exiting before the background one is
  // done.
  Command cmd = Sh(fmt::format(
      "head -c {0} /dev/zero >&2 & head -c {0} /dev/zero; wait", kSize));
  RunResult combined = runner->Run(cmd);
  EXPECT_TRUE(combined.ok());
  EXPECT_EQ(combined.output.size(), 2 * kSize);

  cmd.separate_stderr = true;
  RunResult separate = runner->Run(cmd);
  EXPECT_TRUE(separate.ok());
  EXPECT_EQ(separate.output.size(), kSize);
  EXPECT_EQ(separate.stderr_output.size(), kSize);
}

TEST(RealRunnerTest, EnvironmentAndLocale) {
  ::setenv("KESTROVA_INHERITED", "parent", 1);
  auto runner = NewRealRunner();
  Command cmd =
      Sh("echo \"$KESTROVA_INHERITED $KESTROVA_EXTRA $KESTROVA_REPLACED "
         "${LC_ALL:-unset}\"; "
         "env | grep -c ^KESTROVA_REPLACED=");
  // The key appears twice on purpose. The second entry must overwrite the first, not join it, so
  // grep counts one line. The "unset" in the expected text also needs a test environment without
  // LC_ALL.
  cmd.env = {"KESTROVA_EXTRA=added", "KESTROVA_REPLACED=first",
             "KESTROVA_REPLACED=second"};
  EXPECT_EQ(runner->Run(cmd).output, "parent added second unset\n1\n");

  cmd.env.push_back("LC_ALL=en_US.UTF-8");
  // The C locale is applied after the entries of cmd.env, so it wins over the LC_ALL pushed just
  // above.
  cmd.c_locale = true;
  EXPECT_EQ(runner->Run(cmd).output, "parent added second C\n1\n");
  ::unsetenv("KESTROVA_INHERITED");
}

TEST(RealRunnerTest, WorkingDirectory) {
  TempDir tmp;
  auto runner = NewRealRunner();
  // With -P, pwd prints the directory with symbolic links resolved. The expected value goes
  // through canonical() for the same reason, as the temporary directory may lie behind a link.
  Command cmd{"/bin/pwd", {"-P"}};
  cmd.dir = tmp.path();
  EXPECT_EQ(runner->Run(cmd).output,
            std::filesystem::canonical(tmp.path()).string() + "\n");

  // /bin/pwd itself exists; the ENOENT comes from changing directory in the child, which is
  // reported as a failed start.
  cmd.dir = tmp.path() + "/missing";
  RunResult r = runner->Run(cmd);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(ENOENT));
}

TEST(RealRunnerTest, ChildInheritsOnlyStandardDescriptors) {
  // One descriptor opened the careless way and one close-on-exec, both at
  // numbers a leak would show plainly.
  UniqueFd careless(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(careless.valid());
  // F_DUPFD picks the lowest free number from 100 up and leaves close-on-exec off, so this copy
  // stays out of the child only if the spawn code closes it explicitly.
  UniqueFd high_careless(::fcntl(careless.get(), F_DUPFD, 100));
  UniqueFd high_cloexec(::fcntl(careless.get(), F_DUPFD_CLOEXEC, 110));
  ASSERT_TRUE(high_careless.valid() && high_cloexec.valid());

  RunResult r = NewRealRunner()->Run({"/bin/ls", {"/proc/self/fd"}});
  ASSERT_TRUE(r.ok()) << r.output;
  std::set<std::string> fds;
  std::istringstream lines(r.output);
  for (std::string fd; std::getline(lines, fd);) fds.insert(fd);
  // 0, 1, 2 and the directory ls itself opened to list them.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST(RealRunnerTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  // What a network daemon typically does to itself.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  RunResult r = NewRealRunner()->Run(
      {"/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  // The mask and the SIGPIPE action are put back before the first assertion, because a failing
  // ASSERT returns at once and would leave them changed for later tests.
  unsigned long long blocked = 0, ignored = 0;
  // grep prints its own status lines in kernel order, SigBlk before SigIgn, and the format relies
  // on that. Both masks must be converted, hence the 2.
  ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx",
                        &blocked, &ignored),
            2)
      << r.output;
  EXPECT_EQ(blocked, 0u);
  // glibc's posix_spawn leaves its two internal real-time signals (32, 33)
  // ignored; no program can use them through glibc anyway. Bits 0..30 are
  // the standard signals 1..31.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << r.output;
}

TEST(RealRunnerTest, StandardInputIsDevNull) {
  // readlink names what descriptor 0 points to, and cat then ends at once because /dev/null is at
  // end of file. With an inherited terminal, cat would wait for input.
  RunResult r = NewRealRunner()->Run(
      {"/bin/sh", {"-c", "readlink /proc/self/fd/0; cat"}});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "/dev/null\n");
}

struct PipelineCase {
  const char* name;
  Command first;
  Command second;
  std::string output;
  std::string stderr_output;
  std::string error;  // empty: success
  // Only the end of the path is compared, since PATH decides in which directory grep is found.
  std::string path_suffix;
  int exit_status;
};

TEST(RealRunnerTest, Pipeline) {
  TempDir tmp;
  std::string grub = tmp.path() + "/grub";
  ASSERT_TRUE(fs::WriteFile(
      grub, "GRUB_TIMEOUT=5\n# biosdevname=0 off\nGRUB_X=1\n", 0644));
  std::string missing = tmp.path() + "/missing";
  Command grep{"grep", {"biosdevname=0"}};
  Command grep_apart = grep;
  // The flag is set on the second command alone, and that is enough to keep the first command's
  // messages apart too, as the "errors apart" case expects.
  grep_apart.separate_stderr = true;

  // When both stages fail, the second one is reported: cat and grep both exit 1, and the path
  // ending in /grep tells them apart. The first stage's failure shows when the second succeeds, as
  // with exit status 4 from /bin/sh. A stage that cannot be started gives its own start error and
  // -1.
  const PipelineCase cases[] = {
      {"match",
       {"cat", {grub}},
       grep,
       "# biosdevname=0 off\n",
       "",
       "",
       "/grep",
       0},
      {"no match",
       {"cat", {grub}},
       {"grep", {"nothing"}},
       "",
       "",
       "exit status 1",
       "/grep",
       1},
      {"first fails, errors combined",
       {"cat", {missing}},
       grep,
       "cat: " + missing + ": No such file or directory\n",
       "",
       "exit status 1",
       "/grep",
       1},
      {"first fails, errors apart",
       {"cat", {missing}},
       grep_apart,
       "",
       "cat: " + missing + ": No such file or directory\n",
       "exit status 1",
       "/grep",
       1},
      {"only first fails", Sh("echo biosdevname=0; exit 4"), grep,
       "biosdevname=0\n", "", "exit status 4", "/bin/sh", 4},
      {"first missing",
       {"kestrova-no-such-tool"},
       grep,
       "",
       "",
       "exec: \"kestrova-no-such-tool\": executable file not found in $PATH",
       "kestrova-no-such-tool",
       -1},
      {"second missing",
       {"cat", {grub}},
       {"/nonexistent/grep"},
       "",
       "",
       "fork/exec /nonexistent/grep: no such file or directory",
       "/nonexistent/grep",
       -1},
  };
  auto runner = NewRealRunner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runner->RunPipeline(c.first, c.second);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.stderr_output, c.stderr_output);
    EXPECT_EQ(r.ok() ? "" : r.error->text(), c.error);
    EXPECT_THAT(r.path, ::testing::EndsWith(c.path_suffix));
    EXPECT_EQ(r.exit_status, c.exit_status);
  }
}

TEST(RealRunnerTest, PipelineCarriesMoreThanAPipeFull) {
  // 3000000 bytes do not fit in a default pipe, so the first stage can finish only while wc is
  // already reading. Starting the stages one after the other would hang.
  Command first = Sh("head -c 3000000 /dev/zero | tr '\\0' x");
  RunResult r = NewRealRunner()->RunPipeline(first, {"wc", {"-c"}});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "3000000\n");
}

}  // namespace
}  // namespace kestrova::proc
