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

  // True once report `number` was sent; false when `max_wait` (if positive)
  // passed first, with `*late` set to that report.
  bool WaitSent(uint64_t number, std::chrono::milliseconds max_wait,
                Report* late) {
    std::unique_lock<std::mutex> lock(mu_);
    auto sent = [&] { return sent_ >= number; };
    if (max_wait.count() <= 0) {
      changed_.wait(lock, sent);
      return true;
    }
    if (changed_.wait_for(lock, max_wait, sent)) return true;
    // Still queued: reports leave the queue only once sent, in order.
    *late = queue_.at(number - sent_ - 1);
    return false;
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

Notifier::Notifier(Send send, size_t max_queued,
                   std::chrono::milliseconds max_wait, log::Logger logger)
    : send_(std::move(send)),
      max_queued_(max_queued == 0 ? 1 : max_queued),
      max_wait_(max_wait),
      logger_(std::move(logger)) {}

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

bool Notifier::WaitSent(const Ticket& ticket) {
  if (ticket.lane == nullptr) return true;
  Report late;
  if (ticket.lane->WaitSent(ticket.number, max_wait_, &late)) return true;
  logger_.Warn("Progress report not sent in time, answering without it",
               log::F("TaskID", late.task_id), log::F("Addr", late.conductor),
               log::F("CodeValue", late.value),
               log::F("waitedMs", int64_t{max_wait_.count()}));
  return false;
}

}  // namespace kestrova::server::ingest
