// Notifier: the data requests' progress notifications, sent to each
// conductor in the order they were made, by a thread of their own.
//
// A progress report used to be sent before the request that made it was
// answered, so every report (a new connection to the conductor and its round
// trip) stalled the stream that happened to cross a percent. Now the request
// posts it and answers at once; the notifier sends the reports one after the
// other, so a conductor still sees every report, in the order the requests
// made them. A request that completes a cycle (100 %) waits until its report
// and every report before it were sent: the conductor asks for the
// conversion once it has seen 100 %, and the sender's last answer must not
// come before the conductor can know the data is complete. That wait has a
// bound (max_wait): a conductor that accepts and never answers would
// otherwise hold the sender's last answer as long as it lives, and a sender
// (a transport relaying to this one included) gives up on an answer that
// takes longer than its own limit. The report itself stays queued and is
// still sent.
//
// Each conductor address has its own lane (queue and thread, made on first
// use and kept), so a conductor that cannot be reached holds up only the
// tasks that report to it, as when each request sent its own report. Within
// a lane, once kMaxQueued reports wait, posting blocks: a stream slows down
// rather than the queue growing without limit. A report still queued when
// the process is killed is lost; the next one carries the newer figures.
//
// Thread-safe: any number of connection threads post and wait at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log/logger.h"

namespace kestrova::server::ingest {

class Notifier {
 public:
  struct Report {
    std::string task_id;
    std::string conductor;  // the conductor's address
    std::string value;      // "<percent>,<seconds left>,<bytes sent>"
  };
  // Sends one report; called on a lane's thread, one report at a time per
  // lane (lanes run at once).
  using Send = std::function<void(const Report&)>;

  class Lane;
  // Names a posted report for WaitSent.
  struct Ticket {
    Lane* lane = nullptr;
    uint64_t number = 0;
  };

  static constexpr size_t kMaxQueued = 64;
  // The name of every lane's thread.
  static constexpr const char* kThreadName = "kt-progress";

  // `max_wait`: how long WaitSent waits at most (zero or less: no bound);
  // a wait that runs out is logged on `logger`.
  explicit Notifier(Send send, size_t max_queued = kMaxQueued,
                    std::chrono::milliseconds max_wait = {},
                    log::Logger logger = {});
  // Sends what is still queued, then stops the lanes' threads.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues a report on its conductor's lane; blocks while that lane is full.
  Ticket Post(Report r);
  // Returns true once the report of `ticket` (and so every earlier one of
  // its lane) was sent; false when max_wait passed first, after logging Warn
  // "Progress report not sent in time, answering without it" with the
  // report's TaskID, its conductor's Addr, its CodeValue and waitedMs.
  bool WaitSent(const Ticket& ticket);

 private:
  const Send send_;
  const size_t max_queued_;
  const std::chrono::milliseconds max_wait_;
  const log::Logger logger_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Lane>> lanes_;  // guarded by mu_
};

}  // namespace kestrova::server::ingest
