/*
 * These tests write a small tasks directory with the service's own task encoder and run the status
 * code over it at three levels. The fixture pins the time zone and the files' modification times,
 * so whole output lines can be compared as text. One test reads the directory into records, the
 * next formats those records as table and JSON, and the last goes through the command line with a
 * configuration file naming the directory. A broken task file is present throughout, and each
 * level has its own way of setting it apart from the good ones.
 */
#include "app/status.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "common/testing/temp_dir.h"
#include "task/task.h"
#include "task/task_file.h"

namespace kestrova::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kChanged = 1797398474;  // 2026-12-16T05:21:14Z

// A tasks directory as the service leaves it: two tasks (one a relay task
// without volumes), a broken file, and what the listing must skip.
class StatusTest : public ::testing::Test {
 protected:
  // The zone is fixed to UTC before anything is formatted: both outputs print local time, and the
  // expected strings spell kChanged out as 05:21:14.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    dir_ = tmp_ / "tasks";

    // The task only carries data into EncodeTask and is never run, so default paths, a null
    // pointer and a default logger are enough.
    task::Task t(Paths{}, nullptr, log::Logger());
    t.ID = "t1";
    t.HostAddr = "10.0.0.5";
    t.HostOsType = "linux";
    t.HostOsName = "CentOS 7";
    t.VolumeInfos.resize(2);
    t.VolumeInfos[0].Path = "/dev/sda1";
    t.VolumeInfos[0].UseType = "boot";
    t.VolumeInfos[0].Capacity = 1 << 20;
    t.VolumeInfos[0].MappedDevice = "/dev/vdb";
    t.VolumeInfos[1].Path = "/dev/sda2";
    t.VolumeInfos[1].UseType = "root";
    t.VolumeInfos[1].MappedDevice = "/dev/vdb";
    // Both volumes share the disk /dev/vdb as MappedDevice but map to different partitions here,
    // so a Target taken from the wrong field would show up.
    t.VolumeMap = {{"/dev/sda1", "/dev/vdb1"}, {"/dev/sda2", "/dev/vdb2"}};
    t.SnapshotTimes = 2;
    // The cast makes the shift 64-bit; 10 << 30 does not fit in an int. The table prints this
    // value as "10.0 GiB".
    t.SnapshotSize = int64_t{10} << 30;
    t.Progress = 42;
    t.IsV2VRunning = true;
    // Above 4294967296, so a 32-bit step anywhere between the file and the JSON would change the
    // number.
    t.LastReceivedSize = 4509715660;
    WriteTask(t);

    // HostAddr and the snapshot fields stay at their defaults, which gives the table a row of "-"
    // and zero cells.
    task::Task relay(Paths{}, nullptr, log::Logger());
    relay.ID = "relay";
    relay.TransportAddr = "10.0.0.9:9901";
    WriteTask(relay);

    // Valid JSON with a string where Progress needs a number, so the failure comes from decoding
    // the field and its message can name it.
    Write("task_broken", "{\"ID\":\"broken\",\"Progress\":\"half\"}");
    Write(".task_t1.a1B2c3", "{}");  // an unfinished write
    // The name has the right prefix but sits one level down; entries of subdirectories must not be
    // listed.
    Write("deleted/task_old", "{\"ID\":\"old\"}");
    Write("notes", "not a task");
  }

  // A failed ASSERT in this helper or in Write returns from that helper alone; the test is still
  // marked as failed.
  void WriteTask(const task::Task& t) {
    auto text = task::EncodeTask(t);
    ASSERT_TRUE(text);
    Write("task_" + t.ID, *text);
  }
  void Write(const std::string& name, const std::string& text) {
    std::string path = tmp_.Write("tasks/" + name, text);
    ASSERT_FALSE(path.empty());
    // Access and modification time are both set, because ChangedAt is read from the file and would
    // otherwise be the time of the test run.
    timespec times[2] = {{kChanged, 0}, {kChanged, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  testing::TempDir tmp_{"kestrova-status"};
  std::string dir_;
};

TEST_F(StatusTest, ReadsTaskFilesOnly) {
  auto got = ReadTaskStatuses(dir_);
  ASSERT_TRUE(got) << got.error().text();
  // SetUp writes six files and three qualify. Name order puts task_broken before task_relay before
  // task_t1, which the indexes below rely on.
  ASSERT_EQ(got->size(), 3u);
  const TaskStatus& broken = (*got)[0];
  EXPECT_EQ(broken.File, dir_ + "/task_broken");
  EXPECT_THAT(broken.Error, HasSubstr("Progress"));
  const TaskStatus& relay = (*got)[1];
  EXPECT_EQ(relay.TaskID, "relay");
  EXPECT_TRUE(relay.Volumes.empty());
  const TaskStatus& t1 = (*got)[2];
  EXPECT_EQ(t1.Error, "");
  EXPECT_EQ(t1.TaskID, "t1");
  EXPECT_EQ(t1.ChangedAt, kChanged);
  ASSERT_EQ(t1.Volumes.size(), 2u);
  // The target is the partition the volume's blocks land on, not the disk.
  EXPECT_EQ(t1.Volumes[0].Target, "/dev/vdb1");
  EXPECT_EQ(t1.Volumes[1].Target, "/dev/vdb2");

  // A directory that cannot be listed fails the whole call, whereas a bad file inside it becomes a
  // record with Error set.
  auto missing = ReadTaskStatuses(tmp_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + (tmp_ / "nope") + ": no such file or directory");
}

TEST_F(StatusTest, TableAndJson) {
  auto tasks = ReadTaskStatuses(dir_);
  ASSERT_TRUE(tasks);

  std::string table = FormatStatusTable(*tasks);
  std::istringstream lines(table);
  std::string header, relay, t1;
  std::getline(lines, header);
  // The broken file is first in the records but has no row, so the line after the header already
  // belongs to relay.
  std::getline(lines, relay);
  std::getline(lines, t1);
  EXPECT_THAT(header,
              ::testing::StartsWith("TASK   HOST      CYCLE  PROGRESS"));
  EXPECT_THAT(relay, ::testing::MatchesRegex("relay +- +0 +0% +- +- +.*"));
  // The full line fixes column widths and order: cycle 2, 42%, 10 << 30 bytes as 10.0 GiB, the
  // running mark, the time, then each volume as source->target.
  EXPECT_EQ(t1,
            "t1     10.0.0.5  2      42%       10.0 GiB  running     "
            "2026-12-16 05:21:14  /dev/sda1->/dev/vdb1 /dev/sda2->/dev/vdb2");
  EXPECT_THAT(table, Not(HasSubstr("broken")));
  EXPECT_THAT(table,
              HasSubstr("Not in the task files: the source's host name"));
  EXPECT_THAT(FormatStatusTable({}), HasSubstr("(no tasks)"));

  std::string text = FormatStatusJson(dir_, *tasks);
  // With exceptions turned off, bad JSON yields a discarded value, and the assertion can then
  // print the offending text.
  auto j = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text;
  EXPECT_EQ(j["TasksDir"], dir_);
  EXPECT_EQ(j["NotRecorded"].size(), 4u);
  // The three records split into two under Tasks and one under Errors, so t1 moves from index 2 to
  // index 1.
  ASSERT_EQ(j["Tasks"].size(), 2u);
  const auto& jt = j["Tasks"][1];
  EXPECT_EQ(jt["TaskID"], "t1");
  EXPECT_EQ(jt["SnapshotTimes"], 2);
  EXPECT_EQ(jt["Progress"], 42);
  EXPECT_EQ(jt["IsV2VRunning"], true);
  EXPECT_EQ(jt["LastReceivedSize"], 4509715660);
  // The UTC offset is written as numbers, "+00:00", not as "Z".
  EXPECT_EQ(jt["ChangedAt"], "2026-12-16T05:21:14+00:00");
  EXPECT_EQ(jt["Volumes"][1]["Target"], "/dev/vdb2");
  ASSERT_EQ(j["Errors"].size(), 1u);
  EXPECT_EQ(j["Errors"][0]["File"], dir_ + "/task_broken");
  // One line per task, for line tools.
  EXPECT_THAT(text, HasSubstr("\n{\"TaskID\":\"t1\","));
}

TEST_F(StatusTest, Subcommand) {
  const std::string conf =
      tmp_.Write("t.conf", "tasks-dir = \"" + dir_ + "\"\n");
  // The directory "none" is never created, so this configuration parses and the failure comes from
  // listing the tasks.
  const std::string empty_conf =
      tmp_.Write("e.conf", "tasks-dir = \"" + (tmp_ / "none") + "\"\n");
  const struct {
    std::vector<std::string> args;
    int status;
    // An empty string in either field matches any output, so those cases leave that stream
    // unchecked.
    std::string out;  // part of standard output
    std::string err;  // part of standard error
  } kCases[] = {
      // The broken file is named and fails the run; the others still show.
      {{"status", "-config", conf}, 1, "t1     10.0.0.5", "task_broken: json"},
      {{"status", "--json", "--config=" + conf}, 1, "\"TaskID\":\"t1\"", ""},
      {{"status", "-config", empty_conf},
       1,
       "",
       "status: open " + (tmp_ / "none")},
      {{"status", "-config", tmp_ / "missing.conf"},
       1,
       "",
       "status: parse config: open "},
      {{"status", "-h"}, 0, "Usage: kestrova-transport status", ""},
      {{"status", "--jsn"},
       2,
       "",
       "status: unexpected argument \"--jsn\"\nUsage: "},
      {{"status", "-config"}, 2, "", "-config needs a value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string out, err;
    // The arguments still start with "status", so this also covers the dispatch to the subcommand.
    auto status = RunOneShot(c.args, out, err);
    EXPECT_EQ(status, c.status);
    EXPECT_THAT(out, HasSubstr(c.out));
    EXPECT_THAT(err, HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace kestrova::app
