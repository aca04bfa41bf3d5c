// The real streaming child against small shell programs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "proc/runner.h"

namespace kestrova::proc {
namespace {

using std::chrono::milliseconds;

// Runs `script` through `sh -c`, so one string can hold redirections, pipes and several commands.
Command Sh(std::string script) {
  return Command{"/bin/sh", {"-c", std::move(script)}};
}

// Returns null after recording a failure, because gtest's ASSERT macros cannot be used in a
// function that returns a value. Callers therefore have to assert the pointer before using it. The
// runner is a temporary, so the child outlives it.
std::unique_ptr<Child> Start(const Command& cmd) {
  auto child = NewRealRunner()->StartStreaming(cmd);
  EXPECT_TRUE(child) << child.error().text();
  return child ? std::move(*child) : nullptr;
}

// Every line of `stream` until its end.
std::vector<std::string> ReadAll(Child& child, Stream stream) {
  std::vector<std::string> lines;
  std::string line;
  while (true) {
    // No timeout is passed, so the call blocks until a line or the end and kTimeout needs no
    // branch here.
    auto st = child.ReadLine(stream, &line);
    if (!st) {
      ADD_FAILURE() << st.error().text();
      break;
    }
    if (*st == LineStatus::kEnd) break;
    lines.push_back(line);
  }
  return lines;
}

// `n` times 'x' from the shell.
std::string Xs(size_t n) {
  // tr turns the NUL bytes into 'x'. No newline is written, so callers append "; echo" when the
  // line has to be terminated.
  return fmt::format("head -c {} /dev/zero | tr '\\0' x", n);
}

struct SplitCase {
  const char* name;
  std::string script;
  std::vector<std::string> lines;
};

TEST(ChildTest, LinesAreSplitAtNewlinesAndAtTheMaximumLength) {
  const std::string x4096(4096, 'x');
  // The line feed does not count towards the maximum: 4096 x's plus '\n' stay one line, while 4097
  // give a full piece without '\n' and then "x\n". The 10000 unterminated bytes arrive as 4096 +
  // 4096 + 1808.
  const SplitCase cases[] = {
      {"plain lines", "printf 'a\\nbb\\n'", {"a\n", "bb\n"}},
      {"last line unterminated", "printf 'a\\nlast'", {"a\n", "last"}},
      {"empty line kept", "printf '\\n\\nz\\n'", {"\n", "\n", "z\n"}},
      {"exactly the maximum", Xs(4096) + "; echo", {x4096 + "\n"}},
      {"one byte over", Xs(4097) + "; echo", {x4096, "x\n"}},
      {"long unterminated",
       Xs(10000),
       {x4096, x4096, std::string(10000 - 2 * 4096, 'x')}},
      {"nothing", "true", {}},
  };
  for (Stream stream : {Stream::kStdout, Stream::kStderr}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format(
          "{} on {}", c.name, stream == Stream::kStdout ? "stdout" : "stderr"));
      // The redirect applies to the whole script. It either moves all output to standard error or
      // discards the shell's own messages, so the stream not under test has to come out empty.
      std::string redirect =
          stream == Stream::kStderr ? "exec >&2; " : "exec 2>/dev/null; ";
      auto child = Start(Sh(redirect + c.script));
      ASSERT_TRUE(child);
      EXPECT_EQ(ReadAll(*child, stream), c.lines);
      EXPECT_TRUE(ReadAll(*child, stream == Stream::kStdout ? Stream::kStderr
                                                            : Stream::kStdout)
                      .empty());
      EXPECT_TRUE(child->Wait());
    }
  }
}

TEST(ChildTest, MuchOutputOnTheStreamNotReadDoesNotBlockTheOther) {
  // The child fills standard output far beyond a pipe's capacity before it
  // writes the one line the reader waits for on standard error.
  constexpr size_t kSize = 8 * 1024 * 1024;
  // The commands run in sequence, so the marker is written only after all 8 MiB have gone into
  // standard output. The reader gets it only if that output is buffered meanwhile.
  auto child =
      Start(Sh(fmt::format("{}; echo marker >&2; echo tail", Xs(kSize))));
  ASSERT_TRUE(child);
  std::string line;
  auto st = child->ReadLine(Stream::kStderr, &line);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, LineStatus::kLine);
  EXPECT_EQ(line, "marker\n");

  size_t total = 0;
  std::string last;
  for (const auto& l : ReadAll(*child, Stream::kStdout)) {
    total += l.size();
    last = l;
  }
  // The 5 extra bytes are "tail" and its line feed.
  EXPECT_EQ(total, kSize + 5);
  // 8 MiB is exactly 2048 pieces of 4096 bytes, so the remainder is 0 and the last line is
  // "tail\n" alone.
  EXPECT_EQ(last, std::string(kSize % 4096, 'x') + "tail\n");
  EXPECT_TRUE(child->Wait());
}

TEST(ChildTest, TimeoutKillAndWait) {
  // `exec` replaces the shell with sleep, so the signal hits the process that holds the pipes
  // open. Without it, sleep could survive the shell's death and keep them open.
  auto child = Start(Sh("echo ready >&2; exec sleep 30"));
  ASSERT_TRUE(child);
  std::string line;
  auto st = child->ReadLine(Stream::kStderr, &line, milliseconds(5000));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, LineStatus::kLine);
  EXPECT_EQ(line, "ready\n");

  // Standard output stays open but silent, so both the non-blocking poll and the short wait have
  // to report a timeout rather than the end.
  for (auto timeout : {milliseconds(0), milliseconds(50)}) {
    st = child->ReadLine(Stream::kStdout, &line, timeout);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, LineStatus::kTimeout);
  }
  EXPECT_FALSE(child->TryWait());

  EXPECT_TRUE(child->Kill());
  Status exit = child->Wait();
  ASSERT_FALSE(exit);
  EXPECT_TRUE(exit.error().Is(Errc::kSignaled));
  EXPECT_EQ(exit.error().text(), "signal: killed");

  Status again;
  // The child is already reaped by Wait, so this answer has to come from the remembered status.
  EXPECT_TRUE(child->TryWait(&again));
  EXPECT_EQ(again.error().text(), "signal: killed");
  // After reaping, the system may give the pid to another process, so a late kill has to be
  // refused instead of sent.
  Status late_kill = child->Kill();
  ASSERT_FALSE(late_kill);
  EXPECT_TRUE(late_kill.error().Is(ESRCH));
  EXPECT_EQ(late_kill.error().text(), "os: process already finished");
}

TEST(ChildTest, ExitSeenByTryWait) {
  auto child = Start(Sh("exit 3"));
  ASSERT_TRUE(child);
  Status exit;
  // The deadline bounds the polling, so a TryWait that never reports the exit fails the test
  // instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!child->TryWait(&exit) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_FALSE(exit);
  EXPECT_TRUE(exit.error().Is(Errc::kExitStatus));
  EXPECT_EQ(exit.error().text(), "exit status 3");
  EXPECT_EQ(child->Wait().error().text(), "exit status 3");
}

TEST(ChildTest, WaitInOneThreadKillFromAnother) {
  auto child = Start(Sh("echo ready >&2; exec sleep 30"));
  ASSERT_TRUE(child);
  Status waited;
  // `waited` is written by the thread and read only after join(), which orders the two accesses.
  // The kill may come before or after the thread enters Wait; the result has to be the same.
  std::thread waiter([&] { waited = child->Wait(); });
  std::string line;
  ASSERT_TRUE(child->ReadLine(Stream::kStderr, &line));
  EXPECT_TRUE(child->Kill());
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "signal: killed");
}

TEST(ChildTest, DestroyingARunningChildKillsAndReapsIt) {
  auto child = Start(Sh("exec sleep 30"));
  ASSERT_TRUE(child);
  // The pid is saved first because the child object is gone after reset().
  int pid = child->pid();
  EXPECT_EQ(child->path(), "/bin/sh");
  child.reset();
  errno = 0;
  // Signal 0 only checks that the process exists. A killed but unreaped process would still be
  // found, so ESRCH shows that it was reaped too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildTest, StartFailure) {
  auto child = NewRealRunner()->StartStreaming({"kestrova-no-such-tool"});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().Is(ENOENT));
  EXPECT_EQ(
      child.error().text(),
      "exec: \"kestrova-no-such-tool\": executable file not found in $PATH");
}

}  // namespace
}  // namespace kestrova::proc
