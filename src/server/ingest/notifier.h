// Notifier: the data requests' progress notifications, sent to the conductor
// in the order they were made by one thread of its own.
//
// A progress report used to be sent before the request that made it was
// answered, so every report (a new connection to the conductor and its round
// trip) stalled the stream that happened to cross a percent. Now the request
// posts it and answers at once; the notifier sends the reports one after the
// other, so the conductor still sees every report, in the order the requests
// made them. A request that completes a cycle (100 %) waits until its report
// and every report before it were sent: the conductor asks for the
// conversion once it has seen 100 %, and the sender's last answer must not
// come before the conductor can know the data is complete.
//
// A conductor that cannot be reached holds the queue (pushMsg retries); once
// kMaxQueued reports wait, posting blocks, so a stream slows down rather than
// the queue growing without limit. A report still queued when the process is
// killed is lost; the next one carries the newer figures.
//
// Thread-safe: any number of connection threads post and wait at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kestrova::server::ingest {

class Notifier {
 public:
  struct Report {
    std::string task_id;
    std::string conductor;  // the conductor's address
    std::string value;      // "<percent>,<seconds left>,<bytes sent>"
  };
  // Sends one report; called on the notifier's thread, one at a time.
  using Send = std::function<void(const Report&)>;

  static constexpr size_t kMaxQueued = 64;
  // The sending thread's name.
  static constexpr const char* kThreadName = "kt-progress";

  explicit Notifier(Send send, size_t max_queued = kMaxQueued);
  // Sends what is still queued, then stops the thread.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues a report and returns its ticket; blocks while the queue is full.
  uint64_t Post(Report r);
  // Returns once the report with `ticket` (and so every earlier one) was
  // sent.
  void WaitSent(uint64_t ticket);

 private:
  void Run();

  const Send send_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Report> queue_;
  uint64_t posted_ = 0;  // tickets given so far (the last one is posted_)
  uint64_t sent_ = 0;    // reports sent so far, in ticket order
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace kestrova::server::ingest
