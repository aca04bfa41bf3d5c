// TransportControl: the conductor's calls to a transport (and the source
// side's PushMsg/PushData, for tests that play the source by hand). One call
// is one TLS connection carrying one request and one answer; a non-zero
// ErrCode in the answer is returned in the record, not as an error.
//
// Thread-safety: immutable after construction; calls may run concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/tls.h"
#include "wire/records.h"

namespace kestrova::sim {

class TransportControl {
 public:
  TransportControl(std::shared_ptr<net::TlsContext> ctx, std::string addr)
      : ctx_(std::move(ctx)), addr_(std::move(addr)) {}
  // Trusts the system store plus `ca`.
  static Result<TransportControl> New(const std::string& ca, std::string addr);

  const std::string& addr() const { return addr_; }

  // Each returns the answer, or the dial/frame/decode error; an answer of an
  // unexpected type is Errc::kMismatch ("<name> resp type not match").
  Result<wire::GetTransportInfoResponse> GetTransportInfo() const;  // 1
  Result<wire::GetHostInfoResponse> GetTransportHostInfo(
      const wire::GetTransportHostInfoRequest& req) const;  // 3
  Result<wire::ListVMResponse> ListTransportVM(
      const wire::ListVMRequest& req) const;  // 4
  Result<wire::SetupTaskTransportResponse> Setup(
      const wire::SetupTaskTransportRequest& req) const;
  Result<wire::CreateTransportSnapshotResponse> Snapshot(
      const wire::CreateTransportSnapshotRequest& req) const;  // 8
  Result<wire::AskTransportV2VResponse> AskV2V(
      const wire::AskTransportV2VRequest& req) const;
  Result<wire::RemoveTaskTransportResponse> Remove(
      const wire::RemoveTaskTransportRequest& req) const;
  Result<wire::GetTransportFreeAttachNumResponse> FreeAttachNum() const;  // 27
  Result<wire::PushMsgResponse> PushMsg(
      const wire::PushMsgRequest& req) const;  // 25
  Result<wire::PushDataResponse> PushData(
      const wire::PushDataRequest& req) const;  // 22
  Result<wire::PushDataResponse> PushBootData(
      const wire::PushBootDataRequest& req) const;  // 24
  // An already encoded PushDataRequest (code 22) sent as it is.
  Result<wire::PushDataResponse> PushDataEncoded(std::string_view value) const;

 private:
  std::shared_ptr<net::TlsContext> ctx_;
  std::string addr_;
};

}  // namespace kestrova::sim
