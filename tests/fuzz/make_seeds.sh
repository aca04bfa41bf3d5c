#!/usr/bin/env bash
# Regenerates the generated seeds of corpus/<target>/: wire messages encoded
# by protoc from text form, the tool outputs of tests/data and sample task and
# configuration files. Seeds it does not write (crash inputs kept as
# regression cases) are left alone. Run from anywhere; needs protoc.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
corpus=$here/corpus
proto=$root/proto/transport.proto

encode() {  # encode <message> <text form>
  printf '%s' "$2" | protoc --proto_path="$root/proto" --encode="$1" "$proto"
}
# A frame as the peer sends it: type byte, 8-byte big-endian length, value.
frame() {  # frame <type code> <value file>
  local n
  n=$(stat -c %s "$2")
  printf %b "\\x$(printf %02x "$1")"
  printf %b "$(printf '%016x' "$n" | sed 's/../\\x&/g')"
  cat "$2"
}
# One selector byte, then the file.
with_byte() {  # with_byte <byte> <file>
  printf %b "\\x$(printf %02x "$1")"
  cat "$2"
}

mkdir -p "$corpus"/{frame_fuzz,push_data_fuzz,request_fuzz,task_file_fuzz,config_fuzz,tool_output_fuzz}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

volume='Path: "/" Type: "part" FileSystem: "xfs" Capacity: 10737418240 UseType: "root"
  MountPoint: "/" MappedDevice: "" MappedUuid: "bbbbbbbb-1111-2222-3333-444444444444"
  FreeSpace: 0 CanNotBeMigrated: false CanNotBeMigratedReason: "" DiskGroup: ""
  RootPartitionNum: 1 BootPartitionNum: 0'
encode PushDataRequest 'TaskID: "t1" SrcVolumePath: "/dev/sda1"
  Datas { Offset: 0 Length: 4 Buf: "abcd" AllZero: false }
  Datas { Offset: 1048576 Length: 65536 Buf: "" AllZero: true }
  AlreadySend: 65540 CompressedSend: 0 MD5: "e2fc714c4727ee9395f324cd2e7f331f"' >"$tmp/push_data"
encode PushBootDataRequest 'TaskID: "t1"
  Datas { Offset: 0 Length: 4 Buf: "\353c\220\020" AllZero: false }
  MD5: "00000000000000000000000000000000"' >"$tmp/push_boot_data"
encode SetupTaskTransportRequest "TaskID: \"t1\" HostOsType: \"linux\" HostOsName: \"CentOS 7\"
  VolumeInfos { $volume } KernelVer: \"3.10.0\" NeedV2V: true Agent: true" >"$tmp/setup"
encode GetHostInfoResponse "ErrCode: 0 ErrMsg: \"\" Processors: 2 LogicProcessors: 4
  PhysicalMemory: 4096 Manufacturer: \"QEMU\" OsName: \"CentOS 7\" HostType: \"vm\"
  HostName: \"src\" OsType: \"linux\" VolumeInfos { $volume } KernelVer: \"3.10.0\"
  VMName: \"\" Uuid: \"\" IP: \"10.0.0.2\" EsxiHost: \"\" Offline: false Agent: true
  NeedV2V: true Uefi: false" >"$tmp/host_info"
encode CreateTransportSnapshotRequest 'TaskID: "t1" HostAddr: "10.0.0.2:9902"
  SnapshotTimes: 1 QosBW: 0 Compressed: true TransportAddr: ""
  SrcVolumePaths: "/dev/sda1" SrcVolumePaths: "/dev/sda2" Agent: true
  Vcenter: "" UserName: "" Passwd: "" VMName: "" Uuid: ""' >"$tmp/snapshot"
encode PushMsgRequest 'TaskID: "t1" Code: 3 ErrorCode: 0 CodeValue: "50" Msg: "progress"' >"$tmp/push_msg"
encode ListVMResponse "ErrCode: 0 ErrMsg: \"\" VMInfos { ErrCode: 0 ErrMsg: \"\" Processors: 2
  LogicProcessors: 4 PhysicalMemory: 4096 Manufacturer: \"VMware\" OsName: \"\" HostType: \"vm\"
  HostName: \"a\" OsType: \"windows\" KernelVer: \"\" VMName: \"a\" Uuid: \"42\" IP: \"\"
  EsxiHost: \"esx1\" Offline: false Agent: false NeedV2V: false Uefi: true }" >"$tmp/list_vm"

# frame_fuzz: a piece-size byte, then one frame.
frame 22 "$tmp/push_data" | with_byte 0 /dev/stdin >"$corpus/frame_fuzz/push_data"
frame 6 "$tmp/setup" | with_byte 7 /dev/stdin >"$corpus/frame_fuzz/setup_task"
frame 25 "$tmp/push_msg" | with_byte 15 /dev/stdin >"$corpus/frame_fuzz/push_msg"

cp "$tmp/push_data" "$corpus/push_data_fuzz/push_data"
cp "$tmp/push_boot_data" "$corpus/push_data_fuzz/push_boot_data"

# request_fuzz: the byte is the record's place in request_fuzz.cc's table.
with_byte 5 "$tmp/setup" >"$corpus/request_fuzz/setup_task"
with_byte 7 "$tmp/snapshot" >"$corpus/request_fuzz/create_transport_snapshot"
with_byte 14 "$tmp/host_info" >"$corpus/request_fuzz/get_host_info_response"
with_byte 15 "$tmp/list_vm" >"$corpus/request_fuzz/list_vm_response"
with_byte 21 "$tmp/push_data" >"$corpus/request_fuzz/push_data"
with_byte 22 "$tmp/push_boot_data" >"$corpus/request_fuzz/push_boot_data"
with_byte 24 "$tmp/push_msg" >"$corpus/request_fuzz/push_msg"

printf '%s' '{"ID":"t1","ConductorAddr":"10.0.0.1:9900","TransportAddr":"","HostAddr":"10.0.0.2:9902","HostOsType":"linux","HostOsName":"CentOS 7","KernelVer":"3.10.0","VolumeInfos":[{"Path":"/","Type":"part","FileSystem":"xfs","Capacity":10737418240,"UseType":"root","MountPoint":"/","MappedDevice":"/dev/vdb","MappedUuid":"bbbbbbbb-1111-2222-3333-444444444444","FreeSpace":1024,"CanNotBeMigrated":false,"CanNotBeMigratedReason":"","DiskGroup":"","RootPartitionNum":1,"BootPartitionNum":0}],"VolumeMap":{"/":"/dev/vdb2","/boot":"/dev/vdb1"},"Compressed":true,"SnapshotTimes":2,"SnapshotSize":1000,"Progress":50,"NeedBootFill":false,"IsV2VRunning":true,"NeedV2V":true,"Agent":true,"LowRedHatVersion":false,"LastPredictDoneRecordTime":1700000000,"LastReceivedSize":500,"Mutex":{},"SecsPerTrack":63,"Headers":255,"Logger":{}}' \
  >"$corpus/task_file_fuzz/task_t1"

cp "$root/packaging/transport.conf" "$corpus/config_fuzz/transport.conf"
cat >"$corpus/config_fuzz/values.conf" <<'TOML'
rpc-port = "9901"
BIND-ADDRESS = "127.0.0.1:"
max-attach-device-num = 24
predict-done-time-calculate-period = 10
v2v-debug-log = true
secps-per-tract = 63
Headers = 255
unknown = [1, 2.5, { a = "b" }]
[section]
key = 1979-05-27T07:32:00Z
TOML
{ printf '\xef\xbb\xbf'; cat "$corpus/config_fuzz/values.conf"; } >"$corpus/config_fuzz/values_utf8_bom.conf"
{ printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE "$corpus/config_fuzz/values.conf"; } >"$corpus/config_fuzz/values_utf16le.conf"
{ printf '\xfe\xff'; iconv -f UTF-8 -t UTF-16BE "$corpus/config_fuzz/values.conf"; } >"$corpus/config_fuzz/values_utf16be.conf"

# tool_output_fuzz: the byte picks the reader (dmidecode, fdisk, blkid, GRUB).
byte=0
for family in dmidecode fdisk blkid grub; do
  for f in "$root"/tests/data/"$family"_*; do
    with_byte "$byte" "$f" >"$corpus/tool_output_fuzz/$(basename "$f")"
  done
  byte=$((byte + 1))
done
