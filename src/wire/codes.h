// Message type codes: the first byte of every frame, naming the message its
// value carries. A request code is answered with the paired response code.
// Two answers reuse another exchange's code: GetTransportHostInfo (3) is
// answered with kGetHostInfoResponse (15), and PushBootData (24) with
// kPushDataResponse (23). Constants only; safe from any thread.
#pragma once

#include <cstdint>

namespace kestrova::wire {

// Accepted by the service's listener.
inline constexpr uint8_t kGetTransportInfoRequest = 1;
inline constexpr uint8_t kGetTransportInfoResponse = 2;
inline constexpr uint8_t kGetTransportHostInfoRequest = 3;  // answered with 15
// The listing relayed for the conductor carries ListVMRequest/ListVMResponse.
inline constexpr uint8_t kListTransportVMRequest = 4;
inline constexpr uint8_t kListTransportVMResponse = 5;
inline constexpr uint8_t kSetupTaskTransportRequest = 6;
inline constexpr uint8_t kSetupTaskTransportResponse = 7;
inline constexpr uint8_t kCreateTransportSnapshotRequest = 8;
inline constexpr uint8_t kCreateTransportSnapshotResponse = 9;
inline constexpr uint8_t kAskTransportV2VRequest = 10;
inline constexpr uint8_t kAskTransportV2VResponse = 11;
inline constexpr uint8_t kRemoveTaskTransportRequest = 12;
inline constexpr uint8_t kRemoveTaskTransportResponse = 13;

// Sent by the service to the source side (packer agent or VMware connector).
inline constexpr uint8_t kGetHostInfoRequest = 14;
inline constexpr uint8_t kGetHostInfoResponse = 15;
inline constexpr uint8_t kListVMRequest = 16;
inline constexpr uint8_t kListVMResponse = 17;
inline constexpr uint8_t kCreateHostSnapshotRequest = 18;
inline constexpr uint8_t kCreateHostSnapshotResponse = 19;
inline constexpr uint8_t kRemoveTaskHostRequest = 20;
inline constexpr uint8_t kRemoveTaskHostResponse = 21;

// Data and messages: accepted, and sent when relaying or notifying.
inline constexpr uint8_t kPushDataRequest = 22;
// Also the answer to kPushBootDataRequest.
inline constexpr uint8_t kPushDataResponse = 23;
inline constexpr uint8_t kPushBootDataRequest = 24;
inline constexpr uint8_t kPushMsgRequest = 25;
inline constexpr uint8_t kPushMsgResponse = 26;

inline constexpr uint8_t kGetTransportFreeAttachNumRequest = 27;
inline constexpr uint8_t kGetTransportFreeAttachNumResponse = 28;

}  // namespace kestrova::wire
