// BufferPool: Buffers kept warm between connections.
//
// Every connection has its own thread and carries one request, so a
// thread-local Buffer would die with its connection and every frame would
// fault in fresh pages. The pool hands a Buffer to a connection for the life
// of a Lease and takes it back afterwards, keeping at most `max_idle` of them
// (and their touched pages) for the next connections; extra ones are freed.
//
// Thread-safe: Acquire() and Lease destruction may run on any threads. A
// Lease and its Buffer belong to one thread at a time. The pool must outlive
// its Leases.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "wire/buffer.h"

namespace kestrova::wire {

class BufferPool {
 public:
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(other.pool_), buffer_(std::move(other.buffer_)) {
      other.pool_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr) pool_->Return(std::move(buffer_));
    }

    Buffer& operator*() { return buffer_; }
    Buffer* operator->() { return &buffer_; }
    Buffer* get() { return &buffer_; }

   private:
    friend class BufferPool;
    Lease(BufferPool* pool, Buffer buffer)
        : pool_(pool), buffer_(std::move(buffer)) {}
    BufferPool* pool_;
    Buffer buffer_;
  };

  explicit BufferPool(size_t max_idle) : max_idle_(max_idle) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An idle Buffer (the most recently returned, so the warmest) or a new
  // empty one. Never fails.
  Lease Acquire();

  size_t idle() const;

 private:
  void Return(Buffer buffer);

  const size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<Buffer> idle_;  // guarded by mu_
};

}  // namespace kestrova::wire
