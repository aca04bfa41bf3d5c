// Conversion runs under stops, kills and load, through the built daemon: the
// virtio step is a slow stand-in (tests/data/v2v-standins) that writes into
// its overlay, and whose overlay only the stand-in commit merges into the
// target. So a target that still equals its source proves no commit ran.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "convert/appliance/kernel_testing.h"
#include "e2e/harness.h"
#include "e2e/peer_fixture.h"
#include "sim/blocks.h"
#include "sim/conductor.h"
#include "sim/control.h"
#include "sim/image.h"
#include "sim/migrate.h"
#include "sim/packer.h"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kImageBytes = 3 << 20;
// What the stand-in conversion writes into its overlay; a commit puts it at
// the start of the target.
constexpr std::string_view kConverted = "CONVERTED-BY-STANDIN";
// The slow step's pause: a child of the stand-in's shell, found by this
// value, so a stop must end the tool's whole process group. The value is
// this test process's own: ctest runs other tests of this file at the same
// time, and their clean-up must not end our pause (nor ours theirs).
std::string SlowPause() { return fmt::format("587.{:07d}", ::getpid()); }

std::string ReadFileOr(const std::string& path) {
  return fs::ReadFile(path).value_or("");
}

// Process ids whose command line is "sleep <SlowPause()>".
std::vector<pid_t> SlowSleepers() {
  std::vector<pid_t> out;
  const std::string want =
      "sleep" + std::string(1, '\0') + SlowPause() + std::string(1, '\0');
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadFileOr(e.path() / "cmdline");
    if (cmd.rfind(want, 0) == 0) out.push_back(std::stoi(name));
  }
  return out;
}

std::string SourceDir() {
  const char* root = std::getenv("KESTROVA_SOURCE_DIR");
  return root ? root : KESTROVA_SOURCE_DIR_DEFAULT;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class ConversionRunTest : public PeerFixture {
 protected:
  void SetUp() override {
    // Each run converts in the real appliance, on real overlays.
    if (std::string why = convert::testing::ApplianceKernelMissing();
        !why.empty()) {
      GTEST_SKIP() << why;
    }
    PeerFixture::SetUp();
    if (HasFatalFailure()) return;
    for (const char* d : {"v2v", "bin", "ctl", "v2v-logs"})
      std::filesystem::create_directories(tmp_ / d);
    const std::string standins = SourceDir() + "/tests/data/v2v-standins";
    for (const char* tool : {"virt-v2v", "virt-v2v-in-place", "qemu-img"}) {
      std::filesystem::create_symlink(standins + "/" + tool,
                                      tmp_ / ("bin/" + std::string(tool)));
    }
    ASSERT_TRUE(
        fs::WriteFile(tmp_ / "ctl/virt-v2v.version", "virt-v2v 2.2.0\n", 0644));
  }

  void TearDown() override {
    // A daemon killed with -9 leaves its tool running (on a real machine
    // the unit's control group ends it); so do tests that failed half-way.
    std::istringstream pids(ReadFileOr(tmp_ / "ctl/pids"));
    for (pid_t pid; pids >> pid;) {
      if (pid > 1) ::kill(-pid, SIGKILL);
    }
    for (pid_t pid : SlowSleepers()) ::kill(pid, SIGKILL);
  }

  DaemonOptions Options(const std::string& extra = "") const {
    DaemonOptions o;
    o.extra_config =
        PeerConfig() +
        fmt::format(
            "work-dir = \"{}\"\nv2v-log-dir = \"{}\"\ntool-dir = \"{}\"\n"
            "v2v-debug-log = true\nv2v-force-tcg = true\n{}",
            tmp_ / "v2v", tmp_ / "v2v-logs", tmp_ / "bin", extra);
    return o;
  }

  // The virtio step: writes into its overlay, then converts for `pause`
  // (nothing: a quick step), then gives its verdict.
  void Scenario(std::string_view pause) {
    std::string s = fmt::format("err libguestfs: trace: v2v: launch\ndisk {}\n",
                                kConverted);
    if (!pause.empty()) s += fmt::format("pause {}\n", pause);
    s += "out This guest has virtio drivers installed.\n"
         "err libguestfs: trace: v2v: close\n";
    ASSERT_TRUE(
        fs::WriteFile(tmp_ / "ctl/virt-v2v-in-place.scenario", s, 0644));
  }

  // Migrates `task` (a whole-disk Linux guest that needs the virtio step)
  // without converting it, and keeps the task.
  void Migrate(const Daemon& d, const std::string& task) {
    sim::MigrateImage img{tmp_ / (task + ".src"),
                          tmp_ / ("disks/" + task + ".img")};
    ASSERT_TRUE(sim::WriteTestImage(img.source, kImageBytes, 7));
    ASSERT_TRUE(sim::CreateTarget(img.target, kImageBytes));
    sim::MigrateOptions o;
    o.transport = d.Addr();
    o.ca = pem_;
    o.task = task;
    o.images = {img};
    o.verify = true;
    o.need_v2v = true;
    o.remove = false;
    o.timeout = 60s;
    auto r = sim::Migrate(o, *conductor_, *packer_);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->identical);
  }

  void AskV2V(const Daemon& d, const std::string& task) {
    auto ctl = sim::TransportControl::New(pem_, d.Addr());
    ASSERT_TRUE(ctl) << ctl.error().text();
    wire::AskTransportV2VRequest req;
    req.TaskID = task;
    auto resp = ctl->AskV2V(req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->ErrCode, 0) << resp->ErrMsg;
  }

  // The conversion notices (300/301) of `task`, in the order received.
  std::vector<wire::PushMsgRequest> Notices(const std::string& task) const {
    std::vector<wire::PushMsgRequest> out;
    for (const auto& n : conductor_->Notifications()) {
      if (n.msg.TaskID == task && n.msg.Code >= 300) out.push_back(n.msg);
    }
    return out;
  }

  // An appliance launch under TCG takes 10 to 40 s on a busy machine.
  bool WaitForNotices(const std::string& task, size_t count,
                      std::chrono::milliseconds timeout = 180s) const {
    return conductor_->WaitFor(
        [&](const auto& notes) {
          size_t n = 0;
          for (const auto& x : notes)
            n += x.msg.TaskID == task && x.msg.Code >= 300;
          return n >= count;
        },
        timeout);
  }

  // True once the stand-in virtio step of `task` runs.
  bool WaitForTool(const std::string& task,
                   std::chrono::milliseconds timeout = 180s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string overlay = tmp_ / ("v2v/v2v_" + task + "/overlay.qcow2");
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadFileOr(overlay).find(kConverted) != std::string::npos)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string Source(const std::string& task) const {
    return ReadFileOr(tmp_ / (task + ".src"));
  }
  std::string Target(const std::string& task) const {
    return ReadFileOr(tmp_ / ("disks/" + task + ".img"));
  }
  bool Converted(const std::string& task) const {
    return Target(task).rfind(std::string(kConverted) + "\n", 0) == 0;
  }

};

// Stop during the virtio step: data for the task is refused meanwhile, the
// step is stopped with everything it started, its overlay is dropped, the
// conductor hears why, and a restarted service converts the task anew.
TEST_F(ConversionRunTest,
       StopDuringTheVirtioStepLeavesTheTargetAndTellsTheConductor) {
  Scenario(SlowPause());
  Daemon d(Options());
  ASSERT_TRUE(d.Start());
  ASSERT_NO_FATAL_FAILURE(Migrate(d, "stop-1"));
  ASSERT_NO_FATAL_FAILURE(AskV2V(d, "stop-1"));
  ASSERT_TRUE(WaitForTool("stop-1"));
  ASSERT_FALSE(SlowSleepers().empty());

  // The target is being rewritten: a data request is refused and changes
  // nothing.
  {
    auto ctl = sim::TransportControl::New(pem_, d.Addr());
    ASSERT_TRUE(ctl);
    wire::PushDataRequest push;
    push.TaskID = "stop-1";
    push.SrcVolumePath = sim::SourceVolumePath(0);
    wire::Data block;
    block.Offset = 0;
    block.Length = 4096;
    block.Buf = std::string(4096, 'X');
    push.Datas.push_back(block);
    push.MD5 = sim::GetMD5(push.Datas);
    auto resp = ctl->PushData(push);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_NE(resp->ErrCode, 0);
    EXPECT_EQ(resp->ErrMsg,
              "task stop-1 is being converted: data refused until the "
              "conversion has ended");
    EXPECT_EQ(Target("stop-1"), Source("stop-1"));
  }

  const auto stop_started = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(40s), 0);
  const double stop_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                    stop_started)
          .count();
  RecordProperty("stop_seconds", fmt::format("{:.2f}", stop_seconds));
  EXPECT_TRUE(d.WaitForLog("Server shutdown completed", 1s));

  auto notes = Notices("stop-1");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].Code, 300);
  EXPECT_EQ(notes[1].Code, 301);
  EXPECT_EQ(notes[1].ErrorCode, -1);
  EXPECT_EQ(notes[1].Msg, "conversion interrupted: service stopping");
  EXPECT_EQ(Target("stop-1"), Source("stop-1"));
  EXPECT_TRUE(SlowSleepers().empty());
  std::istringstream pids(ReadFileOr(tmp_ / "ctl/pids"));
  for (pid_t pid; pids >> pid;) EXPECT_FALSE(Alive(pid)) << "stand-in " << pid;
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "v2v/v2v_stop-1"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "v2v/root_stop-1"));
  EXPECT_EQ(ReadFileOr(tmp_ / "ctl/calls").find("qemu-img commit"),
            std::string::npos);

  // A new start knows no running conversion: the retried request converts.
  Scenario("");
  ASSERT_TRUE(d.Restart());
  ASSERT_NO_FATAL_FAILURE(AskV2V(d, "stop-1"));
  ASSERT_TRUE(WaitForNotices("stop-1", 4));
  notes = Notices("stop-1");
  EXPECT_EQ(notes[3].Code, 301);
  EXPECT_EQ(notes[3].ErrorCode, 0) << notes[3].Msg;
  EXPECT_TRUE(Converted("stop-1"));
}

// A commit under way when the stop arrives finishes; the run then ends as
// it would have (whole-disk guest: success), within the shutdown bound.
TEST_F(ConversionRunTest, StopDuringTheCommitLetsItFinish) {
  Scenario("");
  ASSERT_TRUE(fs::WriteFile(tmp_ / "ctl/qemu-img.commit.pause", "3", 0644));
  Daemon d(Options());
  ASSERT_TRUE(d.Start());
  ASSERT_NO_FATAL_FAILURE(Migrate(d, "commit-1"));
  ASSERT_NO_FATAL_FAILURE(AskV2V(d, "commit-1"));
  // The run's own commit, of its overlay into the target (the virtio
  // step's commit into that overlay comes before it).
  const std::string run_commit = "qemu-img commit -q " +
                                 (tmp_ / "v2v/overlay_commit-1");
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (ReadFileOr(tmp_ / "ctl/calls").find(run_commit) ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(ReadFileOr(tmp_ / "ctl/calls").find(run_commit),
            std::string::npos);
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(40s), 0);
  EXPECT_TRUE(d.WaitForLog("Server shutdown completed", 1s));
  auto notes = Notices("commit-1");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].ErrorCode, 0) << notes[1].Msg;
  EXPECT_TRUE(Converted("commit-1"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "v2v/v2v_commit-1"));
}

// A commit that runs past the service's 30-second shutdown bound is waited
// for (a target half written is neither source nor conversion): the stop
// says so and ends once the commit did.
TEST_F(ConversionRunTest, StopWaitsForACommitPastItsBound) {
  Scenario("");
  ASSERT_TRUE(fs::WriteFile(tmp_ / "ctl/qemu-img.commit.run-pause", "34", 0644));
  Daemon d(Options());
  ASSERT_TRUE(d.Start());
  ASSERT_NO_FATAL_FAILURE(Migrate(d, "long-1"));
  ASSERT_NO_FATAL_FAILURE(AskV2V(d, "long-1"));
  const std::string run_commit =
      "qemu-img commit -q " + (tmp_ / "v2v/overlay_long-1");
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (ReadFileOr(tmp_ / "ctl/calls").find(run_commit) ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(ReadFileOr(tmp_ / "ctl/calls").find(run_commit), std::string::npos);
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(120s), 0);
  EXPECT_TRUE(d.WaitForLog(
      "a conversion commit is under way: the shutdown waits for it", 1s));
  EXPECT_TRUE(d.WaitForLog("Server shutdown completed", 1s));
  auto notes = Notices("long-1");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].ErrorCode, 0) << notes[1].Msg;
  EXPECT_TRUE(Converted("long-1"));
}

// kill -9 during the virtio step: nothing is tidied by the dead service; the
// next start removes the run's work directory and overlay, and a retried
// request converts the target as it is.
TEST_F(ConversionRunTest, KillDuringTheVirtioStepThenRestartAndRetry) {
  Scenario(SlowPause());
  Daemon d(Options());
  ASSERT_TRUE(d.Start());
  ASSERT_NO_FATAL_FAILURE(Migrate(d, "kill-1"));
  ASSERT_NO_FATAL_FAILURE(AskV2V(d, "kill-1"));
  ASSERT_TRUE(WaitForTool("kill-1"));
  ASSERT_TRUE(d.Kill());
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "v2v/v2v_kill-1/overlay.qcow2"));
  EXPECT_EQ(Target("kill-1"), Source("kill-1"));
  // The tool the dead service left behind (its unit's control group would
  // end it on a real machine).
  TearDown();

  Scenario("");
  ASSERT_TRUE(d.Restart());
  EXPECT_TRUE(d.WaitForLog("removed leftover conversion work directory", 1s));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "v2v/v2v_kill-1"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "v2v/root_kill-1"));
  ASSERT_NO_FATAL_FAILURE(AskV2V(d, "kill-1"));
  ASSERT_TRUE(WaitForNotices("kill-1", 3));
  auto notes = Notices("kill-1");
  ASSERT_EQ(notes.size(), 3u);  // the killed run's 300, then the retry's
  EXPECT_EQ(notes[1].Code, 300);
  EXPECT_EQ(notes[2].Code, 301);
  EXPECT_EQ(notes[2].ErrorCode, 0) << notes[2].Msg;
  EXPECT_TRUE(Converted("kill-1"));
}

// Two runs at once, each with its own work directory and log; with a limit
// of one the second waits its turn and its 300 comes after the first's 301.
TEST_F(ConversionRunTest, ParallelRunsAndTheQueueOfMaxConversions) {
  struct Case {
    int max;
    bool queued;
  } cases[] = {{2, false}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("max-conversions = {}", c.max));
    Scenario("2");
    Daemon d(Options(fmt::format("max-conversions = {}\n", c.max)));
    ASSERT_TRUE(d.Start());
    const std::string a = fmt::format("par{}-a", c.max),
                      b = fmt::format("par{}-b", c.max);
    ASSERT_NO_FATAL_FAILURE(Migrate(d, a));
    ASSERT_NO_FATAL_FAILURE(Migrate(d, b));
    ASSERT_NO_FATAL_FAILURE(AskV2V(d, a));
    ASSERT_NO_FATAL_FAILURE(AskV2V(d, b));
    ASSERT_TRUE(WaitForNotices(a, 2) && WaitForNotices(b, 2));

    std::vector<std::pair<std::string, int32_t>> order;
    for (const auto& n : conductor_->Notifications()) {
      if ((n.msg.TaskID == a || n.msg.TaskID == b) && n.msg.Code >= 300)
        order.emplace_back(n.msg.TaskID, n.msg.Code);
    }
    ASSERT_EQ(order.size(), 4u);
    if (c.queued) {
      EXPECT_EQ(order,
                (decltype(order){{a, 300}, {a, 301}, {b, 300}, {b, 301}}));
      EXPECT_TRUE(d.WaitForLog("conversion queued", 1s));
      EXPECT_TRUE(d.WaitForLog("queued conversion starting", 1s));
    } else {
      // Both started before either ended.
      EXPECT_EQ(order[0].second, 300);
      EXPECT_EQ(order[1].second, 300);
    }
    for (const std::string& t : {a, b}) {
      SCOPED_TRACE(t);
      auto notes = Notices(t);
      EXPECT_EQ(notes.back().ErrorCode, 0) << notes.back().Msg;
      EXPECT_TRUE(Converted(t));
      EXPECT_NE(ReadFileOr(tmp_ / "ctl/calls")
                    .find("virt-v2v-in-place -x -v -i disk " +
                          tmp_ / ("v2v/v2v_" + t + "/overlay.qcow2")),
                std::string::npos);
      EXPECT_NE(ReadFileOr(tmp_ / ("v2v-logs/v2v_" + t))
                    .find("virtio drivers installed"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kestrova::e2e
