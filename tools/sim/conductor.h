// Conductor: the simulated orchestrator's listening side. It records every
// PushMsg notification the transport sends it (code 25, answered with 26)
// and can be told to refuse them with a non-zero ErrCode or to be down (its
// port closed, so the transport sees "connection refused" and retries).
//
// Thread-safety: every method may be called from any thread; notifications
// arrive on connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "sim/server.h"
#include "wire/records.h"

namespace kestrova::sim {

struct Notification {
  wire::PushMsgRequest msg;
  std::chrono::steady_clock::time_point at;
  // The ErrCode this conductor answered with.
  int32_t answered = 0;
};

// Code 100's value "percent,seconds left,amount sent"; nullopt when the text
// is not three integers separated by commas.
struct Progress {
  int64_t percent = 0;
  int64_t seconds_left = 0;
  int64_t sent = 0;
};
std::optional<Progress> ParseProgress(const std::string& code_value);

class Conductor {
 public:
  // `pem`: certificate and key the listener presents (the transport must
  // trust it through its ca-certificate).
  static Result<std::unique_ptr<Conductor>> Start(
      const std::string& pem, const std::string& host = "127.0.0.1",
      const std::string& port = "0");
  ~Conductor();

  std::string Addr() const { return server_->Addr(); }
  std::string Port() const { return server_->Port(); }

  // Answer later notifications with `err_code` and `err_msg`; Accept() goes
  // back to answering 0. Refused notifications are recorded too.
  void Refuse(int32_t err_code, std::string err_msg);
  void Accept();

  // Closes the port (connections are refused) until Up().
  void Down();
  Status Up();
  // Down now, up again after `d` on a background thread.
  void DownFor(std::chrono::milliseconds d);

  // Called on the connection thread for each notification, after recording.
  // Returns once no call of the previous callback is running any more, so a
  // caller may free what that callback used; never call it from a callback.
  void OnNotification(std::function<void(const Notification&)> fn);

  std::vector<Notification> Notifications() const;
  // Waits until `pred` holds over the recorded notifications; false on timeout.
  bool WaitFor(
      const std::function<bool(const std::vector<Notification>&)>& pred,
      std::chrono::milliseconds timeout) const;
  // Waits for a code-100 notification of `task` with exactly `code_value`.
  bool WaitForProgress(const std::string& task, const std::string& code_value,
                       std::chrono::milliseconds timeout) const;

 private:
  Conductor() = default;
  std::optional<Frame> Handle(uint8_t type, std::string_view value);

  std::unique_ptr<PeerServer> server_;
  std::string host_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Notification> notes_;                   // guarded by mu_
  int32_t refuse_code_ = 0;                           // guarded by mu_
  std::string refuse_msg_;                            // guarded by mu_
  std::function<void(const Notification&)> on_note_;  // guarded by mu_
  int callbacks_running_ = 0;                         // guarded by mu_
  std::mutex up_mu_;
  std::thread up_thread_;  // guarded by up_mu_
};

}  // namespace kestrova::sim
