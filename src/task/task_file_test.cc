#include "task/task_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proc/runner.h"
#include "task/testing.h"

namespace kestrova::task {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempDir;

// Default paths and a fake runner are enough, because encoding, decoding and saving run no tools.
// Tests that inspect log lines pass their own logger.
std::shared_ptr<Task> NewTask(const log::Logger& logger = log::Logger()) {
  return std::make_shared<Task>(Paths{}, std::make_shared<proc::FakeRunner>(),
                                logger);
}

// Must be changed together with kSampleJson. Some fields, such as TransportAddr and NeedBootFill,
// are left alone so that the text also shows how empty and false values are written.
std::shared_ptr<Task> SampleTask() {
  auto t = NewTask();
  t->ID = "t1";
  t->ConductorAddr = "10.0.0.1:9900";
  t->HostAddr = "10.0.0.2:9902";
  t->HostOsType = "linux";
  t->HostOsName = "CentOS 7";
  t->KernelVer = "3.10.0";
  wire::VolumeInfo v;
  v.Path = "/";
  v.Type = "part";
  v.FileSystem = "xfs";
  // 10 GiB does not fit in 32 bits, so a narrowed capacity would show up in the comparison.
  v.Capacity = 10737418240;
  v.UseType = "root";
  v.MountPoint = "/";
  v.MappedDevice = "/dev/vdb";
  v.MappedUuid = "bbbbbbbb-1111-2222-3333-444444444444";
  v.FreeSpace = 1024;
  v.RootPartitionNum = 1;
  t->VolumeInfos.push_back(v);
  // Given out of order on purpose of sorting: the file must list "", "/", "/Boot", "/boot",
  // because 'B' (0x42) is a lower byte than 'b' (0x62).
  t->VolumeMap = {{"/boot", "/dev/vdb1"},
                  {"/", "/dev/vdb2"},
                  {"", "/dev/vdb1"},
                  {"/Boot", "x"}};
  t->Compressed = true;
  t->SnapshotTimes = 2;
  t->SnapshotSize = 1000;
  t->Progress = 50;
  t->IsV2VRunning = true;
  t->NeedV2V = true;
  t->Agent = true;
  t->LastPredictDoneRecordTime = 1700000000;
  t->LastReceivedSize = 500;
  t->SecsPerTrack = 63;
  t->Headers = 255;
  return t;
}

// Compared byte for byte, so key order, spacing and default values all count.
constexpr std::string_view kSampleJson =
    R"({"ID":"t1","ConductorAddr":"10.0.0.1:9900","TransportAddr":"","HostAddr":"10.0.0.2:9902",)"
    R"("HostOsType":"linux","HostOsName":"CentOS 7","KernelVer":"3.10.0","VolumeInfos":[)"
    R"({"Path":"/","Type":"part","FileSystem":"xfs","Capacity":10737418240,"UseType":"root",)"
    R"("MountPoint":"/","MappedDevice":"/dev/vdb","MappedUuid":"bbbbbbbb-1111-2222-3333-444444444444",)"
    R"("FreeSpace":1024,"CanNotBeMigrated":false,"CanNotBeMigratedReason":"","DiskGroup":"",)"
    R"("RootPartitionNum":1,"BootPartitionNum":0}],)"
    R"("VolumeMap":{"":"/dev/vdb1","/":"/dev/vdb2","/Boot":"x","/boot":"/dev/vdb1"},)"
    R"("Compressed":true,"SnapshotTimes":2,"SnapshotSize":1000,"Progress":50,"NeedBootFill":false,)"
    R"("IsV2VRunning":true,"NeedV2V":true,"Agent":true,"LowRedHatVersion":false,)"
    R"("LastPredictDoneRecordTime":1700000000,"LastReceivedSize":500,"Mutex":{},)"
    R"("SecsPerTrack":63,"Headers":255,"Logger":{}})";

TEST(TaskFileTest, EncodesFieldsInRecordOrderWithoutWhitespace) {
  auto data = EncodeTask(*SampleTask());
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(*data, kSampleJson);
}

TEST(TaskFileTest, DecodeRestoresEveryField) {
  auto t = NewTask();
  ASSERT_TRUE(DecodeTask(kSampleJson, *t));
  // Comparing the re-encoded text covers the volumes and the map as well, without a field-by-field
  // list.
  auto again = EncodeTask(*t);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kSampleJson);
}

TEST(TaskFileTest, FirmwareIsWrittenOnlyOnceDecidedAndReadBack) {
  auto t = SampleTask();
  t->SourceFirmware = "uefi";
  t->TargetFirmware = "bios";
  auto data = EncodeTask(*t);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_NE(data->find(R"("Headers":255,"SourceFirmware":"uefi",)"
                       R"("TargetFirmware":"bios","Logger":{}})"),
            std::string::npos)
      << *data;
  auto back = NewTask();
  ASSERT_TRUE(DecodeTask(*data, *back));
  EXPECT_EQ(back->SourceFirmware, "uefi");
  EXPECT_EQ(back->TargetFirmware, "bios");
}

// "Mutex" and "Logger" carry values of other shapes than the encoder writes; they pass because the
// decoder never looks at them. The unknown key inside a volume checks that DecodeVolume is as
// tolerant as DecodeTask.
TEST(TaskFileTest, DecodeIgnoresUnknownKeysMutexLoggerAndNulls) {
  auto t = NewTask();
  auto st = DecodeTask(
      R"({"ID":"x","Extra":[1,{"a":2}],"Mutex":{"state":1,"sema":0},"Logger":"anything",)"
      R"("KernelVer":null,"VolumeInfos":[{"Path":"/","Unknown":true}]})",
      *t);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(t->ID, "x");
  EXPECT_EQ(t->KernelVer, "");
  ASSERT_EQ(t->VolumeInfos.size(), 1u);
  EXPECT_EQ(t->VolumeInfos[0].Path, "/");

  auto empty = NewTask();
  ASSERT_TRUE(DecodeTask("{}", *empty));
  EXPECT_EQ(empty->ID, "");
  EXPECT_TRUE(empty->VolumeInfos.empty());
}

TEST(TaskFileTest, DecodeRefusesMalformedAndWrongTypedContent) {
  // The numeric cases sit just past a limit or on the wrong side of it: 2147483648 is one more
  // than int32_t holds, 70000 exceeds 65535, and -1 takes the signed branch of the integer reader.
  // The expected texts are fragments, since the parser's own wording follows "json: ".
  static const struct {
    std::string_view text;
    std::string_view error;
  } kCases[] = {
      {R"({"ID":)", "json: "},
      {R"({"ID":"a"} trailing)", "json: "},
      {"", "json: "},
      {"[]", "cannot unmarshal array into field Task"},
      {R"({"ID":5})",
       "cannot unmarshal number into field Task.ID of type string"},
      {R"({"SnapshotTimes":"2"})",
       "cannot unmarshal string into field Task.SnapshotTimes"},
      {R"({"SnapshotTimes":2147483648})",
       "number 2147483648 into field Task.SnapshotTimes"},
      {R"({"SecsPerTrack":70000})",
       "number 70000 into field Task.SecsPerTrack of type uint16"},
      {R"({"Headers":-1})", "number -1 into field Task.Headers of type uint16"},
      {R"({"Progress":1.5})", "number 1.5 into field Task.Progress"},
      {R"({"Compressed":"true"})", "into field Task.Compressed of type bool"},
      {R"({"VolumeInfos":{}})",
       "cannot unmarshal object into field Task.VolumeInfos"},
      {R"({"VolumeInfos":[1]})",
       "cannot unmarshal number into field Task.VolumeInfos"},
      {R"({"VolumeInfos":[{"Capacity":"1"}]})",
       "into field VolumeInfo.Capacity of type int64"},
      {R"({"VolumeMap":{"/":1}})",
       "cannot unmarshal number into field Task.VolumeMap"},
  };
  for (const auto& c : kCases) {
    // A new task for each case, as a failed decode may leave fields behind.
    auto t = NewTask();
    auto st = DecodeTask(c.text, *t);
    ASSERT_FALSE(st) << c.text;
    EXPECT_TRUE(st.error().Is(Errc::kInvalid)) << c.text;
    EXPECT_THAT(st.error().text(), HasSubstr(c.error)) << c.text;
  }
}

TEST(TaskFileTest, InvalidUtf8IsReplacedNotFatal) {
  auto t = NewTask();
  t->ID = "t";
  // The byte 0xFF cannot occur in valid UTF-8. The expected EF BF BD is U+FFFD in UTF-8, one
  // replacement for the one bad byte, with the text around it intact.
  t->HostOsName = "bad \xff name";
  auto data = EncodeTask(*t);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_THAT(*data, HasSubstr("\"HostOsName\":\"bad \xEF\xBF\xBD name\""));
}

TEST(TaskFileTest, MarshalToDiskWritesFileWithMode0660) {
  TempDir tmp;
  auto t = SampleTask();
  ::umask(022);
  t->MarshalToDisk(tmp.path());
  std::string path = tmp / "task_t1";
  EXPECT_EQ(testing::ReadText(path), kSampleJson);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A umask of 022 would reduce 0660 to 0640 at creation, so seeing 0660 shows that the mode is
  // set in spite of the umask.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // A second write replaces the content whole.
  t->VolumeInfos.clear();
  // The new content is shorter than the old, so leftovers of the first write would be noticed if
  // it were not replaced.
  t->MarshalToDisk(tmp.path());
  EXPECT_THAT(testing::ReadText(path), HasSubstr("\"VolumeInfos\":[]"));
}

// MarshalToDisk returns nothing, so the log entry is the only sign of the failure. The directory
// is never created, which makes the write fail.
TEST(TaskFileTest, MarshalToDiskLogsWriteFailure) {
  TempDir tmp;
  LogCapture logs;
  auto t = NewTask(logs.logger);
  t->ID = "t9";
  t->MarshalToDisk(tmp / "missing-dir");
  auto entries = logs.With("error to write marshal task to disk");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["TaskID"], "t9");
  EXPECT_THAT(entries[0]["error"].get<std::string>(),
              HasSubstr("no such file or directory"));
}

// The limit is exact: the longest accepted ID is written, one byte more is
// refused by the check and would indeed fail to be written.
TEST(TaskFileTest, TaskIDLengthLimitMatchesWhatCanBeWritten) {
  TempDir tmp;
  LogCapture logs;
  // With 242 bytes the temporary name is 1 + 5 + 242 + 7 = 255 bytes, exactly the limit; with 243
  // it is 256.
  for (size_t len : {kMaxTaskIDBytes, kMaxTaskIDBytes + 1}) {
    SCOPED_TRACE(len);
    const bool fits = len == kMaxTaskIDBytes;
    auto t = NewTask(logs.logger);
    t->ID = std::string(len, 'x');
    auto st = CheckTaskFileName(t->ID);
    EXPECT_EQ(static_cast<bool>(st), fits);
    if (!st) {
      EXPECT_TRUE(st.error().Is(Errc::kInvalid));
      EXPECT_EQ(st.error().text(),
                "invalid TaskID: 243 bytes long, a task file name holds a "
                "TaskID of at most 242 bytes");
    }
    // Called even for the refused ID, to show that the file system draws the line at the same
    // length as the check.
    t->MarshalToDisk(tmp.path());
    EXPECT_EQ(::access(TaskFilePath(tmp.path(), t->ID).c_str(), F_OK) == 0,
              fits);
  }
  // One entry in total: the ID that fits logs no failure.
  EXPECT_EQ(logs.Count("error to write marshal task to disk"), 1u);
}

}  // namespace
}  // namespace kestrova::task
