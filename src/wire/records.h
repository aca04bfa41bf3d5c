// Plain records of the wire messages.
//
// Every message of proto/transport.proto that carries fields has a record of
// the same name here, holding its fields as plain values: the rest of the
// service works with these records and never with the generated classes. A
// record has no notion of presence: a field absent on the wire reads as its
// zero value.
//
// Marshal() sets every field the message carries (zero values included), so a
// marshalled record never lacks a required field. Unmarshal() decodes bytes
// into a fresh message, checks required fields (nested ones too) and only then
// copies the fields over; on any error the record is left untouched.
//
// The conversions follow the protocol's field subsets of VolumeInfo:
//   - inside SetupTaskTransportRequest, FreeSpace, CanNotBeMigrated and
//     CanNotBeMigratedReason travel in neither direction;
//   - inside GetHostInfoResponse (and so inside ListVMResponse), MappedDevice
//     and MappedUuid travel in neither direction;
//   - ListVMResponse::Unmarshal does not take the ErrCode and ErrMsg of its
//     VMInfos entries (they read as 0 and empty).
//
// Records are plain values: distinct instances may be used from different
// threads; one instance needs external synchronisation like any value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kestrova::wire {

// Declares the two conversions of a record. On failure Marshal() returns the
// encoder's error; Unmarshal() returns Errc::kInvalid with the decoder's text
// ("proto: cannot parse invalid wire-format data" or
// `proto: required field "<path>" not set`) and leaves the record unchanged.
#define KESTROVA_WIRE_CONVERSIONS(Record)   \
  Result<std::string> Marshal() const;      \
  Status Unmarshal(std::string_view bytes); \
  bool operator==(const Record&) const = default

// A source volume and the target device it is mapped to.
struct VolumeInfo {
  std::string Path;
  std::string Type;
  std::string FileSystem;
  int64_t Capacity = 0;
  std::string UseType;
  std::string MountPoint;
  std::string MappedDevice;
  std::string MappedUuid;
  int64_t FreeSpace = 0;
  bool CanNotBeMigrated = false;
  std::string CanNotBeMigratedReason;
  std::string DiskGroup;
  int32_t RootPartitionNum = 0;
  int32_t BootPartitionNum = 0;
  KESTROVA_WIRE_CONVERSIONS(VolumeInfo);
};

// One block of a volume.
struct Data {
  int64_t Offset = 0;
  int32_t Length = 0;
  bool AllZero = false;
  std::string Buf;
  KESTROVA_WIRE_CONVERSIONS(Data);
};

struct GetTransportInfoResponse {
  int32_t ErrCode = 0;
  std::string ErrMsg;
  int32_t Processors = 0;
  int32_t LogicProcessors = 0;
  int32_t PhysicalMemory = 0;
  std::string Manufacturer;
  std::string OsName;
  KESTROVA_WIRE_CONVERSIONS(GetTransportInfoResponse);
};

struct GetTransportHostInfoRequest {
  std::string HostAddr;
  std::string Vcenter;
  std::string UserName;
  std::string Passwd;
  std::string VMName;
  std::string Uuid;
  bool Agent = false;
  KESTROVA_WIRE_CONVERSIONS(GetTransportHostInfoRequest);
};

struct GetTransportFreeAttachNumResponse {
  int32_t ErrCode = 0;
  std::string ErrMsg;
  int32_t Num = 0;
  KESTROVA_WIRE_CONVERSIONS(GetTransportFreeAttachNumResponse);
};

struct SetupTaskTransportRequest {
  std::string TaskID;
  bool NeedV2V = false;
  std::string HostOsType;
  std::string HostOsName;
  std::vector<VolumeInfo> VolumeInfos;
  std::string KernelVer;
  bool Agent = false;
  KESTROVA_WIRE_CONVERSIONS(SetupTaskTransportRequest);
};

struct SetupTaskTransportResponse {
  int32_t ErrCode = 0;
  std::string ErrMsg;
  KESTROVA_WIRE_CONVERSIONS(SetupTaskTransportResponse);
};

struct CreateTransportSnapshotRequest {
  std::string TaskID;
  std::string HostAddr;
  int32_t SnapshotTimes = 0;
  int32_t QosBW = 0;
  bool Compressed = false;
  std::string TransportAddr;
  std::vector<std::string> SrcVolumePaths;
  bool Agent = false;
  std::string Vcenter;
  std::string UserName;
  std::string Passwd;
  std::string VMName;
  std::string Uuid;
  KESTROVA_WIRE_CONVERSIONS(CreateTransportSnapshotRequest);
};

struct CreateTransportSnapshotResponse {
  int32_t ErrCode = 0;
  std::string ErrMsg;
  KESTROVA_WIRE_CONVERSIONS(CreateTransportSnapshotResponse);
};

struct AskTransportV2VRequest {
  std::string TaskID;
  KESTROVA_WIRE_CONVERSIONS(AskTransportV2VRequest);
};

struct AskTransportV2VResponse {
  int32_t ErrCode = 0;
  std::string ErrMsg;
  KESTROVA_WIRE_CONVERSIONS(AskTransportV2VResponse);
};

struct RemoveTaskTransportRequest {
  std::string TaskID;
  std::string Vcenter;
  std::string UserName;
  std::string Passwd;
  std::string VMName;
  std::string Uuid;
  bool Agent = false;
  KESTROVA_WIRE_CONVERSIONS(RemoveTaskTransportRequest);
};

struct RemoveTaskTransportResponse {
  int32_t ErrCode = 0;
  std::string ErrMsg;
  KESTROVA_WIRE_CONVERSIONS(RemoveTaskTransportResponse);
};

struct ListVMRequest {
  std::string Vcenter;
  std::string UserName;
  std::string Passwd;
  KESTROVA_WIRE_CONVERSIONS(ListVMRequest);
};

struct GetHostInfoResponse {
  int32_t ErrCode = 0;
  std::string ErrMsg;
  int32_t Processors = 0;
  int32_t LogicProcessors = 0;
  int32_t PhysicalMemory = 0;
  std::string Manufacturer;
  std::string OsName;
  std::string HostType;
  std::string HostName;
  std::string OsType;
  std::vector<VolumeInfo> VolumeInfos;
  std::string KernelVer;
  std::string VMName;
  std::string Uuid;
  std::string IP;
  std::string EsxiHost;
  bool Offline = false;
  bool Agent = false;
  bool NeedV2V = false;
  bool Uefi = false;
  KESTROVA_WIRE_CONVERSIONS(GetHostInfoResponse);
};

struct ListVMResponse {
  int32_t ErrCode = 0;
  std::string ErrMsg;
  std::vector<GetHostInfoResponse> VMInfos;
  KESTROVA_WIRE_CONVERSIONS(ListVMResponse);
};

struct GetHostInfoRequest {
  std::string Vcenter;
  std::string UserName;
  std::string Passwd;
  std::string VMName;
  std::string Uuid;
  KESTROVA_WIRE_CONVERSIONS(GetHostInfoRequest);
};

struct CreateHostSnapshotRequest {
  std::string TaskID;
  int32_t SnapshotTimes = 0;
  bool Compressed = false;
  int32_t QosBW = 0;
  std::vector<std::string> SrcVolumePaths;
  std::string Vcenter;
  std::string UserName;
  std::string Passwd;
  std::string VMName;
  std::string Uuid;
  std::string TransportIP;
  KESTROVA_WIRE_CONVERSIONS(CreateHostSnapshotRequest);
};

struct CreateHostSnapshotResponse {
  int32_t ErrCode = 0;
  std::string ErrMsg;
  KESTROVA_WIRE_CONVERSIONS(CreateHostSnapshotResponse);
};

struct RemoveTaskHostRequest {
  std::string TaskID;
  std::string Vcenter;
  std::string UserName;
  std::string Passwd;
  std::string VMName;
  std::string Uuid;
  KESTROVA_WIRE_CONVERSIONS(RemoveTaskHostRequest);
};

struct RemoveTaskHostResponse {
  int32_t ErrCode = 0;
  std::string ErrMsg;
  KESTROVA_WIRE_CONVERSIONS(RemoveTaskHostResponse);
};

struct PushDataRequest {
  std::string TaskID;
  std::string SrcVolumePath;
  std::vector<Data> Datas;
  int64_t AlreadySend = 0;
  int64_t CompressedSend = 0;
  std::string MD5;
  KESTROVA_WIRE_CONVERSIONS(PushDataRequest);
};

struct PushBootDataRequest {
  std::string TaskID;
  std::vector<Data> Datas;
  std::string MD5;
  KESTROVA_WIRE_CONVERSIONS(PushBootDataRequest);
};

struct PushDataResponse {
  int32_t ErrCode = 0;
  std::string ErrMsg;
  KESTROVA_WIRE_CONVERSIONS(PushDataResponse);
};

struct PushMsgRequest {
  std::string TaskID;
  int32_t Code = 0;
  int32_t ErrorCode = 0;
  std::string CodeValue;
  std::string Msg;
  KESTROVA_WIRE_CONVERSIONS(PushMsgRequest);
};

struct PushMsgResponse {
  int32_t ErrCode = 0;
  std::string ErrMsg;
  KESTROVA_WIRE_CONVERSIONS(PushMsgResponse);
};

#undef KESTROVA_WIRE_CONVERSIONS

}  // namespace kestrova::wire
