// The daemon killed with SIGKILL in the middle of a migration and started
// again: at seeded moments (while a set-up is handled, right after one, while
// blocks stream on several connections, which is also when task files are
// rewritten) the daemon dies, comes back with the same configuration, and the
// sender resends every request whose answer never arrived. The targets must
// end up byte-identical to the sources and the tasks directory must only ever
// hold whole task files. Also: a tasks directory on a full file system, where
// the task-file write fails, is logged, and leaves the previous file intact.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "common/fd.h"
#include "common/fs.h"
#include "e2e/harness.h"
#include "e2e/peer_fixture.h"
#include "sim/blocks.h"
#include "sim/conductor.h"
#include "sim/control.h"
#include "sim/image.h"
#include "sim/migrate.h"
#include "sim/packer.h"
#include "task/task.h"
#include "task/task_file.h"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;

// Blocks flagged AllZero are written as zeros, so targets that start with
// garbage must end up equal to their sources too. A daemon that skips such
// blocks (relying on targets that read zeros where nothing was written)
// passes only with this set to false, which leaves those blocks unchecked in
// the seed with garbage targets.
constexpr bool kZeroBlocksLandAsZeros = true;

constexpr int kSenders = 3;
// Every round but the last ends with a SIGKILL; more rounds than kills plus
// one means the sender is stuck.
constexpr int kMaxRounds = 8;

struct VolumeShape {
  int64_t size;
  int32_t block_size;
  int blocks_per_request;
};

// Three whole-disk volumes of a few MiB with different block sizes; each has
// all-zero MiBs and zero pieces inside data blocks (sim::WriteTestImage).
const VolumeShape kVolumes[] = {
    {(3 << 20) + 12345, 32 << 10, 4},
    {2 << 20, 128 << 10, 2},
    {3 << 20, 1 << 20, 1},
};

struct Case {
  uint32_t seed;
  std::string covers;
  bool kill_in_setup = false;  // SIGKILL once the daemon logged the set-up
  int first_kill_at =
      0;          // acknowledged exchanges before the first kill; 0: seeded
  int kills = 1;  // kills at seeded acknowledgement counts
  bool compress = false;
  bool garbage_targets = false;  // targets start non-zero instead of sparse
};

// One PushData request of the migration with its fixed place in the stream:
// a resent request carries the same AlreadySend as the first attempt.
struct Push {
  size_t volume;
  wire::PushDataRequest req;
};

// Kills the daemon after chosen numbers of acknowledged exchanges. `killed`
// is raised before the signal goes out, so a sender that sees a failed call
// can tell an expected loss from a fault.
class Killer {
 public:
  Killer(Daemon& d, std::vector<int64_t> points, std::vector<int> delays_us)
      : d_(d), points_(std::move(points)), delays_us_(std::move(delays_us)) {}

  void Acked() {
    const int64_t n = ++acks_;
    std::lock_guard lock(mu_);
    if (killed_ || next_ >= points_.size() || n < points_[next_]) return;
    // A short seeded pause lets the other senders' requests run on, so the
    // signal lands somewhere inside their handling rather than between calls.
    std::this_thread::sleep_for(std::chrono::microseconds(delays_us_[next_]));
    ++next_;
    KillLocked();
  }
  void KillNow() {
    std::lock_guard lock(mu_);
    KillLocked();
  }
  bool killed() const { return killed_.load(); }
  void Revived() { killed_ = false; }
  int64_t acks() const { return acks_.load(); }

 private:
  void KillLocked() {
    killed_ = true;
    d_.Signal(SIGKILL);
  }

  Daemon& d_;
  const std::vector<int64_t> points_;
  const std::vector<int> delays_us_;
  std::atomic<int64_t> acks_{0};
  std::atomic<bool> killed_{false};
  std::mutex mu_;
  size_t next_ = 0;  // guarded by mu_
};

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Decodes a task file the way the daemon's reload does.
Result<std::shared_ptr<task::Task>> ReadTask(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, fs::ReadFile(path));
  auto t = std::make_shared<task::Task>(Paths{}, nullptr, log::Logger{});
  RETURN_IF_ERROR(task::DecodeTask(text, *t));
  return t;
}

bool IsTemporary(const std::string& name) { return name.starts_with(".task_"); }

class CrashRestartTest : public PeerFixture {
 protected:
  void SetUp() override {
    // A request written to a daemon that just died must fail, as it does in
    // the daemon and the simulator, not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    PeerFixture::SetUp();
  }

  DaemonOptions Options() const {
    DaemonOptions o;
    o.extra_config = PeerConfig();
    return o;
  }

  void RunCase(const Case& c);

};

// Every file in the tasks directory while the daemon is down after a kill:
// task files parse and name their task; a temporary of a cut-off write is
// counted in `cut_writes`. `must_exist`: the set-up was answered, so its file
// must be there.
void CheckTasksDirAfterKill(const std::string& dir, const std::string& id,
                            bool must_exist, int64_t size_if_reported,
                            int* cut_writes) {
  bool found = false;
  for (const auto& name : Names(dir)) {
    if (IsTemporary(name)) {
      ++*cut_writes;
      continue;
    }
    ASSERT_EQ(name, "task_" + id) << "unexpected entry in the tasks directory";
    found = true;
    auto t = ReadTask(dir + "/" + name);
    ASSERT_TRUE(t) << name << ": " << t.error().text();
    EXPECT_EQ((*t)->ID, id);
    EXPECT_EQ((*t)->VolumeMap.size(), std::size(kVolumes));
    if (size_if_reported > 0) {
      EXPECT_EQ((*t)->SnapshotSize, size_if_reported);
    }
  }
  if (must_exist) {
    EXPECT_TRUE(found) << "the answered set-up's task file is gone";
  }
}

void CrashRestartTest::RunCase(const Case& c) {
  const std::string id = fmt::format("crash-{}", c.seed);
  std::mt19937 rng(c.seed);

  // Sources, targets and the requests the source will send, in stream order.
  std::vector<sim::MigrateImage> images;
  std::vector<std::string> sources;
  std::vector<Push> pushes;
  int64_t total = 0;
  {
    std::vector<std::vector<Push>> per_volume(std::size(kVolumes));
    for (size_t v = 0; v < std::size(kVolumes); ++v) {
      const VolumeShape& shape = kVolumes[v];
      sim::MigrateImage img{tmp_ / fmt::format("{}-{}.src", id, v),
                            disks() + fmt::format("/{}-{}.img", id, v)};
      ASSERT_TRUE(sim::WriteTestImage(img.source, shape.size, c.seed * 10 + v));
      if (c.garbage_targets) {
        std::string junk(static_cast<size_t>(shape.size), '\0');
        for (auto& ch : junk) ch = static_cast<char>(rng() % 255 + 1);
        ASSERT_TRUE(fs::WriteFile(img.target, junk, 0644));
      } else {
        ASSERT_TRUE(sim::CreateTarget(img.target, shape.size));
      }
      sources.push_back(fs::ReadFile(img.source).value());
      sim::BlockEncoder enc({.block_size = shape.block_size,
                             .blocks_per_request = shape.blocks_per_request,
                             .compress = c.compress});
      const int64_t step = int64_t{shape.block_size} * shape.blocks_per_request;
      for (int64_t off = 0; off < shape.size; off += step) {
        int64_t logical = 0, carried = 0;
        std::string_view bytes =
            std::string_view(sources[v])
                .substr(static_cast<size_t>(off),
                        static_cast<size_t>(std::min(step, shape.size - off)));
        per_volume[v].push_back(
            {v, enc.EncodeRecord(id, sim::SourceVolumePath(v), off, bytes,
                                 &logical, &carried)});
      }
      images.push_back(img);
      total += shape.size;
    }
    // Volumes interleaved, as parallel streams of a real source would be.
    sim::SendCounters counters;
    for (size_t i = 0;; ++i) {
      bool any = false;
      for (auto& list : per_volume) {
        if (i >= list.size()) continue;
        any = true;
        Push p = std::move(list[i]);
        int64_t logical = 0, carried = 0;
        for (const auto& d : p.req.Datas) {
          logical += d.Length;
          carried += static_cast<int64_t>(d.Buf.size());
        }
        counters.Stamp(p.req, logical, carried, c.compress);
        pushes.push_back(std::move(p));
      }
      if (!any) break;
    }
  }

  // Kill points: acknowledged exchanges (set-up, snapshot, size report, then
  // one per request) after which the daemon dies; all before the last one,
  // so every kill interrupts the migration.
  const int64_t exchanges = 3 + static_cast<int64_t>(pushes.size());
  std::vector<int64_t> points;
  if (c.first_kill_at > 0) points.push_back(c.first_kill_at);
  while (static_cast<int>(points.size()) < c.kills) {
    int64_t p = std::uniform_int_distribution<int64_t>(4, exchanges - 1)(rng);
    if (std::find(points.begin(), points.end(), p) == points.end())
      points.push_back(p);
  }
  std::sort(points.begin(), points.end());
  std::vector<int> delays;
  for (size_t i = 0; i < points.size(); ++i)
    delays.push_back(static_cast<int>(rng() % 3000));

  Daemon d(Options());
  ASSERT_TRUE(d.Start());
  auto control = sim::TransportControl::New(pem_, d.Addr()).value();
  Killer killer(d, points, delays);

  auto setup = sim::SetupRequest(id, images);
  ASSERT_TRUE(setup);
  wire::CreateTransportSnapshotRequest snap;
  snap.TaskID = id;
  snap.HostAddr = "127.0.0.1";
  snap.SnapshotTimes = 1;
  snap.Compressed = c.compress;
  snap.Agent = true;
  for (size_t v = 0; v < std::size(kVolumes); ++v)
    snap.SrcVolumePaths.push_back(sim::SourceVolumePath(v));
  wire::PushMsgRequest report;
  report.TaskID = id;
  report.CodeValue = std::to_string(total);

  std::mutex faults_mu;
  std::vector<std::string> faults;
  // An exchange's outcome: answered with success (acknowledged), lost to a
  // kill, or a fault (an error answer, or a lost answer while the daemon was
  // up).
  auto acked = [&](const char* what, const auto& r) {
    if (r && r->ErrCode == 0) {
      killer.Acked();
      return true;
    }
    if (!r && killer.killed()) return false;
    std::lock_guard lock(faults_mu);
    faults.push_back(
        fmt::format("{}: {}", what,
                    r ? fmt::format("ErrCode {}: {}", r->ErrCode, r->ErrMsg)
                      : r.error().text()));
    return false;
  };

  bool setup_acked = false, snapshot_acked = false, report_acked = false;
  std::vector<char> push_acked(pushes.size(), 0);
  int kills_seen = 0, cut_writes = 0;
  bool setup_cut = false;
  auto no_faults = [&] {
    std::lock_guard lock(faults_mu);
    return faults.empty() ? std::string() : faults.front();
  };
  for (int round = 0;; ++round) {
    ASSERT_EQ(no_faults(), "");
    ASSERT_LT(round, kMaxRounds) << "the sender made no progress";
    if (round > 0) {
      // The daemon was killed: look at what it left, then start it again.
      ASSERT_TRUE(d.Kill());
      ++kills_seen;
      ASSERT_NO_FATAL_FAILURE(
          CheckTasksDirAfterKill(d.TasksDir(), id, setup_acked,
                                 report_acked ? total : 0, &cut_writes));
      // The temporary of a write cut off half-way, whether or not this kill
      // landed inside one: the restart must clear it away.
      const std::string torn =
          d.TasksDir() + "/.task_" + id + ".Zq7Xw" + std::to_string(round);
      ASSERT_TRUE(fs::WriteFile(torn, "{\"ID\":\"" + id + "\",\"Conduc", 0600));
      ASSERT_TRUE(d.Restart());
      killer.Revived();
      for (const auto& name : Names(d.TasksDir())) {
        EXPECT_FALSE(IsTemporary(name)) << name << " survived the restart";
      }
      if (setup_acked) {
        EXPECT_TRUE(d.WaitForLog("Success full load task from file", 0s));
      }
    }

    if (!setup_acked) {
      if (c.kill_in_setup && round == 0) {
        auto answer = std::async(std::launch::async,
                                 [&] { return control.Setup(*setup); });
        const std::string log = d.Dir() / "transport.log";
        while (fs::ReadFile(log).value_or("").find(
                   "\"SetupTaskTransportRequest received\"") ==
                   std::string::npos &&
               answer.wait_for(1ms) == std::future_status::timeout) {
        }
        killer.KillNow();
        setup_acked = acked("set-up", answer.get());
        setup_cut = !setup_acked;
      } else {
        setup_acked = acked("set-up", control.Setup(*setup));
      }
      if (!setup_acked) continue;
    }
    if (!snapshot_acked &&
        !(snapshot_acked = acked("snapshot", control.Snapshot(snap))))
      continue;
    if (!report_acked &&
        !(report_acked = acked("size report", control.PushMsg(report))))
      continue;

    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (size_t i = static_cast<size_t>(s); i < pushes.size();
             i += kSenders) {
          if (push_acked[i]) continue;
          if (killer.killed()) return;
          const auto& p = pushes[i];
          if (acked("PushData", control.PushData(p.req))) push_acked[i] = 1;
        }
      });
    }
    for (auto& t : senders) t.join();
    ASSERT_EQ(no_faults(), "");
    if (std::count(push_acked.begin(), push_acked.end(), 1) ==
        std::ssize(pushes))
      break;
    ASSERT_TRUE(killer.killed())
        << "requests unanswered while the daemon was up";
  }
  // One more kill once everything was answered (unless the last kill's pause
  // outlasted the stream and did it already): the finished task must come
  // back as it was.
  killer.KillNow();
  ASSERT_TRUE(d.Kill());
  ++kills_seen;
  ASSERT_NO_FATAL_FAILURE(
      CheckTasksDirAfterKill(d.TasksDir(), id, true, total, &cut_writes));
  ASSERT_TRUE(d.Restart());
  EXPECT_TRUE(d.WaitForLog("Success full load task from file", 0s));
  std::cout << fmt::format(
                   "seed {} ({}): {} requests, kills after acknowledgements "
                   "{} (+{} us), {} kill(s) seen{}, {} cut-off task-file "
                   "write(s) found\n",
                   c.seed, c.covers, pushes.size(), fmt::join(points, ","),
                   fmt::join(delays, ","), kills_seen,
                   c.kill_in_setup ? (setup_cut ? ", set-up answer lost"
                                                : ", set-up answered")
                                   : "",
                   cut_writes)
            << std::flush;  // before the next fork copies the buffer

  // The migration finished: the conductor heard 100 %, the targets hold the
  // sources and the task file the finished cycle.
  EXPECT_TRUE(
      conductor_->WaitForProgress(id, fmt::format("100,0,{}", total), 5s));
  for (size_t v = 0; v < images.size(); ++v) {
    SCOPED_TRACE(fmt::format("seed {} volume {}", c.seed, v));
    std::string want = sources[v];
    std::string got = fs::ReadFile(images[v].target).value_or("");
    ASSERT_EQ(got.size(), want.size());
    if (c.garbage_targets && !kZeroBlocksLandAsZeros) {
      for (const auto& p : pushes) {
        if (p.volume != v) continue;
        for (const auto& blk : p.req.Datas) {
          if (!blk.AllZero) continue;
          want.replace(static_cast<size_t>(blk.Offset),
                       static_cast<size_t>(blk.Length), got,
                       static_cast<size_t>(blk.Offset),
                       static_cast<size_t>(blk.Length));
        }
      }
    }
    auto diff = std::mismatch(want.begin(), want.end(), got.begin());
    EXPECT_TRUE(diff.first == want.end())
        << "target differs from source at byte " << (diff.first - want.begin());
  }
  EXPECT_EQ(Names(d.TasksDir()), std::vector<std::string>{"task_" + id});
  auto t = ReadTask(d.TasksDir() + "/task_" + id);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ((*t)->SnapshotSize, total);
  EXPECT_EQ((*t)->Progress, 100);
  EXPECT_EQ((*t)->Compressed, c.compress);
}

TEST_F(CrashRestartTest, KilledDaemonLosesNoBlockAndNoTaskFile) {
  const Case cases[] = {
      {.seed = 1,
       .covers =
           "SIGKILL while the set-up is handled, then while blocks stream",
       .kill_in_setup = true},
      {.seed = 2,
       .covers = "SIGKILL right after the set-up answer, then twice while "
                 "compressed blocks stream",
       .first_kill_at = 1,
       .kills = 3,
       .compress = true},
      {.seed = 3,
       .covers = "two SIGKILLs while compressed blocks stream",
       .kills = 2,
       .compress = true},
      {.seed = 4, .covers = "two SIGKILLs while raw blocks stream", .kills = 2},
      {.seed = 5,
       .covers = "targets full of garbage, SIGKILL while raw blocks stream",
       .kills = 1,
       .garbage_targets = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("seed {}: {}", c.seed, c.covers));
    RunCase(c);
    if (HasFatalFailure()) return;
  }
}

TEST_F(CrashRestartTest, FullTasksFileSystemKeepsThePreviousTaskFile) {
  if (!IsRoot())
    GTEST_SKIP() << "mounting a tmpfs for the tasks directory needs root";
  DaemonOptions o = Options();
  o.tasks_tmpfs = "size=64k";
  Daemon d(o);
  ASSERT_TRUE(d.Start());
  const std::string tasks = d.InDaemonView(d.TasksDir());
  auto mounted = [&](const std::string& mountinfo) {
    std::string info = fs::ReadFile(mountinfo).value_or("");
    return info.find(" " + d.TasksDir() + " ") != std::string::npos;
  };
  ASSERT_TRUE(mounted(fmt::format("/proc/{}/mountinfo", d.Pid())));
  ASSERT_FALSE(mounted("/proc/self/mountinfo"))
      << "the tmpfs leaked out of the daemon's namespace";

  const std::string id = "t-full";
  sim::MigrateImage img{tmp_ / "full.src", disks() + "/full.img"};
  ASSERT_TRUE(sim::WriteTestImage(img.source, 1 << 20, 9));
  ASSERT_TRUE(sim::CreateTarget(img.target, 1 << 20));
  auto control = sim::TransportControl::New(pem_, d.Addr()).value();
  auto setup = sim::SetupRequest(id, {img});
  ASSERT_TRUE(setup);
  ASSERT_EQ(control.Setup(*setup)->ErrCode, 0);
  auto report = [&](int64_t size) {
    wire::PushMsgRequest r;
    r.TaskID = id;
    r.CodeValue = std::to_string(size);
    auto resp = control.PushMsg(r);
    ASSERT_TRUE(resp) << resp.error().text();
    // A task file that cannot be written never fails the request.
    EXPECT_EQ(resp->ErrCode, 0) << resp->ErrMsg;
  };
  report(4096);
  const std::string file = tasks + "/task_" + id;
  const std::string before = fs::ReadFile(file).value_or("");
  ASSERT_NE(before.find("\"SnapshotSize\":4096"), std::string::npos) << before;

  // Fill the file system to the last byte.
  const std::string filler = tasks + "/filler";
  {
    UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    const std::string chunk(4096, 'f');
    for (size_t n = chunk.size(); n > 0;) {
      if (::write(fd.get(), chunk.data(), n) < 0) {
        ASSERT_EQ(errno, ENOSPC);
        n /= 2;
      }
    }
  }

  report(8192);
  bool logged = false;
  for (const auto& j : d.LogLines()) {
    if (j.value("msg", "") != "error to write marshal task to disk") continue;
    logged = true;
    EXPECT_EQ(j.value("TaskID", ""), id);
    EXPECT_NE(j.value("error", "").find("no space left on device"),
              std::string::npos)
        << j.dump();
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(fs::ReadFile(file).value_or(""), before)
      << "the previous task file changed";
  auto t = ReadTask(file);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ((*t)->SnapshotSize, 4096);
  EXPECT_EQ(Names(tasks), (std::vector<std::string>{"filler", "task_" + id}))
      << "the failed write left a temporary behind";

  // With room again the next write goes through.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  report(12288);
  t = ReadTask(file);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ((*t)->SnapshotSize, 12288);

  ASSERT_TRUE(d.Kill());
  EXPECT_FALSE(mounted("/proc/self/mountinfo"));
}

}  // namespace
}  // namespace kestrova::e2e
