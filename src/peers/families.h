// The three peer families and their calls: the transport family (the
// conductor and the next transport of a relay chain), the packer family (the
// agent on the source host) and the vmware family (the connector serving
// agentless sources). Each family holds its own TLS client context; all three
// may share one, and the time limits of its calls (call.h's CallLimits). The
// families differ only in codes, mismatch texts and how a failed read of the
// response type is reported (see call.h).
//
// Every call returns the response record or the error of call.h's Call(); a
// non-zero ErrCode in the record is the peer's failure, not the call's.
//
// Thread-safety: immutable after construction; any number of threads may
// call at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/tls.h"
#include "peers/call.h"
#include "wire/records.h"

namespace kestrova::peers {

class TransportClient {
 public:
  explicit TransportClient(std::shared_ptr<net::TlsContext> ctx,
                           CallLimits limits = {})
      : ctx_(std::move(ctx)), limits_(std::move(limits)) {}

  // 25 -> 26, "push msg resp type not match".
  Result<wire::PushMsgResponse> CallPushMsgRequest(
      const std::string& addr, const wire::PushMsgRequest& req) const;
  // 22 -> 23, "push data resp type not match".
  Result<wire::PushDataResponse> CallPushDataRequest(
      const std::string& addr, const wire::PushDataRequest& req) const;
  // 24 -> 23, "push boot data resp type not match".
  Result<wire::PushDataResponse> CallPushBootDataRequest(
      const std::string& addr, const wire::PushBootDataRequest& req) const;
  // Forwards an already-encoded PushDataRequest (code 22) or
  // PushBootDataRequest (code 24) value unchanged, with that call's codes and
  // mismatch text. Any other code fails with Errc::kInvalid before dialling.
  Result<wire::PushDataResponse> CallPushDataRaw(const std::string& addr,
                                                 uint8_t code,
                                                 std::string_view value) const;

 private:
  std::shared_ptr<net::TlsContext> ctx_;
  CallLimits limits_;
};

class PackerClient {
 public:
  explicit PackerClient(std::shared_ptr<net::TlsContext> ctx,
                        CallLimits limits = {})
      : ctx_(std::move(ctx)), limits_(std::move(limits)) {}

  // 14 -> 15, "trans info resp type not match".
  Result<wire::GetHostInfoResponse> CallGetHostInfoRequest(
      const std::string& addr, const wire::GetHostInfoRequest& req) const;
  // 18 -> 19, "trans info resp type not match".
  Result<wire::CreateHostSnapshotResponse> CallCreateHostSnapshotRequest(
      const std::string& addr,
      const wire::CreateHostSnapshotRequest& req) const;
  // 20 -> 21, "trans info resp type not match".
  Result<wire::RemoveTaskHostResponse> CallRemoveTaskHostRequest(
      const std::string& addr, const wire::RemoveTaskHostRequest& req) const;

 private:
  std::shared_ptr<net::TlsContext> ctx_;
  CallLimits limits_;
};

class VmwareClient {
 public:
  explicit VmwareClient(std::shared_ptr<net::TlsContext> ctx,
                        CallLimits limits = {})
      : ctx_(std::move(ctx)), limits_(std::move(limits)) {}

  // 16 -> 17, "list vms resp type not match".
  Result<wire::ListVMResponse> CallListVMRequest(
      const std::string& addr, const wire::ListVMRequest& req) const;
  // 14 -> 15, "get host info resp type not match".
  Result<wire::GetHostInfoResponse> CallGetHostInfoRequest(
      const std::string& addr, const wire::GetHostInfoRequest& req) const;
  // 18 -> 19, "trans info resp type not match".
  Result<wire::CreateHostSnapshotResponse> CallCreateSnapshotRequest(
      const std::string& addr,
      const wire::CreateHostSnapshotRequest& req) const;
  // 20 -> 21, "trans info resp type not match".
  Result<wire::RemoveTaskHostResponse> CallRemoveTaskRequest(
      const std::string& addr, const wire::RemoveTaskHostRequest& req) const;

 private:
  std::shared_ptr<net::TlsContext> ctx_;
  CallLimits limits_;
};

}  // namespace kestrova::peers
