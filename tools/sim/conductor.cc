/*
 * Answers each PushMsg request on a connection thread: Handle decodes it, appends it to notes_,
 * runs the callback and returns the encoded answer, while the waiting methods sleep on changed_
 * and test the list again after a wake-up. mu_ guards the list, the refusal and the callback
 * count; up_mu_ guards the thread that reopens the port. Reopening asks for the port the server
 * last reported, so peers can keep the address they were given.
 */
#include "sim/conductor.h"

#include <charconv>
#include <thread>

#include "wire/codes.h"

namespace kestrova::sim {

// "42,10,5" gives percent 42, seconds_left 10 and sent 5. "42,10", "42, 10,5" and "42,10,5 " give
// nullopt, since from_chars skips no blanks and nothing may follow the third number.
std::optional<Progress> ParseProgress(const std::string& code_value) {
  Progress p;
  int64_t* fields[] = {&p.percent, &p.seconds_left, &p.sent};
  const char* it = code_value.data();
  const char* end = it + code_value.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(it, end, *fields[i]);
    if (ec != std::errc()) return std::nullopt;
    it = next;
    if (i < 2) {
      if (it == end || *it != ',') return std::nullopt;
      ++it;
    }
  }
  if (it != end) return std::nullopt;
  return p;
}

Result<std::unique_ptr<Conductor>> Conductor::Start(const std::string& pem,
                                                    const std::string& host,
                                                    const std::string& port) {
  ASSIGN_OR_RETURN(auto ctx, ServerContext(pem));
  std::unique_ptr<Conductor> c(new Conductor());
  // The handler keeps a raw pointer, which stays right when the unique_ptr is moved out to the
  // caller.
  Conductor* raw = c.get();
  c->host_ = host;
  c->server_ = std::make_unique<PeerServer>(
      ctx, [raw](uint8_t type, std::string_view value) {
        return raw->Handle(type, value);
      });
  RETURN_IF_ERROR(c->server_->Start(host, port));
  return c;
}

Conductor::~Conductor() {
  {
    std::lock_guard lock(up_mu_);
    // Joined before Stop, or the thread could start the server again after it was stopped.
    // Destruction during DownFor therefore waits out the rest of the sleep.
    if (up_thread_.joinable()) up_thread_.join();
  }
  server_->Stop();
}

void Conductor::Refuse(int32_t err_code, std::string err_msg) {
  std::lock_guard lock(mu_);
  refuse_code_ = err_code;
  refuse_msg_ = std::move(err_msg);
}

void Conductor::Accept() { Refuse(0, ""); }

void Conductor::Down() { server_->Stop(); }

Status Conductor::Up() {
  if (server_->running()) return Ok();
  return server_->Start(host_, server_->Port());
}

void Conductor::DownFor(std::chrono::milliseconds d) {
  std::lock_guard lock(up_mu_);
  // A second DownFor waits here until the earlier one has tried to reopen the port, so two sleeps
  // never overlap.
  if (up_thread_.joinable()) up_thread_.join();
  Down();
  up_thread_ = std::thread([this, d] {
    std::this_thread::sleep_for(d);
    (void)Up();
  });
}

void Conductor::OnNotification(std::function<void(const Notification&)> fn) {
  std::unique_lock lock(mu_);
  on_note_ = std::move(fn);
  // The wait releases mu_, which a running callback's thread needs to lower the count.
  changed_.wait(lock, [&] { return callbacks_running_ == 0; });
}

std::optional<Frame> Conductor::Handle(uint8_t type, std::string_view value) {
  wire::PushMsgResponse resp;
  if (type != wire::kPushMsgRequest) {
    resp.ErrCode = 1;
    resp.ErrMsg = "conductor: unexpected message type " + std::to_string(type);
  } else {
    Notification n;
    n.at = std::chrono::steady_clock::now();
    if (auto st = n.msg.Unmarshal(value); !st) {
      resp.ErrCode = 1;
      resp.ErrMsg = st.error().text();
    } else {
      std::function<void(const Notification&)> fn;
      {
        std::lock_guard lock(mu_);
        resp.ErrCode = refuse_code_;
        resp.ErrMsg = refuse_msg_;
        n.answered = resp.ErrCode;
        notes_.push_back(n);
        // Copied and counted under one lock, so OnNotification either sees this call in the count
        // or has already replaced the callback. It then runs unlocked and may call
        // Notifications().
        fn = on_note_;
        if (fn) ++callbacks_running_;
      }
      changed_.notify_all();
      if (fn) {
        fn(n);
        std::lock_guard lock(mu_);
        --callbacks_running_;
      }
      changed_.notify_all();
    }
  }
  auto bytes = resp.Marshal();
  if (!bytes) return std::nullopt;
  return Frame{wire::kPushMsgResponse, std::move(*bytes)};
}

std::vector<Notification> Conductor::Notifications() const {
  std::lock_guard lock(mu_);
  return notes_;
}

bool Conductor::WaitFor(
    const std::function<bool(const std::vector<Notification>&)>& pred,
    std::chrono::milliseconds timeout) const {
  // `pred` runs with mu_ held, so it must not call methods of this object that lock it.
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pred(notes_); });
}

bool Conductor::WaitForProgress(const std::string& task,
                                const std::string& code_value,
                                std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<Notification>& notes) {
        for (const auto& n : notes) {
          if (n.msg.TaskID == task && n.msg.Code == 100 &&
              n.msg.CodeValue == code_value)
            return true;
        }
        return false;
      },
      timeout);
}

}  // namespace kestrova::sim
