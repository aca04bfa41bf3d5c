#include "server/inflight_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova::server {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kKiB = 1024;

// Waits (bounded) until `n` threads are queued on the budget.
void AwaitWaiters(const InflightBudget& b, size_t n) {
  for (int i = 0; i < 5000 && b.waiting() < n; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(b.waiting(), n);
}

// Reads a value as a connection does, as far as `upto` bytes of it: asks for
// a window, "reads" all of it, asks again. Returns the bytes in, or nothing
// when the budget closed.
std::optional<size_t> ReadTo(InflightBudget::Claim& c, size_t upto) {
  size_t got = 0;
  while (got < upto) {
    auto end = c.Window(got);
    if (!end) return std::nullopt;
    got = *end;
  }
  return got;
}

TEST(InflightBudgetTest, SmallValuesNeverWaitAndTakeNothing) {
  InflightBudget b(1 * kMiB);
  auto big = b.Begin(1 * kMiB);
  ASSERT_TRUE(big);
  ASSERT_EQ(ReadTo(*big, 1 * kMiB), 1 * kMiB);
  const size_t size = InflightBudget::kSmallValue - 1;
  auto small = b.Begin(size);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Window(0), size);
  EXPECT_EQ(small->held(), 0u);
  EXPECT_EQ(b.in_use(), 1 * kMiB);
}

// A value holds what has arrived plus a window no larger than that (within
// the least and the most window), never what it announced.
TEST(InflightBudgetTest, AValueHoldsAboutWhatHasArrived) {
  InflightBudget b(64 * kMiB);
  auto c = b.Begin(20 * kMiB);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->held(), 0u) << "announcing a value takes nothing";
  static const struct {
    size_t got;
    size_t end;
  } steps[] = {
      {0, 64 * kKiB},           {64 * kKiB, 128 * kKiB},
      {128 * kKiB, 256 * kKiB}, {256 * kKiB, 512 * kKiB},
      {512 * kKiB, 1 * kMiB},   {1 * kMiB, 2 * kMiB},
      {2 * kMiB, 3 * kMiB},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.got);
    // A read that stops inside the window asks for nothing more.
    if (s.got > 0) {
      EXPECT_EQ(c->Window(s.got - 1), s.got);
    }
    EXPECT_EQ(c->Window(s.got), s.end);
    EXPECT_EQ(c->held(), s.end);
  }
  auto last = ReadTo(*c, 20 * kMiB);
  EXPECT_EQ(last, 20 * kMiB) << "the last window ends at the value's end";
  EXPECT_EQ(b.in_use(), 20 * kMiB);
}

TEST(InflightBudgetTest, StalledValuesDoNotKeepOthersWaiting) {
  InflightBudget b(64 * kMiB);
  // Four senders announce the largest value, send a byte and stall.
  std::vector<InflightBudget::Claim> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(*b.Begin(20 * kMiB));
    ASSERT_TRUE(stalled.back().Window(0));
  }
  // Others' values of the same size go through one after another without
  // waiting, while the stalled ones still hold their windows.
  for (int i = 0; i < 3; ++i) {
    auto c = b.Begin(20 * kMiB);
    ASSERT_TRUE(c);
    EXPECT_EQ(ReadTo(*c, 20 * kMiB), 20 * kMiB);
  }
  EXPECT_EQ(b.waits(), 0u);
  EXPECT_EQ(b.in_use(), 4 * InflightBudget::kMinWindow);
}

// Values that together need several times the budget are all read whole, in
// parallel, instead of each taking part of the budget and waiting for the
// rest for ever.
TEST(InflightBudgetTest, ValuesBeyondTheBudgetFinishInsteadOfWedging) {
  static const struct {
    size_t capacity;
    size_t value;
    int values;
  } cases[] = {
      {4 * kMiB, 3 * kMiB, 6},
      {64 * kMiB, 20 * kMiB - 1, 8},
      {8 * kMiB, 1 * kMiB, 40},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.values << " values of " << tc.value
                                      << " in " << tc.capacity);
    InflightBudget b(tc.capacity);
    std::atomic<size_t> most_in_use{0};
    std::vector<std::future<bool>> readers;
    for (int i = 0; i < tc.values; ++i) {
      readers.push_back(std::async(std::launch::async, [&] {
        auto c = b.Begin(tc.value);
        if (!c) return false;
        size_t got = 0;
        while (got < tc.value) {
          auto end = c->Window(got);
          if (!end) return false;
          size_t in_use = b.in_use(), seen = most_in_use.load();
          while (in_use > seen &&
                 !most_in_use.compare_exchange_weak(seen, in_use)) {
          }
          std::this_thread::sleep_for(
              200us);  // the bytes take a while to arrive
          got = *end;
        }
        return true;
      }));
    }
    bool all = true;
    for (auto& r : readers) {
      if (r.wait_for(20s) != std::future_status::ready) {
        all = false;
        break;
      }
    }
    if (!all) {
      b.Close();  // let the wedged readers end before the budget goes
      for (auto& r : readers) r.wait();
      ADD_FAILURE() << "values wedged with " << b.in_use() << " bytes in use";
      continue;
    }
    for (auto& r : readers) EXPECT_TRUE(r.get());
    EXPECT_LE(most_in_use.load(), tc.capacity);
    EXPECT_EQ(b.in_use(), 0u);
  }
}

TEST(InflightBudgetTest, ValueLargerThanTheBudgetTakesTheWholeBudget) {
  InflightBudget b(1 * kMiB);
  {
    auto c = b.Begin(20 * kMiB);
    ASSERT_TRUE(c);
    EXPECT_EQ(ReadTo(*c, 1), 64 * kKiB);
    // Once it holds the whole budget it reads the rest without asking.
    EXPECT_EQ(ReadTo(*c, 1 * kMiB), 20 * kMiB);
    EXPECT_EQ(c->held(), 1 * kMiB);
  }
  EXPECT_EQ(b.in_use(), 0u);
}

TEST(InflightBudgetTest, ValuesStartInArrivalOrder) {
  InflightBudget b(4 * kMiB);
  std::optional<InflightBudget::Claim> first = b.Begin(4 * kMiB);
  ASSERT_TRUE(first);
  ASSERT_EQ(ReadTo(*first, 4 * kMiB), 4 * kMiB);
  std::vector<int> order;
  std::mutex mu;
  auto start = [&](size_t size, int name) {
    return std::thread([&, size, name] {
      auto c = b.Begin(size);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Window(0));
      std::lock_guard<std::mutex> l(mu);
      order.push_back(name);
    });
  };
  // A large value queued before a smaller one keeps its turn.
  std::thread large = start(4 * kMiB, 4);
  AwaitWaiters(b, 1);
  std::thread later = start(1 * kMiB, 1);
  AwaitWaiters(b, 2);
  first.reset();
  large.join();
  later.join();
  EXPECT_EQ(order, (std::vector<int>{4, 1}));
  EXPECT_EQ(b.in_use(), 0u);
  EXPECT_EQ(b.waits(), 2u);
}

TEST(InflightBudgetTest, CloseWakesWaitersAndRefusesNewOnes) {
  InflightBudget b(1 * kMiB);
  auto held = b.Begin(1 * kMiB);
  ASSERT_EQ(ReadTo(*held, 1 * kMiB), 1 * kMiB);
  std::atomic<bool> refused{false};
  std::thread waiter([&] {
    auto c = b.Begin(1 * kMiB);
    refused = c && !c->Window(0);
  });
  AwaitWaiters(b, 1);
  b.Close();
  waiter.join();
  EXPECT_TRUE(refused);
  EXPECT_FALSE(b.Begin(10).has_value());
  held.reset();  // a claim outstanding at Close still gives its bytes back
  EXPECT_EQ(b.in_use(), 0u);
}

TEST(InflightBudgetTest, DrainedHookRunsWhenTheLastBytesComeBack) {
  InflightBudget b(8 * kMiB);
  int drained = 0;
  b.OnDrained([&] { ++drained; });
  {
    auto one = b.Begin(1 * kMiB);
    auto two = b.Begin(1 * kMiB);
    ASSERT_TRUE(ReadTo(*one, 1 * kMiB));
    ASSERT_TRUE(ReadTo(*two, 1 * kMiB));
    auto small = b.Begin(10);
    small.reset();
    auto unread = b.Begin(1 * kMiB);  // announced, never read
    unread.reset();
    one.reset();
    EXPECT_EQ(drained, 0);
  }
  EXPECT_EQ(drained, 1);
}

TEST(InflightBudgetTest, BytesForTheConfiguredValue) {
  EXPECT_EQ(InflightBudgetBytes(100), 100 * kMiB);
  // The request is capped at 2^20 MiB; multiplying 2^62 by 2^20 would overflow.
  EXPECT_EQ(InflightBudgetBytes(int64_t{1} << 62), (size_t{1} << 20) * kMiB);
  // Zero and negative values select the size from physical memory, which varies by machine, so
  // only the bounds are checked.
  for (int64_t automatic : {int64_t{0}, int64_t{-5}}) {
    const size_t got = InflightBudgetBytes(automatic);
    EXPECT_GE(got, 64 * kMiB);
    EXPECT_LE(got, 2048 * kMiB);
  }
}

}  // namespace
}  // namespace kestrova::server
