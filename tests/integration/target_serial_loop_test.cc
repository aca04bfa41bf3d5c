// The serial check of a target opened for writing, on real block devices:
// two loop devices (one with a partition) stand for two attached disks, and a
// prepared /sys/dev/block tree gives them serials. The check judges the
// device a descriptor refers to, whatever its path names by then, and the
// data path refuses a target that is no longer the volume's disk. Needs root
// and losetup; skipped otherwise. The loop devices are detached and the
// images removed on every exit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/fd.h"
#include "peers/fake_client.h"
#include "proc/runner.h"
#include "proc/testing.h"
#include "server/ingest/md5.h"
#include "server/ingest/push_data.h"
#include "task/device.h"
#include "task/testing.h"

namespace kestrova {
namespace {

using task::testing::Serial;
using task::testing::Uuid;
using task::testing::WriteText;

constexpr int64_t kMiB = int64_t{1} << 20;

std::string Number(const std::string& dev) {
  struct stat st;
  EXPECT_EQ(::stat(dev.c_str(), &st), 0) << dev;
  return std::to_string(major(st.st_rdev)) + ":" +
         std::to_string(minor(st.st_rdev));
}

class TargetSerialLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach loop devices";
    if (::access("/dev/loop-control", F_OK) != 0)
      GTEST_SKIP() << "no loop devices (/dev/loop-control is missing)";
    scratch_.emplace(proc::NewRealRunner(), "/dev/shm/kestrova-serial-XXXXXX");
    const std::string& dir = scratch_->dir();
    ASSERT_FALSE(dir.empty());
    const std::string b = scratch_->NewImage("vdb.img", 8 * kMiB);
    scratch_->Partition(b, "label: dos\nstart=2048, size=4096\n");
    vdb_ = scratch_->Attach(b, 1);
    vdb1_ = vdb_ + "p1";
    vdc_ = scratch_->Attach(scratch_->NewImage("vdc.img", 4 * kMiB), 0);
    ASSERT_FALSE(vdb_.empty() || vdc_.empty());

    // Like the kernel's tree: each number links to its device's directory,
    // a partition's inside its disk's.
    paths_.sys_dev_block = dir + "/sys/dev/block/";
    WriteText(dir + "/devices/vdb/vdb1/partition", "1\n");
    WriteText(dir + "/devices/vdb/serial", Serial('b'));
    WriteText(dir + "/devices/vdc/serial", Serial('c'));
    std::filesystem::create_directories(paths_.sys_dev_block);
    namespace fs = std::filesystem;
    fs::create_directory_symlink(dir + "/devices/vdb",
                                 paths_.sys_dev_block + Number(vdb_));
    fs::create_directory_symlink(dir + "/devices/vdb/vdb1",
                                 paths_.sys_dev_block + Number(vdb1_));
    fs::create_directory_symlink(dir + "/devices/vdc",
                                 paths_.sys_dev_block + Number(vdc_));
  }

  std::string Refused(const std::string& dev, char serial, char uuid) const {
    return "target " + dev + " is the disk with serial " + Serial(serial) +
           ", not the disk of MappedUuid " + Uuid(uuid) +
           ": refusing to write to it";
  }

  std::optional<proc::testing::LoopScratch> scratch_;
  Paths paths_;
  std::string vdb_, vdb1_, vdc_;
};

TEST_F(TargetSerialLoopTest, OnlyTheVolumesDiskOrItsPartitionsOpen) {
  const std::string file = scratch_->dir() + "/vdb.img";
  const std::string serial_file = scratch_->dir() + "/devices/vdb/serial";
  struct Case {
    const char* name;
    std::string dev;
    std::string uuid;
    std::optional<std::string> vdb_serial;  // nullopt: no serial file
    std::string error;                      // empty: opened
  } cases[] = {
      {"the disk", vdb_, Uuid('b'), Serial('b'), ""},
      {"a partition of the disk", vdb1_, Uuid('b'), Serial('b'), ""},
      {"another disk", vdc_, Uuid('b'), Serial('b'), Refused(vdc_, 'c', 'b')},
      {"a partition of another disk", vdb1_, Uuid('c'), Serial('b'),
       Refused(vdb1_, 'b', 'c')},
      {"a serial with a line end", vdb_, Uuid('b'), Serial('b') + "\n",
       "target " + vdb_ + " is the disk with serial " + Serial('b') +
           "\n, not the disk of MappedUuid " + Uuid('b') +
           ": refusing to write to it"},
      {"no serial", vdb_, Uuid('b'), std::nullopt,
       "target " + vdb_ + " (" + Number(vdb_) +
           ") has no serial, so it is not the disk of MappedUuid " + Uuid('b')},
      {"a plain file named by serial", file, Uuid('b'), Serial('b'),
       "target " + file +
           " is not a block device, so its serial cannot be checked against "
           "MappedUuid " +
           Uuid('b')},
      {"a file target without MappedUuid", file, "", Serial('b'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(serial_file);
    if (c.vdb_serial) WriteText(serial_file, *c.vdb_serial);
    auto fd = task::OpenTarget(paths_, c.dev, c.uuid);
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << fd.error().text();
      EXPECT_TRUE(fd->valid());
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().text(), c.error);
    }
  }
}

TEST_F(TargetSerialLoopTest, TheDescriptorIsJudgedNotThePath) {
  // The node the volume was set up with now leads to another disk (a disk
  // re-attached and its name taken by another one).
  const std::string node = scratch_->dir() + "/vdb";
  std::filesystem::create_symlink(vdc_, node);
  UniqueFd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  std::filesystem::remove(node);
  std::filesystem::create_symlink(vdb_, node);  // the path names b again
  Status st = task::CheckDeviceSerial(paths_, fd.get(), node, Uuid('b'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), Refused(node, 'c', 'b'));
  EXPECT_TRUE(task::OpenTarget(paths_, node, Uuid('b')));
}

TEST_F(TargetSerialLoopTest, PushDataRefusesATargetThatIsNoLongerTheDisk) {
  task::testing::TempDir tmp;
  task::testing::LogCapture logs;
  auto client = std::make_shared<peers::FakeClient>();
  server::Services services;
  services.paths = paths_;
  services.config.TasksDir = tmp.path();
  services.logger = logs.logger;
  services.registry = std::make_shared<task::Registry>();
  services.client = client;
  services.profiles = std::make_shared<server::ingest::Profiles>();
  auto t = std::make_shared<task::Task>(paths_, nullptr, logs.logger);
  t->ID = "t1";
  t->SnapshotSize = 1 << 20;
  wire::VolumeInfo vol;
  vol.Path = "/dev/sda";
  vol.UseType = "data";
  vol.MappedUuid = Uuid('b');  // set up on disk b, whose name vdc_ now is
  vol.MappedDevice = vdc_;
  t->VolumeInfos = {vol};
  t->VolumeMap = {{"/dev/sda", vdc_}};
  services.registry->AddTask(t);

  wire::PushDataRequest req;
  req.TaskID = "t1";
  req.SrcVolumePath = "/dev/sda";
  req.AlreadySend = req.CompressedSend = 4096;
  wire::Data d;
  d.Offset = 0;
  d.Buf = std::string(4096, 'D');
  d.Length = 4096;
  req.Datas = {d};
  req.MD5 = server::ingest::GetMD5(req.Datas);
  const std::string value = req.Marshal().value();

  auto out = server::ingest::processPushDataRequest(services, {value, ""});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), Refused(vdc_, 'c', 'b'));
  EXPECT_EQ(out.response.ErrCode, 0);  // answered as 1
  EXPECT_EQ(t->targets().Size(), 0u);
  auto first = [](const std::string& dev) {
    UniqueFd fd(::open(dev.c_str(), O_RDONLY | O_CLOEXEC));
    std::string buf(4096, '\0');
    EXPECT_EQ(::pread(fd.get(), buf.data(), buf.size(), 0), 4096);
    return buf;
  };
  EXPECT_EQ(first(vdc_), std::string(4096, '\0'));

  // The volume's disk again: its blocks land.
  t->VolumeMap["/dev/sda"] = t->VolumeInfos[0].MappedDevice = vdb_;
  out = server::ingest::processPushDataRequest(services, {value, ""});
  ASSERT_FALSE(out.error) << out.error->text();
  EXPECT_EQ(first(vdb_), std::string(4096, 'D'));
  EXPECT_EQ(first(vdc_), std::string(4096, '\0'));
}

}  // namespace
}  // namespace kestrova
