// Fuzz target for the message decoders: the first input byte picks one of
// the wire records (requests, answers and the nested entries alike, since the
// service reads all of them from peers) and the rest is decoded as it. Every
// refusal must be a clean decode error, and every record that decodes must
// survive Marshal/Unmarshal unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "wire/records.h"

namespace {

namespace wire = kestrova::wire;
using kestrova::fuzz::RoundTrip;

using Decoder = void (*)(std::string_view);

// The seeds (make_seeds.sh) pick records by their place here: add new
// records at the end.
constexpr Decoder kDecoders[] = {
    RoundTrip<wire::VolumeInfo>,
    RoundTrip<wire::Data>,
    RoundTrip<wire::GetTransportInfoResponse>,
    RoundTrip<wire::GetTransportHostInfoRequest>,
    RoundTrip<wire::GetTransportFreeAttachNumResponse>,
    RoundTrip<wire::SetupTaskTransportRequest>,
    RoundTrip<wire::SetupTaskTransportResponse>,
    RoundTrip<wire::CreateTransportSnapshotRequest>,
    RoundTrip<wire::CreateTransportSnapshotResponse>,
    RoundTrip<wire::AskTransportV2VRequest>,
    RoundTrip<wire::AskTransportV2VResponse>,
    RoundTrip<wire::RemoveTaskTransportRequest>,
    RoundTrip<wire::RemoveTaskTransportResponse>,
    RoundTrip<wire::ListVMRequest>,
    RoundTrip<wire::GetHostInfoResponse>,
    RoundTrip<wire::ListVMResponse>,
    RoundTrip<wire::GetHostInfoRequest>,
    RoundTrip<wire::CreateHostSnapshotRequest>,
    RoundTrip<wire::CreateHostSnapshotResponse>,
    RoundTrip<wire::RemoveTaskHostRequest>,
    RoundTrip<wire::RemoveTaskHostResponse>,
    RoundTrip<wire::PushDataRequest>,
    RoundTrip<wire::PushBootDataRequest>,
    RoundTrip<wire::PushDataResponse>,
    RoundTrip<wire::PushMsgRequest>,
    RoundTrip<wire::PushMsgResponse>,
};
constexpr size_t kCount = sizeof kDecoders / sizeof kDecoders[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kDecoders[data[0] % kCount](
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
