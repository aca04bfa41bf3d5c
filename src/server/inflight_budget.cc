#include "server/inflight_budget.h"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace kestrova::server {

InflightBudget::Claim::~Claim() {
  if (budget_ != nullptr) budget_->Release(entry_);
}

size_t InflightBudget::Claim::held() const {
  if (budget_ == nullptr) return 0;
  std::lock_guard<std::mutex> lock(budget_->mu_);
  return entry_->held;
}

std::optional<size_t> InflightBudget::Claim::Grow(size_t got) {
  InflightBudget& b = *budget_;
  Entry& e = *entry_;
  // Ahead of what arrived by at most what arrived: a sender proves with its
  // bytes what it may be trusted with next.
  const size_t window = std::clamp(got, kMinWindow, kMaxWindow);
  const size_t end = std::min(size_, got + window);
  const size_t bytes = std::min(end - covered_, e.total - e.held);

  std::unique_lock<std::mutex> lock(b.mu_);
  const bool starting = e.held == 0;
  const uint64_t ticket = starting ? b.next_ticket_++ : 0;
  auto ready = [&] {
    return b.closed_ ||
           ((!starting || ticket == b.serving_) &&
            b.used_ + bytes <= b.capacity_ && b.SafeToGrant(e, bytes));
  };
  if (!ready()) {
    ++b.waiting_;
    if (!waited_) {
      waited_ = true;
      ++b.waits_;
    }
    b.cv_.wait(lock, ready);
    --b.waiting_;
  }
  if (b.closed_) return std::nullopt;
  if (starting) {
    b.remaining_ += e.total;
    ++b.serving_;
  }
  e.held += bytes;
  b.used_ += bytes;
  b.remaining_ -= bytes;
  lock.unlock();
  // The next value in line may start now.
  if (starting) b.cv_.notify_all();
  // A value larger than the budget reads its rest once it holds all of it.
  covered_ = e.held == e.total ? size_ : covered_ + bytes;
  return covered_;
}

std::optional<InflightBudget::Claim> InflightBudget::Begin(size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return std::nullopt;
  if (size < kSmallValue) return Claim(nullptr, entries_.end(), size, size);
  entries_.push_back(Entry{std::min(size, capacity_)});
  return Claim(this, std::prev(entries_.end()), size, 0);
}

bool InflightBudget::SafeToGrant(const Entry& e, size_t bytes) const {
  const size_t free_after = capacity_ - used_ - bytes;
  const size_t remaining_after =
      remaining_ + (e.held == 0 ? e.total : 0) - bytes;
  // Everything under way fits at once: the common case, decided without a
  // walk.
  if (remaining_after <= free_after) return true;
  std::vector<std::pair<size_t, size_t>> holders;  // (still needed, held)
  holders.reserve(entries_.size());
  for (const Entry& x : entries_) {
    const size_t held = &x == &e ? x.held + bytes : x.held;
    if (held > 0) holders.emplace_back(x.total - held, held);
  }
  // Finishing the neediest last is the best order there is: free memory only
  // grows as values finish.
  std::sort(holders.begin(), holders.end());
  size_t free = free_after;
  for (const auto& [needed, held] : holders) {
    if (needed > free) return false;
    free += held;
  }
  return true;
}

void InflightBudget::Release(std::list<Entry>::iterator entry) {
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (entry->held > 0) {
      used_ -= entry->held;
      remaining_ -= entry->total - entry->held;
      drained = used_ == 0;
    }
    entries_.erase(entry);
  }
  cv_.notify_all();
  if (drained && on_drained_) on_drained_();
}

void InflightBudget::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t InflightBudget::in_use() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

size_t InflightBudget::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

uint64_t InflightBudget::waits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waits_;
}

size_t InflightBudgetBytes(int64_t configured_mib) {
  constexpr size_t kMiB = 1024 * 1024;
  constexpr int64_t kMostMiB = int64_t{1} << 20;  // keeps the product in range
  if (configured_mib > 0) return static_cast<size_t>(std::min(configured_mib, kMostMiB)) * kMiB;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  size_t quarter_mib = 2048;
  if (pages > 0 && page_size > 0) {
    // Dividing first keeps the product small: 1048576 pages of 4096 bytes give 1024 MiB.
    quarter_mib = static_cast<size_t>(pages) / 4 * static_cast<size_t>(page_size) / kMiB;
  }
  return std::clamp<size_t>(quarter_mib, 64, 2048) * kMiB;
}

}  // namespace kestrova::server
