/*
 * These tests pin down the budget's admission rules using real threads: small requests bypass a
 * full budget, oversized ones are capped, waiters go in order and closing releases them. Threaded
 * cases poll the waiter count before acting, so the intended queue exists first.
 */
#include "server/inflight_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kestrova::server {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// Waits (bounded) until `n` threads are queued on the budget.
void AwaitWaiters(const InflightBudget& b, size_t n) {
  // Polls for at least five seconds before giving up, so a missing waiter fails the check instead
  // of hanging here.
  for (int i = 0; i < 5000 && b.waiting() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(b.waiting(), n);
}

TEST(InflightBudgetTest, SmallValuesNeverWaitAndTakeNothing) {
  InflightBudget b(1 * kMiB);
  auto big = b.Acquire(1 * kMiB);
  ASSERT_TRUE(big);
  // One byte below the threshold is the largest size that bypasses the full budget.
  auto small = b.Acquire(InflightBudget::kSmallValue - 1);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->bytes(), 0u);
  EXPECT_EQ(b.in_use(), 1 * kMiB);
}

TEST(InflightBudgetTest, ValueLargerThanTheBudgetTakesTheWholeBudget) {
  InflightBudget b(1 * kMiB);
  {
    auto g = b.Acquire(20 * kMiB);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->bytes(), 1 * kMiB);
  }
  EXPECT_EQ(b.in_use(), 0u);
}

TEST(InflightBudgetTest, WaitersResumeInArrivalOrderAsBytesComeBack) {
  InflightBudget b(4 * kMiB);
  std::optional<InflightBudget::Grant> first = b.Acquire(3 * kMiB);
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::mutex mu;
  // A large waiter queued before a small-enough one keeps its turn.
  std::thread large([&] {
    auto g = b.Acquire(4 * kMiB);
    std::lock_guard<std::mutex> l(mu);
    order.push_back(4);
  });
  AwaitWaiters(b, 1);
  std::thread later([&] {
    auto g = b.Acquire(1 * kMiB);  // would fit now, but is behind `large`
    std::lock_guard<std::mutex> l(mu);
    order.push_back(1);
  });
  AwaitWaiters(b, 2);
  // The large waiter needs all 4 MiB, so the later one stays blocked until that grant ends. The
  // grant is destroyed after the push, which makes the recorded order deterministic.
  first.reset();
  large.join();
  later.join();
  EXPECT_EQ(order, (std::vector<int>{4, 1}));
  EXPECT_EQ(b.in_use(), 0u);
}

TEST(InflightBudgetTest, CloseWakesWaitersAndRefusesNewOnes) {
  InflightBudget b(1 * kMiB);
  auto held = b.Acquire(1 * kMiB);
  std::atomic<bool> refused{false};
  std::thread waiter([&] { refused = !b.Acquire(1 * kMiB).has_value(); });
  // Closing before the thread is queued would test only refusal on entry, not the wake-up.
  AwaitWaiters(b, 1);
  b.Close();
  waiter.join();
  EXPECT_TRUE(refused);
  // Ten bytes take the small path, which must check for closing too.
  EXPECT_FALSE(b.Acquire(10).has_value());
  held.reset();  // a grant outstanding at Close still gives its bytes back
  EXPECT_EQ(b.in_use(), 0u);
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
