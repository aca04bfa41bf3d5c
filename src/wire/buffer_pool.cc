#include "wire/buffer_pool.h"

namespace kestrova::wire {

BufferPool::Lease BufferPool::Acquire() {
  Buffer buffer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      buffer = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  return Lease(this, std::move(buffer));
}

size_t BufferPool::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

void BufferPool::Return(Buffer buffer) {
  buffer.Clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(buffer));
  // Otherwise the buffer is freed as it goes out of scope.
}

}  // namespace kestrova::wire
