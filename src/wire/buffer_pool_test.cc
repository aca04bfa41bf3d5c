/*
 * Checks buffer reuse across leases: one test follows a buffer by its address and capacity, the
 * other has eight threads acquire and return buffers at once.
 */
#include "wire/buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestrova::wire {
namespace {

TEST(BufferPoolTest, ReturnedBuffersKeepTheirMemoryUpToTheCap) {
  BufferPool pool(1);
  const char* kept = nullptr;
  {
    auto lease = pool.Acquire();
    lease->Resize(1 << 20);
    kept = lease->data();
  }
  {
    auto warm = pool.Acquire();
    // The one idle buffer went to warm, so this lease starts from a new one.
    auto cold = pool.Acquire();
    EXPECT_EQ(warm->data(), kept);
    EXPECT_EQ(warm->size(), 0u);
    EXPECT_GE(warm->capacity(), 1u << 20);
    EXPECT_EQ(cold->capacity(), 0u);
    cold->Resize(10);
  }  // cold returns first and is kept; warm finds the pool full
  EXPECT_EQ(pool.idle(), 1u);
  // Capacity 10 rather than 1 MiB shows which of the two was kept.
  EXPECT_EQ(pool.Acquire()->capacity(), 10u);
}

TEST(BufferPoolTest, ConcurrentLeases) {
  BufferPool pool(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 200; ++i) {
        auto lease = pool.Acquire();
        lease->Resize(static_cast<size_t>(64 * (t + 1)));
        std::fill(lease->data(), lease->data() + lease->size(),
                  static_cast<char>(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(pool.idle(), 4u);
}

}  // namespace
}  // namespace kestrova::wire
