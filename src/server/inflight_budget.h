// InflightBudget: a cap on the bytes of request values held in memory at once.
//
// Each connection carries one request, and a value may be up to 20 MiB, so
// without a cap the memory in use grows with the number of connections that
// anyone can open. A connection opens a Claim for its value once it knows the
// value's size, and the claim takes the budget window by window as the bytes
// arrive: before each read the connection asks how far it may read, and the
// claim grows ahead of what has arrived by at most what has arrived (at least
// kMinWindow, at most kMaxWindow). The claim is given back when the request is
// answered. While the budget is short the connection waits without reading,
// so TCP back-pressure slows its sender instead of the daemon allocating.
//
// So a sender that announces a large value and trickles it holds about what
// it has sent, not what it announced: four such senders cannot starve the
// others. Because a value is only useful whole, the budget never grants a
// window that could leave every started value unable to finish (the
// banker's rule): after each grant there must be an order in which every
// value holding budget can be completed from what is free plus what the ones
// before it give back. The value closest to completion can therefore always
// go on, and values that together exceed the budget finish one after another
// instead of wedging each other half-read.
//
// Values under kSmallValue never wait: queries, set-ups and notifications must
// stay answerable while data streams saturate the budget. A value larger than
// the whole budget counts as the whole budget (and needs it to itself).
// Values that have not started yet take their first window in arrival order,
// so a large value is not starved by a stream of smaller ones; values already
// under way go on whenever the rule above allows.
//
// When the budget drains to nothing, the hook set with OnDrained runs (on the
// thread that gave the last bytes back, outside the budget's lock).
//
// Thread-safe. A Claim belongs to one thread. Close() wakes every waiter;
// Window then fails, and a Claim outstanding at Close still returns its bytes
// when it ends. The budget must outlive its Claims.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace kestrova::server {

class InflightBudget {
 public:
  static constexpr size_t kSmallValue = 64 * 1024;
  static constexpr size_t kMinWindow = 64 * 1024;
  static constexpr size_t kMaxWindow = 1024 * 1024;

 private:
  struct Entry {
    size_t total;     // bytes this value counts for (at most the capacity)
    size_t held = 0;  // bytes granted so far
  };

 public:
  // One value's share of the budget; gives back what it holds when it ends.
  class Claim {
   public:
    Claim(Claim&& other) noexcept
        : budget_(other.budget_),
          entry_(other.entry_),
          size_(other.size_),
          covered_(other.covered_),
          waited_(other.waited_) {
      other.budget_ = nullptr;
    }
    Claim& operator=(Claim&&) = delete;
    ~Claim();

    // How far the value may be read now that its first `got` bytes are in
    // (got < the value's size): an end beyond `got`, after waiting for the
    // budget when it must. Returns nothing once the budget was closed.
    std::optional<size_t> Window(size_t got) {
      if (got < covered_) return covered_;
      return Grow(got);
    }

    // Bytes of the budget this claim holds.
    size_t held() const;

   private:
    friend class InflightBudget;
    Claim(InflightBudget* budget, std::list<Entry>::iterator entry, size_t size,
          size_t covered)
        : budget_(budget), entry_(entry), size_(size), covered_(covered) {}
    std::optional<size_t> Grow(size_t got);

    InflightBudget* budget_;  // null: moved from, or a value that takes nothing
    std::list<Entry>::iterator entry_;
    size_t size_;     // the value's size
    size_t covered_;  // bytes of the value that may be read without asking
    bool waited_ = false;
  };

  explicit InflightBudget(size_t capacity) : capacity_(capacity) {}
  InflightBudget(const InflightBudget&) = delete;
  InflightBudget& operator=(const InflightBudget&) = delete;

  // Opens the claim of a value of `size` bytes; takes nothing yet and never
  // waits. Returns nothing once Close() was called.
  std::optional<Claim> Begin(size_t size);
  void Close();
  // Runs `hook` each time the bytes in use drop to zero. Set it before the
  // first claim.
  void OnDrained(std::function<void()> hook) { on_drained_ = std::move(hook); }

  size_t capacity() const { return capacity_; }
  size_t in_use() const;
  // Claims waiting for the budget at this moment.
  size_t waiting() const;
  // Values that had to wait for the budget (each counted once) since the
  // budget was made.
  uint64_t waits() const;

 private:
  // Whether granting `bytes` more to `e` leaves the budget able to finish
  // every value that holds some of it.
  bool SafeToGrant(const Entry& e, size_t bytes) const;  // requires mu_
  void Release(std::list<Entry>::iterator entry);

  const size_t capacity_;
  std::function<void()> on_drained_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> entries_;  // guarded by mu_: every open claim that takes
  size_t used_ = 0;           // guarded by mu_
  size_t remaining_ = 0;      // guarded by mu_: total - held over holders
  uint64_t next_ticket_ = 0;  // guarded by mu_
  uint64_t serving_ = 0;      // guarded by mu_: next value allowed to start
  size_t waiting_ = 0;        // guarded by mu_
  uint64_t waits_ = 0;        // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

// The budget for `configured_mib` (max-inflight-mib): its value when
// positive (at most 1 TiB), otherwise a quarter of physical memory, at most
// 2048 MiB and at least 64 MiB.
size_t InflightBudgetBytes(int64_t configured_mib);

}  // namespace kestrova::server
