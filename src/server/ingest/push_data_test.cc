// Tests of the PushData and PushBootData handlers against plain files as the
// target devices, a FakeClient as every peer and a fixed clock; the opens and
// flushes of the targets are counted.
#include "server/ingest/push_data.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "peers/fake_client.h"
#include "server/ingest/md5.h"
#include "server/ingest/testing.h"
#include "task/device.h"
#include "task/testing.h"
#include "wire/codes.h"

namespace kestrova::server::ingest {
namespace {

using task::testing::LogCapture;
using task::testing::ReadText;
using task::testing::TempDir;
using task::testing::WriteText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::Zlib;

// Every test sees this one fixed second, so elapsed times come only from the
// LastPredictDoneRecordTime a test sets; requests sent one after another count as sent within the
// same second.
constexpr int64_t kNow = 1'700'000'000;
// Four 4096-byte ranges, enough room to place aligned and unaligned blocks with '.' filler between
// them, so a stray write shows up in a whole-disk comparison.
constexpr size_t kDiskSize = 16384;

// A block; Length defaults to the size of `buf`.
wire::Data Block(int64_t offset, std::string buf, int32_t length = -1,
                 bool all_zero = false) {
  // A negative `length` means the size of `buf`, which is read before the buffer is moved away. A
  // length of 0 is taken literally. A block with a negative Length can't be built here; a test has
  // to set the field afterwards.
  wire::Data d;
  d.Offset = offset;
  d.Length = length >= 0 ? length : static_cast<int32_t>(buf.size());
  d.AllZero = all_zero;
  d.Buf = std::move(buf);
  return d;
}

// Runs the real handlers against one registered task, "t1", whose volume /dev/sda1 maps to a plain
// file. Reads and writes go through the real file system; the clock, the retry wait, the open and
// the flush are replaced by wrappers that fix or record what happens. A test changes `task_`,
// `options_` or `services_` before it pushes, since the same objects are used for each request of
// that test.
class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Filled with '.' and not with zeros, so that a range zeroed by an all-zero block can be told
    // from one left alone.
    disk_ = tmp_ / "vdb1";
    WriteText(disk_, std::string(kDiskSize, '.'));
    std::filesystem::create_directories(tmp_ / "tasks");

    services_.config.TasksDir = tmp_ / "tasks";
    // Seconds between estimates. With the record time set one second back below, a plain push
    // falls inside the period and is reported with -1 as its estimate; a test that wants an
    // estimate moves the record time back by more than 10.
    services_.settings.PredictDoneTimeCalculatePeriod = 10;
    services_.settings.ProfileLoggingInterval = 5;
    services_.logger = logs_.logger;
    services_.registry = std::make_shared<task::Registry>();
    services_.client = client_;
    services_.profiles = std::make_shared<Profiles>();

    task_ = std::make_shared<task::Task>(Paths{}, nullptr, logs_.logger);
    task_->ID = "t1";
    task_->ConductorAddr = "10.0.0.1:9900";
    task_->VolumeMap = {{"/dev/sda1", disk_}};
    // A size of 1000 makes AlreadySend easy to read as progress: 100 is 10 %, 1000 ends the cycle
    // and 1200 passes it at 120 %.
    task_->SnapshotSize = 1000;
    task_->LastPredictDoneRecordTime = kNow - 1;
    services_.registry->AddTask(task_);

    options_.unix_now = [] { return kNow; };
    // Records the wait and returns at once, so tests of retries take no real time and can check
    // how long each wait would have been.
    options_.sleep = [this](std::chrono::seconds d) { sleeps_.push_back(d); };
    // Notes the path before the real open runs, so an attempt that fails is counted as well. A
    // target reused from an earlier request adds nothing to `opens_`.
    options_.open_target = [this](const std::string& path,
                                  const std::string& uuid) {
      opens_.push_back(path);
      return task::OpenTarget(Paths{}, path, uuid);
    };
    options_.fdatasync = [this](int fd) {
      // The number of reports already sent is taken at the moment of the flush; this is how a test
      // proves that a flush came before the conductor was told. The entry is added before the
      // failure check, so failed flushes are listed too.
      syncs_.push_back({PathOf(fd), client_->push_msg.Calls().size()});
      if (sync_errno_ != 0 && syncs_.back().path == sync_fails_) {
        errno = sync_errno_;
        return -1;
      }
      return ::fdatasync(fd);
    };
  }

  // The flush wrapper gets only a descriptor, so the path is read back from /proc. readlink does
  // not terminate its result, hence the explicit length; a failed lookup gives an empty string.
  // The link holds the resolved path, so comparing it with `disk_` relies on a temporary directory
  // reached without symlinks.
  static std::string PathOf(int fd) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // The targets flushed, in order.
  std::vector<std::string> Synced() const {
    std::vector<std::string> out;
    for (const auto& s : syncs_) out.push_back(s.path);
    return out;
  }

  // An encoded PushDataRequest for /dev/sda1 with the right digest.
  std::string PushData(std::vector<wire::Data> datas,
                       int64_t already_send = 100,
                       int64_t compressed_send = -1) {
    // CompressedSend equal to AlreadySend tells the handler that the source did not compress on
    // its own; a different value makes it inflate the blocks even when the task is not marked
    // compressed.
    wire::PushDataRequest req;
    req.TaskID = "t1";
    req.SrcVolumePath = "/dev/sda1";
    req.AlreadySend = already_send;
    req.CompressedSend = compressed_send >= 0 ? compressed_send : already_send;
    // Has to come before the move on the next line, or the digest would be that of an empty list
    // and the handler would refuse the request.
    req.MD5 = GetMD5(datas);
    req.Datas = std::move(datas);
    return req.Marshal().value();
  }

  // The request is read in place from `value`, so the string must live through the call; a
  // temporary passed by the caller does, as it lasts until the end of the full expression.
  Outcome<wire::PushDataResponse> Push(const std::string& value) {
    return processPushDataRequest(services_, Request{value, ""}, options_);
  }
  Outcome<wire::PushDataResponse> PushBoot(const std::string& value) {
    return processPushBootDataRequest(services_, Request{value, ""}, options_);
  }

  std::string Disk() const { return ReadText(disk_); }

  // The reports in the order sent, each as "progress,estimate,bytes sent". "10,-1,100" is 10 %
  // with no estimate after 100 bytes; "100,0,1000" is a finished cycle with no seconds left. The
  // code and the conductor's address are checked on the way, so each test that reads the reports
  // covers those as well.
  std::vector<std::string> Progress() const {
    std::vector<std::string> out;
    for (const auto& c : client_->push_msg.Calls()) {
      EXPECT_EQ(c.req.Code, 100);
      EXPECT_EQ(c.addr, "10.0.0.1:9900");
      out.push_back(c.req.CodeValue);
    }
    return out;
  }

  // The write details line (the debug line starting with the header).
  std::string Details() const {
    for (const auto& line : logs_.sink->Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      std::string msg = j.value("msg", "");
      if (msg.rfind("PushDataRequest Write Details", 0) == 0) return msg;
    }
    return "";
  }

  // Declared first and therefore destroyed last, after the task and the targets it may still hold
  // open in this directory.
  TempDir tmp_;
  LogCapture logs_;
  std::string disk_;
  // The same object is handed to `services_`, so what the handlers send can be inspected here.
  std::shared_ptr<peers::FakeClient> client_ =
      std::make_shared<peers::FakeClient>();
  Services services_;
  std::shared_ptr<task::Task> task_;
  Options options_;
  std::vector<std::chrono::seconds> sleeps_;
  std::vector<std::string> opens_;  // every target opened, in order
  // One flush attempt, successful or not.
  struct Sync {
    std::string path;
    size_t reports_before;  // progress reports already sent then
  };
  std::vector<Sync> syncs_;
  std::string sync_fails_;  // this target's flush fails with sync_errno_
  // 0 turns the failure off even while `sync_fails_` still names a target, which lets a test fail
  // one flush and then have the retry succeed.
  int sync_errno_ = 0;
};

// Mixes data blocks with an all-zero one and sends them out of offset order, to show that each
// lands by its own offset and that the details line keeps the request's order.
TEST_F(IngestTest, WritesBlocksAtTheirOffsetsAndReportsProgress) {
  auto out = Push(PushData(
      {Block(0, "abcd"), Block(4096, "", 4096, true), Block(8, "xyz")}));
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(out.response.ErrCode, 0);

  std::string want(kDiskSize, '.');
  want.replace(0, 4, "abcd");
  want.replace(4096, 4096, 4096, '\0');  // the all-zero block, zeroed
  want.replace(8, 3, "xyz");
  EXPECT_EQ(Disk(), want);
  EXPECT_EQ(Details(),
            "PushDataRequest Write Details Offset/Size: 0/4 4096/true 8/3");

  auto found = logs_.With("PushDataReqeust");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["level"], "debug");
  EXPECT_EQ(found[0]["mappedDevice"], disk_);
  EXPECT_EQ(found[0]["Total"], 1000);

  // Raised to 10 % within the prediction period: reported without estimate,
  // and the task file follows.
  EXPECT_THAT(Progress(), ElementsAre("10,-1,100"));
  EXPECT_EQ(task_->Progress, 10);
  EXPECT_THAT(ReadText(tmp_ / "tasks/task_t1"), HasSubstr("\"Progress\":10"));
  auto profile = services_.profiles->Snapshot().at("write");
  // The all-zero block takes no sample: two writes count, and their 4 + 3 bytes make the total of
  // 7.
  EXPECT_EQ(profile.Count, 2);
  EXPECT_EQ(profile.TotalSize, 7);
}

// A volume without a VolumeMap entry is normally refused, but the ESP of a UEFI source going to a
// BIOS target is accepted and its blocks dropped. Its bytes still count towards progress, as the
// source includes them in AlreadySend.
TEST_F(IngestTest, EspOfABiosTargetIsTakenAndLandsNowhere) {
  // The source's ESP (sda1) has no place on a BIOS target; its disk would
  // be the root's (vdb) or one of its own (esp.img).
  const std::string esp_disk = tmp_ / "esp.img";
  WriteText(esp_disk, std::string(kDiskSize, '.'));
  wire::VolumeInfo esp;
  esp.Path = "/dev/sda1";
  esp.Type = "part";
  esp.UseType = "data";
  esp.FileSystem = "vfat";
  esp.MountPoint = "/boot/efi";
  // The volume's info names a device although VolumeMap has no entry for it. A handler that fell
  // back to this field would write to esp.img, which the test would notice.
  esp.MappedDevice = esp_disk;
  wire::VolumeInfo root;
  root.Path = "/dev/sda2";
  root.Type = "part";
  root.UseType = "root";
  root.FileSystem = "ext4";
  root.MountPoint = "/";
  root.MappedDevice = disk_;
  task_->VolumeInfos = {esp, root};
  task_->VolumeMap = {{"/dev/sda2", disk_}};
  task_->SourceFirmware = "uefi";
  task_->TargetFirmware = "bios";
  // Like the fixture's PushData, but with the source volume as a parameter.
  auto push = [&](const std::string& path, std::vector<wire::Data> datas,
                  int64_t sent) {
    wire::PushDataRequest req;
    req.TaskID = "t1";
    req.SrcVolumePath = path;
    req.AlreadySend = req.CompressedSend = sent;
    req.MD5 = GetMD5(datas);
    req.Datas = std::move(datas);
    return Push(req.Marshal().value());
  };
  const std::string untouched(kDiskSize, '.');

  auto out =
      push("/dev/sda1", {Block(0, "EFI!"), Block(512, "", 512, true)}, 400);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(Disk(), untouched);
  EXPECT_EQ(ReadText(esp_disk), untouched);
  // Dropped blocks must not open a target either; there is no device whose serial could be
  // checked.
  EXPECT_THAT(opens_, IsEmpty());

  ASSERT_FALSE(push("/dev/sda2", {Block(0, "root")}, 700).error);
  // The ESP's stream may be the one that completes the cycle.
  out = push("/dev/sda1", {Block(1024, "more")}, 1000);
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(Disk(), "root" + untouched.substr(4));
  EXPECT_EQ(ReadText(esp_disk), untouched);
  EXPECT_THAT(opens_, ElementsAre(disk_));
  EXPECT_THAT(Progress(), ElementsAre("40,-1,400", "70,-1,700", "100,0,1000"));
  EXPECT_THAT(Synced(), ElementsAre(disk_));

  // Laid out for UEFI the ESP has a partition of its own; without its
  // entry nothing may take its blocks.
  task_->TargetFirmware = "uefi";
  out = push("/dev/sda1", {Block(0, "EFI!")}, 1000);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "map device not found");
  EXPECT_EQ(ReadText(esp_disk), untouched);
}

TEST_F(IngestTest, Digest) {
  // The uppercase form of the right digest is refused.
  wire::PushDataRequest req;
  req.TaskID = "t1";
  req.SrcVolumePath = "/dev/sda1";
  req.Datas = {Block(0, "abc")};
  // The right MD5 of "abc" apart from its case. The digest is compared as text against lowercase
  // hex, and the error shows the computed value first and the received one second.
  req.MD5 = "900150983CD24FB0D6963F7D28E17F72";
  auto out = Push(req.Marshal().value());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.response.ErrCode, 101);
  EXPECT_EQ(
      out.error->text(),
      "md5 checkfailed "
      "(900150983cd24fb0d6963f7d28e17f72/900150983CD24FB0D6963F7D28E17F72");
  auto lines = logs_.With("PushDataRequest");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["TaskID"], "t1");
  // The digest is checked before the first write, so a refused request leaves the device as it
  // was.
  EXPECT_EQ(Disk(), std::string(kDiskSize, '.'));

  // No blocks and the digest of nothing: nothing written, progress still moves.
  out = Push(PushData({}, 300));
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(Disk(), std::string(kDiskSize, '.'));
  EXPECT_THAT(Progress(), ElementsAre("30,-1,300"));
}

// Blocks are inflated for either of two reasons: the task is marked compressed, or CompressedSend
// differs from AlreadySend. Both must land the same 3000 bytes; only the heading of the details
// line differs, with "Compressed" named just for the task's own setting.
TEST_F(IngestTest, CompressedBlocks) {
  const std::string a(3000, 'a');
  const std::string za = Zlib(a);
  struct Case {
    const char* name;
    bool task_compressed;
    int64_t compressed_send;  // differs from AlreadySend (100) when the source
                              // compressed
    std::string details;
  } cases[] = {
      {"task compressed", true, 100,
       fmt::format(
           "PushDataRequest Write Details Offset/Compressed/Size: 10/{}/3000",
           za.size())},
      {"source compressed on its own", false, 40,
       fmt::format("PushDataRequest Write Details Offset/Size: 10/{}/3000",
                   za.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The disk and the log are renewed for each case; otherwise the first case's data would
    // satisfy the second, and Details() would return the first case's line.
    WriteText(disk_, std::string(kDiskSize, '.'));
    logs_.sink = std::make_shared<log::MemorySink>();
    services_.logger = logs_.logger =
        log::Logger(logs_.sink, log::Level::kDebug);
    task_->Compressed = c.task_compressed;
    // The block carries the compressed bytes while Length is the inflated size, 3000, against
    // which the result is checked.
    auto out = Push(PushData({Block(10, za, 3000)}, 100, c.compressed_send));
    ASSERT_FALSE(out.error) << out.error->text();
    EXPECT_EQ(Disk().substr(10, 3000), a);
    EXPECT_EQ(Disk().substr(3010), std::string(kDiskSize - 3010, '.'));
    EXPECT_EQ(Details(), c.details);
  }
}

// Each request has a good block in front of the bad one. The good one stays on the disk, since
// nothing is rolled back, and the bad one must leave no partial data. No progress goes out for a
// request that failed.
TEST_F(IngestTest, BlockRefusals) {
  task_->Compressed = true;
  struct Case {
    const char* name;
    wire::Data block;
    std::string error;
    const char* line;  // the error line logged
  } cases[] = {
      {"inflates longer than Length",
       Block(0, Zlib(std::string(6000, 'z')), 5000), "written bytes != 5000",
       "WriteAt bytes error"},
      {"inflates shorter than Length",
       Block(0, Zlib(std::string(100, 'z')), 5000), "written bytes != 5000",
       "WriteAt bytes error"},
      {"not zlib", Block(64, "garbage!", 4096), "zlib: invalid header",
       "PushDataReqeust decompressed buf error"},
      {"bomb", Block(0, Zlib(std::string(22 << 20, '\0')), 1 << 20),
       "zlib: inflated block exceeds 20971520 bytes",
       "PushDataReqeust decompressed buf error"},
      {"negative offset", Block(-4096, Zlib("abc"), 3),
       "write " + disk_ + ": invalid argument", "WriteAt error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.sink = std::make_shared<log::MemorySink>();
    services_.logger = logs_.logger =
        log::Logger(logs_.sink, log::Level::kDebug);
    auto out = Push(PushData({Block(8192, Zlib("kept"), 4), c.block}));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), c.error);
    EXPECT_EQ(out.response.ErrCode, 0);  // answered as 1
    EXPECT_EQ(logs_.Count(c.line), 1u);
    EXPECT_TRUE(client_->push_msg.Calls().empty());
    // The block before the failure landed; the refused one wrote nothing.
    std::string want(kDiskSize, '.');
    want.replace(8192, 4, "kept");
    // The disk need not be reset between cases, as each one leaves exactly the same content. For
    // the block that inflates to 6000 bytes this also shows that the length is compared before
    // writing: the first 5000 bytes did not land.
    EXPECT_EQ(Disk(), want);
  }
  // The sink now holds just the last case's lines, the negative offset, which is why one entry is
  // expected.
  auto line = logs_.With("WriteAt error");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["offset"], -4096);
  EXPECT_EQ(line[0]["MappedDevice"], disk_);
}

TEST_F(IngestTest, DecompressErrorLineFields) {
  task_->Compressed = true;
  auto out = Push(PushData({Block(64, "garbage!", 4096)}));
  ASSERT_TRUE(out.error);
  auto line = logs_.With("PushDataReqeust decompressed buf error");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["error"], "zlib: invalid header");
  EXPECT_EQ(line[0]["Offset"], 64);
  // Size is the number of bytes received, 8 for "garbage!", and not the block's Length of 4096.
  EXPECT_EQ(line[0]["Size"], 8);
}

// With the clock standing still, all three requests fall in one second. The first writes the file,
// the second is held back, and the third is written in spite of the limit because it ends the
// cycle.
TEST_F(IngestTest, TheTaskFileTakesProgressOnceASecondAndAtTheEnd) {
  const auto file = tmp_ / "tasks/task_t1";
  ASSERT_FALSE(Push(PushData({Block(0, "a")}, 100)).error);
  EXPECT_THAT(ReadText(file), HasSubstr("\"Progress\":10"));
  // Same second: reported, kept in memory, not written.
  ASSERT_FALSE(Push(PushData({Block(1, "b")}, 200)).error);
  EXPECT_EQ(task_->Progress, 20);
  EXPECT_THAT(ReadText(file), HasSubstr("\"Progress\":10"));
  // The end of the cycle is written at once.
  ASSERT_FALSE(Push(PushData({Block(2, "c")}, 1000)).error);
  EXPECT_THAT(ReadText(file), HasSubstr("\"Progress\":100"));
  EXPECT_THAT(Progress(), ElementsAre("10,-1,100", "20,-1,200", "100,0,1000"));
}

// Progress is at 100 before the request, so it does not rise. The end of a cycle must be flushed
// and reported even so, as a source that repeats its last request still needs the conductor to
// hear of it.
TEST_F(IngestTest, CompletionIsReportedAgainAndFlushed) {
  task_->Progress = 100;
  task_->LastPredictDoneRecordTime = kNow - 100;
  auto out = Push(PushData({Block(0, "done")}, 1000));
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_THAT(Progress(), ElementsAre("100,0,1000"));
  EXPECT_THAT(Synced(), ElementsAre(disk_));
  EXPECT_EQ(task_->LastPredictDoneRecordTime, kNow);
  EXPECT_EQ(task_->LastReceivedSize, 1000);
}

// A two-volume task: each target is opened once for the cycle, every target
// is flushed before the conductor hears 100 %, and the cycle's end closes
// them (a later request of the cycle opens and flushes again).
TEST_F(IngestTest, ACycleOpensEachTargetOnceAndEndsWithEveryTargetFlushed) {
  const std::string disk2 = tmp_ / "vdc";
  WriteText(disk2, std::string(kDiskSize, '.'));
  task_->VolumeMap["/dev/sdb"] = disk2;
  auto push = [&](const std::string& volume, int64_t offset,
                  int64_t already_send) {
    wire::PushDataRequest req;
    req.TaskID = "t1";
    req.SrcVolumePath = volume;
    req.AlreadySend = req.CompressedSend = already_send;
    req.Datas = {Block(offset, "x")};
    req.MD5 = GetMD5(req.Datas);
    auto out = Push(req.Marshal().value());
    EXPECT_FALSE(out.error) << out.error->text();
  };
  push("/dev/sda1", 0, 200);
  push("/dev/sdb", 0, 400);
  push("/dev/sda1", 1, 600);
  push("/dev/sdb", 1, 800);
  EXPECT_THAT(opens_, ElementsAre(disk_, disk2));
  EXPECT_THAT(syncs_, IsEmpty());
  // Both targets remain open between requests, which is why four pushes led to two opens.
  EXPECT_EQ(task_->targets().Size(), 2u);

  push("/dev/sdb", 2, 1000);
  EXPECT_THAT(opens_, ElementsAre(disk_, disk2));
  EXPECT_THAT(Synced(), UnorderedElementsAre(disk_, disk2));
  // Four reports had gone out before this push, so a count of 4 at each flush puts both flushes
  // ahead of the fifth report, the one that says 100 %.
  for (const auto& s : syncs_) EXPECT_EQ(s.reports_before, 4u) << s.path;
  EXPECT_THAT(Progress(), ElementsAre("20,-1,200", "40,-1,400", "60,-1,600",
                                      "80,-1,800", "100,0,1000"));
  EXPECT_EQ(task_->targets().Size(), 0u);

  // Late in the cycle, and past its size: flushed again before the report.
  syncs_.clear();
  // 900 of 1000 would be 90 %, but progress does not go back: the request is handled as part of a
  // finished cycle and reports 100 again. The next one, 1200, raises it to 120.
  push("/dev/sda1", 2, 900);
  push("/dev/sda1", 3, 1200);
  EXPECT_THAT(Synced(), UnorderedElementsAre(disk_, disk2, disk_, disk2));
  // The first two flushes belong to the push of 900 and the next two to the push of 1200, so the
  // entries at 0 and 2 each begin a pair. One more report lies between them.
  EXPECT_EQ(syncs_[0].reports_before, 5u);
  EXPECT_EQ(syncs_[2].reports_before, 6u);
  EXPECT_THAT(Progress(),
              ElementsAre("20,-1,200", "40,-1,400", "60,-1,600", "80,-1,800",
                          "100,0,1000", "100,0,1000", "120,-1,1200"));
  EXPECT_EQ(task_->targets().Size(), 0u);
  EXPECT_EQ(Disk().substr(0, 4), "xxxx");
}

// The request touches only /dev/sda1, while the failing flush is that of the other volume's
// device. The end of a cycle covers each mapped device, and one failure among them withholds the
// report.
TEST_F(IngestTest, AFailedFlushIsAnsweredAndTheEndIsNotReported) {
  const std::string disk2 = tmp_ / "vdc";
  WriteText(disk2, std::string(kDiskSize, '.'));
  task_->VolumeMap["/dev/sdb"] = disk2;
  sync_fails_ = disk2;
  sync_errno_ = EIO;
  auto out = Push(PushData({Block(0, "end")}, 1000));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "fdatasync " + disk2 + ": input/output error");
  EXPECT_THAT(Synced(), UnorderedElementsAre(disk_, disk2));  // both tried
  EXPECT_THAT(Progress(), IsEmpty());
  auto lines = logs_.With("FdataSync error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["MappedDevice"], disk2);

  // The source's retry flushes again and ends the cycle.
  sync_errno_ = 0;
  // `sync_fails_` still names disk2, but a zero errno disables the failure. Sending the same block
  // again is harmless, since it writes the same bytes at the same offset.
  out = Push(PushData({Block(0, "end")}, 1000));
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_THAT(Progress(), ElementsAre("100,0,1000"));
}

// The last record was 20 seconds ago at 300 MB. Now 500 MB have arrived, so 200 MB took 20
// seconds, or 10 MB a second, and the remaining 500 MB need 50 more seconds. The first 50 in the
// report is the percentage and the second is that estimate.
TEST_F(IngestTest, PredictsTheFinishingTime) {
  task_->SnapshotSize = 1'000'000'000;
  task_->Progress = 30;
  task_->LastPredictDoneRecordTime = kNow - 20;
  task_->LastReceivedSize = 300'000'000;
  auto out = Push(PushData({}, 500'000'000));
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_THAT(Progress(), ElementsAre("50,50,500000000"));
}

// The late block must still be written, but its smaller AlreadySend of 700 must not replace the
// 1000 already recorded. The answer's report repeats the finished state instead of falling to 70
// %.
TEST_F(IngestTest, LateRequestOfAnotherStreamDoesNotTakeProgressBack) {
  // Two streams of one cycle; stream B's last request is answered after
  // stream A's final one.
  ASSERT_FALSE(Push(PushData({Block(0, "a1")}, 400)).error);
  ASSERT_FALSE(Push(PushData({Block(2, "a2")}, 1000)).error);
  auto late = Push(PushData({Block(4, "b1")}, 700));
  ASSERT_FALSE(late.error) << late.error->text();
  EXPECT_THAT(Progress(), ElementsAre("40,-1,400", "100,0,1000", "100,0,1000"));
  EXPECT_EQ(Disk().substr(0, 6), "a1a2b1");
  EXPECT_EQ(task_->Progress, 100);
  EXPECT_EQ(task_->LastReceivedSize, 1000);
}

// A snapshot size of 0 leaves nothing to divide by, so progress stays at 0. The first push is
// reported because the period has run out; that restarts the period, and the second push, with
// neither a rise nor an elapsed period, sends no report.
TEST_F(IngestTest, UnsizedCycleReportsZeroWithoutEstimate) {
  task_->SnapshotSize = 0;
  task_->LastPredictDoneRecordTime = kNow - 20;
  auto out = Push(PushData({Block(0, "abc")}, 300));
  ASSERT_FALSE(out.error) << out.error->text();
  out = Push(PushData({Block(3, "def")}, 600));  // within the period now
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_THAT(Progress(), ElementsAre("0,-1,300"));
  EXPECT_EQ(task_->Progress, 0);
}

TEST_F(IngestTest, MissingVolumeMapping) {
  task_->VolumeMap["/dev/sdb"] = tmp_ / "vdc";
  wire::PushDataRequest req;
  req.TaskID = "t1";
  req.SrcVolumePath = "/dev/sdz";
  req.AlreadySend = 7;
  // The digest of no blocks is correct here, so the refusal can only come from the volume lookup.
  req.MD5 = GetMD5(req.Datas);
  auto out = Push(req.Marshal().value());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "map device not found");
  auto lines = logs_.With("PushDataReqeust");
  // One line names the missing volume, followed by one line for each entry of VolumeMap, so the
  // log shows which source paths were known.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["SrcVolumePath"], "/dev/sdz");
  EXPECT_EQ(lines[0]["mappedDevice"], "");
  EXPECT_EQ(lines[0]["AlreadySend"], 7);
  EXPECT_EQ(lines[1]["key"], "/dev/sda1");
  EXPECT_EQ(lines[2]["key"], "/dev/sdb");
}

TEST_F(IngestTest, LookupAndOpenFailures) {
  struct Case {
    const char* name;
    std::string value;
    std::string error;
  } cases[] = {
      {"not a request", "\xff\xff",
       "proto: cannot parse invalid wire-format data"},
      {"unknown task",
       [] {
         wire::PushDataRequest r;
         r.TaskID = "nope";
         return r.Marshal().value();
       }(),
       "task not exists: nope"},
      {"device missing", PushData({}),
       "open " + tmp_ / "gone" + ": no such file or directory"},
  };
  task_->VolumeMap["/dev/sda1"] = tmp_ / "gone";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Push(c.value);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), c.error);
    EXPECT_EQ(out.response.ErrCode, 0);
  }
}

// EPERM is treated as passing: the same write is tried again after one second, with a warning each
// time. Two refusals therefore give two warnings and two waits, and the request still succeeds.
TEST_F(IngestTest, RetriesWritesRefusedWithEperm) {
  int refusals = 2;
  options_.pwrite = [&](int fd, const void* buf, size_t n,
                        off_t off) -> ssize_t {
    if (refusals > 0) {
      --refusals;
      errno = EPERM;
      return -1;
    }
    return ::pwrite(fd, buf, n, off);
  };
  auto out = Push(PushData({Block(100, "late")}));
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(Disk().substr(100, 4), "late");
  auto warns = logs_.With("WriteAt failed");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0]["level"], "warn");
  EXPECT_EQ(warns[0]["error"], "write " + disk_ + ": operation not permitted");
  EXPECT_EQ(warns[0]["offset"], 100);
  EXPECT_EQ(warns[0]["size"], 4);
  EXPECT_THAT(sleeps_,
              ElementsAre(std::chrono::seconds(1), std::chrono::seconds(1)));
}

// A short write continues with the rest at a later offset, without a wait. An error other than
// EPERM, here EIO, ends the request at once.
TEST_F(IngestTest, ShortWritesAreContinuedAndOtherErrorsFail) {
  std::vector<size_t> asked;
  options_.pwrite = [&](int fd, const void* buf, size_t n,
                        off_t off) -> ssize_t {
    asked.push_back(n);
    if (asked.size() == 4) {
      errno = EIO;
      return -1;
    }
    return ::pwrite(fd, buf, std::min<size_t>(n, 2), off);
  };
  auto out = Push(PushData({Block(0, "12345"), Block(10, "ab")}));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "write " + disk_ + ": input/output error");
  // At most two bytes go out per call, so "12345" is asked for as 5, then 3, then 1. The fourth
  // call is the second block's 2 bytes, which meets EIO.
  EXPECT_THAT(asked, ElementsAre(5, 3, 1, 2));
  EXPECT_EQ(Disk().substr(0, 5), "12345");
  EXPECT_EQ(logs_.Count("WriteAt error"), 1u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(IngestTest, AllZeroBlocksOverwriteOldData) {
  // Cycle 1 lands data; in cycle 2 the same ranges are all zeros at the
  // source. The '.' bytes around them stand for data the disk held before
  // the set-up, which a first cycle must zero just the same.
  auto out = Push(PushData({Block(4096, std::string(4096, '\xAA')),
                            Block(12000, std::string(300, '\xAA'))}));
  ASSERT_FALSE(out.error) << out.error->text();
  // Covers a range aligned to 4096, two short unaligned ones, and an all-zero block of length 0,
  // which must change nothing. A data block sits between them to check that zeroing does not spill
  // over.
  out = Push(PushData({Block(4096, "", 4096, true), Block(0, "new"),
                       Block(12000, "", 300, true), Block(100, "", 50, true),
                       Block(200, "", 0, true)},
                      200));
  ASSERT_FALSE(out.error) << out.error->text();

  std::string want(kDiskSize, '.');
  want.replace(4096, 4096, 4096, '\0');
  want.replace(0, 3, "new");
  want.replace(12000, 300, 300, '\0');
  want.replace(100, 50, 50, '\0');
  EXPECT_EQ(Disk(), want);
  EXPECT_EQ(services_.profiles->Snapshot().at("write").TotalSize,
            4096 + 300 + 3);  // only bytes that came with the blocks
}

// Failures of zeroing follow the same rules as those of writing: EPERM is retried after a wait,
// other errors fail the request, and the blocks before it stay written.
TEST_F(IngestTest, AllZeroBlockFailures) {
  struct Case {
    const char* name;
    int64_t offset;
    int32_t length;
    int fail_errno;  // of the zeroing call, `refusals` times
    int refusals;
    std::string error;  // empty: lands after the retries
    size_t warnings;
  } cases[] = {
      {"refused with EPERM for a while", 4096, 4096, EPERM, 2, "", 2},
      {"I/O error", 4096, 4096, EIO, 1,
       "write " + disk_ + ": input/output error", 0},
      {"negative offset", -4096, 4096, 0, 0,
       "write " + disk_ + ": invalid argument", 0},
      {"negative length", 4096, -1, 0, 0,
       "write " + disk_ + ": invalid argument", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(disk_, std::string(kDiskSize, '.'));
    logs_.sink = std::make_shared<log::MemorySink>();
    services_.logger = logs_.logger =
        log::Logger(logs_.sink, log::Level::kDebug);
    sleeps_.clear();
    // Captured by reference in the wrapper below, which is replaced on each pass; no push may run
    // after the loop, when the last counter no longer exists.
    int refusals = c.refusals;
    options_.zero.fallocate = [&](int fd, int mode, off_t off,
                                  off_t len) -> int {
      if (refusals > 0) {
        --refusals;
        errno = c.fail_errno;
        return -1;
      }
      return ::fallocate(fd, mode, off, len);
    };
    wire::Data zero = Block(c.offset, "", 0, true);
    zero.Length = c.length;  // Block() takes a negative length as "size of buf"
    auto out = Push(PushData({Block(0, "kept"), zero}));

    std::string want(kDiskSize, '.');
    want.replace(0, 4, "kept");
    auto warns = logs_.With("WriteAt failed");
    ASSERT_EQ(warns.size(), c.warnings);
    EXPECT_EQ(sleeps_.size(), c.warnings);
    for (const auto& w : warns) {
      EXPECT_EQ(w["error"], "write " + disk_ + ": operation not permitted");
      EXPECT_EQ(w["offset"], c.offset);
      EXPECT_EQ(w["size"], c.length);
      EXPECT_EQ(w["MappedDevice"], disk_);
    }
    if (c.error.empty()) {
      ASSERT_FALSE(out.error) << out.error->text();
      want.replace(c.offset, c.length, c.length, '\0');
      EXPECT_EQ(Disk(), want);
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), c.error);
    EXPECT_EQ(out.response.ErrCode, 0);  // answered as 1
    EXPECT_EQ(Disk(), want);
    auto errors = logs_.With("WriteAt error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["offset"], c.offset);
    EXPECT_EQ(errors[0]["size"], c.length);
    // The write details up to the failed block go to the debug log first.
    EXPECT_EQ(Details(), fmt::format("PushDataRequest Write Details "
                                     "Offset/Size: 0/4 {}/true",
                                     c.offset));
  }
}

// A transport address makes the task a relay, for data and boot requests alike. The next
// transport's own code, such as 101, is passed on for data, while a boot refusal carries 0 and is
// answered as 1; a call that fails outright gives 100 for both.
TEST_F(IngestTest, RelaysForwardTheFrameUnchanged) {
  task_->TransportAddr = "10.0.0.9:9901";
  wire::PushDataResponse refused;
  refused.ErrCode = 101;
  refused.ErrMsg = "md5 checkfailed (a/b";
  struct Case {
    const char* name;
    bool boot;
    Result<wire::PushDataResponse> next;
    int32_t code;
    const char* error;  // empty: success
  } cases[] = {
      {"data, next refuses", false, refused, 101, "md5 checkfailed (a/b"},
      {"data, call fails", false,
       Error("dial tcp 10.0.0.9:9901: connection refused"), 100,
       "dial tcp 10.0.0.9:9901: connection refused"},
      {"data, next accepts", false, wire::PushDataResponse{}, 0, ""},
      {"boot, next refuses", true, refused, 0, "md5 checkfailed (a/b"},
      {"boot, call fails", true, Error("EOF"), 100, "EOF"},
      {"boot, next accepts", true, wire::PushDataResponse{}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->push_data_raw.Script(c.next);
    std::string value;
    if (c.boot) {
      wire::PushBootDataRequest req;
      req.TaskID = "t1";
      req.Datas = {Block(0, "boot")};
      // Not a digest at all, yet the request goes through: a relay leaves that check to the
      // transport that writes the blocks.
      req.MD5 = "not checked here";
      value = req.Marshal().value();
    } else {
      value = PushData({Block(0, "data")});
    }
    auto out = c.boot ? PushBoot(value) : Push(value);
    EXPECT_EQ(out.response.ErrCode, c.code);
    if (*c.error) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->text(), c.error);
    } else {
      EXPECT_FALSE(out.error);
    }
    auto sent = client_->push_data_raw.Calls().back();
    EXPECT_EQ(sent.addr, "10.0.0.9:9901");
    EXPECT_EQ(sent.req.code,
              c.boot ? wire::kPushBootDataRequest : wire::kPushDataRequest);
    // Compares the encoded bytes themselves, so decoding and encoding the request again would be
    // caught if it changed even the order of the fields.
    EXPECT_EQ(sent.req.value, value);
  }
  EXPECT_EQ(Disk(), std::string(kDiskSize, '.'));
  EXPECT_TRUE(client_->push_msg.Calls().empty());
  // One line for each of the three boot cases, whether the call succeeded or not.
  EXPECT_EQ(logs_.Count("PushBootDataRequest transfer"), 3u);
}

// Adds a volume used for "boot" to the shared task; its MappedDevice is where boot data goes. Here
// that is the same file as the data volume's target, unless a test points it elsewhere.
class BootDataTest : public IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    wire::VolumeInfo boot;
    boot.UseType = "boot";
    boot.MappedDevice = disk_;
    task_->VolumeInfos = {boot};
  }
  std::string Boot(std::vector<wire::Data> datas, std::string md5 = "") {
    wire::PushBootDataRequest req;
    req.TaskID = "t1";
    // An empty `md5` asks for the right digest, computed before the blocks are moved. A test of a
    // mismatch must therefore pass some non-empty text.
    req.MD5 = md5.empty() ? GetMD5(datas) : md5;
    req.Datas = std::move(datas);
    return req.Marshal().value();
  }
};

TEST_F(BootDataTest, WritesBuffersUnchanged) {
  const std::string z =
      Zlib("mbr");  // written as is: boot data is never inflated
  // The second block is flagged all-zero but carries bytes, and those bytes must land: boot data
  // ignores the flag just as it ignores compression.
  auto out = PushBoot(Boot({Block(0, z), Block(512, "sector", 6, true)}));
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(Disk().substr(0, z.size()), z);
  EXPECT_EQ(Disk().substr(512, 6), "sector");
  auto info = logs_.With("PushBootDataRequest");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["bootDevice"], disk_);
  EXPECT_EQ(logs_.Count("PushBootDataReqeust"), 2u);
  EXPECT_TRUE(client_->push_msg.Calls().empty());
  EXPECT_TRUE(services_.profiles->Snapshot().empty());
  // Flushed before it is acknowledged; the boot disk is also a volume's.
  EXPECT_THAT(Synced(), ElementsAre(disk_));
}

// The boot disk whose partition receives the volume: boot data is flushed
// with the volume's target before it is acknowledged; the cycle's end
// flushes the volume's target only.
TEST_F(BootDataTest, BootDataIsFlushedWithTheVolumesTargets) {
  const std::string whole = tmp_ / "vdb";
  WriteText(whole, std::string(kDiskSize, '.'));
  task_->VolumeInfos[0].MappedDevice = whole;
  auto out = PushBoot(Boot({Block(0, "mbr")}));
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_THAT(Synced(), UnorderedElementsAre(whole, disk_));
  EXPECT_EQ(ReadText(whole).substr(0, 3), "mbr");

  // Forgets the boot request's flushes, so that the next check sees those of the cycle's end
  // alone.
  syncs_.clear();
  out = Push(PushData({Block(0, "end")}, 1000));
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_THAT(Synced(), ElementsAre(disk_));
  EXPECT_EQ(task_->targets().Size(), 0u);
}

// Nothing lands in any case: digest, length and offset are all refused before a byte is written.
// Unlike PushData, a digest mismatch has no code of its own here.
TEST_F(BootDataTest, Failures) {
  struct Case {
    const char* name;
    std::vector<wire::Data> datas;
    std::string md5;
    bool no_boot_volume;
    std::string error;
  } cases[] = {
      {"digest",
       {Block(0, "x")},
       "00",
       false,
       "md5 checkfailed (9dd4e461268c8034f5c8564e155c67a6/00"},
      {"length", {Block(0, "abc", 4)}, "", false, "written bytes != 4"},
      {"negative offset",
       {Block(-1, "abc")},
       "",
       false,
       "write " + disk_ + ": invalid argument"},
      {"no boot device", {}, "", true, "root device not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The volumes are not put back afterwards, so the case without a boot device has to be the
    // last one.
    if (c.no_boot_volume) task_->VolumeInfos.clear();
    auto out = PushBoot(Boot(c.datas, c.md5));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), c.error);
    EXPECT_EQ(out.response.ErrCode,
              0);  // answered as 1, a digest mismatch included
  }
  EXPECT_EQ(logs_.With("PushBootDataRequest").back()["bootDevice"], "");
  // Only the negative offset reaches the write and logs this line; the block whose Length of 4
  // does not match its 3 bytes is refused without it.
  EXPECT_EQ(logs_.Count("PushBootDataReqeust write error"), 1u);
  EXPECT_EQ(Disk(), std::string(kDiskSize, '.'));
}

}  // namespace
}  // namespace kestrova::server::ingest
