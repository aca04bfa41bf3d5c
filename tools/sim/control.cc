/*
 * Sends one typed request per method and returns the typed answer, all through the peers::Call
 * template. A CallSpec constant pairs the request code with the one answer code accepted and the
 * error text for a mismatch, while the template argument names the record the answer is decoded
 * into; the two must therefore be changed together. The methods keep nothing between calls and
 * share just the TLS context and the address set at construction.
 */
#include "sim/control.h"

#include "peers/call.h"
#include "sim/server.h"
#include "wire/codes.h"

namespace kestrova::sim {

namespace {

using peers::CallSpec;
using peers::TypeReadFailure;
// Used by all the specs below, so that a wrong answer type comes back to the caller as an error
// carrying the spec's text.
constexpr auto kReturn = TypeReadFailure::kReturn;

constexpr CallSpec kInfo{wire::kGetTransportInfoRequest,
                         wire::kGetTransportInfoResponse,
                         "transport info resp type not match", kReturn};
// The answer code and record here are named GetHostInfo, without the "Transport" of the request.
constexpr CallSpec kHostInfo{
    wire::kGetTransportHostInfoRequest, wire::kGetHostInfoResponse,
    "transport host info resp type not match", kReturn};
constexpr CallSpec kListVM{wire::kListTransportVMRequest,
                           wire::kListTransportVMResponse,
                           "list transport vm resp type not match", kReturn};
constexpr CallSpec kSetup{wire::kSetupTaskTransportRequest,
                          wire::kSetupTaskTransportResponse,
                          "setup task resp type not match", kReturn};
constexpr CallSpec kSnapshot{wire::kCreateTransportSnapshotRequest,
                             wire::kCreateTransportSnapshotResponse,
                             "create snapshot resp type not match", kReturn};
constexpr CallSpec kV2V{wire::kAskTransportV2VRequest,
                        wire::kAskTransportV2VResponse,
                        "ask v2v resp type not match", kReturn};
constexpr CallSpec kRemove{wire::kRemoveTaskTransportRequest,
                           wire::kRemoveTaskTransportResponse,
                           "remove task resp type not match", kReturn};
constexpr CallSpec kAttach{wire::kGetTransportFreeAttachNumRequest,
                           wire::kGetTransportFreeAttachNumResponse,
                           "free attach num resp type not match", kReturn};
constexpr CallSpec kPushMsg{wire::kPushMsgRequest, wire::kPushMsgResponse,
                            "push msg resp type not match", kReturn};
// Shared by PushData and PushDataEncoded, so a record and its ready-made bytes travel under the
// same request code and accept the same answer.
constexpr CallSpec kPushData{wire::kPushDataRequest, wire::kPushDataResponse,
                             "push data resp type not match", kReturn};
// Boot data has its own request code but is answered with the code of PushData, which is why both
// methods return a PushDataResponse.
constexpr CallSpec kPushBootData{wire::kPushBootDataRequest,
                                 wire::kPushDataResponse,
                                 "push boot data resp type not match", kReturn};

// Requests without fields travel as an empty value.
struct Empty {
  // Has the same shape as a record's Marshal, so peers::Call can take it like any other request;
  // this one cannot fail.
  Result<std::string> Marshal() const { return std::string(); }
};

}  // namespace

Result<TransportControl> TransportControl::New(const std::string& ca,
                                               std::string addr) {
  // Fails here when no context can be made from `ca`. Nothing is dialled yet, so a wrong `addr`
  // shows up at the first call. Copies of the object share this context.
  ASSIGN_OR_RETURN(auto ctx, ClientContext(ca));
  return TransportControl(std::move(ctx), std::move(addr));
}

Result<wire::GetTransportInfoResponse> TransportControl::GetTransportInfo()
    const {
  return peers::Call<wire::GetTransportInfoResponse>(*ctx_, addr_, kInfo,
                                                     Empty{});
}

Result<wire::GetHostInfoResponse> TransportControl::GetTransportHostInfo(
    const wire::GetTransportHostInfoRequest& req) const {
  return peers::Call<wire::GetHostInfoResponse>(*ctx_, addr_, kHostInfo, req);
}

Result<wire::ListVMResponse> TransportControl::ListTransportVM(
    const wire::ListVMRequest& req) const {
  return peers::Call<wire::ListVMResponse>(*ctx_, addr_, kListVM, req);
}

Result<wire::SetupTaskTransportResponse> TransportControl::Setup(
    const wire::SetupTaskTransportRequest& req) const {
  return peers::Call<wire::SetupTaskTransportResponse>(*ctx_, addr_, kSetup,
                                                       req);
}

Result<wire::CreateTransportSnapshotResponse> TransportControl::Snapshot(
    const wire::CreateTransportSnapshotRequest& req) const {
  return peers::Call<wire::CreateTransportSnapshotResponse>(*ctx_, addr_,
                                                            kSnapshot, req);
}

Result<wire::AskTransportV2VResponse> TransportControl::AskV2V(
    const wire::AskTransportV2VRequest& req) const {
  return peers::Call<wire::AskTransportV2VResponse>(*ctx_, addr_, kV2V, req);
}

Result<wire::RemoveTaskTransportResponse> TransportControl::Remove(
    const wire::RemoveTaskTransportRequest& req) const {
  return peers::Call<wire::RemoveTaskTransportResponse>(*ctx_, addr_, kRemove,
                                                        req);
}

Result<wire::GetTransportFreeAttachNumResponse>
TransportControl::FreeAttachNum() const {
  return peers::Call<wire::GetTransportFreeAttachNumResponse>(*ctx_, addr_,
                                                              kAttach, Empty{});
}

// Uses the same request and answer codes that Conductor::Handle takes and gives, but sends the
// request to addr_.
Result<wire::PushMsgResponse> TransportControl::PushMsg(
    const wire::PushMsgRequest& req) const {
  return peers::Call<wire::PushMsgResponse>(*ctx_, addr_, kPushMsg, req);
}

Result<wire::PushDataResponse> TransportControl::PushData(
    const wire::PushDataRequest& req) const {
  return peers::Call<wire::PushDataResponse>(*ctx_, addr_, kPushData, req);
}

// Takes a different record from PushData; the two are not interchangeable although their answers
// are.
Result<wire::PushDataResponse> TransportControl::PushBootData(
    const wire::PushBootDataRequest& req) const {
  return peers::Call<wire::PushDataResponse>(*ctx_, addr_, kPushBootData, req);
}

// `value` must be the whole request: for one built by BlockEncoder::Encode, that means after
// SendCounters::Stamp has appended the totals and the digest. Being a view, it needs its buffer
// alive and unchanged until the call returns.
Result<wire::PushDataResponse> TransportControl::PushDataEncoded(
    std::string_view value) const {
  // This is the wrapper from peers, which carries just the bytes, and not the struct of the same
  // name in sim/blocks.h, which also holds counts. It stands in for a record so that nothing is
  // encoded a second time.
  return peers::Call<wire::PushDataResponse>(*ctx_, addr_, kPushData,
                                             peers::EncodedRequest{value});
}

}  // namespace kestrova::sim
