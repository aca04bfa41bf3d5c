// Client: the seam through which request handlers and conversion runs reach
// other programs; ExternalClient: its implementation over the three peer
// families.
//
// The server builds one ExternalClient before any handler runs and hands it
// to the handlers as std::shared_ptr<Client>; tests pass a FakeClient
// (fake_client.h) instead. There is no process-wide instance.
//
// Routing: the source-side calls go to the packer family when the task's
// agent flag is true and to the vmware family otherwise; listing VMs always
// goes to the vmware family; PushMsg and the data relay calls always go to
// the transport family. The address is passed through unchanged.
//
// Results: each call returns the response record or an error. The protocol
// pairs a failed decode with the (empty) record; here a decode failure is
// just the error, since no caller uses a record that failed to decode. A
// peer's own failure is a successful call whose record has a non-zero
// ErrCode, which every caller checks.
//
// Thread-safety: implementations must allow any number of concurrent calls.
// ExternalClient holds only immutable TLS contexts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/tls.h"
#include "peers/families.h"
#include "wire/records.h"

namespace kestrova::peers {

class Client {
 public:
  virtual ~Client() = default;

  // Source side (routed by `agent`).
  virtual Result<wire::GetHostInfoResponse> CallGetHostInfoRequest(
      const std::string& addr, bool agent,
      const wire::GetHostInfoRequest& req) = 0;
  virtual Result<wire::ListVMResponse> CallListVMRequest(
      const std::string& addr, const wire::ListVMRequest& req) = 0;
  virtual Result<wire::CreateHostSnapshotResponse>
  CallCreateHostSnapshotRequest(const std::string& addr, bool agent,
                                const wire::CreateHostSnapshotRequest& req) = 0;
  virtual Result<wire::RemoveTaskHostResponse> CallRemoveTaskHostRequest(
      const std::string& addr, bool agent,
      const wire::RemoveTaskHostRequest& req) = 0;

  // Conductor or next transport.
  virtual Result<wire::PushMsgResponse> CallPushMsgRequest(
      const std::string& addr, const wire::PushMsgRequest& req) = 0;

  // Data relay to the next transport (never routed by agent flag). They sit
  // on this interface so that the relay path is testable with a fake too.
  virtual Result<wire::PushDataResponse> CallPushDataRequest(
      const std::string& addr, const wire::PushDataRequest& req) = 0;
  virtual Result<wire::PushDataResponse> CallPushBootDataRequest(
      const std::string& addr, const wire::PushBootDataRequest& req) = 0;
  // Forwards a received frame value unchanged: `code` is the received type,
  // 22 (PushData) or 24 (PushBootData), `value` its encoded request. Same
  // codes and mismatch texts as the two calls above; saves decoding and
  // re-encoding up to 20 MiB per relayed request.
  virtual Result<wire::PushDataResponse> CallPushDataRaw(
      const std::string& addr, uint8_t code, std::string_view value) = 0;
};

class ExternalClient : public Client {
 public:
  ExternalClient(std::shared_ptr<net::TlsContext> transport_ctx,
                 std::shared_ptr<net::TlsContext> packer_ctx,
                 std::shared_ptr<net::TlsContext> vmware_ctx,
                 const CallLimits& limits = {})
      : transport_(std::move(transport_ctx), limits),
        packer_(std::move(packer_ctx), limits),
        vmware_(std::move(vmware_ctx), limits) {}

  // All three families share one client context that trusts the system store
  // plus `ca_file` (the `ca-certificate` configuration key; empty for none),
  // and the time limits of every call. Fails with the context error when
  // `ca_file` cannot be loaded.
  static Result<std::shared_ptr<ExternalClient>> New(
      const std::string& ca_file, const CallLimits& limits = {});

  Result<wire::GetHostInfoResponse> CallGetHostInfoRequest(
      const std::string& addr, bool agent,
      const wire::GetHostInfoRequest& req) override;
  Result<wire::ListVMResponse> CallListVMRequest(
      const std::string& addr, const wire::ListVMRequest& req) override;
  Result<wire::CreateHostSnapshotResponse> CallCreateHostSnapshotRequest(
      const std::string& addr, bool agent,
      const wire::CreateHostSnapshotRequest& req) override;
  Result<wire::RemoveTaskHostResponse> CallRemoveTaskHostRequest(
      const std::string& addr, bool agent,
      const wire::RemoveTaskHostRequest& req) override;
  Result<wire::PushMsgResponse> CallPushMsgRequest(
      const std::string& addr, const wire::PushMsgRequest& req) override;
  Result<wire::PushDataResponse> CallPushDataRequest(
      const std::string& addr, const wire::PushDataRequest& req) override;
  Result<wire::PushDataResponse> CallPushBootDataRequest(
      const std::string& addr, const wire::PushBootDataRequest& req) override;
  Result<wire::PushDataResponse> CallPushDataRaw(
      const std::string& addr, uint8_t code, std::string_view value) override;

  const TransportClient& transport() const { return transport_; }
  const PackerClient& packer() const { return packer_; }
  const VmwareClient& vmware() const { return vmware_; }

 private:
  TransportClient transport_;
  PackerClient packer_;
  VmwareClient vmware_;
};

}  // namespace kestrova::peers
