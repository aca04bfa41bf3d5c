#include "server/ingest/notifier.h"

#include <pthread.h>

#include <utility>

namespace kestrova::server::ingest {

// One conductor's queue and the thread that empties it.
class Notifier::Lane {
 public:
  Lane(const Send& send, size_t max_queued)
      : send_(send), max_queued_(max_queued) {
    worker_ = std::thread([this] { Run(); });
    // Named for operators (top -H) and for the benchmark, which reports the
    // reports' share of the service's CPU.
    pthread_setname_np(worker_.native_handle(), kThreadName);
  }

  ~Lane() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  uint64_t Post(Report r) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return queue_.size() < max_queued_; });
    queue_.push_back(std::move(r));
    const uint64_t number = ++posted_;
    lock.unlock();
    changed_.notify_all();
    return number;
  }

  void WaitSent(uint64_t number) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return sent_ >= number; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closing, and everything was sent
      // The report stays queued while it is sent, so the queue's length
      // counts it against the bound.
      const Report& next = queue_.front();
      lock.unlock();
      send_(next);
      lock.lock();
      queue_.pop_front();
      ++sent_;
      changed_.notify_all();
    }
  }

  const Send& send_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Report> queue_;
  uint64_t posted_ = 0;  // reports posted so far; the last one's number
  uint64_t sent_ = 0;    // reports sent so far, in posting order
  bool closing_ = false;
  std::thread worker_;
};

Notifier::Notifier(Send send, size_t max_queued)
    : send_(std::move(send)), max_queued_(max_queued == 0 ? 1 : max_queued) {}

Notifier::~Notifier() = default;

Notifier::Ticket Notifier::Post(Report r) {
  Lane* lane = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = lanes_[r.conductor];
    if (!slot) slot = std::make_unique<Lane>(send_, max_queued_);
    lane = slot.get();
  }
  return {lane, lane->Post(std::move(r))};
}

void Notifier::WaitSent(const Ticket& ticket) {
  if (ticket.lane != nullptr) ticket.lane->WaitSent(ticket.number);
}

}  // namespace kestrova::server::ingest
