// Target descriptors through the built daemon: a transfer cycle writes each
// target through one descriptor, so a target is closed after writing (what
// makes udev probe a disk again) once per cycle rather than once per request.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "e2e/harness.h"
#include "e2e/peer_fixture.h"
#include "sim/image.h"
#include "sim/migrate.h"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;

class TargetsTest : public PeerFixture {};

TEST_F(TargetsTest, ACycleClosesEachWrittenTargetOnce) {
  DaemonOptions o;
  o.extra_config = PeerConfig();
  Daemon d(o);
  ASSERT_TRUE(d.Start());

  std::vector<sim::MigrateImage> images;
  const int64_t sizes[] = {3 << 20, 2 << 20};
  for (int i = 0; i < 2; ++i) {
    const std::string name = "vol" + std::to_string(i);
    images.push_back({tmp_ / (name + ".src"), disks() + "/" + name + ".img"});
    ASSERT_TRUE(sim::WriteTestImage(images[i].source, sizes[i], i + 1));
    ASSERT_TRUE(sim::CreateTarget(images[i].target, sizes[i]));
  }
  // The directory is watched, so events name their file. The set-up's
  // partition re-read opens and closes the targets too; only closes after
  // it count, once the marker written after the set-up's answer shows.
  UniqueFd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(in.valid());
  ASSERT_GE(::inotify_add_watch(in.get(), disks().c_str(), IN_CLOSE_WRITE), 0);
  const std::string marker = "set-up answered";
  // Read as they come: inotify folds an event into an identical one not yet
  // read.
  std::map<std::string, int> closes;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    alignas(inotify_event) char buf[4096];
    bool counting = false;
    for (bool last = false; !last;) {
      last = done.load();
      pollfd p{in.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      for (ssize_t n; (n = ::read(in.get(), buf, sizeof(buf))) > 0;) {
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          const std::string name = e->len > 0 ? e->name : "";
          if (name == marker) {
            counting = true;
          } else if (counting) {
            ++closes[disks() + "/" + name];
          }
        }
      }
    }
  });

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
  done = true;
  reader.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->identical);
  EXPECT_GE(r->requests, 10);

  EXPECT_EQ(closes, (std::map<std::string, int>{{images[0].target, 1},
                                                {images[1].target, 1}}));
}

}  // namespace
}  // namespace kestrova::e2e
