#include "server/ingest/notifier.h"

#include <pthread.h>

#include <utility>

namespace kestrova::server::ingest {

Notifier::Notifier(Send send, size_t max_queued)
    : send_(std::move(send)), max_queued_(max_queued == 0 ? 1 : max_queued) {
  worker_ = std::thread([this] { Run(); });
  // Named for operators (top -H) and for the benchmark, which reports the
  // reports' share of the service's CPU.
  pthread_setname_np(worker_.native_handle(), kThreadName);
}

Notifier::~Notifier() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

uint64_t Notifier::Post(Report r) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return queue_.size() < max_queued_; });
  queue_.push_back(std::move(r));
  const uint64_t ticket = ++posted_;
  lock.unlock();
  changed_.notify_all();
  return ticket;
}

void Notifier::WaitSent(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return sent_ >= ticket; });
}

void Notifier::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, and everything was sent
    // The report stays queued while it is sent, so the queue's length counts
    // it against the bound.
    const Report& next = queue_.front();
    lock.unlock();
    send_(next);
    lock.lock();
    queue_.pop_front();
    ++sent_;
    changed_.notify_all();
  }
}

}  // namespace kestrova::server::ingest
