// The data path through the built daemon, with the simulated conductor and
// packer agent of tools/sim: whole migrations into file targets, refused
// blocks, push messages and their relays, a relay chain of two daemons, a
// conductor that is down while blocks arrive, and no password in any log line
// or task file.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/fs.h"
#include "e2e/harness.h"
#include "e2e/peer_fixture.h"
#include "proc/runner.h"
#include "sim/blocks.h"
#include "sim/conductor.h"
#include "sim/control.h"
#include "sim/image.h"
#include "sim/migrate.h"
#include "sim/packer.h"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;

// Holds the first open of one file by process `pid` until Release(), through
// a fanotify permission event (root only); every other open of it passes at
// once. The held process sits inside open(2), so a test can act while one
// of its requests is certainly under way.
class OpenGate {
 public:
  // nullptr when fanotify permission events cannot be had here.
  static std::unique_ptr<OpenGate> Watch(const std::string& path, pid_t pid) {
    // Permission events need a content-class group. O_RDONLY is the mode of the descriptors that
    // arrive with events. The group descriptor is blocking, so Loop() polls before it reads.
    int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fd < 0) return nullptr;
    // The mark sits on the file itself, so the file must exist by now. From here on each open of
    // it, by any process, blocks until Loop() answers.
    if (::fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD,
                        path.c_str()) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<OpenGate>(new OpenGate(fd, pid));
  }

  // The descriptor is closed last because the thread still polls it and writes answers to it until
  // join() returns.
  ~OpenGate() {
    Release();
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  // True only while an open is being held. On timeout it is false, and also once Loop() has
  // answered the hold and set held_ to -2, so call it before Release().
  bool WaitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return held_ >= 0; });
  }

  // Only sets a flag; the event thread writes the answer on its next pass, normally within the 20
  // ms poll timeout. If it is called before the watched open comes, nothing is held at all.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }

 private:
  // The thread starts in the constructor body, when every member that Loop() uses has been
  // initialized.
  OpenGate(int fd, pid_t pid) : fd_(fd), pid_(pid) {
    thread_ = std::thread([this] { Loop(); });
  }

  // The kernel matches an answer to its event by descriptor number, so the answer is written
  // before that descriptor is closed. Each event brings a new descriptor, which would leak without
  // the close.
  void Allow(int event_fd) {
    fanotify_response r{.fd = event_fd, .response = FAN_ALLOW};
    (void)!::write(fd_, &r, sizeof r);
    ::close(event_fd);
  }

  // Runs on the event thread, the only place that answers events. Each pass first ends a released
  // hold, then waits briefly for new opens and either keeps one or lets it through.
  void Loop() {
    alignas(fanotify_event_metadata) char buf[4096];
    while (!stop_) {
      {
        // The inner scope drops the lock before poll(), so WaitHeld() and Release() are not
        // blocked while the thread waits for events.
        std::lock_guard<std::mutex> lock(mu_);
        if (released_ && held_ >= 0) {
          Allow(held_);
          held_ = -2;  // the one hold is over
        }
      }
      pollfd p{fd_, POLLIN, 0};
      // The timeout bounds how long a change of stop_ or released_ goes unseen when no event
      // arrives. An interrupted poll just starts another pass.
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
      // One read can return several events, and each needs its own answer. After a failed read n
      // is -1, so the loop body does not run.
      for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        // A queue overflow event carries no descriptor, so there is nothing to answer or close.
        if (m->fd < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        // The pid is that of the whole process, so an open by any of its threads matches. Since
        // held_ must be -1, a second open passes both during the hold and after it, when held_ is
        // -2.
        if (m->pid == pid_ && held_ == -1 && !released_) {
          held_ = m->fd;
          cv_.notify_all();
        } else {
          Allow(m->fd);
        }
      }
    }
    // The destructor may set stop_ before a pass has seen released_. A hold still pending then is
    // answered here, and its descriptor closed.
    if (held_ >= 0) Allow(held_);
  }

  const int fd_;
  const pid_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = -1;  // the held event's descriptor; -1 none yet, -2 done
  bool released_ = false;
  // Atomic because the loop condition reads it without taking mu_.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The tests drive a daemon in two ways: Migration() prepares a whole run for sim::Migrate, while
// SetUpTask() readies a task so that a test can push single requests through Control() and shape
// each field itself.
class DataPathTest : public PeerFixture {
 protected:
  // One certificate for both daemons and the simulated peers, naming both
  // loopback addresses; every party trusts it.
  DataPathTest() { cert_names_.push_back("127.0.0.2"); }

  // A test may append further lines to extra_config before it builds the Daemon, as the metrics
  // test does.
  DaemonOptions Options(const std::string& bind = "127.0.0.1",
                        const std::string& port = "") const {
    DaemonOptions o;
    o.bind = bind;
    o.port = port;
    o.extra_config = PeerConfig();
    return o;
  }

  // Builds a new client on each call, so a test can send a second request while a first one is
  // still waiting on another client.
  sim::TransportControl Control(const Daemon& d) const {
    return sim::TransportControl::New(pem_, d.Addr()).value();
  }

  // A source image of `size` bytes and an empty target of the same size.
  sim::MigrateImage Image(const std::string& name, int64_t size,
                          uint32_t seed) const {
    sim::MigrateImage img{tmp_ / (name + ".src"),
                          disks() + "/" + name + ".img"};
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(sim::WriteTestImage(img.source, size, seed));
    EXPECT_TRUE(sim::CreateTarget(img.target, size));
    return img;
  }

  // The remove option keeps its default, with which the run ends by removing the task. Tests that
  // look at the live task file afterwards set it to false.
  sim::MigrateOptions Migration(const Daemon& d, const std::string& task,
                                std::vector<sim::MigrateImage> images) const {
    sim::MigrateOptions o;
    o.transport = d.Addr();
    o.ca = pem_;
    o.task = task;
    o.images = std::move(images);
    o.verify = true;
    o.timeout = 30s;
    return o;
  }

  // Sets up `task` with one image on `d` and reports its size as the source
  // would, so that blocks can be pushed by hand.
  void SetUpTask(const Daemon& d, const std::string& task,
                 const sim::MigrateImage& img, int64_t size) {
    // A failed ASSERT here leaves only this helper; the calling test carries on with its next
    // line.
    auto control = Control(d);
    auto setup = sim::SetupRequest(task, {img});
    ASSERT_TRUE(setup);
    auto s = control.Setup(*setup);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->ErrCode, 0) << s->ErrMsg;
    // The size travels as decimal text, "1048576" for a 1 MiB image. Progress is measured against
    // it, so a hand-made request that has sent that many bytes reaches 100 %.
    wire::PushMsgRequest report;
    report.TaskID = task;
    report.CodeValue = std::to_string(size);
    auto r = control.PushMsg(report);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->ErrCode, 0) << r->ErrMsg;
  }

  static nlohmann::json TaskFile(const std::string& path) {
    // With exceptions off, a missing or malformed file gives a discarded value instead of a throw,
    // which callers can test with is_discarded().
    return nlohmann::json::parse(fs::ReadFile(path).value_or(""), nullptr,
                                 false);
  }

};

TEST_F(DataPathTest, WholeMigrationLandsEveryByteAndRemovalMovesTheTaskFile) {
  Daemon d(Options());
  ASSERT_TRUE(d.Start());
  // Sizes are chosen to leave a short last block. In the first case 5 MiB + 12345 bytes make six
  // blocks of up to 1 MiB, the last of 12345 bytes, sent as three requests of two. The second case
  // adds compression, parallel streams and a second disk.
  struct Case {
    std::string task;
    bool compress;
    int streams;
    sim::BlockOptions blocks;
    std::vector<int64_t> sizes;
  } cases[] = {
      {"raw-one-stream",
       false,
       1,
       {.block_size = 1 << 20, .blocks_per_request = 2},
       {(5 << 20) + 12345}},
      {"zlib-three-streams",
       true,
       3,
       {.block_size = 256 << 10, .blocks_per_request = 3},
       {(4 << 20) + 512, 3 << 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    std::vector<sim::MigrateImage> images;
    int64_t total = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Each disk of a task gets its own seed, so blocks that landed on the wrong disk would show
      // up as a difference. The task name in the file name keeps the cases apart.
      images.push_back(Image(c.task + "-" + std::to_string(i), c.sizes[i],
                             static_cast<uint32_t>(i + 1)));
      total += c.sizes[i];
    }
    auto opts = Migration(d, c.task, images);
    opts.compress = c.compress;
    opts.streams = c.streams;
    opts.blocks = c.blocks;
    // The task must outlive the run: its file is read below, and the removal is then requested by
    // hand.
    opts.remove = false;
    auto r = sim::Migrate(opts, *conductor_, *packer_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->identical);
    EXPECT_EQ(r->bytes, total);
    // The last number is the sum over all disks: the second case ends with 4194816 + 3145728 =
    // 7340544.
    EXPECT_EQ(r->final_progress, fmt::format("100,0,{}", total));

    // The size report reached the conductor through the daemon, and the
    // snapshot command reached the agent with the cycle's settings.
    bool size_relayed = false;
    // The conductor's list also holds messages from the earlier case, so the search goes by task
    // as well as by code and size.
    for (const auto& n : conductor_->Notifications()) {
      size_relayed |= n.msg.TaskID == c.task && n.msg.Code == 0 &&
                      n.msg.CodeValue == std::to_string(total);
    }
    EXPECT_TRUE(size_relayed);
    ASSERT_FALSE(packer_->SnapshotRequests().empty());
    EXPECT_EQ(packer_->SnapshotRequests().back().Compressed, c.compress);

    const std::string file = d.TasksDir() + "/task_" + c.task;
    auto task = TaskFile(file);
    ASSERT_FALSE(task.is_discarded()) << file;
    EXPECT_EQ(task["Progress"], 100);
    EXPECT_EQ(task["SnapshotSize"], total);

    wire::RemoveTaskTransportRequest rm;
    rm.TaskID = c.task;
    // Agent makes the daemon pass the removal on to the packer agent, which is checked at the end
    // of the loop.
    rm.Agent = true;
    auto removed = Control(d).Remove(rm);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(removed->ErrCode, 0) << removed->ErrMsg;
    EXPECT_FALSE(std::filesystem::exists(file));
    // Reading the progress from the moved file shows that its content survived the move, not just
    // its name.
    EXPECT_EQ(TaskFile(d.TasksDir() + "/deleted/task_" + c.task)["Progress"],
              100);
    ASSERT_FALSE(packer_->RemoveRequests().empty());
    EXPECT_EQ(packer_->RemoveRequests().back().TaskID, c.task);
  }
}

// The metrics endpoint of a daemon that migrated one task, scraped over HTTP
// by curl; Prometheus's own checker reads the same text where installed.
TEST_F(DataPathTest, MetricsEndpointCountsAMigration) {
  auto runner = proc::NewRealRunner();
  if (runner->LookPath("curl").empty()) GTEST_SKIP() << "curl is not installed";
  DaemonOptions o = Options();
  // The port has to be known before the daemon starts, as it goes into the config and later into
  // the URL.
  const std::string metrics_port = FreePort();
  o.extra_config += "metrics-address = \"127.0.0.1:" + metrics_port + "\"\n";
  Daemon d(o);
  ASSERT_TRUE(d.Start());
  // 3146505 bytes in blocks of 1 MiB, one per request, take four requests, the last carrying 777
  // bytes. That is the 4 expected in the requests counter below.
  const int64_t size = (3 << 20) + 777;
  auto opts = Migration(d, "metered", {Image("metered", size, 7)});
  opts.blocks = {.block_size = 1 << 20, .blocks_per_request = 1};
  // The task gauges are expected to show one task at 100 %, so the task must still exist when the
  // metrics are read.
  opts.remove = false;
  auto r = sim::Migrate(opts, *conductor_, *packer_);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->identical);

  const std::string url = "http://127.0.0.1:" + metrics_port + "/metrics";
  // --fail turns an HTTP error status into a failed run, and keeping stderr apart leaves only the
  // response body in the text that is searched.
  proc::RunResult scrape =
      runner->Run({.program = "curl",
                   .args = {"-sS", "--max-time", "10", "--fail", url},
                   .separate_stderr = true});
  ASSERT_TRUE(scrape.ok()) << scrape.stderr_output;
  const std::string& text = scrape.output;
  // Each expected line ends in a newline so that the whole value is matched: "4\n" is not found in
  // a line ending in 42.
  for (const std::string& line : {
           fmt::format("kestrova_written_bytes_total {}\n", size),
           std::string(
               "kestrova_requests_total{code=\"22\",outcome=\"ok\"} 4\n"),
           std::string("kestrova_tasks 1\n"),
           std::string(
               "kestrova_task_progress_percent{task=\"metered\"} 100\n"),
           fmt::format("kestrova_task_snapshot_bytes{{task=\"metered\"}} {}\n",
                       size),
           std::string("kestrova_md5_mismatches_total 0\n"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " not in:\n"
                                                  << text;
  }
  if (!runner->LookPath("promtool").empty()) {
    // The URL is passed as $0 rather than pasted into the script, so the shell does not parse it
    // as code. pipefail makes a failed curl count even if promtool accepts what it was given.
    proc::RunResult check =
        runner->Run({.program = "/bin/bash",
                     .args = {"-c",
                              "set -o pipefail; curl -sS --max-time 10 --fail "
                              "\"$0\" | promtool check metrics",
                              url}});
    EXPECT_TRUE(check.ok()) << check.output;
  }
}

TEST_F(DataPathTest, RefusedBlocksLeaveTheTargetUntouched) {
  Daemon d(Options());
  ASSERT_TRUE(d.Start());
  const int64_t size = 1 << 20;
  auto img = Image("refused", size, 3);
  SetUpTask(d, "t-refused", img, size);
  const std::string bytes = fs::ReadFile(img.source).value();
  // A second untouched target serves as the reference: after each refusal the real target must
  // still equal it.
  ASSERT_TRUE(sim::CreateTarget(tmp_ / "zeros", size));

  sim::BlockEncoder enc({.block_size = 256 << 10, .blocks_per_request = 4});
  int64_t logical = 0, carried = 0;
  // A valid request for the whole image, four blocks of 256 KiB. Each case copies it and spoils
  // one field, so the refusal can only come from that field.
  const wire::PushDataRequest good = enc.EncodeRecord(
      "t-refused", sim::SourceVolumePath(0), 0, bytes, &logical, &carried);
  // Same digest, other letter case: the daemon compares the text exactly and refuses it.
  std::string upper = good.MD5;
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string other = sim::GetMD5({wire::Data{.Buf = "other bytes"}});

  // Messages are compared in full. For a digest mismatch they give the digest of the data that
  // arrived first, then the one the request claimed.
  struct Case {
    std::string name;
    std::function<void(wire::PushDataRequest&)> change;
    int32_t code;
    std::string msg;
  } cases[] = {
      {"digest of other bytes", [&](auto& r) { r.MD5 = other; }, 101,
       "md5 checkfailed (" + good.MD5 + "/" + other},
      {"digest in upper case", [&](auto& r) { r.MD5 = upper; }, 101,
       "md5 checkfailed (" + good.MD5 + "/" + upper},
      {"volume not set up", [](auto& r) { r.SrcVolumePath = "/dev/sdz"; }, 1,
       "map device not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::PushDataRequest req = good;
    req.AlreadySend = req.CompressedSend = logical;
    c.change(req);
    auto resp = Control(d).PushData(req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->ErrCode, c.code);
    EXPECT_EQ(resp->ErrMsg, c.msg);
    // FirstDifference gives -1 for equal files. The fallback of -2 keeps a comparison that could
    // not be made from passing as equal.
    EXPECT_EQ(sim::FirstDifference(img.target, tmp_ / "zeros").value_or(-2), -1)
        << "something was written";
  }
}

TEST_F(DataPathTest, PushMessagesAreRelayedByCode) {
  Daemon d(Options());
  ASSERT_TRUE(d.Start());
  auto img = Image("msg", 1 << 20, 4);
  auto setup = sim::SetupRequest("t-msg", {img});
  ASSERT_TRUE(setup);
  ASSERT_EQ(Control(d).Setup(*setup)->ErrCode, 0);

  // Rows run in order against one task, so snapshot_size carries over: the first row stores 4096,
  // and the failed snapshot's 8192 must not replace it. An unknown code or task is refused before
  // any relay. A conductor's refusal comes after the relay, and the sender sees -1 with the
  // conductor's text, not its code 7.
  struct Case {
    std::string name;
    wire::PushMsgRequest msg;
    std::pair<int32_t, std::string> refuse;  // the conductor's answer
    int32_t code;
    std::string errmsg;
    bool relayed;
    int64_t snapshot_size;  // in the task file afterwards
  } cases[] = {
      {"snapshot size",
       {"t-msg", 0, 0, "4096", ""},
       {0, ""},
       0,
       "",
       true,
       4096},
      {"source message",
       {"t-msg", 1, 0, "", "disk 2 is slow"},
       {0, ""},
       0,
       "",
       true,
       4096},
      {"failed snapshot",
       {"t-msg", 0, -1, "8192", "vss failed"},
       {0, ""},
       0,
       "",
       true,
       4096},
      {"unknown code",
       {"t-msg", 2, 0, "", ""},
       {0, ""},
       100,
       "unhandlered code: 2",
       false,
       4096},
      {"unknown task",
       {"nope", 1, 0, "", ""},
       {0, ""},
       -1,
       "task not exists: nope",
       false,
       4096},
      {"refusing conductor",
       {"t-msg", 1, 0, "", "hello"},
       {7, "conductor says no"},
       -1,
       "conductor says no",
       true,
       4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for every row; code 0 with no text lets the conductor accept.
    conductor_->Refuse(c.refuse.first, c.refuse.second);
    const size_t before = conductor_->Notifications().size();
    auto resp = Control(d).PushMsg(c.msg);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->ErrCode, c.code);
    EXPECT_EQ(resp->ErrMsg, c.errmsg);
    auto notes = conductor_->Notifications();
    // Must hold before back() is used below, and it also shows that a refused message added
    // nothing to the conductor's list.
    ASSERT_EQ(notes.size(), before + (c.relayed ? 1 : 0));
    if (c.relayed) {
      EXPECT_EQ(notes.back().msg, c.msg);
    }
    // The file of t-msg is read in every row, so the message for the unknown task is also shown to
    // leave it alone.
    EXPECT_EQ(TaskFile(d.TasksDir() + "/task_t-msg")["SnapshotSize"],
              c.snapshot_size);
  }
  conductor_->Accept();
}

TEST_F(DataPathTest, RelayChainLandsTheBytesOnTheSecondTransport) {
  // Both daemons listen on the same port, the second on 127.0.0.2: a relay
  // addresses the next transport by host and its own rpc-port.
  Daemon first(Options());
  // The daemon's address is known before Start(), so its port can be handed to the second daemon.
  // Both can bind it because their IP addresses differ.
  const std::string port = first.Addr().substr(first.Addr().rfind(':') + 1);
  Daemon second(Options("127.0.0.2", port));
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(first.Start());

  const int64_t size = (3 << 20) + 100;
  auto img = Image("relay", size, 5);
  auto opts = Migration(second, "t-relay", {img});
  // The first daemon takes the source's traffic and passes it on; the targets belong to the
  // second, which is why the first one's VolumeMap is expected to be empty.
  opts.relay_via = first.Addr();
  opts.compress = true;
  opts.remove = false;
  auto r = sim::Migrate(opts, *conductor_, *packer_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->identical);

  auto relay = TaskFile(first.TasksDir() + "/task_t-relay");
  EXPECT_EQ(relay["TransportAddr"], "127.0.0.2:" + port);
  EXPECT_TRUE(relay["VolumeMap"].empty());
  EXPECT_EQ(TaskFile(second.TasksDir() + "/task_t-relay")["Progress"], 100);
  // Only the relaying daemon commanded the agent.
  ASSERT_EQ(packer_->SnapshotRequests().size(), 1u);

  wire::RemoveTaskTransportRequest rm;
  rm.TaskID = "t-relay";
  rm.Agent = true;
  EXPECT_EQ(Control(first).Remove(rm)->ErrCode, 0);
  EXPECT_EQ(Control(second).Remove(rm)->ErrCode, 0);
  // Both removals asked for the agent, yet it hears of only one, just as it got only one snapshot
  // command.
  EXPECT_EQ(packer_->RemoveRequests().size(), 1u);
  EXPECT_TRUE(
      std::filesystem::exists(first.TasksDir() + "/deleted/task_t-relay"));
  EXPECT_TRUE(
      std::filesystem::exists(second.TasksDir() + "/deleted/task_t-relay"));
}

TEST_F(DataPathTest, RelayToThisTransportIsRefusedAndNotKept) {
  Daemon local(Options());
  const std::string port = FreePort();
  Daemon wildcard(Options("0.0.0.0", port));
  ASSERT_TRUE(local.Start());
  ASSERT_TRUE(wildcard.Start());
  struct Case {
    const Daemon* d;
    std::string addr;  // where the test reaches it
    std::string next;  // the relay's TransportAddr
    std::string msg;
  } cases[] = {
      {&local, local.Addr(), "localhost",
       "Wrong TransportAddr: localhost resolves to 127.0.0.1, where this "
       "transport listens (" +
           local.Addr() + ")"},
      {&wildcard, "127.0.0.1:" + port, "127.0.0.3",
       "Wrong TransportAddr: 127.0.0.3 resolves to 127.0.0.3, where this "
       "transport listens (0.0.0.0:" +
           port + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    auto control = sim::TransportControl::New(pem_, c.addr).value();
    wire::CreateTransportSnapshotRequest req;
    req.TaskID = "t-loop";
    req.HostAddr = "127.0.0.1";
    req.SrcVolumePaths = {sim::SourceVolumePath(0)};
    req.Agent = true;
    req.TransportAddr = c.next;
    auto resp = control.Snapshot(req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->ErrCode, 1);
    EXPECT_EQ(resp->ErrMsg, c.msg);
    // Each daemon has its own tasks directory, so both cases can use the same task name.
    EXPECT_FALSE(std::filesystem::exists(c.d->TasksDir() + "/task_t-loop"));
  }
  EXPECT_TRUE(packer_->SnapshotRequests().empty());
}

TEST_F(DataPathTest, AnswerWaitsWhileTheConductorIsDown) {
  Daemon d(Options());
  ASSERT_TRUE(d.Start());
  const int64_t size = 1 << 20;
  auto img = Image("down", size, 6);
  SetUpTask(d, "t-down", img, size);
  const std::string bytes = fs::ReadFile(img.source).value();
  sim::BlockEncoder enc({.block_size = 256 << 10, .blocks_per_request = 4});
  int64_t logical = 0, carried = 0;
  auto req = enc.EncodeRecord("t-down", sim::SourceVolumePath(0), 0, bytes,
                              &logical, &carried);
  req.AlreadySend = req.CompressedSend = logical;

  // Only after SetUpTask(), whose size report is itself relayed to the conductor and has to be
  // accepted.
  conductor_->Down();
  auto control = Control(d);
  // PushData blocks until the daemon answers, so it runs on its own thread. The lambda refers to
  // control and req, which are declared before the future and so outlive it.
  auto answer =
      std::async(std::launch::async, [&] { return control.PushData(req); });
  // The request reaches 100 %, whose report is retried every 3 s while the
  // conductor's port is closed; the answer waits for it.
  ASSERT_TRUE(d.WaitForLog(
      "push data transfer process to conductor failed due to network, 1 "
      "times retry after 3s.",
      15s));
  // A zero wait only looks at the state: the first report has failed by now, and the pusher must
  // not have its answer yet.
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(conductor_->Up());
  // Leaves ample room for the 3 s pause before the next retry.
  ASSERT_EQ(answer.wait_for(15s), std::future_status::ready);
  auto resp = answer.get();
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->ErrCode, 0) << resp->ErrMsg;
  EXPECT_TRUE(
      conductor_->WaitForProgress("t-down", fmt::format("100,0,{}", size), 1s));
  EXPECT_EQ(sim::FirstDifference(img.source, img.target).value_or(-2), -1);
}

TEST_F(DataPathTest, WriteUnderWayWhenTheTaskIsRemovedBringsNoFileBack) {
  if (!IsRoot()) GTEST_SKIP() << "fanotify permission events need root";
  Daemon d(Options());
  ASSERT_TRUE(d.Start());
  const int64_t size = 1 << 20;
  auto img = Image("race", size, 8);
  SetUpTask(d, "t-race", img, size);
  const std::string bytes = fs::ReadFile(img.source).value();
  sim::BlockEncoder enc({.block_size = 256 << 10, .blocks_per_request = 4});
  int64_t logical = 0, carried = 0;
  auto req = enc.EncodeRecord("t-race", sim::SourceVolumePath(0), 0, bytes,
                              &logical, &carried);
  req.AlreadySend = req.CompressedSend = logical;

  // Set up after SetUpTask(), so that no open made during setup can use up the single hold. Opens
  // by this test's own process pass because the pid differs.
  auto gate = OpenGate::Watch(img.target, d.Pid());
  if (!gate) GTEST_SKIP() << "no fanotify permission events on this kernel";
  auto control = Control(d);
  auto answer =
      std::async(std::launch::async, [&] { return control.PushData(req); });
  // The request found its task and now opens the target; the removal comes.
  ASSERT_TRUE(gate->WaitHeld(10s));
  wire::RemoveTaskTransportRequest rm;
  rm.TaskID = "t-race";
  // Sent while the write is still held, so an answer here also shows that removal does not wait
  // for a request under way.
  auto removed = Control(d).Remove(rm);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->ErrCode, 0) << removed->ErrMsg;
  gate->Release();
  ASSERT_EQ(answer.wait_for(15s), std::future_status::ready);
  auto resp = answer.get();
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->ErrCode, 0) << resp->ErrMsg;  // the write itself landed
  // Ends the watch before the restart; the gate was tied to the pid of the process that is about
  // to go.
  gate.reset();

  EXPECT_FALSE(std::filesystem::exists(d.TasksDir() + "/task_t-race"));
  EXPECT_TRUE(std::filesystem::exists(d.TasksDir() + "/deleted/task_t-race"));
  // A task file written back by the late request would be loaded at startup, so the restart checks
  // for it beyond the directory listing above.
  ASSERT_TRUE(d.Restart());
  EXPECT_FALSE(d.WaitForLog("Success full load task from file", 0s));
  auto again = Control(d).Remove(rm);
  ASSERT_TRUE(again) << again.error().text();
  // The restarted daemon does not know the task, so the removal was lasting.
  EXPECT_EQ(again->ErrMsg, "task not exists: t-race");
}

TEST_F(DataPathTest, PasswordsReachTheSourceButNoLogOrTaskFile) {
  const std::string secret = "Pw-e2e-7Qz!k9";
  Daemon d(Options());  // log-level debug: every line is checked
  ASSERT_TRUE(d.Start());
  // The default removal stays on, so the password also passes through the removal request and a
  // moved task file.
  auto opts = Migration(d, "t-secret", {Image("secret", 1 << 20, 7)});
  opts.passwd = secret;
  auto r = sim::Migrate(opts, *conductor_, *packer_);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_FALSE(packer_->SnapshotRequests().empty());
  // Shows that the password really went through the daemon; without this, its absence from the
  // files would prove nothing.
  EXPECT_EQ(packer_->SnapshotRequests().back().Passwd, secret);
  ASSERT_FALSE(packer_->RemoveRequests().empty());
  EXPECT_EQ(packer_->RemoveRequests().back().Passwd, secret);

  std::vector<std::string> files = {d.Dir() / "transport.log",
                                    d.Dir() / "stdout", d.Dir() / "stderr"};
  // The walk is recursive so that it includes the deleted directory.
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(d.TasksDir())) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  // Makes sure the removed task's file existed to be searched, so the loop below covers more than
  // the logs.
  EXPECT_TRUE(std::filesystem::exists(d.TasksDir() + "/deleted/task_t-secret"));
  for (const auto& f : files) {
    auto text = fs::ReadFile(f);
    // A file that cannot be read fails the test instead of counting as one without the password.
    ASSERT_TRUE(text) << f;
    EXPECT_EQ(text->find(secret), std::string::npos) << f;
  }
}

}  // namespace
}  // namespace kestrova::e2e
