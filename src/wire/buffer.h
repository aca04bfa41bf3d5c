// Buffer: a growable byte array for frame values, meant to be kept per thread
// and reused across requests.
//
// Growth never initialises the new bytes: a frame value is at most 20 MiB and
// is immediately overwritten by the read, so zeroing (or allocating afresh for
// each request) would only add page faults to the data path. Capacity is kept
// when the size shrinks; Release() gives the memory back.
//
// Large buffers are mapped straight from the kernel rather than taken from
// the heap: the allocator keeps freed blocks of this size for reuse (and
// raises its own mapping threshold after the first one), so a burst of
// parallel frames would otherwise stay resident for the life of the process.
// An unmapped buffer is back with the system at once.
//
// Not thread-safe: one owner at a time.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace kestrova::wire {

class Buffer {
 public:
  // Spelled out: clang cannot default it while the deleter type is nested in
  // the class still being defined.
  Buffer() : data_(nullptr, Free{0}) {}
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }

  // Sets the size to `n`. The first min(size(), n) bytes are kept; bytes
  // beyond the old size are uninitialised. Reallocates only when `n` exceeds
  // the capacity, then to at least twice the old capacity.
  void Resize(size_t n) {
    if (n > capacity_) {
      // At least doubling keeps a run of slowly growing frames from
      // reallocating (and faulting in fresh pages) on every request; pages
      // never written cost nothing.
      size_t grown_capacity = std::max(n, 2 * capacity_);
      if (grown_capacity >= kMapThreshold) {
        grown_capacity = (grown_capacity + kPage - 1) / kPage * kPage;
      }
      Storage grown = Allocate(grown_capacity);
      if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = grown_capacity;
    }
    size_ = n;
  }

  // Size 0, capacity kept.
  void Clear() { size_ = 0; }

  // Size 0 and the memory freed.
  void Release() {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  static constexpr size_t kMapThreshold = 128 * 1024;
  static constexpr size_t kPage = 4096;

  struct Free {
    size_t mapped;  // bytes mapped; 0: from operator new[]
    void operator()(char* p) const {
      if (mapped > 0) {
        ::munmap(p, mapped);
      } else {
        delete[] p;
      }
    }
  };
  using Storage = std::unique_ptr<char[], Free>;

  static Storage Allocate(size_t n) {
    if (n < kMapThreshold) return Storage(new char[n], Free{0});
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return Storage(static_cast<char*>(p), Free{n});
  }

  Storage data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace kestrova::wire
