// Staging and the swap step with a fake runner: the "mount" does nothing, so
// the root directory is a plain directory the test fills as a guest's root
// file system would be. Real mounts are in tests/integration.

#include "convert/linux/staging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.h"
#include "convert/testing.h"
#include "proc/runner.h"

namespace kestrova::convert {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MakeContext;
using testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = MakeContext(tmp_.path(), runner_, logs_);
    root_ = ctx_.RootDir();
    std::filesystem::create_directories(root_);
    disk_ = tmp_.Write("vdb", "");
    tmp_.Write("vdb1", "");
  }

  std::string Post(const std::string& name, const std::string& content) {
    return tmp_.Write("post_process/" + name, content);
  }
  std::string Guest(const std::string& rel) const { return root_ + "/" + rel; }
  std::string Read(const std::string& path) const {
    return fs::ReadFile(path).value_or("<missing>");
  }

  TempDir tmp_;
  std::shared_ptr<proc::FakeRunner> runner_ =
      std::make_shared<proc::FakeRunner>();
  LogCapture logs_;
  Context ctx_;
  std::string root_;
  std::string disk_;
};

TEST_F(StagingTest, DeviceChoiceAndUnmount) {
  struct Case {
    const char* name;
    std::string mapped;
    bool with_partition2;
    std::string mounted;
  };
  const Case cases[] = {
      {"partition passed as is", tmp_ / "vdb3", true, tmp_ / "vdb3"},
      {"separate boot: partition 2", tmp_ / "vdb", true, tmp_ / "vdb2"},
      {"root alone: partition 1", tmp_ / "vdb", false, tmp_ / "vdb1"},
  };
  Post("post_linux_process.sh", "echo hi\n");
  std::filesystem::create_directories(Guest("root"));
  tmp_.Write("vdb3", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<proc::FakeRunner>();
    ctx_.runner = runner_;
    ctx_.task->HostOsType = "Linux";
    std::filesystem::remove(tmp_ / "vdb2");
    if (c.with_partition2) tmp_.Write("vdb2", "");

    ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root_, c.mapped));

    EXPECT_EQ(runner_->Calls(),
              (std::vector<std::string>{"blkid -o value -s TYPE " + c.mounted,
                                        "mount " + c.mounted + " " + root_,
                                        "umount " + c.mounted}));
  }
  auto done = logs_.With("Copy kestrova post process script and flag done.");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[2]["TaskID"], "t1");
  EXPECT_EQ(done[2]["mappedSystemPartition"], tmp_ / "vdb1");
}

TEST_F(StagingTest, LinuxGuestGetsScriptAndEmptyFlagEveryTime) {
  ctx_.task->HostOsType = "linux";
  Post("post_linux_process.sh", "#!/bin/sh\necho first\n");
  Post("windows.ps1", "Write-Host\n");
  std::filesystem::create_directories(Guest("root"));

  ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root_, disk_));
  EXPECT_EQ(Read(Guest("root/post_linux_process.sh")),
            "#!/bin/sh\necho first\n");
  EXPECT_EQ(ModeOf(Guest("root/post_linux_process.sh")) & 0700, 0700u);
  EXPECT_EQ(Read(Guest("root/postprocessflag")), "");
  EXPECT_FALSE(fs::Exists(Guest("kestrova")));

  // Again, with a shorter script and a flag the guest already consumed.
  Post("post_linux_process.sh", "echo 2\n");
  ASSERT_TRUE(fs::WriteFile(Guest("root/postprocessflag"), "done\n", 0644));
  ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root_, disk_));
  EXPECT_EQ(Read(Guest("root/post_linux_process.sh")), "echo 2\n");
  EXPECT_EQ(Read(Guest("root/postprocessflag")), "");
}

TEST_F(StagingTest, WindowsGuestGetsEveryNonLinuxEntryInOrder) {
  ctx_.task->HostOsType = "windows";
  Post("b.cmd", "b\n");
  Post("a.ps1", "a\n");
  Post("post_linux_process.sh", "linux\n");

  ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root_, disk_));
  EXPECT_EQ(Read(Guest("kestrova/a.ps1")), "a\n");
  EXPECT_EQ(Read(Guest("kestrova/b.cmd")), "b\n");
  EXPECT_FALSE(fs::Exists(Guest("kestrova/post_linux_process.sh")));
  EXPECT_TRUE(std::filesystem::is_directory(Guest("kestrova/log")));
  EXPECT_EQ(Read(Guest("kestrova/postprocessflag")), "");
  EXPECT_FALSE(fs::Exists(Guest("root")));

  // A subdirectory cannot be copied: the entries before it are in place,
  // the ones after it are not, and the root is still unmounted.
  std::filesystem::create_directories(tmp_ / "post_process/c_dir");
  Post("d.ps1", "d\n");
  Status st = CopyPostProcessFilesForTargetHost(ctx_, root_, disk_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "read " + (tmp_ / "post_process/c_dir") + ": is a directory");
  EXPECT_FALSE(fs::Exists(Guest("kestrova/d.ps1")));
  EXPECT_EQ(runner_->Calls().back(), "umount " + disk_ + "1");
  auto e = logs_.With("copy windows post process file failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["file"], "c_dir");
  EXPECT_EQ(e[0]["TaskID"], "t1");
  EXPECT_EQ(e[0]["error"], st.error().text());
}

TEST_F(StagingTest, UnreadablePostProcessDirectory) {
  ctx_.task->HostOsType = "Windows";
  Status st = CopyPostProcessFilesForTargetHost(ctx_, root_, disk_);
  ASSERT_FALSE(st);
  const std::string want =
      "open " + (tmp_ / "post_process/") + ": no such file or directory";
  EXPECT_EQ(st.error().text(), want);
  EXPECT_EQ(logs_.With("read state dir failed: " + want).size(), 1u);
  EXPECT_EQ(runner_->Calls().back(), "umount " + disk_ + "1");

  ctx_.task->HostOsType = "linux";
  st = CopyPostProcessFilesForTargetHost(ctx_, root_, disk_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("post_linux_process.sh"));
  auto e = logs_.With("copy post_linux_process.sh file failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["error"], st.error().text());
}

TEST_F(StagingTest, MountFailureOnLvmOrBtrfsStagesNothing) {
  struct Case {
    const char* output;
    bool ok;
  };
  const Case cases[] = {
      {"mount: /v2v/root_t1: unknown filesystem type 'LVM2_member'.\n", true},
      {"mount: /v2v/root_t1: unknown filesystem type 'btrfs'.\n", true},
      {"mount: /v2v/root_t1: wrong fs type, bad option.\n", false},
  };
  ctx_.task->HostOsType = "linux";
  Post("post_linux_process.sh", "x\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    runner_ = std::make_shared<proc::FakeRunner>();
    LogCapture logs;
    ctx_.runner = runner_;
    ctx_.logger = logs.logger;
    runner_->Script("mount", {{.output = c.output, .exit_status = 32}});

    Status st = CopyPostProcessFilesForTargetHost(ctx_, root_, disk_);

    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), std::string("exit status 32\n") + c.output);
    }
    EXPECT_FALSE(fs::Exists(Guest("root")));
    EXPECT_THAT(runner_->Calls(),
                ::testing::Not(Contains(HasSubstr("umount"))));
    auto e = logs.With("mount failed");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["TaskID"], "t1");
    EXPECT_EQ(e[0]["mappedDevice"], disk_ + "1");
    EXPECT_EQ(e[0]["rootDir"], root_);
    EXPECT_EQ(e[0]["error"], "exit status 32");
    EXPECT_EQ(e[0]["stdout"], c.output);
  }
}

// The copied system's links are resolved inside it: an absolute link in the
// guest names a guest file, never one of this machine.
TEST_F(StagingTest, GuestLinksStayInsideTheGuest) {
  ctx_.task->HostOsType = "linux";
  Post("post_linux_process.sh", "script\n");
  const std::string host_dir = tmp_ / "host_root_home";
  std::filesystem::create_directories(host_dir);
  std::filesystem::create_directories(Guest(host_dir));
  std::filesystem::create_directory_symlink(host_dir, Guest("root"));

  ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root_, disk_));
  EXPECT_TRUE(std::filesystem::is_empty(host_dir));
  EXPECT_EQ(Read(Guest(host_dir + "/post_linux_process.sh")), "script\n");
  EXPECT_EQ(Read(Guest(host_dir + "/postprocessflag")), "");

  // A flag that links out of the guest is not emptied.
  const std::string victim = tmp_.Write("victim", "keep\n");
  std::filesystem::remove(Guest(host_dir + "/postprocessflag"));
  std::filesystem::create_symlink(victim, Guest(host_dir + "/postprocessflag"));
  Status st = CopyPostProcessFilesForTargetHost(ctx_, root_, disk_);
  ASSERT_FALSE(st);
  EXPECT_EQ(Read(victim), "keep\n");
  auto e = logs_.With("create kestrova post process flag failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["mappedDevice"], disk_);
  EXPECT_EQ(e[0]["filepath"], root_ + "/root/postprocessflag");
}

TEST_F(StagingTest, CommentSwapLineRunsSedOnTheGuestFstab) {
  std::filesystem::create_directories(Guest("etc"));
  const std::string part = disk_ + "1";
  ASSERT_TRUE(CommentSwapLineInFstab(ctx_, root_, part));
  EXPECT_EQ(
      runner_->Calls(),
      (std::vector<std::string>{
          "blkid -o value -s TYPE " + part, "mount " + part + " " + root_,
          "sed -i /swap/s/^/#/ " + root_ + "/etc/fstab", "umount " + part}));

  runner_->Script("sed", {{.output = "sed: couldn't open temporary file\n",
                           .exit_status = 4}});
  Status st = CommentSwapLineInFstab(ctx_, root_, part);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "exit status 4\nsed: couldn't open temporary file\n");
  EXPECT_EQ(runner_->Calls().back(), "umount " + part);
  auto e = logs_.With("comment swap line in /etc/fstab failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["TaskID"], "t1");
  EXPECT_EQ(e[0]["error"], "exit status 4");
  EXPECT_EQ(e[0]["stdout"], "sed: couldn't open temporary file\n");

  runner_->Script("mount", {{.output = "mount: bad\n", .exit_status = 32}});
  st = CommentSwapLineInFstab(ctx_, root_, part);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 32\nmount: bad\n");
  auto m = logs_.With("mount failed");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["mappedDevice"], part);
}

}  // namespace
}  // namespace kestrova::convert
