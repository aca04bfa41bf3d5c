/*
 * Converts the plain record structs to and from protobuf wire bytes by way of the generated
 * message of the same name. Marshal fills a message through the ToProto overload for the record
 * and passes it to Encode; Unmarshal runs Decode, fills a new record through FromProto and only
 * then replaces the caller's. Inside the namespace a bare name is the record, and the same name
 * with a leading :: is the generated message. Fields are listed by hand in both directions, so a
 * new field needs a line in each or it is silently lost.
 */
#include "wire/records.h"

#include <fmt/format.h>

#include <climits>

#include "transport.pb.h"
#include "wire/decode_error.h"

namespace kestrova::wire {
namespace {

// Which VolumeInfo fields a conversion carries (see records.h).
enum class VolumeFields {
  // Used by the two-argument overloads, and so by VolumeInfo's own Marshal and Unmarshal.
  kAll,
  kSetup,  // inside SetupTaskTransportRequest: no free space, no verdict
  kHost,   // inside host descriptions: no mapping
};

// The partial serializer does not object to an unset required field, so presence depends on the
// ToProto overloads having called the setters.
Result<std::string> Encode(const google::protobuf::Message& m) {
  // SerializePartial* logs through protobuf when a message exceeds 2 GiB;
  // refuse that ourselves so the library stays silent.
  const size_t size = m.ByteSizeLong();
  // A size of exactly INT_MAX, 2147483647 bytes, still passes; one byte more is refused.
  if (size > static_cast<size_t>(INT_MAX)) {
    return Error(
        fmt::format("proto: message of {} bytes exceeds the 2 GiB limit", size),
        Errc::kInvalid);
  }
  std::string out;
  // On failure `out` is discarded, so a caller gets either the complete encoding or an error
  // naming the message type.
  if (!m.SerializePartialToString(&out)) {
    return Error(fmt::format("proto: cannot encode {}", m.GetTypeName()),
                 Errc::kInvalid);
  }
  return out;
}

// Parses without the library's own required-field check (which would log),
// then checks required fields and names the first missing one.
Status Decode(std::string_view bytes, google::protobuf::Message* m) {
  // The length test has to come first: protobuf takes the size as an int, and the short circuit
  // keeps a larger size from being narrowed. Oversized and malformed input end in the same error.
  if (bytes.size() > static_cast<size_t>(INT_MAX) ||
      !m->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return InvalidWireFormatError();
  }
  // Reached only once all the bytes have parsed, so a wire-format fault anywhere takes precedence
  // over a missing field.
  if (!m->IsInitialized()) {
    std::vector<std::string> missing;
    // The list holds full paths such as Datas[1].Length, with the message's own fields ahead of
    // those in nested messages. Only the first is reported, and "?" stands in should the list be
    // empty.
    m->FindInitializationErrors(&missing);
    return RequiredFieldError(missing.empty() ? std::string_view("?")
                                              : missing.front());
  }
  return Ok();
}

// ---- VolumeInfo and Data --------------------------------------------------

void ToProto(const VolumeInfo& r, ::VolumeInfo* m, VolumeFields fields) {
  // In proto2 a setter call marks the field as present even for an empty string or zero, so
  // default values are written out and not omitted.
  m->set_path(r.Path);
  m->set_type(r.Type);
  m->set_filesystem(r.FileSystem);
  m->set_capacity(r.Capacity);
  m->set_usetype(r.UseType);
  m->set_mountpoint(r.MountPoint);
  // A group that is not carried is left unset, hence absent from the wire and not sent as empty.
  // The conditions name the kind that is excluded, so kAll passes both, and so would a newly added
  // kind.
  if (fields != VolumeFields::kHost) {
    m->set_mappeddevice(r.MappedDevice);
    m->set_mappeduuid(r.MappedUuid);
  }
  if (fields != VolumeFields::kSetup) {
    m->set_freespace(r.FreeSpace);
    m->set_cannotbemigrated(r.CanNotBeMigrated);
    m->set_cannotbemigratedreason(r.CanNotBeMigratedReason);
  }
  m->set_diskgroup(r.DiskGroup);
  m->set_rootpartitionnum(r.RootPartitionNum);
  m->set_bootpartitionnum(r.BootPartitionNum);
}

// Fields that `fields` excludes are not touched in *r, even when the message contains them. The
// caller must supply an element whose old values are acceptable; UnmarshalRecord does so by
// starting from a new record.
void FromProto(const ::VolumeInfo& m, VolumeInfo* r, VolumeFields fields) {
  r->Path = m.path();
  r->Type = m.type();
  r->FileSystem = m.filesystem();
  r->Capacity = m.capacity();
  r->UseType = m.usetype();
  r->MountPoint = m.mountpoint();
  if (fields != VolumeFields::kHost) {
    r->MappedDevice = m.mappeddevice();
    r->MappedUuid = m.mappeduuid();
  }
  // A peer may send free space or a verdict inside a setup request; both are ignored here.
  if (fields != VolumeFields::kSetup) {
    r->FreeSpace = m.freespace();
    r->CanNotBeMigrated = m.cannotbemigrated();
    r->CanNotBeMigratedReason = m.cannotbemigratedreason();
  }
  r->DiskGroup = m.diskgroup();
  r->RootPartitionNum = m.rootpartitionnum();
  r->BootPartitionNum = m.bootpartitionnum();
}

// Gives VolumeInfo the same two-argument shape as the other records, which MarshalRecord relies
// on.
void ToProto(const VolumeInfo& r, ::VolumeInfo* m) {
  ToProto(r, m, VolumeFields::kAll);
}
// The counterpart that UnmarshalRecord calls for a bare VolumeInfo.
void FromProto(const ::VolumeInfo& m, VolumeInfo* r) {
  FromProto(m, r, VolumeFields::kAll);
}

void ToProto(const std::vector<VolumeInfo>& r,
             google::protobuf::RepeatedPtrField<::VolumeInfo>* m,
             VolumeFields fields) {
  // Add appends, so elements already in *m would stay in front; the callers here pass the field of
  // a new message. Protobuf counts elements in int, hence the cast.
  m->Reserve(static_cast<int>(r.size()));
  for (const auto& v : r) ToProto(v, m->Add(), fields);
}

void FromProto(const google::protobuf::RepeatedPtrField<::VolumeInfo>& m,
               std::vector<VolumeInfo>* r, VolumeFields fields) {
  // Resizing drops surplus elements but keeps the existing ones, including any field the chosen
  // kind does not carry. With the empty vector of a new record, those fields keep their defaults.
  r->resize(static_cast<size_t>(m.size()));
  for (int i = 0; i < m.size(); ++i)
    FromProto(m[i], &(*r)[static_cast<size_t>(i)], fields);
}

// set_buf copies the block into the message, and Encode then copies it again into the output
// string.
void ToProto(const Data& r, ::Data* m) {
  m->set_offset(r.Offset);
  m->set_length(r.Length);
  m->set_buf(r.Buf);
  m->set_allzero(r.AllZero);
}

// Buf is copied out, so the record stays usable after the message is gone. DecodePushData yields
// views and avoids this copy.
void FromProto(const ::Data& m, Data* r) {
  r->Offset = m.offset();
  r->Length = m.length();
  r->Buf = m.buf();
  r->AllZero = m.allzero();
}

// Serves both PushDataRequest and PushBootDataRequest, so a change to how Data is converted
// affects both.
void ToProto(const std::vector<Data>& r,
             google::protobuf::RepeatedPtrField<::Data>* m) {
  m->Reserve(static_cast<int>(r.size()));
  for (const auto& d : r) ToProto(d, m->Add());
}

void FromProto(const google::protobuf::RepeatedPtrField<::Data>& m,
               std::vector<Data>* r) {
  // Each element is overwritten in full by the call below, since Data has no excluded fields.
  r->resize(static_cast<size_t>(m.size()));
  for (int i = 0; i < m.size(); ++i)
    FromProto(m[i], &(*r)[static_cast<size_t>(i)]);
}

void ToProto(const std::vector<std::string>& r,
             google::protobuf::RepeatedPtrField<std::string>* m) {
  m->Reserve(static_cast<int>(r.size()));
  // Add returns a new empty string owned by the message. Order, duplicates and empty strings are
  // kept.
  for (const auto& s : r) m->Add()->assign(s);
}

void FromProto(const google::protobuf::RepeatedPtrField<std::string>& m,
               std::vector<std::string>* r) {
  // Replaces the old contents of *r, unlike the opposite direction, which appends.
  r->assign(m.begin(), m.end());
}

// ---- Requests and responses -----------------------------------------------

void ToProto(const GetTransportInfoResponse& r, ::GetTransportInfoResponse* m) {
  // The status travels in the same message as the payload. The remaining fields are written
  // whatever ErrCode holds, so a failed answer still carries them, with whatever values the record
  // has.
  m->set_errcode(r.ErrCode);
  m->set_errmsg(r.ErrMsg);
  m->set_processors(r.Processors);
  m->set_logicprocessors(r.LogicProcessors);
  m->set_physicalmemory(r.PhysicalMemory);
  m->set_manufacturer(r.Manufacturer);
  m->set_osname(r.OsName);
}

void FromProto(const ::GetTransportInfoResponse& m,
               GetTransportInfoResponse* r) {
  // A getter returns the default for a field that is absent, so the record cannot tell an absent
  // optional field from one sent as zero or empty. Absent required fields have already been
  // refused by Decode.
  r->ErrCode = m.errcode();
  r->ErrMsg = m.errmsg();
  r->Processors = m.processors();
  r->LogicProcessors = m.logicprocessors();
  r->PhysicalMemory = m.physicalmemory();
  r->Manufacturer = m.manufacturer();
  r->OsName = m.osname();
}

void ToProto(const GetTransportHostInfoRequest& r,
             ::GetTransportHostInfoRequest* m) {
  m->set_hostaddr(r.HostAddr);
  m->set_vcenter(r.Vcenter);
  m->set_username(r.UserName);
  m->set_passwd(r.Passwd);
  m->set_vmname(r.VMName);
  m->set_uuid(r.Uuid);
  m->set_agent(r.Agent);
}

void FromProto(const ::GetTransportHostInfoRequest& m,
               GetTransportHostInfoRequest* r) {
  r->HostAddr = m.hostaddr();
  r->Vcenter = m.vcenter();
  r->UserName = m.username();
  r->Passwd = m.passwd();
  r->VMName = m.vmname();
  r->Uuid = m.uuid();
  r->Agent = m.agent();
}

void ToProto(const GetTransportFreeAttachNumResponse& r,
             ::GetTransportFreeAttachNumResponse* m) {
  m->set_errcode(r.ErrCode);
  m->set_errmsg(r.ErrMsg);
  m->set_num(r.Num);
}

void FromProto(const ::GetTransportFreeAttachNumResponse& m,
               GetTransportFreeAttachNumResponse* r) {
  r->ErrCode = m.errcode();
  r->ErrMsg = m.errmsg();
  r->Num = m.num();
}

void ToProto(const SetupTaskTransportRequest& r,
             ::SetupTaskTransportRequest* m) {
  // The order of the setter calls has no effect on the bytes, because the serializer goes by field
  // number. The reading side below may therefore list the fields in another order.
  m->set_taskid(r.TaskID);
  m->set_hostostype(r.HostOsType);
  m->set_hostosname(r.HostOsName);
  // FreeSpace and the migration verdict stay out of the message. After Marshal and Unmarshal they
  // are back at their defaults, whatever the sender's record held.
  ToProto(r.VolumeInfos, m->mutable_volumeinfos(), VolumeFields::kSetup);
  m->set_kernelver(r.KernelVer);
  m->set_needv2v(r.NeedV2V);
  m->set_agent(r.Agent);
}

void FromProto(const ::SetupTaskTransportRequest& m,
               SetupTaskTransportRequest* r) {
  r->TaskID = m.taskid();
  r->NeedV2V = m.needv2v();
  r->HostOsType = m.hostostype();
  r->HostOsName = m.hostosname();
  // Must name the same kind as the writing side; a different one would skip fields that were sent,
  // or read fields that were not.
  FromProto(m.volumeinfos(), &r->VolumeInfos, VolumeFields::kSetup);
  r->KernelVer = m.kernelver();
  r->Agent = m.agent();
}

void ToProto(const CreateTransportSnapshotRequest& r,
             ::CreateTransportSnapshotRequest* m) {
  m->set_taskid(r.TaskID);
  m->set_hostaddr(r.HostAddr);
  m->set_snapshottimes(r.SnapshotTimes);
  m->set_qosbw(r.QosBW);
  m->set_compressed(r.Compressed);
  m->set_transportaddr(r.TransportAddr);
  // An empty list writes nothing and reads back as an empty vector, not as an error.
  ToProto(r.SrcVolumePaths, m->mutable_srcvolumepaths());
  m->set_agent(r.Agent);
  m->set_vcenter(r.Vcenter);
  m->set_username(r.UserName);
  m->set_passwd(r.Passwd);
  m->set_vmname(r.VMName);
  m->set_uuid(r.Uuid);
}

void FromProto(const ::CreateTransportSnapshotRequest& m,
               CreateTransportSnapshotRequest* r) {
  r->TaskID = m.taskid();
  r->HostAddr = m.hostaddr();
  r->SnapshotTimes = m.snapshottimes();
  r->QosBW = m.qosbw();
  r->Compressed = m.compressed();
  r->TransportAddr = m.transportaddr();
  FromProto(m.srcvolumepaths(), &r->SrcVolumePaths);
  r->Agent = m.agent();
  r->Vcenter = m.vcenter();
  r->UserName = m.username();
  r->Passwd = m.passwd();
  r->VMName = m.vmname();
  r->Uuid = m.uuid();
}

void ToProto(const AskTransportV2VRequest& r, ::AskTransportV2VRequest* m) {
  m->set_taskid(r.TaskID);
}

void FromProto(const ::AskTransportV2VRequest& m, AskTransportV2VRequest* r) {
  r->TaskID = m.taskid();
}

void ToProto(const RemoveTaskTransportRequest& r,
             ::RemoveTaskTransportRequest* m) {
  m->set_taskid(r.TaskID);
  m->set_vcenter(r.Vcenter);
  m->set_username(r.UserName);
  m->set_passwd(r.Passwd);
  m->set_vmname(r.VMName);
  m->set_uuid(r.Uuid);
  m->set_agent(r.Agent);
}

void FromProto(const ::RemoveTaskTransportRequest& m,
               RemoveTaskTransportRequest* r) {
  r->TaskID = m.taskid();
  r->Vcenter = m.vcenter();
  r->UserName = m.username();
  r->Passwd = m.passwd();
  r->VMName = m.vmname();
  r->Uuid = m.uuid();
  r->Agent = m.agent();
}

void ToProto(const ListVMRequest& r, ::ListVMRequest* m) {
  m->set_vcenter(r.Vcenter);
  m->set_username(r.UserName);
  m->set_passwd(r.Passwd);
}

void FromProto(const ::ListVMRequest& m, ListVMRequest* r) {
  r->Vcenter = m.vcenter();
  r->UserName = m.username();
  r->Passwd = m.passwd();
}

void ToProto(const GetHostInfoResponse& r, ::GetHostInfoResponse* m) {
  m->set_errcode(r.ErrCode);
  m->set_errmsg(r.ErrMsg);
  m->set_processors(r.Processors);
  m->set_logicprocessors(r.LogicProcessors);
  m->set_physicalmemory(r.PhysicalMemory);
  m->set_manufacturer(r.Manufacturer);
  m->set_osname(r.OsName);
  m->set_hosttype(r.HostType);
  m->set_hostname(r.HostName);
  m->set_ostype(r.OsType);
  // MappedDevice and MappedUuid are left out of each volume, even when the record has them filled
  // in.
  ToProto(r.VolumeInfos, m->mutable_volumeinfos(), VolumeFields::kHost);
  m->set_kernelver(r.KernelVer);
  m->set_vmname(r.VMName);
  m->set_uuid(r.Uuid);
  m->set_ip(r.IP);
  m->set_esxihost(r.EsxiHost);
  m->set_offline(r.Offline);
  m->set_agent(r.Agent);
  m->set_needv2v(r.NeedV2V);
  m->set_uefi(r.Uefi);
}

void FromProto(const ::GetHostInfoResponse& m, GetHostInfoResponse* r) {
  r->ErrCode = m.errcode();
  r->ErrMsg = m.errmsg();
  r->Processors = m.processors();
  r->LogicProcessors = m.logicprocessors();
  r->PhysicalMemory = m.physicalmemory();
  r->Manufacturer = m.manufacturer();
  r->OsName = m.osname();
  r->HostType = m.hosttype();
  r->HostName = m.hostname();
  r->OsType = m.ostype();
  // Mapping values that a peer sends in a host description are ignored, and the record keeps its
  // defaults.
  FromProto(m.volumeinfos(), &r->VolumeInfos, VolumeFields::kHost);
  r->KernelVer = m.kernelver();
  r->VMName = m.vmname();
  r->Uuid = m.uuid();
  r->IP = m.ip();
  r->EsxiHost = m.esxihost();
  r->Offline = m.offline();
  r->Agent = m.agent();
  r->NeedV2V = m.needv2v();
  r->Uefi = m.uefi();
}

void ToProto(const ListVMResponse& r, ::ListVMResponse* m) {
  m->set_errcode(r.ErrCode);
  m->set_errmsg(r.ErrMsg);
  m->mutable_vminfos()->Reserve(static_cast<int>(r.VMInfos.size()));
  // Each entry goes through the full GetHostInfoResponse conversion, volumes included. Its own
  // ErrCode and ErrMsg are written as well; it is the reading side that clears them, so an entry
  // sent with ErrCode 5 comes back with 0.
  for (const auto& vm : r.VMInfos) ToProto(vm, m->add_vminfos());
}

void FromProto(const ::ListVMResponse& m, ListVMResponse* r) {
  r->ErrCode = m.errcode();
  r->ErrMsg = m.errmsg();
  r->VMInfos.resize(static_cast<size_t>(m.vminfos_size()));
  for (int i = 0; i < m.vminfos_size(); ++i) {
    // The reference stays valid because the vector got its final size before the loop.
    GetHostInfoResponse& vm = r->VMInfos[static_cast<size_t>(i)];
    // Must run before the status is cleared, since it copies the entry's ErrCode and ErrMsg too.
    FromProto(m.vminfos(i), &vm);
    // An entry's own status is not part of the listing.
    vm.ErrCode = 0;
    vm.ErrMsg.clear();
  }
}

void ToProto(const GetHostInfoRequest& r, ::GetHostInfoRequest* m) {
  m->set_vcenter(r.Vcenter);
  m->set_username(r.UserName);
  m->set_passwd(r.Passwd);
  m->set_vmname(r.VMName);
  m->set_uuid(r.Uuid);
}

void FromProto(const ::GetHostInfoRequest& m, GetHostInfoRequest* r) {
  r->Vcenter = m.vcenter();
  r->UserName = m.username();
  r->Passwd = m.passwd();
  r->VMName = m.vmname();
  r->Uuid = m.uuid();
}

void ToProto(const CreateHostSnapshotRequest& r,
             ::CreateHostSnapshotRequest* m) {
  m->set_taskid(r.TaskID);
  m->set_snapshottimes(r.SnapshotTimes);
  m->set_compressed(r.Compressed);
  m->set_qosbw(r.QosBW);
  // Uses the same string-list overload as the transport snapshot request, so the paths arrive in
  // the order given.
  ToProto(r.SrcVolumePaths, m->mutable_srcvolumepaths());
  m->set_vcenter(r.Vcenter);
  m->set_username(r.UserName);
  m->set_passwd(r.Passwd);
  m->set_vmname(r.VMName);
  m->set_uuid(r.Uuid);
  m->set_transportip(r.TransportIP);
}

void FromProto(const ::CreateHostSnapshotRequest& m,
               CreateHostSnapshotRequest* r) {
  r->TaskID = m.taskid();
  r->SnapshotTimes = m.snapshottimes();
  r->Compressed = m.compressed();
  r->QosBW = m.qosbw();
  FromProto(m.srcvolumepaths(), &r->SrcVolumePaths);
  r->Vcenter = m.vcenter();
  r->UserName = m.username();
  r->Passwd = m.passwd();
  r->VMName = m.vmname();
  r->Uuid = m.uuid();
  r->TransportIP = m.transportip();
}

void ToProto(const RemoveTaskHostRequest& r, ::RemoveTaskHostRequest* m) {
  m->set_taskid(r.TaskID);
  m->set_vcenter(r.Vcenter);
  m->set_username(r.UserName);
  m->set_passwd(r.Passwd);
  m->set_vmname(r.VMName);
  m->set_uuid(r.Uuid);
}

void FromProto(const ::RemoveTaskHostRequest& m, RemoveTaskHostRequest* r) {
  r->TaskID = m.taskid();
  r->Vcenter = m.vcenter();
  r->UserName = m.username();
  r->Passwd = m.passwd();
  r->VMName = m.vmname();
  r->Uuid = m.uuid();
}

void ToProto(const PushDataRequest& r, ::PushDataRequest* m) {
  // The five singular fields are set even when zero or empty, so a default-constructed request
  // still passes the required-field check in Decode. AlreadySend 0, for example, goes out as an
  // explicit 0.
  m->set_taskid(r.TaskID);
  m->set_srcvolumepath(r.SrcVolumePath);
  ToProto(r.Datas, m->mutable_datas());
  m->set_alreadysend(r.AlreadySend);
  m->set_compressedsend(r.CompressedSend);
  m->set_md5(r.MD5);
}

void FromProto(const ::PushDataRequest& m, PushDataRequest* r) {
  r->TaskID = m.taskid();
  r->SrcVolumePath = m.srcvolumepath();
  // A request without any Data is valid and gives an empty vector.
  FromProto(m.datas(), &r->Datas);
  r->AlreadySend = m.alreadysend();
  r->CompressedSend = m.compressedsend();
  r->MD5 = m.md5();
}

void ToProto(const PushBootDataRequest& r, ::PushBootDataRequest* m) {
  m->set_taskid(r.TaskID);
  ToProto(r.Datas, m->mutable_datas());
  m->set_md5(r.MD5);
}

void FromProto(const ::PushBootDataRequest& m, PushBootDataRequest* r) {
  r->TaskID = m.taskid();
  FromProto(m.datas(), &r->Datas);
  r->MD5 = m.md5();
}

void ToProto(const PushMsgRequest& r, ::PushMsgRequest* m) {
  m->set_taskid(r.TaskID);
  m->set_code(r.Code);
  m->set_errorcode(r.ErrorCode);
  m->set_codevalue(r.CodeValue);
  m->set_msg(r.Msg);
}

void FromProto(const ::PushMsgRequest& m, PushMsgRequest* r) {
  r->TaskID = m.taskid();
  r->Code = m.code();
  r->ErrorCode = m.errorcode();
  r->CodeValue = m.codevalue();
  r->Msg = m.msg();
}

// The responses that carry only the common answer fields.
template <typename Msg, typename Rec>
void StatusToProto(const Rec& r, Msg* m) {
  // Both types are deduced from the arguments, so this works for any pair that has these two
  // fields under these names.
  m->set_errcode(r.ErrCode);
  m->set_errmsg(r.ErrMsg);
}

template <typename Msg, typename Rec>
void StatusFromProto(const Msg& m, Rec* r) {
  r->ErrCode = m.errcode();
  r->ErrMsg = m.errmsg();
}

// Expands to ordinary overloads, so these responses are converted through the same ToProto and
// FromProto calls as the hand-written ones.
#define KESTROVA_STATUS_ONLY(Name)                                \
  void ToProto(const Name& r, ::Name* m) { StatusToProto(r, m); } \
  void FromProto(const ::Name& m, Name* r) { StatusFromProto(m, r); }
// List a response here only if its message has no other fields. Further ones would be neither
// written nor read, and no error would say so.
KESTROVA_STATUS_ONLY(SetupTaskTransportResponse)
KESTROVA_STATUS_ONLY(CreateTransportSnapshotResponse)
KESTROVA_STATUS_ONLY(AskTransportV2VResponse)
KESTROVA_STATUS_ONLY(RemoveTaskTransportResponse)
KESTROVA_STATUS_ONLY(CreateHostSnapshotResponse)
KESTROVA_STATUS_ONLY(RemoveTaskHostResponse)
KESTROVA_STATUS_ONLY(PushDataResponse)
KESTROVA_STATUS_ONLY(PushMsgResponse)
#undef KESTROVA_STATUS_ONLY

template <typename Msg, typename Rec>
Result<std::string> MarshalRecord(const Rec& r) {
  Msg m;
  // The overloads must be declared above this template. They sit in an unnamed namespace, which
  // argument-dependent lookup on the record type does not search, so one added further down would
  // not be found.
  ToProto(r, &m);
  return Encode(m);
}

// The caller's record changes only if the whole decode succeeds. The view decoders behave
// differently: they reset their output on failure.
template <typename Msg, typename Rec>
Status UnmarshalRecord(std::string_view bytes, Rec* r) {
  Msg m;
  RETURN_IF_ERROR(Decode(bytes, &m));
  // Starting from a new record makes the result depend on the bytes alone. Filling *r directly
  // would let old values survive in fields that FromProto skips, such as FreeSpace in a setup
  // request.
  Rec fresh;
  FromProto(m, &fresh);
  *r = std::move(fresh);
  return Ok();
}

}  // namespace

// Used after the unnamed namespace has closed, because it defines the public members of the
// records. The leading :: is needed, since inside a member function the bare name means the record
// class itself.
#define KESTROVA_DEFINE_CONVERSIONS(Name)          \
  Result<std::string> Name::Marshal() const {      \
    return MarshalRecord<::Name>(*this);           \
  }                                                \
  Status Name::Unmarshal(std::string_view bytes) { \
    return UnmarshalRecord<::Name>(bytes, this);   \
  }

// Each name listed needs a generated message of the same name and a two-argument ToProto and
// FromProto pair above. A record that declares Marshal and Unmarshal but is left out compiles here
// and fails at link time once something calls them.
KESTROVA_DEFINE_CONVERSIONS(VolumeInfo)
KESTROVA_DEFINE_CONVERSIONS(Data)
KESTROVA_DEFINE_CONVERSIONS(GetTransportInfoResponse)
KESTROVA_DEFINE_CONVERSIONS(GetTransportHostInfoRequest)
KESTROVA_DEFINE_CONVERSIONS(GetTransportFreeAttachNumResponse)
KESTROVA_DEFINE_CONVERSIONS(SetupTaskTransportRequest)
KESTROVA_DEFINE_CONVERSIONS(SetupTaskTransportResponse)
KESTROVA_DEFINE_CONVERSIONS(CreateTransportSnapshotRequest)
KESTROVA_DEFINE_CONVERSIONS(CreateTransportSnapshotResponse)
KESTROVA_DEFINE_CONVERSIONS(AskTransportV2VRequest)
KESTROVA_DEFINE_CONVERSIONS(AskTransportV2VResponse)
KESTROVA_DEFINE_CONVERSIONS(RemoveTaskTransportRequest)
KESTROVA_DEFINE_CONVERSIONS(RemoveTaskTransportResponse)
KESTROVA_DEFINE_CONVERSIONS(ListVMRequest)
KESTROVA_DEFINE_CONVERSIONS(ListVMResponse)
KESTROVA_DEFINE_CONVERSIONS(GetHostInfoResponse)
KESTROVA_DEFINE_CONVERSIONS(GetHostInfoRequest)
KESTROVA_DEFINE_CONVERSIONS(CreateHostSnapshotRequest)
KESTROVA_DEFINE_CONVERSIONS(CreateHostSnapshotResponse)
KESTROVA_DEFINE_CONVERSIONS(RemoveTaskHostRequest)
KESTROVA_DEFINE_CONVERSIONS(RemoveTaskHostResponse)
KESTROVA_DEFINE_CONVERSIONS(PushDataRequest)
KESTROVA_DEFINE_CONVERSIONS(PushBootDataRequest)
KESTROVA_DEFINE_CONVERSIONS(PushDataResponse)
KESTROVA_DEFINE_CONVERSIONS(PushMsgRequest)
KESTROVA_DEFINE_CONVERSIONS(PushMsgResponse)
#undef KESTROVA_DEFINE_CONVERSIONS

}  // namespace kestrova::wire
