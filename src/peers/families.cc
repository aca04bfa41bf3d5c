/*
 * Turns each typed request of the three peer families into one run of the shared Call() template,
 * which gets the family's TLS context, the peer address, a constant CallSpec, the request and the
 * family's time limits. The specs hold what differs between calls: the request and response codes,
 * the text for a wrong answer and the treatment of a failed type read. The methods keep no state
 * between calls and pass Call()'s result straight back. Only the raw relay makes a choice first,
 * picking its spec from a code given at run time.
 */
#include "peers/families.h"

#include "peers/call.h"
#include "wire/codes.h"

namespace kestrova::peers {
namespace {

// Kept apart from the source-side setting so that a failed read of the response type is not
// reported with the text of a wrong answer.
constexpr TypeReadFailure kTransport = TypeReadFailure::kReturn;
// The source side's clients report a peer that closed before answering with
// the same text as a wrong answer.
constexpr TypeReadFailure kSourceSide = TypeReadFailure::kMismatch;

// The fields are positional: request code, response code, mismatch text, then the handling of a
// failed type read.
constexpr CallSpec kPushMsg{wire::kPushMsgRequest, wire::kPushMsgResponse,
                            "push msg resp type not match", kTransport};
constexpr CallSpec kPushData{wire::kPushDataRequest, wire::kPushDataResponse,
                             "push data resp type not match", kTransport};
// Boot data is answered with the same response code as plain push data (24 -> 23 beside 22 -> 23),
// so only the request code and the text set the two specs apart.
constexpr CallSpec kPushBootData{
    wire::kPushBootDataRequest, wire::kPushDataResponse,
    "push boot data resp type not match", kTransport};

// All three packer specs share one text, so a mismatch message alone does not tell which packer
// call failed.
constexpr CallSpec kPackerGetHostInfo{
    wire::kGetHostInfoRequest, wire::kGetHostInfoResponse,
    "trans info resp type not match", kSourceSide};
constexpr CallSpec kPackerCreateSnapshot{
    wire::kCreateHostSnapshotRequest, wire::kCreateHostSnapshotResponse,
    "trans info resp type not match", kSourceSide};
constexpr CallSpec kPackerRemoveTask{
    wire::kRemoveTaskHostRequest, wire::kRemoveTaskHostResponse,
    "trans info resp type not match", kSourceSide};

constexpr CallSpec kVmwareListVM{wire::kListVMRequest, wire::kListVMResponse,
                                 "list vms resp type not match", kSourceSide};
// Same codes as kPackerGetHostInfo but a different text, which is why the two families cannot
// share one spec.
constexpr CallSpec kVmwareGetHostInfo{
    wire::kGetHostInfoRequest, wire::kGetHostInfoResponse,
    "get host info resp type not match", kSourceSide};
constexpr CallSpec kVmwareCreateSnapshot{
    wire::kCreateHostSnapshotRequest, wire::kCreateHostSnapshotResponse,
    "trans info resp type not match", kSourceSide};
constexpr CallSpec kVmwareRemoveTask{
    wire::kRemoveTaskHostRequest, wire::kRemoveTaskHostResponse,
    "trans info resp type not match", kSourceSide};

}  // namespace

// The context pointer is dereferenced without a check here and in every other call, so a client
// must be built with a non-null one.
Result<wire::PushMsgResponse> TransportClient::CallPushMsgRequest(
    const std::string& addr, const wire::PushMsgRequest& req) const {
  // The response record is named explicitly and must fit the spec's response code; the compiler
  // does not check that pairing.
  return Call<wire::PushMsgResponse>(*ctx_, addr, kPushMsg, req, limits_);
}

Result<wire::PushDataResponse> TransportClient::CallPushDataRequest(
    const std::string& addr, const wire::PushDataRequest& req) const {
  return Call<wire::PushDataResponse>(*ctx_, addr, kPushData, req, limits_);
}

Result<wire::PushDataResponse> TransportClient::CallPushBootDataRequest(
    const std::string& addr, const wire::PushBootDataRequest& req) const {
  return Call<wire::PushDataResponse>(*ctx_, addr, kPushBootData, req, limits_);
}

Result<wire::PushDataResponse> TransportClient::CallPushDataRaw(
    const std::string& addr, uint8_t code, std::string_view value) const {
  // Code 22 selects kPushData and 24 selects kPushBootData; another code, such as 25, leaves the
  // pointer null.
  const CallSpec* spec = code == wire::kPushDataRequest       ? &kPushData
                         : code == wire::kPushBootDataRequest ? &kPushBootData
                                                              : nullptr;
  // Must stay ahead of the dereference below; it also rejects the code before Call() is entered.
  if (spec == nullptr) {
    return Errorf(Errc::kInvalid, "message type {} is not relayed as data",
                  code);
  }
  // EncodedRequest marks the bytes as already encoded. One return type serves both codes because
  // both are answered with a PushDataResponse.
  return Call<wire::PushDataResponse>(*ctx_, addr, *spec, EncodedRequest{value},
                                      limits_);
}

Result<wire::GetHostInfoResponse> PackerClient::CallGetHostInfoRequest(
    const std::string& addr, const wire::GetHostInfoRequest& req) const {
  return Call<wire::GetHostInfoResponse>(*ctx_, addr, kPackerGetHostInfo, req,
                                         limits_);
}

Result<wire::CreateHostSnapshotResponse>
PackerClient::CallCreateHostSnapshotRequest(
    const std::string& addr, const wire::CreateHostSnapshotRequest& req) const {
  return Call<wire::CreateHostSnapshotResponse>(
      *ctx_, addr, kPackerCreateSnapshot, req, limits_);
}

Result<wire::RemoveTaskHostResponse> PackerClient::CallRemoveTaskHostRequest(
    const std::string& addr, const wire::RemoveTaskHostRequest& req) const {
  return Call<wire::RemoveTaskHostResponse>(*ctx_, addr, kPackerRemoveTask, req,
                                            limits_);
}

Result<wire::ListVMResponse> VmwareClient::CallListVMRequest(
    const std::string& addr, const wire::ListVMRequest& req) const {
  return Call<wire::ListVMResponse>(*ctx_, addr, kVmwareListVM, req, limits_);
}

Result<wire::GetHostInfoResponse> VmwareClient::CallGetHostInfoRequest(
    const std::string& addr, const wire::GetHostInfoRequest& req) const {
  return Call<wire::GetHostInfoResponse>(*ctx_, addr, kVmwareGetHostInfo, req,
                                         limits_);
}

Result<wire::CreateHostSnapshotResponse>
VmwareClient::CallCreateSnapshotRequest(
    const std::string& addr, const wire::CreateHostSnapshotRequest& req) const {
  return Call<wire::CreateHostSnapshotResponse>(
      *ctx_, addr, kVmwareCreateSnapshot, req, limits_);
}

Result<wire::RemoveTaskHostResponse> VmwareClient::CallRemoveTaskRequest(
    const std::string& addr, const wire::RemoveTaskHostRequest& req) const {
  return Call<wire::RemoveTaskHostResponse>(*ctx_, addr, kVmwareRemoveTask, req,
                                            limits_);
}

}  // namespace kestrova::peers
