#include "task/loader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/fd.h"
#include "task/task_file.h"
#include "task/testing.h"

namespace kestrova::task {
namespace {

using ::testing::ElementsAre;
using testing::FakeBlockTree;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Pair;
using testing::ReadText;
using testing::TempDir;
using testing::Uuid;
using testing::WriteText;

// An empty `uuid` stands for a volume without a serial, which the loader accepts only through the
// unmapped device directory.
wire::VolumeInfo Vol(std::string path, std::string use, std::string dev,
                     std::string uuid) {
  wire::VolumeInfo v;
  v.Path = std::move(path);
  v.UseType = std::move(use);
  v.MappedDevice = std::move(dev);
  v.MappedUuid = std::move(uuid);
  return v;
}

// Counts the renames onto `name` inside a watched directory.
class RenameCounter {
 public:
  // IN_MOVED_TO reports the destination name of a rename, which is how an atomic write puts its
  // file in place. IN_NONBLOCK lets Count stop on an empty queue instead of blocking in read.
  explicit RenameCounter(const std::string& dir)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_.get(), dir.c_str(), IN_MOVED_TO);
  }
  // Drains the queue, so a later call sees only newer events, and events for other names are lost.
  int Count(const std::string& name) {
    int n = 0;
    // Aligned because the event headers are read in place through a cast pointer.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t len = ::read(fd_.get(), buf, sizeof buf);
      if (len <= 0) break;
      for (char* p = buf; p < buf + len;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && name == ev->name) ++n;
        // Records vary in size: `len` is the length of the name field including its null padding,
        // so it leads exactly to the next header.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  }

 private:
  UniqueFd fd_;
};

class LoaderTest : public ::testing::Test {
 protected:
  LoaderTest() : tree_(tmp_) {
    dir_ = tmp_ / "tasks";
    std::filesystem::create_directories(dir_);
  }

  // Writes a task file the way the service does.
  // `running`: the file of a task whose conversion was cut off.
  void Store(const std::string& id, std::vector<wire::VolumeInfo> vols,
             std::map<std::string, std::string> volume_map,
             bool running = true) {
    Task t(tree_.paths, runner_, log::Logger());
    t.ID = id;
    t.VolumeInfos = std::move(vols);
    t.VolumeMap = std::move(volume_map);
    t.IsV2VRunning = running;
    t.SnapshotSize = 77;
    t.MarshalToDisk(dir_);
  }

  void Load() {
    LoadTasksFromDisk(dir_, registry_, logs_.logger, tree_.paths, runner_);
  }

  // Must stay declared before tree_, which is constructed from it; members are initialised in
  // declaration order.
  TempDir tmp_;
  FakeBlockTree tree_;
  std::string dir_;
  std::shared_ptr<proc::FakeRunner> runner_ =
      std::make_shared<proc::FakeRunner>();
  LogCapture logs_;
  Registry registry_;
};

// Correction keeps what follows the old disk path: the entry old_b + "2" leaves the suffix "2" and
// becomes vdc + "2", while the whole-disk entry of /data leaves an empty suffix and becomes just
// vde. Three volumes move, yet the file is written once, after the loop over the volumes.
TEST_F(LoaderTest, MovedDeviceIsCorrectedAndFileRewrittenOnce) {
  std::string old_b = tree_.Dev("vdb"), old_d = tree_.Dev("vdd");
  Store("t1",
        {Vol("/boot", "boot", old_b, Uuid('b')),
         Vol("/", "root", old_b, Uuid('b')),
         Vol("/data", "data", old_d, Uuid('d'))},
        {{"/boot", old_b + "1"}, {"/", old_b + "2"}, {"/data", old_d}});
  // The disks came back under other names.
  std::string vdc = tree_.AddDisk("vdc", testing::Serial('b'));
  std::string vde = tree_.AddDisk("vde", testing::Serial('d'));

  RenameCounter renames(dir_);
  auto before = std::chrono::system_clock::now();
  Load();

  auto got = registry_.GetTask("t1");
  ASSERT_TRUE(got) << got.error().text();
  auto& t = **got;
  EXPECT_THAT(t.VolumeMap,
              ElementsAre(Pair("/", vdc + "2"), Pair("/boot", vdc + "1"),
                          Pair("/data", vde)));
  EXPECT_EQ(t.VolumeInfos[0].MappedDevice, vdc);
  EXPECT_EQ(t.VolumeInfos[1].MappedDevice, vdc);
  EXPECT_EQ(t.VolumeInfos[2].MappedDevice, vde);
  EXPECT_FALSE(t.IsV2VRunning);
  EXPECT_EQ(t.SnapshotSize, 77);
  // Both sides are cut to whole seconds, so a load within the same second as `before` still
  // passes.
  EXPECT_GE(t.LastPredictDoneRecordTime,
            std::chrono::duration_cast<std::chrono::seconds>(
                before.time_since_epoch())
                .count());

  EXPECT_EQ(renames.Count("task_t1"), 1);
  auto stored = std::make_shared<Task>(tree_.paths, runner_, log::Logger());
  // Decodes the file into a second task to show that the correction reached the disk and not only
  // the registered task.
  ASSERT_TRUE(DecodeTask(ReadText(dir_ + "/task_t1"), *stored));
  EXPECT_EQ(stored->VolumeMap, t.VolumeMap);
  EXPECT_EQ(logs_.Count("device path changed, will correct"), 3u);
  auto changed = logs_.With("device path changed, will correct");
  EXPECT_EQ(changed[0]["OrigMappedDevice"], old_b);
  EXPECT_EQ(changed[0]["MappedDevice"], vdc);
  EXPECT_EQ(logs_.Count("Success full load task from file"), 1u);
  EXPECT_EQ(logs_.Count("Task details"), 1u);
}

TEST_F(LoaderTest, MovedDiskKeepsTheEspPartitionAndNeverMapsADroppedOne) {
  std::string old_b = tree_.Dev("vdb"), old_d = tree_.Dev("vdd");
  auto esp = [](std::string dev, std::string uuid, std::string use) {
    auto v = Vol("/boot/efi", std::move(use), std::move(dev), std::move(uuid));
    v.FileSystem = "vfat";
    v.MountPoint = "/boot/efi";
    return v;
  };
  // A UEFI target: the ESP (sent with no use type) is partition 1.
  Store("uefi", {esp(old_b, Uuid('b'), ""), Vol("/", "root", old_b, Uuid('b'))},
        {{"/boot/efi", old_b + "1"}, {"/", old_b + "2"}});
  // A BIOS target: the ESP was sent as data and is not written.
  Store("bios",
        {esp(old_d, Uuid('d'), "data"), Vol("/", "root", old_d, Uuid('d'))},
        {{"/", old_d + "1"}});
  std::string vdc = tree_.AddDisk("vdc", testing::Serial('b'));
  std::string vde = tree_.AddDisk("vde", testing::Serial('d'));
  Load();

  auto uefi = registry_.GetTask("uefi");
  ASSERT_TRUE(uefi) << uefi.error().text();
  EXPECT_THAT((*uefi)->VolumeMap,
              ElementsAre(Pair("/", vdc + "2"), Pair("/boot/efi", vdc + "1")));
  auto bios = registry_.GetTask("bios");
  ASSERT_TRUE(bios) << bios.error().text();
  EXPECT_THAT((*bios)->VolumeMap, ElementsAre(Pair("/", vde + "1")));
  EXPECT_EQ((*bios)->VolumeInfos[0].MappedDevice, vde);
}

TEST_F(LoaderTest, UnchangedTaskIsNotRewritten) {
  std::string vdb = tree_.AddDisk("vdb", testing::Serial('b'));
  Store("t1", {Vol("/", "root", vdb, Uuid('b'))}, {{"/", vdb + "1"}},
        /*running=*/false);
  RenameCounter renames(dir_);
  Load();
  EXPECT_TRUE(registry_.GetTask("t1"));
  EXPECT_EQ(renames.Count("task_t1"), 0);
  EXPECT_EQ(logs_.Count("Found device from uuid"), 1u);
}

TEST_F(LoaderTest, RunningMarkOfACutOffConversionIsClearedInTheFile) {
  std::string vdb = tree_.AddDisk("vdb", testing::Serial('b'));
  Store("t1", {Vol("/", "root", vdb, Uuid('b'))}, {{"/", vdb + "1"}});
  RenameCounter renames(dir_);
  Load();
  EXPECT_EQ(renames.Count("task_t1"), 1);
  auto file = nlohmann::json::parse(ReadText(dir_ + "/task_t1"));
  EXPECT_EQ(file["IsV2VRunning"], false);
}

// Covers three ways to lose a disk: no serial at all, a serial that no disk carries, and a disk
// that is found by serial but has no device node, so that stat gives ENOENT.
TEST_F(LoaderTest, SkipsTasksWhoseDevicesAreGoneAndKeepsTheirFiles) {
  std::string vdb = tree_.Dev("vdb");
  Store("nouuid", {Vol("/", "root", vdb, "")}, {{"/", vdb + "1"}});
  Store("unknown", {Vol("/", "root", vdb, Uuid('x'))}, {{"/", vdb + "1"}});
  tree_.AddDisk("vdn", testing::Serial('n'), /*with_node=*/false);
  Store("nonode", {Vol("/", "root", vdb, Uuid('n'))}, {{"/", vdb + "1"}});
  std::string before_unknown = ReadText(dir_ + "/task_unknown");

  Load();
  EXPECT_EQ(registry_.Size(), 0u);
  EXPECT_EQ(ReadText(dir_ + "/task_unknown"), before_unknown);
  auto missing = logs_.With("load task failed, didn't find device");
  ASSERT_EQ(missing.size(), 2u);
  // Files load in name order: nonode, nouuid, unknown. The first logs the other message, which
  // leaves nouuid at index 0.
  EXPECT_EQ(missing[0]["TaskID"], "nouuid");
  EXPECT_EQ(missing[1]["TaskID"], "unknown");
  EXPECT_EQ(missing[1]["error"], "device not found for uuid: " + Uuid('x'));
  EXPECT_EQ(missing[1]["MappedDevice"], vdb);
  auto no_node = logs_.With("load task failed, device not found");
  ASSERT_EQ(no_node.size(), 1u);
  EXPECT_EQ(no_node[0]["MappedDevice"], tree_.Dev("vdn"));
}

TEST_F(LoaderTest, UnmappedTestDeviceIsKeptOnlyInsideItsDirectory) {
  std::string inside = tmp_ / "unmapped/vdz";
  WriteText(inside, "");
  WriteText(tmp_ / "elsewhere", "");
  tree_.paths.unmapped_device_dir = tmp_ / "unmapped";
  Store("inside", {Vol("/", "root", inside, "")}, {{"/", inside + "1"}});
  Store("outside", {Vol("/", "root", tmp_ / "elsewhere", "")}, {{"/", "x"}});
  // The link's name lies inside the directory but its target does not, and the loader has to
  // refuse it.
  std::filesystem::create_symlink(tmp_ / "elsewhere", tmp_ / "unmapped/escape");
  Store("escape", {Vol("/", "root", tmp_ / "unmapped/escape", "")},
        {{"/", "x"}});

  Load();
  auto got = registry_.GetTask("inside");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->VolumeMap.at("/"), inside + "1");
  EXPECT_FALSE(registry_.GetTask("outside"));
  EXPECT_FALSE(registry_.GetTask("escape"));
  // With an empty serial, "outside" and "escape" both fall through to the lookup by serial, which
  // fails.
  EXPECT_EQ(logs_.Count("load task failed, didn't find device"), 2u);
}

// Neither "task" nor "notes.txt" has the "task_" prefix, and the listing does not descend into
// deleted/.
TEST_F(LoaderTest, IgnoresOtherEntriesAndReportsBadFiles) {
  WriteText(dir_ + "/task_empty", "{}");
  WriteText(dir_ + "/task_bad", "{\"ID\":");
  WriteText(dir_ + "/task", "{}");
  WriteText(dir_ + "/notes.txt", "{}");
  WriteText(dir_ + "/deleted/task_old", R"({"ID":"old"})");
  std::filesystem::create_directories(dir_ + "/task_subdir");
  // lstat sees a link and not a directory, so the name is listed and the failure appears only when
  // the file is read.
  std::filesystem::create_symlink(tmp_ / "nowhere", dir_ + "/task_dangling");
  // Same ID in two files: the first in name order wins.
  WriteText(dir_ + "/task_a1", R"({"ID":"dup","KernelVer":"first"})");
  WriteText(dir_ + "/task_a2", R"({"ID":"dup","KernelVer":"second"})");

  Load();
  EXPECT_EQ(registry_.Size(), 2u);  // "" and "dup"
  EXPECT_FALSE(registry_.GetTask("old"));
  auto dup = registry_.GetTask("dup");
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)->KernelVer, "first");

  auto bad = logs_.With("error unmarshal task from file");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0]["File"], dir_ + "/task_bad");
  auto unreadable = logs_.With("error read file");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0]["File"], dir_ + "/task_dangling");
  // task_empty, task_a1 and task_a2. Success is logged before the task is offered to the registry,
  // so the rejected duplicate counts as well.
  EXPECT_EQ(logs_.Count("Success full load task from file"), 3u);
}

// Removing leftovers returns silently when the directory cannot be opened, so only the listing
// step reports it.
TEST_F(LoaderTest, MissingDirectoryLogsOnce) {
  LoadTasksFromDisk(tmp_ / "absent", registry_, logs_.logger, tree_.paths,
                    runner_);
  auto entries = logs_.With("error to read dir");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["dir"], tmp_ / "absent");
  EXPECT_EQ(registry_.Size(), 0u);
}

}  // namespace
}  // namespace kestrova::task
