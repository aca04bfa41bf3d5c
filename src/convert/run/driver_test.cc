// The driver's ordering and result rules, on recording fakes of every step.

#include "convert/run/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "convert/run/leftovers.h"
#include "convert/testing.h"
#include "peers/push_msg.h"

namespace kestrova::convert {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MakeContext;
using testing::TempDir;

// Records every call as one line ("$ROOT"/"$BOOT" stand for the run's
// directories) and answers from `fail` (step name -> error text).
class RecordingSteps : public Steps {
 public:
  explicit RecordingSteps(const Context& ctx) : ctx_(ctx) {}

  // Holds the lines in call order; the tests compare against them, so changing a line's wording in
  // an override means changing the tables too.
  std::vector<std::string> calls;
  // Steps whose line carries arguments are keyed by a short name ("CorrectBPB", "staging"); where
  // Record gets no key, the whole line is the key. An entry for a step that returns void has no
  // effect.
  std::map<std::string, std::string> fail;
  bool needmodifynic = true;
  bool isgrub2 = true;
  // The driver takes roots->front(), so a test whose run gets past FindRootDevice must put a
  // volume here first. Tests that end the run earlier leave it empty.
  std::vector<wire::VolumeInfo> roots;
  // IsV2VRunning as seen when the end notification went out.
  std::optional<bool> running_at_end;
  // Whether the root mount point still existed at the end notification: false when the run made
  // and removed it, true when it was there before the run.
  bool root_dir_at_end = false;
  // Called with each call's line as it is recorded.
  std::function<void(const std::string&)> on_call;

  // The state is sampled at the end notification because the driver must have cleaned up before
  // the conductor hears the outcome. Taking the task's lock here works since Cleanup has released
  // it by then; a driver that notified while holding it would hang the test.
  Status pushMsg(int32_t code, const std::optional<Error>& err) override {
    if (code == peers::kCodeV2VFinished) {
      std::lock_guard<std::mutex> lock(ctx_.task->Mutex);
      running_at_end = ctx_.task->IsV2VRunning;
      root_dir_at_end = std::filesystem::exists(ctx_.RootDir());
    }
    // The line shows the error text but the key leaves it out, so a `fail` entry for "pushMsg 300"
    // matches whatever the message carries.
    return Record("pushMsg " + std::to_string(code) +
                      (err ? " error=" + err->text() : ""),
                  "pushMsg " + std::to_string(code));
  }
  Status Isolate() override { return Record("Isolate"); }
  Status Preflight() override { return Record("Preflight"); }
  Status OpenGuest() override { return Record("OpenGuest"); }
  Status Commit() override { return Record("Commit"); }
  void fixGptHeaderNotAtEndOfDisk() override {
    (void)Record("fixGptHeaderNotAtEndOfDisk");
  }
  Result<std::vector<wire::VolumeInfo>> FindRootDevice() override {
    // A scripted failure wins over `roots`, so a lookup failure needs no volume set.
    RETURN_IF_ERROR(Record("FindRootDevice"));
    return roots;
  }
  void updateDiskPartition(const std::string& disk) override {
    (void)Record("updateDiskPartition " + disk);
  }
  Status CopyPostProcessFilesForTargetHost(const std::string& rootDir,
                                           const std::string& device) override {
    return Record("staging " + Dir(rootDir) + " " + device, "staging");
  }
  Status CommentSwapLineInFstab(const std::string& rootDir,
                                const std::string& rootPart) override {
    return Record("swap " + Dir(rootDir) + " " + rootPart, "swap");
  }
  Status CorrectBPB(const std::string& bootPart) override {
    return Record("CorrectBPB " + bootPart, "CorrectBPB");
  }
  Status nameWholeDiskByUuid(const std::string& dev, int root) override {
    return Record("names " + dev + " " + std::to_string(root), "names");
  }
  Status bootFill(const std::string& dev) override {
    return Record("bootFill " + dev, "bootFill");
  }
  // The driver reads a RunResult here, not a Status, so a scripted failure is turned into one. The
  // fixed output lets a test see that the tool's output reaches the log.
  proc::RunResult ntfsfix(const std::string& partition) override {
    proc::RunResult r;
    if (auto st = Record("ntfsfix " + partition, "ntfsfix"); !st) {
      r.error = st.error();
      r.output = "ntfsfix output";
    }
    return r;
  }
  Status buildFstab(const std::string& rootDir,
                    const std::string& dev) override {
    return Record("buildFstab " + Dir(rootDir) + " " + dev, "buildFstab");
  }
  Status checkDefaultGrub(const std::string& rootDir,
                          const std::string& dev) override {
    return Record("checkDefaultGrub " + Dir(rootDir) + " " + dev,
                  "checkDefaultGrub");
  }
  Result<bool> needModifyNic(const std::string& rootDir,
                             const std::string& dev) override {
    // An entry in `fail` makes the question itself fail, which ends the run; without one the
    // answer is the configured bool.
    RETURN_IF_ERROR(
        Record("needModifyNic " + Dir(rootDir) + " " + dev, "needModifyNic"));
    return needmodifynic;
  }
  Result<bool> isGrub2(const std::string& bootDir,
                       const std::string& dev) override {
    RETURN_IF_ERROR(Record("isGrub2 " + Dir(bootDir) + " " + dev, "isGrub2"));
    return isgrub2;
  }
  Status installGrub(bool g2, bool nic, const std::string& dev,
                     const std::string& dir,
                     const std::string& rootDir) override {
    // fmt prints a bool as true or false, so GRUB 2 with a NIC change reads "installGrub true true
    // /dev/vdb $BOOT $ROOT".
    return Record(fmt::format("installGrub {} {} {} {} {}", g2, nic, dev,
                              Dir(dir), Dir(rootDir)),
                  "installGrub");
  }
  Status v2v(const std::string& dev) override {
    return Record("v2v " + dev, "v2v");
  }
  Status cleanCow() override { return Record("cleanCow"); }

 private:
  // The real directories lie below a temporary path that differs per test, so the tables use
  // placeholders. Matching is exact, and a path that fits none is returned unchanged, so a wrong
  // directory shows up in the mismatch.
  std::string Dir(const std::string& d) const {
    if (d == ctx_.RootDir()) return "$ROOT";
    if (d == ctx_.BootDir()) return "$BOOT";
    if (d == ctx_.BootDir() + "/boot") return "$BOOT/boot";
    return d;
  }
  // The line is stored before the hook and the failure lookup, so a step that fails or triggers a
  // stop still appears in `calls`. An empty key means the line is its own key.
  Status Record(const std::string& line, const std::string& key = "") {
    calls.push_back(line);
    if (on_call) on_call(line);
    auto it = fail.find(key.empty() ? line : key);
    if (it == fail.end()) return Ok();
    return Error(it->second);
  }
  const Context& ctx_;
};

// Describes the root volume on the fixed disk /dev/vdb. Partition number 0 means none:
// Root("disk", 2, 1) leads the driver to /dev/vdb2 for the root and /dev/vdb1 for the boot
// partition, while Root("part") makes /dev/vdb itself the root device.
wire::VolumeInfo Root(const std::string& type, int root_part = 0,
                      int boot_part = 0) {
  wire::VolumeInfo v;
  v.Path = "/";
  v.UseType = "root";
  v.Type = type;
  v.MappedDevice = "/dev/vdb";
  v.RootPartitionNum = root_part;
  v.BootPartitionNum = boot_part;
  return v;
}

// The task fields that steer the driver. The tables fill it by position, so {"windows", "", false,
// true} is a guest without agent that needs its boot partition filled; reordering the fields would
// silently swap the two flags.
struct Guest {
  std::string os_type;
  std::string os_name = "";
  bool agent = false;
  bool need_boot_fill = false;
};

// Gives a test a fresh context, log capture and recording steps. The steps keep a reference to
// ctx_, so ctx_ is declared before steps_ and outlives them.
class DriverTest : public ::testing::Test {
 protected:
  // Table tests call this again for each row, on top of the call gtest makes. Without that, calls,
  // scripted failures, log lines, a raised stop and the boot directories of one row would leak
  // into the next.
  void SetUp() override {
    // The driver leaves its boot mount points in place, so a Linux row's directories would make
    // the is_directory check of a later Windows row fail.
    std::filesystem::remove_all(tmp_ / "work");
    logs_ = LogCapture();
    ctx_ =
        MakeContext(tmp_.path(), std::make_shared<proc::FakeRunner>(), logs_);
    steps_ = std::make_unique<RecordingSteps>(ctx_);
  }

  // Runs the driver on a task describing `guest` with root volume `root`;
  // returns the calls after the common start (300, preflight, GPT fix, root
  // lookup, first partition refresh), which every row shares.
  std::vector<std::string> RunWith(const Guest& guest,
                                   const wire::VolumeInfo& root) {
    {
      // The block ends before DoV2V starts because the driver takes the same mutex on this thread.
      std::lock_guard<std::mutex> lock(ctx_.task->Mutex);
      ctx_.task->HostOsType = guest.os_type;
      ctx_.task->HostOsName = guest.os_name;
      ctx_.task->Agent = guest.agent;
      ctx_.task->NeedBootFill = guest.need_boot_fill;
      // Set as it is when a real run starts, so that reading false at the end proves the driver
      // cleared it.
      ctx_.task->IsV2VRunning = true;
    }
    steps_->roots = {root};
    DoV2V(ctx_, *steps_);
    // A step added to the driver before the root-dependent part belongs in this list; otherwise
    // the prefix check fails in each row of the tables that use this helper.
    std::vector<std::string> start = {
        "pushMsg 300", "Isolate",   "Preflight", "OpenGuest",
        "fixGptHeaderNotAtEndOfDisk",
        "FindRootDevice", "updateDiskPartition /dev/vdb"};
    auto& calls = steps_->calls;
    EXPECT_GE(calls.size(), start.size());
    EXPECT_TRUE(std::equal(start.begin(), start.end(), calls.begin()))
        << ::testing::PrintToString(calls);
    // Only the part after the common start is returned, so a table row lists just what depends on
    // its guest and root volume.
    return std::vector<std::string>(calls.begin() + start.size(), calls.end());
  }

  TempDir tmp_;
  LogCapture logs_;
  Context ctx_;
  std::unique_ptr<RecordingSteps> steps_;
};

// Pins the exact order of calls for each kind of guest and root. The Linux rows with a capital L
// matter: the swap step compares the family in lower case, while the naming, fstab and GRUB steps
// want exactly "linux".
TEST_F(DriverTest, SequenceTable) {
  struct Case {
    const char* name;
    Guest guest;
    wire::VolumeInfo root;
    bool isgrub2 = true;
    // The expected calls after the common start, up to and including the end notification.
    std::vector<std::string> want;
  };
  // For a whole disk the driver adds the partition number, so root 2 is staged as /dev/vdb2. For a
  // partition root the device is used as it is, except that ntfsfix gets partition 1, /dev/vdb1.
  const Case cases[] = {
      {"whole disk, agent Linux",
       {"linux", "CentOS 7", true},
       Root("disk", 2),
       true,
       {"staging $ROOT /dev/vdb2", "swap $ROOT /dev/vdb2",
        "names /dev/vdb 2", "v2v /dev/vdb", "Commit", "pushMsg 301"}},
      {"whole disk, agentless Linux: no swap step",
       {"linux", "CentOS 7", false},
       Root("disk", 2),
       true,
       {"staging $ROOT /dev/vdb2", "names /dev/vdb 2", "v2v /dev/vdb",
        "Commit", "pushMsg 301"}},
      {"whole disk Windows: no names step",
       {"windows", "Windows Server 2012"},
       Root("disk", 2),
       true,
       {"staging $ROOT /dev/vdb2", "v2v /dev/vdb", "Commit", "pushMsg 301"}},
      {"whole disk Windows with a boot sector to correct",
       {"windows", "Windows Server 2012"},
       Root("disk", 2, 1),
       true,
       {"staging $ROOT /dev/vdb2", "CorrectBPB /dev/vdb1",
        "updateDiskPartition /dev/vdb", "v2v /dev/vdb", "Commit", "pushMsg 301"}},
      {"whole disk, no partition numbers: only v2v",
       {"linux", "CentOS 7", true},
       Root("disk"),
       true,
       {"v2v /dev/vdb", "Commit", "pushMsg 301"}},
      {"whole disk, Linux with a capital L still gets the swap step",
       {"Linux", "CentOS 7", true},
       Root("disk", 1),
       true,
       {"staging $ROOT /dev/vdb1", "swap $ROOT /dev/vdb1", "v2v /dev/vdb",
        "Commit", "pushMsg 301"}},
      {"partition root Linux, GRUB 2",
       {"linux", "CentOS 7"},
       Root("part"),
       true,
       {"staging $ROOT /dev/vdb", "buildFstab $ROOT /dev/vdb",
        "checkDefaultGrub $ROOT /dev/vdb", "needModifyNic $ROOT /dev/vdb",
        "isGrub2 $BOOT /dev/vdb", "installGrub true true /dev/vdb $BOOT $ROOT",
        "v2v /dev/vdb", "cleanCow", "Commit", "pushMsg 301"}},
      {"partition root Linux, GRUB legacy installs into <boot>/boot",
       {"linux", "CentOS 6"},
       Root("part"),
       false,
       {"staging $ROOT /dev/vdb", "buildFstab $ROOT /dev/vdb",
        "checkDefaultGrub $ROOT /dev/vdb", "needModifyNic $ROOT /dev/vdb",
        "isGrub2 $BOOT /dev/vdb",
        "installGrub false true /dev/vdb $BOOT/boot $ROOT", "v2v /dev/vdb",
        "cleanCow", "Commit", "pushMsg 301"}},
      {"partition root, Linux with a capital L: no Linux steps",
       {"Linux", "CentOS 7"},
       Root("part"),
       true,
       {"staging $ROOT /dev/vdb", "v2v /dev/vdb", "Commit", "pushMsg 301"}},
      {"partition root Windows with a created boot partition",
       {"windows", "Windows Server 2012", false, true},
       Root("part"),
       true,
       {"staging $ROOT /dev/vdb", "bootFill /dev/vdb", "v2v /dev/vdb",
        "Commit", "pushMsg 301"}},
      {"partition root Windows without one",
       {"Windows", "Windows Server 2016"},
       Root("part"),
       true,
       {"staging $ROOT /dev/vdb", "ntfsfix /dev/vdb1", "v2v /dev/vdb",
        "Commit", "pushMsg 301"}},
      {"partition root Windows 2003: neither bootFill nor ntfsfix",
       {"windows", "Windows Server 2003 R2"},
       Root("part"),
       true,
       {"staging $ROOT /dev/vdb", "v2v /dev/vdb", "Commit", "pushMsg 301"}},
      {"partition root Windows 2003 with a created boot partition",
       {"windows", "Windows Server 2003", false, true},
       Root("part"),
       true,
       {"staging $ROOT /dev/vdb", "bootFill /dev/vdb", "v2v /dev/vdb",
        "Commit", "pushMsg 301"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Must follow SetUp, which replaces the steps object and with it the flag.
    steps_->isgrub2 = c.isgrub2;
    EXPECT_THAT(RunWith(c.guest, c.root), ElementsAreArray(c.want));
    EXPECT_EQ(logs_.With("v2v success").size(), 1u);
    // Comparing with an optional also catches a run that sent no end notification, since an empty
    // optional differs from false.
    EXPECT_EQ(steps_->running_at_end, std::optional<bool>(false));
    // The boot mount points exist for "linux" exactly, and stay.
    EXPECT_EQ(std::filesystem::is_directory(ctx_.BootDir() + "/boot"),
              c.guest.os_type == "linux");
    // The root mount point was made by the run and is gone before the end.
    EXPECT_FALSE(steps_->root_dir_at_end);
  }
}

// Scripts one failing step per row and checks that nothing runs between it and the end
// notification, and that its error text arrives unchanged in both the notification and the log.
TEST_F(DriverTest, FailingStepsEndTheRunWithTheirError) {
  struct Case {
    // The key for `fail`, which is the short step name and not the recorded line.
    const char* failing;
    Guest guest;
    wire::VolumeInfo root;
    // The recorded line of the failing step, which must be the last one before the end
    // notification.
    std::string last_call;
  };
  // Each row picks a guest and root that make the driver reach its step: CorrectBPB needs a whole
  // disk with a boot partition number, bootFill a partition root with need_boot_fill set. Commit
  // appears twice, once per kind of root.
  const Case cases[] = {
      {"CorrectBPB", {"windows"}, Root("disk", 2, 1), "CorrectBPB /dev/vdb1"},
      {"v2v", {"windows"}, Root("disk", 2), "v2v /dev/vdb"},
      {"names", {"linux"}, Root("disk", 2), "names /dev/vdb 2"},
      {"bootFill",
       {"windows", "", false, true},
       Root("part"),
       "bootFill /dev/vdb"},
      {"buildFstab", {"linux"}, Root("part"), "buildFstab $ROOT /dev/vdb"},
      {"checkDefaultGrub",
       {"linux"},
       Root("part"),
       "checkDefaultGrub $ROOT /dev/vdb"},
      {"needModifyNic",
       {"linux"},
       Root("part"),
       "needModifyNic $ROOT /dev/vdb"},
      {"isGrub2", {"linux"}, Root("part"), "isGrub2 $BOOT /dev/vdb"},
      {"installGrub",
       {"linux"},
       Root("part"),
       "installGrub true true /dev/vdb $BOOT $ROOT"},
      {"cleanCow", {"linux"}, Root("part"), "cleanCow"},
      {"Commit", {"linux"}, Root("part"), "Commit"},
      {"Commit", {"windows"}, Root("disk", 2), "Commit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    SetUp();
    steps_->fail[c.failing] = std::string(c.failing) + " broke";
    auto calls = RunWith(c.guest, c.root);
    // An assertion that ends the test, because the next line indexes the second-to-last call.
    ASSERT_GE(calls.size(), 2u);
    // The last call is the end notification, so the failing step sits one before it.
    EXPECT_EQ(calls[calls.size() - 2], c.last_call);
    EXPECT_EQ(calls.back(),
              std::string("pushMsg 301 error=") + c.failing + " broke");
    auto failed = logs_.With("v2v failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["task"], "t1");
    EXPECT_EQ(failed[0]["error"], std::string(c.failing) + " broke");
    EXPECT_EQ(steps_->running_at_end, std::optional<bool>(false));
  }
}

TEST_F(DriverTest, BestEffortStepsOnlyLog) {
  // Staging, the swap step and ntfsfix never stop a conversion.
  steps_->fail = {{"staging", "mount failed"}, {"swap", "sed broke"}};
  // An agent Linux guest on a whole disk with a root partition number is what makes the driver
  // call the swap step; number 3 gives the /dev/vdb3 checked below.
  auto calls = RunWith({"linux", "", true}, Root("disk", 3));
  EXPECT_EQ(calls.back(), "pushMsg 301");
  auto swap = logs_.With("comment swap line in fstab failed");
  ASSERT_EQ(swap.size(), 1u);
  EXPECT_EQ(swap[0]["root"], "/dev/vdb3");
  EXPECT_EQ(swap[0]["error"], "sed broke");

  // Starts over so that the log counts below cover the ntfsfix run alone.
  SetUp();
  steps_->fail = {{"ntfsfix", "exit status 1"}};
  // A Windows partition root without boot fill whose name lacks "2003" is the case in which the
  // driver runs ntfsfix.
  calls = RunWith({"windows", "Windows 10"}, Root("part"));
  EXPECT_EQ(calls.back(), "pushMsg 301");
  auto ntfs = logs_.With("ntfsfix failed");
  ASSERT_EQ(ntfs.size(), 1u);
  EXPECT_EQ(ntfs[0]["mappedDevice"], "/dev/vdb");
  EXPECT_EQ(ntfs[0]["stdout"], "ntfsfix output");
  EXPECT_EQ(logs_.With("v2v success").size(), 1u);
}

// The driver sends the start notification before its first step. When that is refused no step may
// run, yet the flag is still cleared and the end notification still goes out with the refusal.
TEST_F(DriverTest, RefusedStartNotificationStopsAtOnce) {
  ctx_.task->IsV2VRunning = true;
  // The key names code 300, so the later 301 message is not failed as well.
  steps_->fail = {{"pushMsg 300", "conductor says no"}};
  DoV2V(ctx_, *steps_);
  EXPECT_THAT(
      steps_->calls,
      ElementsAre("pushMsg 300", "pushMsg 301 error=conductor says no"));
  EXPECT_FALSE(ctx_.task->IsV2VRunning);
}

TEST_F(DriverTest, TaskFileRecordsThatTheRunEnded) {
  TempDir tasks;
  // With an empty tasks_dir the driver skips writing the task file, so this test needs a directory
  // of its own.
  ctx_.tasks_dir = tasks.path();
  ctx_.task->IsV2VRunning = true;
  // Refusing the start is the shortest way to the end of a run; the file must be written on that
  // path too.
  steps_->fail = {{"pushMsg 300", "conductor says no"}};
  DoV2V(ctx_, *steps_);
  std::ifstream in(task::TaskFilePath(tasks.path(), ctx_.ID()));
  // With exceptions off, a missing or broken file parses to a discarded value, which is not an
  // object, so the assertion below reports it instead of a throw.
  auto file = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["IsV2VRunning"], false);
}

// Without a mount namespace of its own or its overlays and appliance, a run
// touches nothing.
TEST_F(DriverTest, NoNamespaceOrNoGuestNoStep) {
  const struct {
    const char* failing;
    std::vector<std::string> want;
  } cases[] = {
      {"Isolate", {"pushMsg 300", "Isolate", "pushMsg 301 error=Isolate broke"}},
      {"OpenGuest",
       {"pushMsg 300", "Isolate", "Preflight", "OpenGuest",
        "pushMsg 301 error=OpenGuest broke"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    SetUp();
    ctx_.task->IsV2VRunning = true;
    steps_->fail = {{c.failing, std::string(c.failing) + " broke"}};
    DoV2V(ctx_, *steps_);
    // The whole list is compared, so even a call that only logs its failure, such as the GPT fix,
    // would be caught after the failing step.
    EXPECT_EQ(steps_->calls, c.want);
    EXPECT_FALSE(ctx_.task->IsV2VRunning);
  }
}

TEST_F(DriverTest, RootLookupFailure) {
  ctx_.task->IsV2VRunning = true;
  steps_->fail = {{"FindRootDevice", "root devcie not found"}};
  DoV2V(ctx_, *steps_);
  EXPECT_EQ(steps_->calls.back(), "pushMsg 301 error=root devcie not found");
  // The driver logs this same message at info level when the lookup succeeds, so the level has to
  // be checked to tell the two apart.
  auto e = logs_.With("v2v find root device");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["level"], "error");
  EXPECT_FALSE(ctx_.task->IsV2VRunning);
}

// A stop ends the run before the next step that would change the target,
// and the conductor hears why; a step already running is not its business
// (the virtio step stops itself, see v2v_test).
TEST_F(DriverTest, StopEndsTheRunBeforeTheNextStep) {
  struct Case {
    const char* stop_at;  // the call during which the stop arrives
    Guest guest;
    wire::VolumeInfo root;
    // Can be later than stop_at, because the driver looks for a stop only at certain points. A
    // stop during CorrectBPB still lets the partition refresh run, and one during the start
    // notification still lets Isolate run.
    std::string last_call;
  };
  const Case cases[] = {
      // Entering the run's mount namespace changes nothing of the target.
      {"pushMsg 300", {"linux"}, Root("part"), "Isolate"},
      {"buildFstab $ROOT /dev/vdb",
       {"linux"},
       Root("part"),
       "buildFstab $ROOT /dev/vdb"},
      {"isGrub2 $BOOT /dev/vdb",
       {"linux"},
       Root("part"),
       "isGrub2 $BOOT /dev/vdb"},
      {"installGrub true true /dev/vdb $BOOT $ROOT",
       {"linux"},
       Root("part"),
       "installGrub true true /dev/vdb $BOOT $ROOT"},
      {"CorrectBPB /dev/vdb1",
       {"windows"},
       Root("disk", 2, 1),
       "updateDiskPartition /dev/vdb"},
      {"staging $ROOT /dev/vdb2", {"linux"}, Root("disk", 2),
       "staging $ROOT /dev/vdb2"},
      {"names /dev/vdb 2", {"linux"}, Root("disk", 2), "names /dev/vdb 2"},
      // Nothing reaches the targets once the stop is seen: no commit.
      {"cleanCow", {"linux"}, Root("part"), "cleanCow"},
      {"v2v /dev/vdb", {"windows"}, Root("disk", 2), "v2v /dev/vdb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop_at);
    SetUp();
    // The hook runs inside the recorded step on the driver's own thread, so the stop arrives at an
    // exact point and the test does not depend on timing.
    steps_->on_call = [&](const std::string& line) {
      // Compares the full recorded line with its arguments, unlike the short keys used in `fail`.
      if (line == c.stop_at) ctx_.control->Stop();
    };
    {
      std::lock_guard<std::mutex> lock(ctx_.task->Mutex);
      ctx_.task->HostOsType = c.guest.os_type;
      ctx_.task->IsV2VRunning = true;
    }
    // Set even for the row that stops before the root lookup, so that the rows share one path;
    // there it is simply not read.
    steps_->roots = {c.root};
    DoV2V(ctx_, *steps_);
    const auto& calls = steps_->calls;
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], c.last_call);
    // The conductor gets the interruption as an error. In the cleanCow and v2v rows every
    // conversion step has succeeded, and it is the stop check in front of the commit that turns
    // the outcome.
    EXPECT_EQ(calls.back(),
              "pushMsg 301 error=conversion interrupted: service stopping");
    EXPECT_EQ(steps_->running_at_end, std::optional<bool>(false));
  }
}

TEST_F(DriverTest, ExistingRootDirIsKept) {
  // Created before the run, so the driver finds it present, does not count it as its own and
  // leaves it alone during cleanup.
  std::filesystem::create_directories(ctx_.RootDir());
  RunWith({"linux"}, Root("part"));
  EXPECT_TRUE(steps_->root_dir_at_end);
  EXPECT_TRUE(std::filesystem::is_directory(ctx_.RootDir()));
}

TEST(RealStepsTest, MissingWorkDirFailsBeforeAnyTool) {
  // Moving into a separate mount namespace needs privileges, so without root the run would fail at
  // that step and never reach the directory check.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the real steps enter a mount namespace first";
  }
  TempDir tmp;
  LogCapture logs;
  auto runner = std::make_shared<proc::FakeRunner>();
  Context ctx = MakeContext(tmp.path(), runner, logs);
  // Removed after MakeContext so that the context still names a directory that is no longer there.
  std::filesystem::remove_all(ctx.paths.v2v_work_dir);
  std::vector<std::string> notes;
  auto steps =
      NewRealSteps(ctx, [&](int32_t code, const std::optional<Error>& err) {
        // Accepts every message: refusing the start would end the run before the check under test.
        notes.push_back(std::to_string(code) + (err ? " " + err->text() : ""));
        return Ok();
      });
  // The real steps move their thread into a mount namespace of its own.
  std::thread([&] { DoV2V(ctx, *steps); }).join();
  // The driver's thread has been joined, so the notes can be read without a lock.
  EXPECT_THAT(notes, ElementsAre("300", "301 conversion work directory " +
                                            ctx.paths.v2v_work_dir +
                                            " (work-dir) is not usable: stat " +
                                            ctx.paths.v2v_work_dir +
                                            ": no such file or directory"));
  // The failure has to come from the early check, before any external program is started.
  EXPECT_TRUE(runner->Calls().empty());
}

// The boot check runs once the conversion succeeded, before the end
// notification, with the root disk and the guest family; its error is the
// run's outcome. A failed conversion is not checked.
class CheckingSteps : public RecordingSteps {
 public:
  using RecordingSteps::RecordingSteps;
  // Empty means the check passes; otherwise it is the error text the check returns.
  std::optional<std::string> check_error;
  Status BootCheck(const std::string& dev, const std::string& os) override {
    // Recorded before the answer, so a failing check also shows its place in the order. The base
    // recorder does not override this step, which is why the other tables have no line for it.
    calls.push_back("BootCheck " + dev + " " + os);
    if (check_error) return Error(*check_error);
    return Ok();
  }
};

TEST_F(DriverTest, BootCheckAfterSuccessBeforeTheEndNotification) {
  static const struct {
    const char* name;
    const char* failing_step;  // "" for none
    const char* check_error;   // nullptr: the check passes
    // The last calls of the run; what comes before them is covered by the sequence table.
    std::vector<std::string> tail;
  } cases[] = {
      {"success, check passes",
       "",
       nullptr,
       {"v2v /dev/vdb", "cleanCow", "BootCheck /dev/vdb linux", "Commit", "pushMsg 301"}},
      {"success, check fails",
       "",
       "boot check failed: kernel panic: x",
       {"v2v /dev/vdb", "cleanCow", "BootCheck /dev/vdb linux",
        "pushMsg 301 error=boot check failed: kernel panic: x"}},
      {"conversion fails: no check",
       "cleanCow",
       nullptr,
       {"v2v /dev/vdb", "cleanCow", "pushMsg 301 error=cleanCow broke"}},
  };
  for (const auto& c : cases) {
    SetUp();
    auto steps = std::make_unique<CheckingSteps>(ctx_);
    // Tests the first character, so "" scripts no failure. The text is fixed because cleanCow is
    // the only step these rows fail.
    if (*c.failing_step) steps->fail[c.failing_step] = "cleanCow broke";
    // Has to happen before the move below: steps_ points to the base recorder, which has no
    // check_error.
    if (c.check_error) steps->check_error = c.check_error;
    // Replaces the fixture's recorder so that RunWith drives this one; `steps` is null from here
    // on.
    steps_ = std::move(steps);
    auto calls = RunWith({"linux", "Debian 12"}, Root("part"));
    // Guards the iterator arithmetic below, which would step before the beginning of a shorter
    // list.
    ASSERT_GE(calls.size(), c.tail.size()) << c.name;
    EXPECT_EQ(
        std::vector<std::string>(calls.end() - c.tail.size(), calls.end()),
        c.tail)
        << c.name;
  }
}

TEST(LeftoversTest, MountsBelowTheWorkDirDeepestFirst) {
  // Lines in the kernel's mountinfo format, where the fifth field is the mount point and a space
  // in it is written as \040. The last two entries must not match: one merely shares the prefix,
  // the other is the work directory itself.
  const std::string info =
      "22 1 0:21 / /proc rw - proc proc rw\n"
      "30 1 7:0 / /v2v/root_a rw - ext4 /dev/loop0p2 rw\n"
      "31 30 7:0 / /v2v/root_a/boot rw - ext4 /dev/loop0p1 rw\n"
      "32 1 7:1 / /v2v/my\\040task rw - xfs /dev/loop1 rw\n"
      "33 1 7:2 / /v2vx rw - ext4 /dev/loop2 rw\n"
      "34 1 7:3 / /v2v rw - ext4 /dev/loop3 rw\n";
  // A nested mount has to come before the one it sits in, since a parent with a mount below it is
  // busy. The escaped name comes back with a real space, ready to be passed to umount.
  EXPECT_THAT(MountsBelow(info, "/v2v/"),
              ElementsAre("/v2v/root_a/boot", "/v2v/my task", "/v2v/root_a"));

  TempDir tmp;
  std::string file = tmp.Write("mountinfo", info);
  LogCapture logs;
  proc::FakeRunner runner;
  // One umount fails in the middle of the list to show that the remaining ones are still tried.
  runner.Script("umount /v2v/my task",
                {{.output = "target is busy", .exit_status = 32}});
  // Counts the mounts actually released: three are found and one fails, which leaves 2. The
  // directory is passed without its trailing slash here and still selects the same mounts.
  EXPECT_EQ(UnmountLeftovers("/v2v", runner, logs.logger, file), 2);
  EXPECT_THAT(runner.Calls(),
              ElementsAre("umount /v2v/root_a/boot", "umount /v2v/my task",
                          "umount /v2v/root_a"));
  EXPECT_EQ(logs.With("unmounted leftover conversion mount").size(), 2u);
  auto failed = logs.With("umount leftover conversion mount failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["stdout"], "target is busy");
}

// What runs killed with the service leave in the work directory: the
// v2v_<ID> and overlay_<ID> directories go whole, mount points go when
// empty, and nothing holding a mount or foreign files is touched; nor are
// overlays whose commit had begun (their targets are partly written).
TEST(LeftoversTest, WorkDirectoriesOfDeadRunsAreRemoved) {
  TempDir tmp;
  const std::string work = tmp / "v2v";
  // A dead run's tool directory with files and a subdirectory in it, which is removed with its
  // content.
  tmp.Write("v2v/v2v_a/overlay.qcow2", "QFI");
  tmp.Write("v2v/v2v_a/out/disk-sda", "x");
  // Holds nothing but an empty subdirectory, the layout the driver creates for Linux guests, and
  // still counts as empty.
  std::filesystem::create_directories(work + "/grub_a/boot");
  std::filesystem::create_directories(work + "/root_a");
  std::filesystem::create_directories(work + "/a");
  // A name that belongs to no run, with a file in it, so it must survive.
  tmp.Write("v2v/operator/notes.txt", "keep");
  std::filesystem::create_directories(work + "/root_b/mnt");
  // Would go whole by its name, but the table below lists it as a mount point, and that takes
  // precedence.
  tmp.Write("v2v/v2v_b/overlay.qcow2", "QFI");
  tmp.Write("v2v/overlay_a/overlay-0.qcow2", "QFI");
  tmp.Write("v2v/overlay_c/overlay-0.qcow2", "QFI");
  // This marker is the one difference from overlay_a, which is removed while overlay_c stays.
  tmp.Write("v2v/overlay_c/commit-begun", "commit\n");
  // Stands in for the kernel's table, so nothing has to be mounted: root_b has a mount inside it
  // and v2v_b is one itself.
  std::string info =
      tmp.Write("mountinfo",
                "30 1 7:0 / " + work + "/root_b/mnt rw - ext4 /dev/loop0 rw\n" +
                    "31 1 7:1 / " + work + "/v2v_b rw - tmpfs t rw\n");
  LogCapture logs;
  // The five are v2v_a, grub_a, root_a, a and overlay_a.
  EXPECT_EQ(RemoveLeftoverWorkDirs(work, logs.logger, info), 5);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(work))
    left.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("operator", "overlay_c", "root_b", "v2v_b"));
  EXPECT_TRUE(std::filesystem::exists(work + "/operator/notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(work + "/v2v_b/overlay.qcow2"));
  EXPECT_TRUE(std::filesystem::exists(work + "/overlay_c/overlay-0.qcow2"));
  EXPECT_EQ(logs.With("removed leftover conversion work directory").size(), 5u);
  EXPECT_EQ(logs.With("leftover conversion work directory kept").size(), 2u);
  auto kept = logs.With(
      "conversion overlay kept: its commit had begun, so its target is "
      "partly written; convert the task again or restore the target");
  // A begun commit gets its own message, because the operator has to act on the target and not
  // just on the directory.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["path"], work + "/overlay_c");
}

}  // namespace
}  // namespace kestrova::convert
