/*
 * Checks the record conversions against the generated protobuf classes, which serve as the
 * independent reference on the other end of the wire. The typed suite works by reflection: Fill
 * populates a message while NotCarried tells it which nested volume fields to leave out, the
 * record decodes and re-encodes the bytes, and the outcome must equal the original message. The
 * plain tests cover what that symmetric trip cannot show: exact encoded bytes, fields that one
 * direction or one container drops, error texts, an untouched record after a failed decode, and
 * silence on stderr.
 */
#include "wire/records.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "transport.pb.h"

namespace kestrova::wire {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Each byte adds two digits and a space, so {0x08, 0x00} becomes "08 00" once the trailing space
// is dropped. The emptiness check is needed because pop_back() on an empty string is undefined.
// Reading through unsigned char keeps values in 0..255 whatever the signedness of char.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Fields a conversion does not carry, by (top-level message, nested message).
bool NotCarried(const std::string& top, const Message& m,
                const FieldDescriptor* f) {
  // A VolumeInfo converted on its own carries all its fields, and other message types have no
  // subset, so only a nested VolumeInfo gets past this check.
  if (m.GetDescriptor()->name() != "VolumeInfo" || top == "VolumeInfo")
    return false;
  // The sets are named after the container that does carry the fields, so each is applied to the
  // opposite one: a set-up request skips the host-only names.
  static const std::set<std::string> kHostOnly = {
      "FreeSpace", "CanNotBeMigrated", "CanNotBeMigratedReason"};
  static const std::set<std::string> kSetupOnly = {"MappedDevice",
                                                   "MappedUuid"};
  if (top == "SetupTaskTransportRequest") return kHostOnly.count(f->name()) > 0;
  // `top` stays the outermost message name through the recursion, so a volume inside a VM of a
  // listing arrives here as "ListVMResponse". Any further container of VolumeInfo would also get
  // the host rules unless it is given its own case above.
  return kSetupOnly.count(f->name()) > 0;
}

// Sets every carried field of `m` to a value no other field shares (bools
// alternate, `flip` inverts them), two entries per repeated field.
void Fill(const std::string& top, Message* m, int* counter, bool flip,
          bool zero_status = false) {
  const Reflection* r = m->GetReflection();
  const auto* d = m->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (NotCarried(top, *m, f)) continue;
    // The counter is shared with the nested calls through the pointer and is raised before use, so
    // numbers start at 1 and no plain int32 or int64 field is filled with zero by accident.
    const int n = ++*counter;
    // Status fields of listing entries are set to zero, not skipped: Marshal sends them, and the
    // final comparison tells a field that is set to zero from one that is absent.
    const bool zero =
        zero_status && (f->name() == "ErrCode" || f->name() == "ErrMsg");
    // The closing 0xff byte is never valid in UTF-8, so the trip also proves that text passes
    // through as raw bytes.
    const std::string text = zero ? "" : fmt::format("{}-{}\xff", f->name(), n);
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        r->SetInt32(m, f, zero ? 0 : (flip ? -n : n));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        // Shifting by 33 leaves the low 32 bits empty: n = 1 gives 8589934592, which a conversion
        // that narrowed to int32 would turn into 0.
        r->SetInt64(m, f, (flip ? -1 : 1) * (int64_t{n} << 33));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        // With flip off, an even n gives true and an odd n false. Two bools may therefore share a
        // value in one pass, but over both passes each of them has been true once and false once,
        // so a constant result is caught.
        r->SetBool(m, f, (n % 2 == 0) != flip);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        if (f->is_repeated()) {
          r->AddString(m, f, text + "a");
          // The explicit length 2 keeps the NUL byte, at which a plain literal would end. The two
          // entries differ, so a lost or reordered one shows up too.
          r->AddString(m, f, std::string("b\0", 2) + text);
        } else {
          r->SetString(m, f, text);
        }
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        // Entries of a VM listing carry no status of their own.
        const bool entry_status = d->name() == "ListVMResponse";
        // The counter runs on between the two entries, so their contents differ and swapped
        // entries would not compare equal.
        for (int k = 0; k < 2; ++k)
          Fill(top, r->AddMessage(m, f), counter, flip, entry_status);
        break;
      }
      default:
        // FAIL() returns from the enclosing function, which is why Fill returns void. A field type
        // without a case is thus reported instead of silently left out of the test.
        FAIL() << "unexpected field type of " << f->full_name();
    }
  }
}

// A typed test receives a single type parameter, so the record and its generated message are
// bundled into one.
template <typename R, typename M>
struct Pair {
  using Record = R;
  using Msg = M;
};

template <typename P>
class RecordRoundTrip : public ::testing::Test {};

using AllRecords = ::testing::Types<
    Pair<VolumeInfo, ::VolumeInfo>, Pair<Data, ::Data>,
    Pair<GetTransportInfoResponse, ::GetTransportInfoResponse>,
    Pair<GetTransportHostInfoRequest, ::GetTransportHostInfoRequest>,
    Pair<GetTransportFreeAttachNumResponse,
         ::GetTransportFreeAttachNumResponse>,
    Pair<SetupTaskTransportRequest, ::SetupTaskTransportRequest>,
    Pair<SetupTaskTransportResponse, ::SetupTaskTransportResponse>,
    Pair<CreateTransportSnapshotRequest, ::CreateTransportSnapshotRequest>,
    Pair<CreateTransportSnapshotResponse, ::CreateTransportSnapshotResponse>,
    Pair<AskTransportV2VRequest, ::AskTransportV2VRequest>,
    Pair<AskTransportV2VResponse, ::AskTransportV2VResponse>,
    Pair<RemoveTaskTransportRequest, ::RemoveTaskTransportRequest>,
    Pair<RemoveTaskTransportResponse, ::RemoveTaskTransportResponse>,
    Pair<ListVMRequest, ::ListVMRequest>,
    Pair<ListVMResponse, ::ListVMResponse>,
    Pair<GetHostInfoResponse, ::GetHostInfoResponse>,
    Pair<GetHostInfoRequest, ::GetHostInfoRequest>,
    Pair<CreateHostSnapshotRequest, ::CreateHostSnapshotRequest>,
    Pair<CreateHostSnapshotResponse, ::CreateHostSnapshotResponse>,
    Pair<RemoveTaskHostRequest, ::RemoveTaskHostRequest>,
    Pair<RemoveTaskHostResponse, ::RemoveTaskHostResponse>,
    Pair<PushDataRequest, ::PushDataRequest>,
    Pair<PushBootDataRequest, ::PushBootDataRequest>,
    Pair<PushDataResponse, ::PushDataResponse>,
    Pair<PushMsgRequest, ::PushMsgRequest>,
    Pair<PushMsgResponse, ::PushMsgResponse>>;
// The list is kept by hand: a new record gets the typed tests only once its pair is added to
// AllRecords.
TYPED_TEST_SUITE(RecordRoundTrip, AllRecords);

// Every carried field survives message -> record -> message unchanged, and
// each lands in its own record field (values are distinct per field).
TYPED_TEST(RecordRoundTrip, CarriesEveryField) {
  using Record = typename TypeParam::Record;
  using Msg = typename TypeParam::Msg;
  for (bool flip : {false, true}) {
    SCOPED_TRACE(flip ? "flipped" : "plain");
    Msg original;
    int counter = 0;
    Fill(original.GetDescriptor()->name(), &original, &counter, flip);
    // Guards the test's own input: had Fill skipped a required field, the decode below would fail
    // for a reason unrelated to the record.
    ASSERT_TRUE(original.IsInitialized());

    Record rec;
    ASSERT_TRUE(rec.Unmarshal(original.SerializeAsString()));
    // A decode that reported success without copying anything would stop here.
    EXPECT_NE(rec, Record{});
    auto bytes = rec.Marshal();
    ASSERT_TRUE(bytes);
    Msg back;
    ASSERT_TRUE(back.ParseFromString(*bytes));
    // Equals also compares presence. It can hold only because Fill sets exactly the fields that
    // Marshal sends, including those with a zero value.
    EXPECT_TRUE(
        google::protobuf::util::MessageDifferencer::Equals(original, back))
        << "sent:\n"
        << original.DebugString() << "got back:\n"
        << back.DebugString();

    Record again;
    ASSERT_TRUE(again.Unmarshal(*bytes));
    EXPECT_EQ(again, rec);
  }
}

// A zero record still sends every field, so the peer's required-field check
// passes.
TYPED_TEST(RecordRoundTrip, ZeroRecordSendsEveryField) {
  using Msg = typename TypeParam::Msg;
  auto bytes = typename TypeParam::Record{}.Marshal();
  ASSERT_TRUE(bytes);
  Msg m;
  // ParseFromString fails when a required field is missing, so this line covers the required ones;
  // the loop below extends the check to optional fields.
  ASSERT_TRUE(m.ParseFromString(*bytes));
  const auto* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    // HasField may not be called on a repeated field, and an empty list leaves no trace on the
    // wire anyway.
    if (d->field(i)->is_repeated()) continue;
    EXPECT_TRUE(m.GetReflection()->HasField(m, d->field(i)))
        << d->field(i)->name();
  }
}

// 08 is field 1 as a varint (1 << 3 | 0) with value 00; 12 is field 2 as length-delimited (2 << 3
// | 2) with length 00.
TEST(RecordsTest, EmptyStatusResponseIsFourBytes) {
  auto bytes = SetupTaskTransportResponse{}.Marshal();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Hex(*bytes), "08 00 12 00");
}

// Protobuf sign-extends an int32 to 64 bits before encoding it. At 7 bits per byte, -1 takes nine
// ff bytes and a final 01 after the tag.
TEST(RecordsTest, NegativeInt32IsATenByteVarint) {
  PushMsgResponse resp;
  resp.ErrCode = -1;
  auto bytes = resp.Marshal();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Hex(*bytes), "08 ff ff ff ff ff ff ff ff ff 01 12 00");
  PushMsgResponse back;
  ASSERT_TRUE(back.Unmarshal(*bytes));
  EXPECT_EQ(back.ErrCode, -1);
}

// Every field differs from its zero value, so in the tests below a zero or empty result means the
// field was dropped.
VolumeInfo SampleVolume() {
  VolumeInfo v;
  v.Path = "/dev/sda1";
  v.Type = "partition";
  v.FileSystem = "ext4";
  v.Capacity = 1 << 30;
  v.UseType = "root";
  v.MountPoint = "/";
  v.MappedDevice = "/dev/vdb";
  v.MappedUuid = "uuid-1";
  v.FreeSpace = 5;
  v.CanNotBeMigrated = true;
  v.CanNotBeMigratedReason = "busy";
  v.DiskGroup = "disk0";
  v.RootPartitionNum = 2;
  v.BootPartitionNum = 1;
  return v;
}

TEST(RecordsTest, SetupRequestCarriesTheMappingButNotTheVerdict) {
  SetupTaskTransportRequest req;
  req.TaskID = "t1";
  req.VolumeInfos = {SampleVolume()};
  auto bytes = req.Marshal();
  ASSERT_TRUE(bytes);

  ::SetupTaskTransportRequest m;
  ASSERT_TRUE(m.ParseFromString(*bytes));
  ASSERT_EQ(m.volumeinfos_size(), 1);
  // The has_ accessors tell a field that was left out from one sent as zero; comparing values
  // alone would not.
  EXPECT_FALSE(m.volumeinfos(0).has_freespace());
  EXPECT_FALSE(m.volumeinfos(0).has_cannotbemigrated());
  EXPECT_FALSE(m.volumeinfos(0).has_cannotbemigratedreason());
  EXPECT_EQ(m.volumeinfos(0).mappeddevice(), "/dev/vdb");

  // Sent by a peer anyway: still not taken.
  m.mutable_volumeinfos(0)->set_freespace(7);
  SetupTaskTransportRequest back;
  ASSERT_TRUE(back.Unmarshal(m.SerializeAsString()));
  EXPECT_EQ(back.VolumeInfos[0].FreeSpace, 0);
  EXPECT_EQ(back.VolumeInfos[0].MappedUuid, "uuid-1");

  // A volume without its optional mapping decodes with empty texts.
  m.mutable_volumeinfos(0)->clear_mappeddevice();
  m.mutable_volumeinfos(0)->clear_mappeduuid();
  // `back` still holds the mapping of the previous decode, so the empty texts also show that
  // Unmarshal replaces old contents and does not merge into them.
  ASSERT_TRUE(back.Unmarshal(m.SerializeAsString()));
  EXPECT_EQ(back.VolumeInfos[0].MappedDevice, "");
  EXPECT_EQ(back.VolumeInfos[0].MappedUuid, "");
}

TEST(RecordsTest, HostDescriptionCarriesTheVerdictButNotTheMapping) {
  GetHostInfoResponse host;
  host.VolumeInfos = {SampleVolume()};
  auto bytes = host.Marshal();
  ASSERT_TRUE(bytes);
  ::GetHostInfoResponse m;
  ASSERT_TRUE(m.ParseFromString(*bytes));
  EXPECT_FALSE(m.volumeinfos(0).has_mappeddevice());
  EXPECT_FALSE(m.volumeinfos(0).has_mappeduuid());
  EXPECT_EQ(m.volumeinfos(0).freespace(), 5);

  // A peer that leaves out the optional verdict fields, and sends a mapping.
  auto* v = m.mutable_volumeinfos(0);
  v->clear_freespace();
  v->clear_cannotbemigrated();
  v->clear_cannotbemigratedreason();
  v->set_mappeddevice("/dev/vdc");
  GetHostInfoResponse back;
  // Succeeds although three fields were cleared, as they are optional; DiskGroup, checked last,
  // shows the rest of the volume was still copied.
  ASSERT_TRUE(back.Unmarshal(m.SerializeAsString()));
  EXPECT_EQ(back.VolumeInfos[0].FreeSpace, 0);
  EXPECT_FALSE(back.VolumeInfos[0].CanNotBeMigrated);
  EXPECT_EQ(back.VolumeInfos[0].CanNotBeMigratedReason, "");
  EXPECT_EQ(back.VolumeInfos[0].MappedDevice, "");
  EXPECT_EQ(back.VolumeInfos[0].DiskGroup, "disk0");
}

// The two directions differ on purpose here: the entries' ErrCode 3 is present in the encoded
// bytes, yet reads as 0 after decoding, while the list's own status 4 survives.
TEST(RecordsTest, ListingEntriesDropTheirOwnStatus) {
  ListVMResponse list;
  list.ErrCode = 4;
  list.ErrMsg = "partial";
  list.VMInfos.resize(2);
  list.VMInfos[0].ErrCode = 3;
  list.VMInfos[0].ErrMsg = "vm error";
  list.VMInfos[0].VMName = "vm0";
  list.VMInfos[1].ErrCode = 3;
  list.VMInfos[1].VolumeInfos = {SampleVolume()};
  auto bytes = list.Marshal();
  ASSERT_TRUE(bytes);

  ::ListVMResponse m;
  ASSERT_TRUE(m.ParseFromString(*bytes));
  EXPECT_EQ(m.vminfos(0).errcode(), 3)
      << "Marshal sends every field of an entry";

  ListVMResponse back;
  ASSERT_TRUE(back.Unmarshal(*bytes));
  EXPECT_EQ(back.ErrCode, 4);
  EXPECT_EQ(back.ErrMsg, "partial");
  ASSERT_EQ(back.VMInfos.size(), 2u);
  for (const auto& vm : back.VMInfos) {
    EXPECT_EQ(vm.ErrCode, 0);
    EXPECT_EQ(vm.ErrMsg, "");
  }
  EXPECT_EQ(back.VMInfos[0].VMName, "vm0");
  EXPECT_EQ(back.VMInfos[1].VolumeInfos[0].MappedDevice, "")
      << "host subset applies in listings";
  EXPECT_EQ(back.VMInfos[1].VolumeInfos[0].FreeSpace, 5);
}

// Decode failures: exact texts, the condition, and the record left alone.
TEST(RecordsTest, DecodeFailures) {
  ::SetupTaskTransportRequest no_disk_group;
  no_disk_group.set_taskid("t");
  no_disk_group.set_hostostype("linux");
  no_disk_group.set_hostosname("os");
  no_disk_group.set_kernelver("5");
  no_disk_group.set_needv2v(false);
  no_disk_group.set_agent(true);
  // This volume has its required fields except DiskGroup. The message must be written with
  // SerializePartialAsString, since the ordinary call expects an initialised message.
  auto* v = no_disk_group.add_volumeinfos();
  v->set_path("p");
  v->set_type("t");
  v->set_filesystem("f");
  v->set_capacity(1);
  v->set_usetype("u");
  v->set_mountpoint("/");
  v->set_rootpartitionnum(1);
  v->set_bootpartitionnum(0);

  ::SetupTaskTransportRequest no_task_id = no_disk_group;
  // Being a copy, this message lacks both TaskID and the nested DiskGroup, so the expected text
  // shows which of the two is reported.
  no_task_id.clear_taskid();

  // In the last case the byte 0x0f splits into field 1 and wire type 7, a type the encoding does
  // not define.
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"nested required field", no_disk_group.SerializePartialAsString(),
       "proto: required field \"VolumeInfos[0].DiskGroup\" not set"},
      {"top-level field is named first", no_task_id.SerializePartialAsString(),
       "proto: required field \"TaskID\" not set"},
      {"truncated", no_disk_group.SerializePartialAsString().substr(0, 5),
       "proto: cannot parse invalid wire-format data"},
      {"wire kind 7", "\x0f", "proto: cannot parse invalid wire-format data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupTaskTransportRequest rec;
    rec.TaskID = "kept";
    rec.VolumeInfos = {SampleVolume()};
    // The record is filled beforehand, nested volume included, so a partial overwrite during a
    // failed decode would differ from this copy.
    const SetupTaskTransportRequest before = rec;
    auto s = rec.Unmarshal(c.bytes);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_TRUE(s.error().Is(Errc::kInvalid));
    EXPECT_EQ(rec, before);
  }
}

// Zero bytes are a well-formed message without fields, so parsing succeeds and it is the
// required-field check that refuses it.
TEST(RecordsTest, EmptyValueLacksTaskID) {
  AskTransportV2VRequest req;
  auto s = req.Unmarshal("");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "proto: required field \"TaskID\" not set");
}

TEST(RecordsTest, UnknownFieldsAreIgnored) {
  AskTransportV2VRequest req;
  req.TaskID = "t9";
  auto bytes = req.Marshal();
  ASSERT_TRUE(bytes);
  // field 99 varint, field 100 fixed32, field 101 bytes
  const std::string unknown =
      "\x98\x06\x05\xa5\x06\x01\x02\x03\x04\xaa\x06\x02hi";
  // The unknown fields come first, so the decoder must skip each by its wire type to reach TaskID.
  // For example 98 06 is 792, that is 99 << 3 with type 0.
  AskTransportV2VRequest back;
  ASSERT_TRUE(back.Unmarshal(unknown + *bytes));
  EXPECT_EQ(back.TaskID, "t9");
}

// Text fields may carry any bytes; neither direction may make protobuf log.
TEST(RecordsTest, ProtobufStaysSilent) {
  ::testing::internal::CaptureStderr();
  PushMsgRequest msg;
  msg.TaskID = "\xff\xfe not utf-8";
  // c3 opens a two-byte UTF-8 sequence that 28 cannot continue; the length 3 keeps the final NUL.
  msg.Msg = std::string("\xc3\x28\0", 3);
  auto bytes = msg.Marshal();
  PushMsgRequest back;
  // Outcomes are stored and checked only after the capture has ended, since an early return would
  // leave stderr redirected. The && keeps a failed Marshal from being dereferenced.
  const bool decoded = bytes && back.Unmarshal(*bytes).has_value();
  // The field announces 5 bytes but only 2 follow. The literal is split because "ab" would
  // otherwise be read as more hex digits of the \x05 escape.
  const bool garbage = AskTransportV2VRequest{}
                           .Unmarshal(
                               "\x0a\x05"
                               "ab")
                           .has_value();
  const bool missing = AskTransportV2VRequest{}.Unmarshal("").has_value();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(decoded);
  EXPECT_EQ(back, msg);
  EXPECT_FALSE(garbage);
  EXPECT_FALSE(missing);
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace kestrova::wire
