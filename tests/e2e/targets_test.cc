// Target descriptors through the built daemon: a transfer cycle writes each
// target through one descriptor, so a target is closed after writing (what
// makes udev probe a disk again) once per cycle rather than once per request;
// a cycle that does not end closes its targets on removal or when idle.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/fs.h"
#include "e2e/harness.h"
#include "e2e/peer_fixture.h"
#include "sim/blocks.h"
#include "sim/control.h"
#include "sim/image.h"
#include "sim/migrate.h"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;

// Counts the closes after writing of the files in one directory, read as
// they come (inotify folds an event into an identical one not yet read).
// Counting starts at once, or with `marker` when one is given: the close of
// a file of that name.
class CloseCounter {
 public:
  explicit CloseCounter(const std::string& dir, std::string marker = "")
      : marker_(std::move(marker)), counting_(marker_.empty()) {
    fd_.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ok_ = fd_.valid() &&
          ::inotify_add_watch(fd_.get(), dir.c_str(), IN_CLOSE_WRITE) >= 0;
    if (ok_) reader_ = std::thread([this] { Read(); });
  }
  ~CloseCounter() { Stop(); }

  bool ok() const { return ok_; }
  // Reads what is left and stops.
  void Stop() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
  }
  std::map<std::string, int> Closes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }

 private:
  void Read() {
    alignas(inotify_event) char buf[4096];
    for (bool last = false; !last;) {
      last = done_.load();
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof(buf))) > 0;) {
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          const std::string name = e->len > 0 ? e->name : "";
          std::lock_guard<std::mutex> lock(mu_);
          if (!marker_.empty() && name == marker_) {
            counting_ = true;
          } else if (counting_) {
            ++closes_[name];
          }
        }
      }
    }
  }

  const std::string marker_;
  bool counting_;
  UniqueFd fd_;
  bool ok_ = false;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::map<std::string, int> closes_;  // guarded by mu_
  std::thread reader_;
};

class TargetsTest : public PeerFixture {
 protected:
  sim::MigrateImage Image(const std::string& name, int64_t size,
                          uint32_t seed) const {
    sim::MigrateImage img{tmp_ / (name + ".src"),
                          disks() + "/" + name + ".img"};
    EXPECT_TRUE(sim::WriteTestImage(img.source, size, seed));
    EXPECT_TRUE(sim::CreateTarget(img.target, size));
    return img;
  }
};

TEST_F(TargetsTest, ACycleClosesEachWrittenTargetOnce) {
  DaemonOptions o;
  o.extra_config = PeerConfig();
  Daemon d(o);
  ASSERT_TRUE(d.Start());
  std::vector<sim::MigrateImage> images = {Image("vol0", 3 << 20, 1),
                                           Image("vol1", 2 << 20, 2)};

  // The set-up's partition re-read opens and closes the targets too; only
  // closes after it count, from the marker written after the set-up's
  // answer.
  const std::string marker = "set-up answered";
  CloseCounter counter(disks(), marker);
  ASSERT_TRUE(counter.ok());
  sim::MigrateOptions m;
  m.transport = d.Addr();
  m.ca = pem_;
  m.task = "targets";
  m.images = images;
  m.verify = true;
  m.timeout = 30s;
  m.streams = 1;  // the request that reaches 100 % is the cycle's last
  m.blocks = {.block_size = 256 << 10, .blocks_per_request = 2};
  m.after_setup = {"/usr/bin/touch", disks() + "/" + marker};
  auto r = sim::Migrate(m, *conductor_, *packer_);
  counter.Stop();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->identical);
  EXPECT_GE(r->requests, 10);
  EXPECT_EQ(counter.Closes(),
            (std::map<std::string, int>{{"vol0.img", 1}, {"vol1.img", 1}}));
}

TEST_F(TargetsTest, AnUnfinishedCycleClosesItsTargetOnRemovalOrWhenIdle) {
  struct Case {
    const char* name;
    int idle_seconds;  // 0: never for idleness
    bool remove;
  } cases[] = {{"removed", 0, true}, {"idle", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonOptions o;
    o.extra_config = PeerConfig() + "target-idle-close-seconds = " +
                     std::to_string(c.idle_seconds) + "\n";
    Daemon d(o);
    ASSERT_TRUE(d.Start());
    const int64_t size = 1 << 20;
    const std::string task = std::string("t-") + c.name;
    auto img = Image(task, size, 5);
    auto control = sim::TransportControl::New(pem_, d.Addr()).value();
    auto setup = sim::SetupRequest(task, {img});
    ASSERT_TRUE(setup);
    auto s = control.Setup(*setup);
    ASSERT_TRUE(s && s->ErrCode == 0) << (s ? s->ErrMsg : s.error().text());
    wire::PushMsgRequest report;  // the cycle's size, as the source says it
    report.TaskID = task;
    report.CodeValue = std::to_string(size);
    ASSERT_TRUE(control.PushMsg(report));

    CloseCounter counter(disks());
    ASSERT_TRUE(counter.ok());
    // Half of the volume, then nothing more.
    const std::string bytes = fs::ReadFile(img.source).value();
    sim::BlockEncoder enc({.block_size = 256 << 10, .blocks_per_request = 2});
    int64_t logical = 0, carried = 0;
    for (int64_t off = 0; off < size / 2; off += 512 << 10) {
      wire::PushDataRequest req = enc.EncodeRecord(
          task, sim::SourceVolumePath(0), off,
          std::string_view(bytes).substr(off, 512 << 10), &logical, &carried);
      req.AlreadySend = req.CompressedSend = logical;
      auto resp = control.PushData(req);
      ASSERT_TRUE(resp && resp->ErrCode == 0)
          << (resp ? resp->ErrMsg : resp.error().text());
    }
    const std::string name = task + ".img";
    if (c.remove) {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(counter.Closes()[name], 0) << "closed before the removal";
      wire::RemoveTaskTransportRequest rm;
      rm.TaskID = task;
      auto removed = control.Remove(rm);
      ASSERT_TRUE(removed && removed->ErrCode == 0);
    }
    for (int i = 0; i < 200 && counter.Closes()[name] == 0; ++i)
      std::this_thread::sleep_for(50ms);
    counter.Stop();
    EXPECT_EQ(counter.Closes()[name], 1);
  }
}

}  // namespace
}  // namespace kestrova::e2e
