#include "task/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "task/testing.h"

namespace kestrova::task {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempDir;

// Tests that inspect log entries pass a capturing logger, because Remove reports through the
// task's own one.
std::shared_ptr<Task> NewTask(const std::string& id,
                              const log::Logger& logger = log::Logger()) {
  auto t = std::make_shared<Task>(Paths{}, std::make_shared<proc::FakeRunner>(),
                                  logger);
  t->ID = id;
  return t;
}

// A write admitted before the conversion was asked for may still be landing
// when it starts: the conversion waits for it, and no new write is admitted.
TEST(TaskTest, ConversionWaitsForAdmittedWrites) {
  auto t = NewTask("t1");
  // Holding the token stands for a write still under way; resetting it ends that write.
  std::optional<WriteToken> token = t->AdmitWrite();
  ASSERT_TRUE(token);
  {
    std::lock_guard<std::mutex> lock(t->Mutex);
    t->IsV2VRunning = true;
  }
  EXPECT_FALSE(t->AdmitWrite());
  std::atomic<bool> drained{false};
  std::thread conversion([&] {
    t->WaitForWrites();
    drained = true;
  });
  // Gives the thread time to reach the wait. A thread that starts late also leaves `drained`
  // false, so slow scheduling cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(drained) << "started while a write was under way";
  // Must come before the join, as the thread cannot finish while the token is held.
  token.reset();
  conversion.join();
  EXPECT_TRUE(drained);
  EXPECT_EQ(t->WritesInFlight, 0);
  t->WaitForWrites();  // nothing in flight: returns at once
}

TEST(RegistryTest, GetTaskErrors) {
  Registry reg;
  reg.AddTask(NewTask(""));  // registered under the empty ID, never returned
  auto empty = reg.GetTask("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "args not excepted");
  auto missing = reg.GetTask("t7");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "task not exists: t7");
  EXPECT_TRUE(missing.error().Is(Errc::kNotFound));
}

TEST(RegistryTest, FirstTaskWithAnIdWins) {
  Registry reg;
  auto first = NewTask("t1");
  reg.AddTask(first);
  reg.AddTask(NewTask("t1"));
  auto got = reg.GetTask("t1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), first.get());
  EXPECT_EQ(reg.Size(), 1u);
}

// The second removal finds no entry and returns before touching the disk, so a new file under the
// same ID stays in place.
TEST(RegistryTest, RemoveMovesFileOnceAndCreatesDeletedDir) {
  TempDir tmp;
  LogCapture logs;
  Registry reg;
  auto t = NewTask("t1", logs.logger);
  reg.AddTask(t);
  t->MarshalToDisk(tmp.path());
  ::umask(022);

  reg.Remove(*t, tmp.path());
  EXPECT_FALSE(reg.GetTask("t1"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "task_t1"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "deleted/task_t1"));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "deleted").c_str(), &st), 0);
  // The mask drops the file type bits. A umask of 022 clears only group and other write bits, so
  // 0700 comes through whole.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Second time: not registered any more, nothing happens.
  testing::WriteText(tmp / "task_t1", "new");
  reg.Remove(*t, tmp.path());
  EXPECT_EQ(testing::ReadText(tmp / "task_t1"), "new");
  EXPECT_EQ(logs.Count("remove task file err"), 0u);
}

// A request that found the task before its removal still finishes, and its
// write of the task file must not bring the file back for the next start.
TEST(RegistryTest, RemovedTaskIsNeverWrittenAgain) {
  TempDir tmp;
  Registry reg;
  auto t = NewTask("t1");
  reg.AddTask(t);
  t->MarshalToDisk(tmp.path());
  reg.Remove(*t, tmp.path());
  {
    std::lock_guard<std::mutex> lock(t->Mutex);
    EXPECT_TRUE(t->Removed);
    t->Progress = 100;
    t->MarshalToDisk(tmp.path());
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "task_t1"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "deleted/task_t1"));

  // Removing another object under the same ID leaves the registered one.
  auto again = NewTask("t1");
  reg.AddTask(again);
  reg.Remove(*t, tmp.path());
  EXPECT_EQ(reg.GetTask("t1")->get(), again.get());
  EXPECT_FALSE(again->Removed);
}

TEST(RegistryTest, ATargetDiskBelongsToOneTask) {
  TempDir tmp;
  testing::WriteText(tmp / "disk", "");
  std::filesystem::create_symlink(tmp / "disk", tmp / "link");
  auto target = [&](const std::string& dev) {
    return std::vector<Target>{{TargetKey(dev), dev, "/"}};
  };
  Registry reg;
  {
    auto first = reg.ClaimTargets("t1", target(tmp / "disk"));
    ASSERT_TRUE(first);
    auto second = reg.ClaimTargets("t2", target(tmp / "link"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "target disk " + (tmp / "link") +
                                         " of volume \"/\" is being set up "
                                         "for task t1");
    EXPECT_TRUE(second.error().Is(EBUSY));
  }
  // The claim went with its set-up; a registered task holds its disks.
  auto t1 = NewTask("t1");
  wire::VolumeInfo root;
  root.Path = "/";
  root.UseType = "root";
  root.MappedDevice = tmp / "disk";
  t1->VolumeInfos = {root};
  reg.AddTask(t1);
  auto other = reg.ClaimTargets("t2", target(tmp / "link"));
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().text(), HasSubstr("is already mapped by task t1"));
  EXPECT_TRUE(reg.ClaimTargets("t1", target(tmp / "link")))
      << "a task's own set-up may be repeated";
  reg.Remove(*t1, tmp.path());
  EXPECT_TRUE(reg.ClaimTargets("t2", target(tmp / "link")));
}

// No task_t2 is ever stored, so the rename fails with ENOENT, but only after the map entry is
// gone: the task is unregistered and one error is logged.
TEST(RegistryTest, RemoveWithoutFileLogsAndStillUnregisters) {
  TempDir tmp;
  LogCapture logs;
  Registry reg;
  auto t = NewTask("t2", logs.logger);
  reg.AddTask(t);
  testing::WriteText(tmp / "deleted/task_t2",
                     "older");  // replaced when a file exists
  reg.Remove(*t, tmp.path());
  EXPECT_FALSE(reg.GetTask("t2"));
  auto entries = logs.With("remove task file err");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["TaskID"], "t2");
  EXPECT_THAT(entries[0]["error"].get<std::string>(),
              HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace kestrova::task
