// FakeClient: a Client for unit tests that records every call and answers
// from a script.
//
// Each operation has a Channel: Script() queues answers (records or errors)
// that calls take in order; when the queue is empty a call answers with the
// default record (ErrCode 0). Calls() returns what was sent so far. A
// Channel's `hook`, when set, runs at the start of each call (before the
// answer is taken), e.g. to block or to observe concurrency.
//
// Thread-safe: calls may come from any number of threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "peers/client.h"

namespace kestrova::peers {

template <typename Req, typename Resp>
class FakeChannel {
 public:
  struct Recorded {
    std::string addr;
    bool agent = false;  // the routing flag, where the operation takes one
    Req req;
  };

  void Script(Result<Resp> answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  std::vector<Recorded> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t CallCount() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

  std::function<void(const Recorded&)> hook;  // set before calls start

  Result<Resp> Take(const std::string& addr, bool agent, const Req& req) {
    Recorded rec{addr, agent, req};
    if (hook) hook(rec);
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(rec));
    if (answers_.empty()) return Resp{};
    Result<Resp> answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Result<Resp>> answers_;
  std::vector<Recorded> calls_;
};

// What a raw data relay call forwarded.
struct RawPushData {
  uint8_t code = 0;
  std::string value;
};

class FakeClient : public Client {
 public:
  FakeChannel<wire::GetHostInfoRequest, wire::GetHostInfoResponse>
      get_host_info;
  FakeChannel<wire::ListVMRequest, wire::ListVMResponse> list_vm;
  FakeChannel<wire::CreateHostSnapshotRequest, wire::CreateHostSnapshotResponse>
      create_host_snapshot;
  FakeChannel<wire::RemoveTaskHostRequest, wire::RemoveTaskHostResponse>
      remove_task_host;
  FakeChannel<wire::PushMsgRequest, wire::PushMsgResponse> push_msg;
  FakeChannel<wire::PushDataRequest, wire::PushDataResponse> push_data;
  FakeChannel<wire::PushBootDataRequest, wire::PushDataResponse> push_boot_data;
  FakeChannel<RawPushData, wire::PushDataResponse> push_data_raw;

  Result<wire::GetHostInfoResponse> CallGetHostInfoRequest(
      const std::string& addr, bool agent,
      const wire::GetHostInfoRequest& req) override {
    return get_host_info.Take(addr, agent, req);
  }
  Result<wire::ListVMResponse> CallListVMRequest(
      const std::string& addr, const wire::ListVMRequest& req) override {
    return list_vm.Take(addr, false, req);
  }
  Result<wire::CreateHostSnapshotResponse> CallCreateHostSnapshotRequest(
      const std::string& addr, bool agent,
      const wire::CreateHostSnapshotRequest& req) override {
    return create_host_snapshot.Take(addr, agent, req);
  }
  Result<wire::RemoveTaskHostResponse> CallRemoveTaskHostRequest(
      const std::string& addr, bool agent,
      const wire::RemoveTaskHostRequest& req) override {
    return remove_task_host.Take(addr, agent, req);
  }
  Result<wire::PushMsgResponse> CallPushMsgRequest(
      const std::string& addr, const wire::PushMsgRequest& req) override {
    return push_msg.Take(addr, false, req);
  }
  Result<wire::PushDataResponse> CallPushDataRequest(
      const std::string& addr, const wire::PushDataRequest& req) override {
    return push_data.Take(addr, false, req);
  }
  Result<wire::PushDataResponse> CallPushBootDataRequest(
      const std::string& addr, const wire::PushBootDataRequest& req) override {
    return push_boot_data.Take(addr, false, req);
  }
  Result<wire::PushDataResponse> CallPushDataRaw(
      const std::string& addr, uint8_t code, std::string_view value) override {
    return push_data_raw.Take(addr, false,
                              RawPushData{code, std::string(value)});
  }
};

}  // namespace kestrova::peers
