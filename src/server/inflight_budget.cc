/*
 * Admission works as a ticket queue under one mutex: a large request draws a ticket, sleeps until
 * that ticket is served and its bytes fit, then advances the queue. Destroying the grant returns
 * the bytes and wakes the sleepers to check again. Closing is permanent, so tickets abandoned then
 * need no skipping.
 */
#include "server/inflight_budget.h"

#include <unistd.h>

#include <algorithm>

namespace kestrova::server {

InflightBudget::Grant::~Grant() {
  if (budget_ != nullptr && bytes_ > 0) budget_->Release(bytes_);
}

std::optional<InflightBudget::Grant> InflightBudget::Acquire(size_t bytes) {
  if (bytes < kSmallValue) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return std::nullopt;
    return Grant(this, 0);
  }
  // Without this cap an oversized request could never fit and would block the queue behind it.
  bytes = std::min(bytes, capacity_);
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t ticket = next_ticket_++;
  ++waiting_;
  auto ready = [&] {
    return closed_ || (ticket == serving_ && used_ + bytes <= capacity_);
  };
  // The lock is held from the increment of waiting_ unless the call sleeps, so waiting() counts
  // only blocked calls.
  if (!ready()) {
    ++waits_;
    cv_.wait(lock, ready);
  }
  --waiting_;
  if (closed_) return std::nullopt;
  used_ += bytes;
  ++serving_;
  // The next ticket may fit as well.
  cv_.notify_all();
  return Grant(this, bytes);
}

void InflightBudget::Release(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    used_ -= bytes;
  }
  // Waking just one thread could pick a ticket whose turn has not come.
  cv_.notify_all();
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
