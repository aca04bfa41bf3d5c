// InflightBudget: a cap on the bytes of request values held in memory at once.
//
// Each connection carries one request, and a value may be up to 20 MiB, so
// without a cap the memory in use grows with the number of connections that
// anyone can open. A connection takes its value's size from the budget after
// reading the length and before reading (or allocating for) the value, and
// gives it back when the request is answered. While the budget is spent the
// connection waits without reading, so TCP back-pressure slows its sender
// instead of the daemon allocating.
//
// Values under kSmallValue never wait: queries, set-ups and notifications must
// stay answerable while data streams saturate the budget. A value larger than
// the whole budget takes the whole budget. Waiters are served in arrival
// order, so a large value is not starved by a stream of smaller ones.
//
// Thread-safe. Close() wakes every waiter; Acquire then fails, and a Grant
// outstanding at Close still returns its bytes when it ends. The budget must
// outlive its Grants.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kestrova::server {

class InflightBudget {
 public:
  static constexpr size_t kSmallValue = 64 * 1024;

  // Bytes given back when it ends (0 for small values, which take nothing).
  class Grant {
   public:
    Grant(Grant&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
      other.bytes_ = 0;
    }
    Grant& operator=(Grant&&) = delete;
    ~Grant();

    size_t bytes() const { return bytes_; }

   private:
    friend class InflightBudget;
    Grant(InflightBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    InflightBudget* budget_;
    size_t bytes_;
  };

  explicit InflightBudget(size_t capacity) : capacity_(capacity) {}
  InflightBudget(const InflightBudget&) = delete;
  InflightBudget& operator=(const InflightBudget&) = delete;

  // Takes `bytes` (at most the capacity) from the budget, waiting while it is
  // spent. Returns nothing once Close() was called.
  std::optional<Grant> Acquire(size_t bytes);
  void Close();

  size_t capacity() const { return capacity_; }
  size_t in_use() const;
  size_t waiting() const;
  // Acquires that had to wait since the budget was made.
  uint64_t waits() const;

 private:
  void Release(size_t bytes);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;             // guarded by mu_
  uint64_t next_ticket_ = 0;    // guarded by mu_
  uint64_t serving_ = 0;        // guarded by mu_: the ticket allowed to take next
  size_t waiting_ = 0;          // guarded by mu_
  uint64_t waits_ = 0;          // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

// The budget for `configured_mib` (max-inflight-mib): its value when
// positive (at most 1 TiB), otherwise a quarter of physical memory, at most 2048 MiB and at
// least 64 MiB.
size_t InflightBudgetBytes(int64_t configured_mib);

}  // namespace kestrova::server
