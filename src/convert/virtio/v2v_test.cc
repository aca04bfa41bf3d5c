// The conversion-tool runner against scripted stand-ins of virt-v2v,
// virt-v2v-in-place and qemu-img (tests/data/v2v-standins), run as real
// processes through the tool directory; one opt-in run of the real tool.

#include "convert/virtio/v2v.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "convert/testing.h"
#include "convert/run/tool_dir.h"

namespace kestrova::convert {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::MakeContext;
using testing::TempDir;

namespace stdfs = std::filesystem;

// A set KESTROVA_SOURCE_DIR wins over the built-in default, even when it is set to an empty
// string, because only a null result from getenv selects the default.
std::string SourceDir() {
  const char* root = std::getenv("KESTROVA_SOURCE_DIR");
  return root ? root : KESTROVA_SOURCE_DIR_DEFAULT;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A conversion log with each "[[HH:MM:SS]]" stamp replaced by "[[T]]".
std::string StampsHidden(const std::string& path) {
  // EXPECT_TRUE records the failure but does not leave the function, so the early return is what
  // keeps the empty result from being dereferenced below.
  auto content = fs::ReadFile(path);
  EXPECT_TRUE(content) << path;
  if (!content) return "";
  // The pattern includes the colon and space after the brackets and requires two digits in each
  // field, so unstamped "v2v stdout:" lines pass through unchanged and a malformed stamp still
  // shows up as a difference.
  static const std::regex stamp(R"(\[\[\d\d:\d\d:\d\d\]\]: )");
  return std::regex_replace(*content, stamp, "[[T]]: ");
}

// The major number is the whole run of digits before the first dot, so "10.0.1" gives 10 and not
// 1. The 2 in the tool's own name must not count, nor a number without a dot: "v2v 2x" gives
// nullopt.
TEST(ParseV2VMajorVersionTest, Table) {
  static const struct {
    const char* output;
    std::optional<int> major;
  } cases[] = {
      {"virt-v2v 1.42.0rhel=8,release=22.module+el8.10.0+1590+a67ab969,"
       "libvirt\n",
       1},
      {"virt-v2v 1.28.1rhel=7,release=1.55.el7.centos\n", 1},
      {"virt-v2v 2.2.0\n", 2},
      {"virt-v2v 10.0.1", 10},
      {"virt-v2v\n", std::nullopt},
      {"", std::nullopt},
      {"v2v 2x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseV2VMajorVersion(c.output), c.major) << c.output;
  }
}

// Two conditions must hold together: the line reports disk_has_backing_file and its last piece is
// a qcow2 path. The add_drive row fails the first and the "= 1" answer fails the second. A
// trailing newline must not end up in the path.
TEST(OverlayFromTraceLineTest, Table) {
  static const struct {
    const char* line;
    std::optional<std::string> overlay;
  } cases[] = {
      {"libguestfs: trace: v2v: disk_has_backing_file "
       "\"/var/tmp/v2vovl1f2e3d.qcow2\"",
       "/var/tmp/v2vovl1f2e3d.qcow2"},
      {"libguestfs: trace: v2v: disk_has_backing_file "
       "\"/var/tmp/v2vovl1f2e3d.qcow2\"\n",
       "/var/tmp/v2vovl1f2e3d.qcow2"},
      // The answer line names no file.
      {"libguestfs: trace: v2v: disk_has_backing_file = 1", std::nullopt},
      {"libguestfs: trace: v2v: add_drive \"/var/tmp/v2vovl.qcow2\" "
       "\"format:qcow2\"",
       std::nullopt},
      {"libguestfs: trace: v2v: close", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OverlayFromTraceLine(c.line), c.overlay) << c.line;
  }
}

// One v2v run over stand-ins: a temporary tool directory linking the
// stand-ins, their control directory, an image file as the target disk and a
// Context pointing into the same tree.
class V2VTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    bin_ = tmp_ / "bin";
    ctl_ = tmp_ / "ctl";
    stdfs::create_directories(bin_);
    stdfs::create_directories(ctl_);
    // virt-v2v is linked for the 2.x tests as well, because the version query goes to it whichever
    // procedure follows.
    for (const char* tool : {"virt-v2v", "virt-v2v-in-place", "qemu-img"}) {
      stdfs::create_symlink(SourceDir() + "/tests/data/v2v-standins/" + tool,
                            bin_ + "/" + tool);
    }
    // A regular file serves as the disk, since opening and synchronising it works as on a device.
    // Its known content, 65536 times 'x', lets the stop test prove that nothing was written to it.
    device_ = tmp_.Write("vdb", std::string(64 * 1024, 'x'));
    ASSERT_FALSE(device_.empty());
    auto runner = std::make_shared<ToolDirRunner>(proc::NewRealRunner(), bin_);
    ctx_ = MakeContext(tmp_.path(), runner, logs_);
    // The runner was given bin_ directly while the context got its tool directory from
    // MakeContext. The two must agree, or the context would describe a different directory from
    // the one the tools run from.
    ASSERT_EQ(ctx_.paths.tool_dir, bin_);
    // Most tests want a conversion, so this is the default. The Linux type matters too: the
    // read-only messages turn into an error only for a Windows guest.
    ctx_.task->NeedV2V = true;
    ctx_.task->HostOsType = "linux";
  }

  // No stand-in may outlive its test: each recorded its process id.
  void TearDown() override {
    for (const std::string& line : ReadLines(ctl_ + "/pids")) {
      int pid = std::atoi(line.c_str());
      // The process has gone when its stat file cannot be read. An unparsable line gives pid 0,
      // which must be skipped because kill(0, ...) would signal the test's own process group.
      auto stat = fs::ReadFile("/proc/" + line + "/stat");
      if (pid <= 0 || !stat) continue;
      // The state letter stands two characters after the closing parenthesis of the command name.
      // In "123 (sh) Z 1" the parenthesis is at index 7 and the state at 9. The last parenthesis
      // is searched because the name may contain one itself. A zombie (Z) has already ended and
      // only waits to be reaped, so it is no leftover.
      size_t paren = stat->rfind(')');
      if (paren != std::string::npos && paren + 2 < stat->size() &&
          (*stat)[paren + 2] == 'Z')
        continue;
      // The leftover is reported first and then killed, so one failing test does not leave
      // processes behind for the next.
      ADD_FAILURE() << "stand-in " << pid << " still runs: " << *stat;
      ::kill(pid, SIGKILL);
    }
  }

  // Chooses the procedure under test through the text the version query will print. Every value
  // other than 1 selects 2.2.0. It must be called before RunV2V().
  void Version(int major) {
    ASSERT_TRUE(fs::WriteFile(
        ctl_ + "/virt-v2v.version",
        major == 1 ? "virt-v2v 1.42.0rhel=8,release=22\n" : "virt-v2v 2.2.0\n",
        0644));
  }
  // Writes one step per line, so {"err a", "exit 0"} becomes "err a\nexit 0\n". Steps starting
  // with "err" feed the tool's trace on standard error and those with "out" its standard output;
  // an empty list writes an empty file.
  void Scenario(const std::string& tool,
                const std::vector<std::string>& steps) {
    std::string text;
    for (const auto& s : steps) text += s + "\n";
    ASSERT_TRUE(fs::WriteFile(ctl_ + "/" + tool + ".scenario", text, 0644));
  }
  // Only the named subcommand fails, so a failing commit still lets create succeed. The step's
  // error is then built from both files: exit code 1 and output "qemu-img: boom\n" give "exit
  // status 1\nqemu-img: boom\n".
  void FailQemuImg(const std::string& sub, const std::string& output) {
    ASSERT_TRUE(fs::WriteFile(ctl_ + "/qemu-img." + sub + ".exit", "1", 0644));
    ASSERT_TRUE(
        fs::WriteFile(ctl_ + "/qemu-img." + sub + ".out", output, 0644));
  }
  std::vector<std::string> Calls() const { return ReadLines(ctl_ + "/calls"); }
  // Runs of `tool` (with their arguments), in order.
  std::vector<std::string> CallsOf(const std::string& tool) const {
    // The space in the compared prefix is needed: without it, asking for "virt-v2v" would also
    // return the runs of "virt-v2v-in-place".
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.rfind(tool + " ", 0) == 0) out.push_back(c);
    }
    return out;
  }
  // The "t1" is the ID of the task that MakeContext sets up; the expected error texts and log
  // fields use it too.
  std::string LogFile() const { return tmp_ / "log/v2v/v2v_t1"; }

  // The error text, or "" for success.
  std::string RunV2V() {
    // The directory check sits here so that each test going through this helper also proves the
    // cleanup, on failures as much as on success.
    Status st = v2v(ctx_, device_);
    EXPECT_FALSE(stdfs::exists(ctx_.V2VDir())) << "v2vDir left behind";
    return st ? "" : st.error().text();
  }

  // Declared first and therefore destroyed last, after the context whose paths point into this
  // tree.
  TempDir tmp_{"v2v-test"};
  std::string bin_, ctl_, device_;
  LogCapture logs_;
  Context ctx_;
};

// No test creates this file, so a successful 1.x run with it also shows that a missing overlay at
// removal time is not an error.
const char kOverlay[] = "/var/tmp/v2vovl0a1b2c.qcow2";
// Holds the bare trace text without the "err " step prefix, so a scenario can put it behind other
// text on the same line.
const std::string kOverlayLine =
    std::string("libguestfs: trace: v2v: disk_has_backing_file \"") + kOverlay +
    "\"";

// A version and the debug log are set up on purpose: if the flag were ignored, the run would leave
// recorded calls and a log directory for the checks below to find.
TEST_F(V2VTest, NeedV2VFalseRunsNothing) {
  ctx_.task->NeedV2V = false;
  ctx_.V2VDebugLog = true;
  Version(2);
  EXPECT_EQ(RunV2V(), "");
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_FALSE(stdfs::exists(tmp_ / "log"));
  ASSERT_EQ(logs_.With("v2v skiped").size(), 1u);
  EXPECT_EQ(logs_.With("v2v skiped")[0]["task"], "t1");
}

// The version file ends in a newline but the expected error does not, so the output is trimmed
// before it is quoted. The exact call list shows that neither qemu-img nor a conversion was
// started.
TEST_F(V2VTest, UnknownVersionRunsNothingElse) {
  ASSERT_TRUE(fs::WriteFile(ctl_ + "/virt-v2v.version", "virt-v2v\n", 0644));
  EXPECT_EQ(RunV2V(), "unknown virt-v2v version: virt-v2v");
  EXPECT_THAT(Calls(), ElementsAre("virt-v2v --version"));
}

// The procedure of virt-v2v 1.x, whose overlay is named in its trace.
struct V1Case {
  // Becomes the last part of the test's name through the lambda at the end of the table, so it may
  // hold only letters, digits and underscores and must be unique in the table.
  const char* name;
  std::vector<std::string> scenario;
  std::string os_type;
  std::string error;  // "" for success
  bool commit;        // qemu-img commit of kOverlay was run
  // Used together with commit = true, because a commit that fails was still run and still appears
  // among the recorded calls.
  bool commit_fails = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// V1Case. Without it a failure would print the raw bytes of the struct.
void PrintTo(const V1Case& c, std::ostream* os) { *os << c.name; }

class V2V1Test : public V2VTest,
                 public ::testing::WithParamInterface<V1Case> {};

TEST_P(V2V1Test, Outcome) {
  const V1Case& c = GetParam();
  Version(1);
  Scenario("virt-v2v", c.scenario);
  ctx_.task->HostOsType = c.os_type;
  if (c.commit_fails) FailQemuImg("commit", "qemu-img: commit failed: EIO\n");

  EXPECT_EQ(RunV2V(), c.error);
  // With commit false the expected list stays empty, which demands that qemu-img was not run at
  // all: 1.x never creates an overlay through it.
  std::vector<std::string> commits;
  if (c.commit) commits.push_back(std::string("qemu-img commit ") + kOverlay);
  EXPECT_EQ(CallsOf("qemu-img"), commits);
  EXPECT_FALSE(stdfs::exists(tmp_ / "log")) << "debug log is off";
  if (c.commit && !c.commit_fails) {
    // Exactly one entry is required even in SecondOverlayLineIgnored, where the trace names two
    // files; the first one is kept.
    ASSERT_EQ(logs_.With("Found qcow2 file").size(), 1u);
    EXPECT_EQ(logs_.With("Found qcow2 file")[0]["qcow2"], kOverlay);
    EXPECT_EQ(logs_.With("Found v2v: close, stop v2v").size(), 1u);
  }
  if (c.commit_fails) {
    auto failed = logs_.With("qemu-img commit failed");
    // Must be an ASSERT, since the lines below index the first entry and an empty result would be
    // read out of bounds.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["TaskID"], "t1");
    EXPECT_EQ(failed[0]["error"], "exit status 1");
    EXPECT_EQ(failed[0]["stdout"], "qemu-img: commit failed: EIO\n");
  }
}

// In the 1.x procedure this trace line is the sign that the guest handle is closed. Without it
// even exit status 0 is a failure.
const char kClose[] = "err libguestfs: trace: v2v: close";
const char kInstalled[] = "out This guest has virtio drivers installed.";

// Rows ending in "hang" finish only because the step kills the tool; rows with "exit" end by
// themselves before the close marker. A commit needs the overlay path, the close marker and the
// verdict. A verdict printed after "Closing the overlay" does not count, and "does not have virtio
// drivers installed" must not be taken for success. A read-only message outranks the verdict for
// Windows guests only, with the OS type compared without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Cases, V2V1Test,
    ::testing::Values(
        V1Case{"Success",
               {"err libguestfs: trace: v2v: add_drive", "err " + kOverlayLine,
                "err libguestfs: trace: v2v: disk_has_backing_file = 1", kClose,
                "out [  12.0] Converting Debian 12 to run on KVM", kInstalled,
                "out more progress", "hang"},
               "linux",
               "",
               true},
        V1Case{"ExitsWithError",
               {"err libguestfs: error: could not open /dev/vdb", "exit 3"},
               "linux",
               "exit status 3",
               false},
        V1Case{"ExitsZeroBeforeMarker",
               {"err " + kOverlayLine, kInstalled, "exit 0"},
               "linux",
               "no found qcow2 overlay and v2v close stat",
               false},
        V1Case{"OverlayAndMarkerOnOneLine",
               {"err libguestfs: trace: v2v: close " + kOverlayLine, kInstalled,
                "hang"},
               "linux",
               "",
               true},
        V1Case{"SecondOverlayLineIgnored",
               {"err " + kOverlayLine,
                "err libguestfs: trace: v2v: disk_has_backing_file "
                "\"/var/tmp/other.qcow2\"",
                kClose, kInstalled, "hang"},
               "linux",
               "",
               true},
        V1Case{"NoOverlayLine",
               {kClose, kInstalled, "hang"},
               "linux",
               "v2v killed, but qcow2 not found, taskID: t1",
               false},
        V1Case{"ClosingOverlayBeforeVerdict",
               {"err " + kOverlayLine, kClose, "out Closing the overlay",
                kInstalled, "hang"},
               "linux",
               "Install virtio driver to guest failed",
               false},
        V1Case{
            "DriversMissing",
            {"err " + kOverlayLine, kClose,
             "out This guest does not have virtio drivers installed.", "hang"},
            "windows",
            "Install virtio driver to guest failed",
            false},
        V1Case{"ReadOnlyLinuxIgnored",
               {"err " + kOverlayLine, kClose,
                "out mount: Read-only file system", kInstalled, "hang"},
               "linux",
               "",
               true},
        V1Case{"ReadOnlyWindows",
               {"err " + kOverlayLine, kClose,
                "out mount: Read-only file system", kInstalled, "hang"},
               "WINDOWS",
               "windows read-only file system",
               false},
        V1Case{"WindowsCacheRefused",
               {"err " + kOverlayLine, kClose,
                "out Metadata kept in Windows cache, refused to mount",
                kInstalled, "hang"},
               "Windows",
               "windows read-only file system",
               false},
        V1Case{"CommitFails",
               {"err " + kOverlayLine, kClose, kInstalled, "hang"},
               "linux",
               "exit status 1\nqemu-img: commit failed: EIO\n",
               true,
               true}),
    [](const auto& info) { return info.param.name; });

// Unlike the tables, this test names an overlay that really exists, so its removal after the
// commit can be observed.
TEST_F(V2VTest, V1ArgumentsEnvironmentAndOverlayRemoval) {
  Version(1);
  // The overlay virt-v2v 1.x leaves in its temporary directory.
  std::string overlay = tmp_.Write("var/v2vovl.qcow2", "QFI");
  Scenario("virt-v2v", {"err libguestfs: trace: v2v: disk_has_backing_file \"" +
                            overlay + "\"",
                        kClose, kInstalled, "hang"});
  ctx_.v2v_env = {"LIBGUESTFS_BACKEND_SETTINGS=force_tcg"};

  EXPECT_EQ(RunV2V(), "");
  EXPECT_THAT(Calls(),
              ElementsAre("virt-v2v --version",
                          "virt-v2v -x -i disk " + device_ + " -o local -os " +
                              ctx_.V2VDir() + " -root first",
                          "qemu-img commit " + overlay));
  EXPECT_FALSE(stdfs::exists(overlay));
  // LC_ALL=C keeps the tool's messages untranslated, which matters because the verdict is
  // recognised by its English text. The task's own v2v_env is added beside it and does not replace
  // it.
  EXPECT_THAT(ReadLines(ctl_ + "/virt-v2v.env"),
              ElementsAre("LC_ALL=C", "LIBGUESTFS_BACKEND_SETTINGS=force_tcg"));
  EXPECT_TRUE(logs_.With("kill v2v err").empty());
}

TEST_F(V2VTest, V1MissingDeviceFailsAfterCommit) {
  Version(1);
  Scenario("virt-v2v", {"err " + kOverlayLine, kClose, kInstalled, "hang"});
  device_ = tmp_ / "missing";
  std::string want = "open " + device_ + ": no such file or directory";
  EXPECT_EQ(RunV2V(), want);
  auto logged = logs_.With("open mappedDevice failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["error"], want);
  EXPECT_EQ(logged[0]["mappedDevice"], device_);
}

// The conversion log: exact lines, written from the file's start without
// truncating what was there.
TEST_F(V2VTest, V1DebugLogFormat) {
  Version(1);
  ctx_.V2VDebugLog = true;
  // Lines are taken in pieces of at most 4096 bytes, so 5000 characters are logged as 4096 and
  // 904, each piece with its own stamp and newline.
  std::string long_line(5000, 'y');  // arrives in two pieces
  // The empty trace line must leave nothing in the log. Trace reading ends with the close line and
  // output reading with the verdict, so the "not read" texts must be absent. The close line
  // carries the overlay as well, so both are taken from one line.
  Scenario("virt-v2v",
           {"err first trace", "err ", "err " + long_line,
            "err v2v: close " + kOverlayLine, "err not read any more",
            "out progress", "out This guest has virtio drivers installed.",
            "out not read either", "hang"});
  stdfs::create_directories(tmp_ / "log/v2v");
  std::string old_tail = "\nOLD CONTENT THAT STAYS\n";
  // The 6000 filler bytes must exceed what this run writes, a little over 5200 bytes, or the old
  // tail would be overwritten and the checks at the end would fail.
  ASSERT_TRUE(
      fs::WriteFile(LogFile(), std::string(6000, '.') + old_tail, 0600));

  EXPECT_EQ(RunV2V(), "");
  EXPECT_THAT(
      CallsOf("virt-v2v"),
      ElementsAre("virt-v2v --version", "virt-v2v -x -v -i disk " + device_ +
                                            " -o local -os " + ctx_.V2VDir() +
                                            " -root first"));
  std::string content = StampsHidden(LogFile());
  // Trace lines are stamped, output lines are not. Each output line keeps its own newline and gets
  // another, hence the blank line after it.
  std::string want =
      "[[T]]: first trace\n[[T]]: " + std::string(4096, 'y') +
      "\n[[T]]: " + std::string(904, 'y') + "\n[[T]]: v2v: close " +
      kOverlayLine +
      "\n"
      "v2v stdout:    progress\n\n"
      "v2v stdout:    This guest has virtio drivers installed.\n\n";
  // Only the beginning is compared, because the rest of the file still holds the old filler.
  EXPECT_EQ(content.substr(0, want.size()), want);
  // Nothing was truncated: the old bytes past the new ones remain.
  auto raw = fs::ReadFile(LogFile());
  ASSERT_TRUE(raw);
  // An unchanged size rules out both truncation and appending: the new text lies wholly over the
  // old bytes.
  EXPECT_EQ(raw->size(), 6000 + old_tail.size());
  EXPECT_THAT(content, ::testing::EndsWith(old_tail));
}

// The procedure of virt-v2v 2.x on our own overlay.
struct V2Case {
  const char* name;
  std::vector<std::string> scenario;
  std::string os_type;
  std::string error;  // "" for success
  // Tells whether qemu-img commit was run, not whether it succeeded: it is true in CommitFails.
  bool commit;
  std::string fail_sub = "";  // qemu-img subcommand that fails
};

void PrintTo(const V2Case& c, std::ostream* os) { *os << c.name; }

class V2V2Test : public V2VTest,
                 public ::testing::WithParamInterface<V2Case> {};

TEST_P(V2V2Test, Outcome) {
  const V2Case& c = GetParam();
  Version(2);
  Scenario("virt-v2v-in-place", c.scenario);
  ctx_.task->HostOsType = c.os_type;
  if (!c.fail_sub.empty()) FailQemuImg(c.fail_sub, "qemu-img: boom\n");

  EXPECT_EQ(RunV2V(), c.error);
  std::string overlay = ctx_.V2VDir() + "/overlay.qcow2";
  // The complete call list is compared in order, so an extra run, or a conversion started before
  // its overlay exists, fails the test too.
  std::vector<std::string> want = {
      "virt-v2v --version",
      "qemu-img create -f qcow2 -F raw -b " + device_ + " " + overlay};
  // A failed create ends the step: the converter must not start, and no overlay is reported in the
  // log.
  if (c.fail_sub != "create")
    want.push_back("virt-v2v-in-place -x -i disk " + overlay + " -root first");
  if (c.commit) want.push_back("qemu-img commit " + overlay);
  EXPECT_EQ(Calls(), want);
  EXPECT_FALSE(stdfs::exists(tmp_ / "log")) << "debug log is off";
  if (c.fail_sub != "create") {
    // The overlay's path is known before the conversion, so it is logged even in rows where the
    // tool fails later.
    ASSERT_EQ(logs_.With("Found qcow2 file").size(), 1u);
    EXPECT_EQ(logs_.With("Found qcow2 file")[0]["qcow2"], overlay);
  }
  // Texts of the kill-and-commit procedure have no place here.
  EXPECT_TRUE(logs_.With("kill v2v err").empty());
  EXPECT_TRUE(logs_.With("Found v2v: close, stop v2v").empty());
}

// virt-v2v-in-place 2.2 prints the verdict and then closes the overlay.
const char kClosing[] = "out Closing the overlay";

// The tool runs to its end here, so no row uses "hang". The exit status decides first: an
// installed verdict followed by exit 2 is still an error, and the 0.2 s pause makes sure that
// stopping at the verdict would be noticed. The close marker is not required, as
// ExitsZeroWithoutMarker shows. The rules on read-only Windows file systems and on a verdict after
// "Closing the overlay" match those for 1.x.
INSTANTIATE_TEST_SUITE_P(
    Cases, V2V2Test,
    ::testing::Values(
        V2Case{"Success",
               {"err libguestfs: trace: v2v: add_drive", kClose,
                "err libguestfs: trace: v2v: close = 0", kInstalled, kClosing,
                "exit 0"},
               "linux",
               "",
               true},
        V2Case{"CreateFails",
               {},
               "linux",
               "exit status 1\nqemu-img: boom\n",
               false,
               "create"},
        V2Case{"ExitsWithErrorBeforeMarker",
               {"err libguestfs: error: could not open", kInstalled, "exit 1"},
               "linux",
               "exit status 1",
               false},
        V2Case{"ExitsZeroWithoutMarker",
               {"err libguestfs: trace: v2v: shutdown", kInstalled, kClosing,
                "exit 0"},
               "linux",
               "",
               true},
        V2Case{"ExitsWithErrorAfterVerdict",
               {kClose, kInstalled, "pause 0.2", "err virt-v2v: error: oops",
                "exit 2"},
               "linux",
               "exit status 2",
               false},
        V2Case{"ClosingOverlayBeforeVerdict",
               {kClose, kClosing, kInstalled, "exit 0"},
               "linux",
               "Install virtio driver to guest failed",
               false},
        V2Case{"ReadOnlyLinuxIgnored",
               {kClose, "out Read-only file system", kInstalled, "exit 0"},
               "linux",
               "",
               true},
        V2Case{"ReadOnlyWindows",
               {kClose, "out Read-only file system", kInstalled, "exit 0"},
               "WINDOWS",
               "windows read-only file system",
               false},
        V2Case{"CommitFails",
               {kClose, kInstalled, "exit 0"},
               "linux",
               "exit status 1\nqemu-img: boom\n",
               true,
               "commit"}),
    [](const auto& info) { return info.param.name; });

TEST_F(V2VTest, V2DebugLogAndEnvironment) {
  Version(2);
  ctx_.V2VDebugLog = true;
  ctx_.v2v_env = {"LIBGUESTFS_BACKEND_SETTINGS=force_tcg"};
  // The pause keeps the tool running while the trace is read, as the real
  // one does, so the log's order is fixed.
  Scenario("virt-v2v-in-place", {"err trace one", kClose, kInstalled, kClosing,
                                 "pause 1", "err after close", "exit 0"});

  EXPECT_EQ(RunV2V(), "");
  std::string overlay = ctx_.V2VDir() + "/overlay.qcow2";
  // The -v appears only because V2VDebugLog is set; the table above expects the same command
  // without it.
  EXPECT_THAT(CallsOf("virt-v2v-in-place"),
              ElementsAre("virt-v2v-in-place -x -v -i disk " + overlay +
                          " -root first"));
  EXPECT_THAT(ReadLines(ctl_ + "/virt-v2v-in-place.env"),
              ElementsAre("LC_ALL=C", "LIBGUESTFS_BACKEND_SETTINGS=force_tcg"));
  // What the tool prints after its verdict is kept too.
  EXPECT_EQ(StampsHidden(LogFile()),
            "[[T]]: trace one\n"
            "[[T]]: libguestfs: trace: v2v: close\n"
            "v2v stdout:    This guest has virtio drivers installed.\n\n"
            "v2v stdout:    Closing the overlay\n\n"
            "[[T]]: after close\n");
  struct stat st;
  ASSERT_EQ(::stat(LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~::umask(::umask(0)));
}

// True when a process's command line contains `text`.
bool ProcessMentions(const std::string& text) {
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Entries of /proc whose names are not purely digits are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name == std::to_string(::getpid())) continue;
    // A process can end between the directory listing and this read. An unreadable file then
    // counts as no match, as does the empty command line of a zombie.
    std::string cmd = fs::ReadFile(e.path() / "cmdline").value_or("");
    // The kernel separates arguments with NUL bytes. With spaces instead, a text that spans two
    // arguments, such as "sleep 121.0001234", can be found.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos) return true;
  }
  return false;
}

// A stop while the tool converts kills it with everything it started (the
// stand-in's pause is a child of its shell) and drops its overlay: no commit,
// the device as it was.
class V2VStopTest : public V2VTest,
                    public ::testing::WithParamInterface<int> {};

TEST_P(V2VStopTest, StopWhileTheToolConvertsDropsTheOverlay) {
  const int major = GetParam();
  const std::string overlay1 = tmp_ / "var/v2vovl.qcow2";
  Version(major);
  std::string tool = "virt-v2v-in-place";
  // This process's own pause: the other version's case may run beside it.
  const std::string sleeper = fmt::format("sleep 121.{:07d}", ::getpid());
  std::vector<std::string> steps = {"err launch", "disk converted"};
  if (major == 1) {
    // The 1.x overlay must really exist, or the check at the end that it was unlinked would prove
    // nothing.
    ASSERT_FALSE(tmp_.Write("var/v2vovl.qcow2", "QFI").empty());
    tool = "virt-v2v";
    // 1.x is given the device itself: it writes nothing there.
    steps = {"err libguestfs: trace: v2v: disk_has_backing_file \"" + overlay1 +
             "\""};
  }
  // The verdict and close marker follow the pause, so a run that ignored the stop would go on to
  // commit. The pause of 121 s is far longer than the 20 s limits below, so they cannot arrive by
  // themselves. The explicit std::string elements give the list a single type, which the loop
  // needs.
  for (const std::string& step :
       {"pause " + sleeper.substr(6),
        std::string("out This guest has virtio drivers installed."),
        std::string("err libguestfs: trace: v2v: close")})
    steps.push_back(step);
  Scenario(tool, steps);

  std::atomic<bool> done{false};
  // A plain variable written by the other thread, so it may be read only after join(); the atomic
  // flag is what the waiting loop looks at.
  Status st;
  std::thread run([&] {
    st = v2v(ctx_, device_);
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the pause is visible as a process, which proves the tool is in the middle of its
  // work. A stop sent earlier could end the step before any conversion had begun.
  while (!ProcessMentions(sleeper) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ctx_.control->Stop();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!done) {  // a run that ignores the stop fails the test, never hangs it
    ADD_FAILURE() << "the step did not end after the stop";
    // The negative id signals the whole process group, so the pause dies together with its shell
    // and join() below can return.
    for (const std::string& pid : ReadLines(ctl_ + "/pids"))
      ::kill(-std::atoi(pid.c_str()), SIGKILL);
  }
  run.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "conversion interrupted: service stopping");
  // 1.x uses qemu-img for the commit alone, so no call may appear. 2.x had to create its overlay
  // before converting, and that must remain the only call.
  if (major == 1) {
    EXPECT_THAT(CallsOf("qemu-img"), IsEmpty());
  } else {
    EXPECT_THAT(CallsOf("qemu-img"), ElementsAre(HasSubstr("qemu-img create")));
  }
  // In the 2.x case the "disk" step had already changed the file the tool was given, so an
  // untouched device shows that this file was the overlay.
  EXPECT_EQ(fs::ReadFile(device_).value_or(""), std::string(64 * 1024, 'x'));
  EXPECT_FALSE(stdfs::exists(ctx_.V2VDir()));
  EXPECT_FALSE(stdfs::exists(overlay1));
  EXPECT_FALSE(ProcessMentions(sleeper));
}

// No name generator is given, so the tests are named by index: /0 is version 1 and /1 is version
// 2.
INSTANTIATE_TEST_SUITE_P(Versions, V2VStopTest, ::testing::Values(1, 2));

// Real output of virt-v2v-in-place 2.2 on Debian 12, replayed.
TEST_F(V2VTest, V2ReplaysDebian12Capture) {
  std::string base = SourceDir() + "/tests/data/virt_v2v_in_place_2.2_debian12";
  if (!stdfs::exists(base + ".stdout.txt") ||
      !stdfs::exists(base + ".stderr.txt"))
    GTEST_SKIP() << "no captured virt-v2v-in-place 2.2 output in tests/data";
  Version(2);
  ctx_.V2VDebugLog = true;
  // The whole trace is replayed before the whole output, so the order between the two streams is
  // not that of the real run, and the checks below look for single texts instead of comparing the
  // full log.
  Scenario("virt-v2v-in-place", {"errfile " + base + ".stderr.txt",
                                 "outfile " + base + ".stdout.txt", "exit 0"});
  EXPECT_EQ(RunV2V(), "");
  EXPECT_EQ(CallsOf("qemu-img").size(), 2u);  // create and commit
  auto content = fs::ReadFile(LogFile());
  ASSERT_TRUE(content);
  EXPECT_THAT(*content, HasSubstr("libguestfs: trace: v2v: close"));
  // The tool names itself in front of its verdict.
  EXPECT_THAT(*content,
              HasSubstr("v2v stdout:    virt-v2v-in-place: This guest has "
                        "virtio drivers installed.\n\n"));
}

// The real tool on a copy of KESTROVA_V2V_GUEST_IMAGE (a raw guest image),
// under TCG; skipped without the image or the tools.
class V2VRealToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* image = std::getenv("KESTROVA_V2V_GUEST_IMAGE");
    // An empty value counts as unset. Skipping in SetUp also keeps the test body from running.
    if (image == nullptr || *image == '\0')
      GTEST_SKIP() << "set KESTROVA_V2V_GUEST_IMAGE to a raw guest image";
    if (real->LookPath("virt-v2v-in-place").empty() ||
        real->LookPath("qemu-img").empty())
      GTEST_SKIP() << "virt-v2v-in-place or qemu-img not installed";
    ctx = MakeContext(tmp.path(), real, logs);
    ctx.task->NeedV2V = true;
    ctx.task->HostOsType = "linux";
    ctx.V2VDebugLog = true;
    // force_tcg makes libguestfs emulate in software, so the test does not depend on KVM being
    // usable. The second setting limits the memory of its appliance, in megabytes.
    ctx.v2v_env = {"LIBGUESTFS_BACKEND_SETTINGS=force_tcg",
                   "LIBGUESTFS_MEMSIZE=285"};
    // The conversion changes its disk, so it gets a copy and the supplied image stays as it was.
    // The sparse option turns runs of zeros into holes, which saves space for a large image.
    auto copy = real->Run(proc::Command{
        .program = "cp", .args = {"--sparse=always", image, disk}});
    ASSERT_TRUE(copy.ok()) << copy.output;
  }

  std::shared_ptr<proc::Runner> real = proc::NewRealRunner();
  TempDir tmp{"v2v-real"};
  LogCapture logs;
  Context ctx;
  // Has to stay below tmp: members are initialised in declaration order, and this path is built
  // from the temporary directory.
  const std::string disk = tmp / "vdb";
};

// About 15 minutes under TCG.
TEST_F(V2VRealToolTest, ConvertsGuestImage) {
  Status st = v2v(ctx, disk);
  // Read before the assertion so that a failed conversion can print the tool's own log in its
  // message.
  auto conversion_log = fs::ReadFile(tmp / "log/v2v/v2v_t1");
  ASSERT_TRUE(st) << st.error().text() << "\n"
                  << (conversion_log ? *conversion_log : "");
  ASSERT_TRUE(conversion_log);
  EXPECT_THAT(*conversion_log,
              HasSubstr("This guest has virtio drivers installed."));
  EXPECT_FALSE(stdfs::exists(ctx.V2VDir()));
}

// The real tool stopped in the middle of its conversion: the disk is byte
// for byte what it was before the step, and no process of the tool is left.
// KESTROVA_V2V_STOP_AFTER: seconds of conversion before the stop (90).
TEST_F(V2VRealToolTest, StopInTheMiddleLeavesTheDiskUnchanged) {
  const char* after = std::getenv("KESTROVA_V2V_STOP_AFTER");
  // Text that is not a number gives 0, which stops the conversion almost at once.
  const int stop_after = after ? std::atoi(after) : 90;
  auto sum = [&] {
    auto r = real->Run(proc::Command{.program = "sha256sum", .args = {disk}});
    // sha256sum prints 64 hexadecimal digits followed by the file name; only the digits are
    // compared.
    return r.output.substr(0, 64);
  };
  const std::string before = sum();

  std::atomic<bool> done{false};
  Status st;
  std::thread run([&] {
    st = v2v(ctx, disk);
    done = true;
  });
  auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(stop_after);
  // Also ends when the step finishes early, so a fast conversion or an immediate failure does not
  // wait out the full time. The assertions after join() then report it.
  while (!done && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Taken just before the stop, so the measured time covers killing the tool, the cleanup and the
  // thread's end.
  const auto stopped = std::chrono::steady_clock::now();
  ctx.control->Stop();
  run.join();
  const double stop_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped)
          .count();
  RecordProperty("stop_seconds", std::to_string(stop_seconds));
  std::printf("stopped after %d s of conversion; the step ended %.2f s later\n",
              stop_after, stop_seconds);
  ASSERT_FALSE(st) << "the conversion ended before the stop";
  EXPECT_EQ(st.error().text(), "conversion interrupted: service stopping");
  EXPECT_EQ(sum(), before);
  EXPECT_FALSE(stdfs::exists(ctx.V2VDir()));
  // Nothing the tool started still names our tree (qemu, nbdkit).
  EXPECT_FALSE(ProcessMentions(tmp.path()));
}

}  // namespace
}  // namespace kestrova::convert
