#include "peers/client.h"

namespace kestrova::peers {

Result<std::shared_ptr<ExternalClient>> ExternalClient::New(
    const std::string& ca_file, const CallLimits& limits) {
  ASSIGN_OR_RETURN(std::shared_ptr<net::TlsContext> ctx,
                   net::TlsContext::NewClient(ca_file));
  return std::make_shared<ExternalClient>(ctx, ctx, ctx, limits);
}

Result<wire::GetHostInfoResponse> ExternalClient::CallGetHostInfoRequest(
    const std::string& addr, bool agent, const wire::GetHostInfoRequest& req) {
  return agent ? packer_.CallGetHostInfoRequest(addr, req)
               : vmware_.CallGetHostInfoRequest(addr, req);
}

Result<wire::ListVMResponse> ExternalClient::CallListVMRequest(
    const std::string& addr, const wire::ListVMRequest& req) {
  return vmware_.CallListVMRequest(addr, req);
}

Result<wire::CreateHostSnapshotResponse>
ExternalClient::CallCreateHostSnapshotRequest(
    const std::string& addr, bool agent,
    const wire::CreateHostSnapshotRequest& req) {
  // The two families name this call differently but take the same request and return the same
  // record type; the same holds for removing a task below.
  return agent ? packer_.CallCreateHostSnapshotRequest(addr, req)
               : vmware_.CallCreateSnapshotRequest(addr, req);
}

Result<wire::RemoveTaskHostResponse> ExternalClient::CallRemoveTaskHostRequest(
    const std::string& addr, bool agent,
    const wire::RemoveTaskHostRequest& req) {
  return agent ? packer_.CallRemoveTaskHostRequest(addr, req)
               : vmware_.CallRemoveTaskRequest(addr, req);
}

Result<wire::PushMsgResponse> ExternalClient::CallPushMsgRequest(
    const std::string& addr, const wire::PushMsgRequest& req) {
  return transport_.CallPushMsgRequest(addr, req);
}

Result<wire::PushDataResponse> ExternalClient::CallPushDataRequest(
    const std::string& addr, const wire::PushDataRequest& req) {
  return transport_.CallPushDataRequest(addr, req);
}

Result<wire::PushDataResponse> ExternalClient::CallPushBootDataRequest(
    const std::string& addr, const wire::PushBootDataRequest& req) {
  return transport_.CallPushBootDataRequest(addr, req);
}

Result<wire::PushDataResponse> ExternalClient::CallPushDataRaw(
    const std::string& addr, uint8_t code, std::string_view value) {
  // The value is only a view, so the caller must keep the frame's bytes alive until this returns.
  return transport_.CallPushDataRaw(addr, code, value);
}

}  // namespace kestrova::peers
