// The notifier must keep the order of the reports, say a report was sent only
// once it was, hold posters back when full, send what is queued before it
// ends, and keep one conductor's silence from holding up another's reports.
#include "server/ingest/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "log/testing.h"

namespace kestrova::server::ingest {
namespace {

using namespace std::chrono_literals;

// A conductor whose answers come only when the test opens the gate.
struct SlowConductor {
  std::mutex mu;
  std::vector<std::string> seen;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();

  Notifier::Send Sender() {
    return [this](const Notifier::Report& r) {
      opened.wait();
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(r.task_id + " " + r.value);
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> l(mu);
    return seen;
  }
};

TEST(Notifier, SendsInOrderAndWaitSentWaitsForTheSend) {
  SlowConductor c;
  Notifier n(c.Sender());
  Notifier::Ticket last;
  for (int i = 1; i <= 5; ++i) last = n.Post({"t1", "c:1", std::to_string(i)});
  auto waited = std::async(std::launch::async, [&] { n.WaitSent(last); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout)
      << "WaitSent returned before the conductor answered";
  c.gate.set_value();
  waited.get();
  EXPECT_EQ(c.Seen(),
            (std::vector<std::string>{"t1 1", "t1 2", "t1 3", "t1 4", "t1 5"}));
}

TEST(Notifier, PostBlocksWhileTheQueueIsFull) {
  SlowConductor c;
  Notifier n(c.Sender(), 2);
  n.Post({"t1", "c:1", "1"});
  n.Post({"t1", "c:1", "2"});
  auto third = std::async(std::launch::async, [&] {
    return n.Post({"t1", "c:1", "3"});
  });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout)
      << "a third report was queued behind a conductor that never answered";
  c.gate.set_value();
  n.WaitSent(third.get());
  EXPECT_EQ(c.Seen().size(), 3u);
}

TEST(Notifier, SendsWhatIsQueuedBeforeItEnds) {
  SlowConductor c;
  {
    Notifier n(c.Sender());
    for (int i = 1; i <= 3; ++i) n.Post({"t2", "c:1", std::to_string(i)});
    c.gate.set_value();
  }
  EXPECT_EQ(c.Seen(), (std::vector<std::string>{"t2 1", "t2 2", "t2 3"}));
}

TEST(Notifier, AConductorThatDoesNotAnswerHoldsUpOnlyItsOwnReports) {
  SlowConductor down;
  std::mutex mu;
  std::vector<std::string> up;
  Notifier n([&](const Notifier::Report& r) {
    if (r.conductor == "down:1") {
      down.Sender()(r);
      return;
    }
    std::lock_guard<std::mutex> l(mu);
    up.push_back(r.task_id + " " + r.value);
  });
  n.Post({"t1", "down:1", "1"});
  n.WaitSent(n.Post({"t2", "up:1", "1"}));
  n.WaitSent(n.Post({"t2", "up:1", "2"}));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(up, (std::vector<std::string>{"t2 1", "t2 2"}));
  }
  EXPECT_TRUE(down.Seen().empty());
  down.gate.set_value();
}

// A conductor that never answers must not hold the cycle's last answer past
// the bound; the report it waited for stays queued and is sent later.
TEST(Notifier, WaitSentGivesUpAtItsBoundButTheReportIsStillSent) {
  SlowConductor c;
  log::testing::LogCapture log;
  Notifier n(c.Sender(), Notifier::kMaxQueued, 100ms, log.logger);
  n.Post({"t1", "c:1", "99,5,99"});
  Notifier::Ticket last = n.Post({"t1", "c:1", "100,0,100"});
  EXPECT_FALSE(n.WaitSent(last));
  auto late =
      log.With("Progress report not sent in time, answering without it");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].value("TaskID", ""), "t1");
  EXPECT_EQ(late[0].value("Addr", ""), "c:1");
  EXPECT_EQ(late[0].value("CodeValue", ""), "100,0,100");
  EXPECT_EQ(late[0].value("waitedMs", int64_t{0}), 100);
  c.gate.set_value();
  EXPECT_TRUE(n.WaitSent(last));
  EXPECT_EQ(c.Seen(), (std::vector<std::string>{"t1 99,5,99", "t1 100,0,100"}));
}

}  // namespace
}  // namespace kestrova::server::ingest
