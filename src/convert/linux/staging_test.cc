// Staging, the swap step and the snapshot-file clean-up in a fake appliance:
// the post-process files are this machine's (a temporary directory), the
// guest is the fake's tree. Real appliances are in tests/integration.

#include "convert/linux/staging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "convert/linux/clean_cow.h"
#include "convert/testing.h"
#include "proc/runner.h"

namespace kestrova::convert {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::MakeContext;
using testing::TempDir;

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = MakeContext(tmp_.path(), runner_, logs_);
    guest_.Attach(ctx_);
    // /dev/vdb: boot partition 1, root partition 2; /dev/vdc: root alone.
    fake().AddDevice("/dev/sda1", "ext4");
    fake().AddDevice("/dev/sda2", "ext4");
    fake().PutDir("/dev/sda2", "/root");
    fake().AddDevice("/dev/sdb1", "ntfs");
  }

  testing::FakeAppliance& fake() { return guest_.fake; }
  // A post-process file of this machine; the fake uploads `content` for it.
  std::string Post(const std::string& name, const std::string& content) {
    std::string path = tmp_.Write("post_process/" + name, content);
    fake().SetUploadContent(path, content);
    return path;
  }
  std::string On(const std::string& dev, const std::string& path) {
    return fake().FileOn(dev, path).value_or("<missing>");
  }
  void ExpectCleanExit() {
    EXPECT_THAT(fake().mounted(), IsEmpty());
    EXPECT_THAT(runner_->Calls(), IsEmpty());
  }

  TempDir tmp_;
  std::shared_ptr<proc::FakeRunner> runner_ =
      std::make_shared<proc::FakeRunner>();
  LogCapture logs_;
  Context ctx_;
  testing::FakeGuest guest_;
  const std::string root_ = "/v2v/root_t1";
};

TEST(CommentSwapLinesTest, Table) {
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"UUID=1 / ext4 defaults 0 1\n/dev/vda2 none swap sw 0 0\n",
       "UUID=1 / ext4 defaults 0 1\n#/dev/vda2 none swap sw 0 0\n"},
      {"# swap was on /dev/vda3\n", "## swap was on /dev/vda3\n"},
      {"/swapfile none swap sw 0 0", "#/swapfile none swap sw 0 0"},
      {"tmpfs /tmp tmpfs defaults 0 0\n\n",
       "tmpfs /tmp tmpfs defaults 0 0\n\n"},
      {"SWAP\nswa p\n", "SWAP\nswa p\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CommentSwapLines(c.in), c.want) << c.in;
}

TEST_F(StagingTest, DeviceChoice) {
  struct Case {
    const char* name;
    std::string mapped;
    std::string mounted;  // the appliance's device
    std::string logged;   // mappedSystemPartition
  };
  const Case cases[] = {
      {"partition passed as is", "/dev/vdb1", "/dev/sda1", "/dev/vdb1"},
      {"separate boot: partition 2", "/dev/vdb", "/dev/sda2", "/dev/vdb2"},
      {"root alone: partition 1", "/dev/vdc", "/dev/sdb1", "/dev/vdc1"},
  };
  ctx_.task->HostOsType = "Windows";
  Post("a.ps1", "a\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root_, c.mapped));
    EXPECT_EQ(On(c.mounted, "/kestrova/a.ps1"), "a\n");
    EXPECT_EQ(logs_.With("Copy kestrova post process script and flag done.")
                  .back()["mappedSystemPartition"],
              c.logged);
  }
  ExpectCleanExit();
}

TEST_F(StagingTest, LinuxGuestGetsScriptAndEmptyFlagEveryTime) {
  ctx_.task->HostOsType = "linux";
  Post("post_linux_process.sh", "#!/bin/sh\necho first\n");
  Post("windows.ps1", "Write-Host\n");

  ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdb"));
  EXPECT_EQ(On("/dev/sda2", "/root/post_linux_process.sh"),
            "#!/bin/sh\necho first\n");
  EXPECT_EQ(fake().device("/dev/sda2").tree["/root/post_linux_process.sh"].mode,
            0755);
  EXPECT_EQ(On("/dev/sda2", "/root/postprocessflag"), "");
  EXPECT_EQ(fake().device("/dev/sda2").tree.count("/kestrova"), 0u);

  // Again, with a shorter script and a flag the guest already consumed.
  Post("post_linux_process.sh", "echo 2\n");
  fake().PutFile("/dev/sda2", "/root/postprocessflag", "done\n");
  ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdb"));
  EXPECT_EQ(On("/dev/sda2", "/root/post_linux_process.sh"), "echo 2\n");
  EXPECT_EQ(On("/dev/sda2", "/root/postprocessflag"), "");
  ExpectCleanExit();
}

TEST_F(StagingTest, WindowsGuestGetsEveryNonLinuxEntryInOrder) {
  ctx_.task->HostOsType = "windows";
  const std::string b = Post("b.cmd", "b\n");
  const std::string a = Post("a.ps1", "a\n");
  Post("post_linux_process.sh", "linux\n");

  ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdc"));
  EXPECT_EQ(On("/dev/sdb1", "/kestrova/a.ps1"), "a\n");
  EXPECT_EQ(On("/dev/sdb1", "/kestrova/b.cmd"), "b\n");
  EXPECT_EQ(On("/dev/sdb1", "/kestrova/post_linux_process.sh"), "<missing>");
  EXPECT_EQ(fake().device("/dev/sdb1").tree["/kestrova/log"].kind,
            testing::FakeAppliance::Node::kDir);
  EXPECT_EQ(On("/dev/sdb1", "/kestrova/postprocessflag"), "");
  std::vector<std::string> uploads;
  for (const std::string& c : fake().calls()) {
    if (c.starts_with("upload ")) uploads.push_back(c);
  }
  EXPECT_EQ(uploads,
            (std::vector<std::string>{"upload " + a + " /kestrova/a.ps1",
                                      "upload " + b + " /kestrova/b.cmd"}));

  // A subdirectory is not copied: the entries before it are in place, the
  // ones after it are not, and the root is still unmounted.
  std::filesystem::create_directories(tmp_ / "post_process/c_dir");
  Post("d.ps1", "d\n");
  Status st = CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "read " + (tmp_ / "post_process/c_dir") + ": is a directory");
  EXPECT_EQ(On("/dev/sdb1", "/kestrova/d.ps1"), "<missing>");
  auto e = logs_.With("copy windows post process file failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["file"], "c_dir");
  EXPECT_EQ(e[0]["TaskID"], "t1");
  EXPECT_EQ(e[0]["error"], st.error().text());
  ExpectCleanExit();
}

TEST_F(StagingTest, StagingFailures) {
  // No post-process directory at all.
  ctx_.task->HostOsType = "Windows";
  Status st = CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdb");
  ASSERT_FALSE(st);
  const std::string want =
      "open " + (tmp_ / "post_process/") + ": no such file or directory";
  EXPECT_EQ(st.error().text(), want);
  EXPECT_EQ(logs_.With("read state dir failed: " + want).size(), 1u);

  ctx_.task->HostOsType = "linux";
  st = CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdb");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("post_linux_process.sh"));
  auto e = logs_.With("copy post_linux_process.sh file failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["error"], st.error().text());

  // The guest's flag file leads out of it: nothing there inside the guest.
  Post("post_linux_process.sh", "x\n");
  fake().PutLink("/dev/sda2", "/root/postprocessflag", "/srv/machine/flag");
  st = CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdb");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "write /root/postprocessflag: No such file or directory");
  auto f = logs_.With("create kestrova post process flag failed");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["mappedDevice"], "/dev/vdb");
  EXPECT_EQ(f[0]["filepath"], root_ + "/root/postprocessflag");
  ExpectCleanExit();
}

// The guest's own links resolve inside the guest: a /root that is an
// absolute link gets the script wherever it leads in the guest.
TEST_F(StagingTest, GuestLinksStayInsideTheGuest) {
  ctx_.task->HostOsType = "linux";
  Post("post_linux_process.sh", "script\n");
  fake().device("/dev/sda2").tree.erase("/root");
  fake().PutDir("/dev/sda2", "/home/admin");
  fake().PutLink("/dev/sda2", "/root", "/home/admin");

  ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdb"));
  EXPECT_EQ(On("/dev/sda2", "/home/admin/post_linux_process.sh"), "script\n");
  EXPECT_EQ(On("/dev/sda2", "/home/admin/postprocessflag"), "");
  ExpectCleanExit();
}

TEST_F(StagingTest, MountFailureOnLvmOrBtrfsStagesNothing) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"mount: /dev/sda2 on /: unknown filesystem type 'LVM2_member'", true},
      {"mount: /dev/sda2 on /: unknown filesystem type 'btrfs'", true},
      {"mount: /dev/sda2 on /: wrong fs type, bad option", false},
  };
  ctx_.task->HostOsType = "linux";
  Post("post_linux_process.sh", "x\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture logs;
    ctx_.logger = logs.logger;
    testing::FakeGuest guest;
    guest.Attach(ctx_);
    guest.fake.AddDevice("/dev/sda2", "ext4");
    guest.fake.FailOp("mount", c.text);

    Status st = CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdb");

    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), std::string(c.text) + "\n");
    }
    for (const std::string& call : guest.fake.calls()) {
      EXPECT_FALSE(call.starts_with("upload") || call.starts_with("umount"))
          << call;
    }
    auto e = logs.With("mount failed");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["TaskID"], "t1");
    EXPECT_EQ(e[0]["mappedDevice"], "/dev/vdb2");
    EXPECT_EQ(e[0]["rootDir"], root_);
    EXPECT_EQ(e[0]["error"], c.text);
  }

  // Without an appliance the staging fails at its mount, touching nothing.
  ctx_.appliance = nullptr;
  ctx_.guest_disks = nullptr;
  Status st = CopyPostProcessFilesForTargetHost(ctx_, root_, "/dev/vdb1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no conversion appliance for /dev/vdb1\n");
  EXPECT_THAT(runner_->Calls(), IsEmpty());
}

TEST_F(StagingTest, CommentSwapLineRewritesTheGuestFstab) {
  fake().PutFile("/dev/sda2", "/etc/fstab",
                 "UUID=1 / ext4 defaults 0 1\n/dev/vda3 none swap sw 0 0\n");
  ASSERT_TRUE(CommentSwapLineInFstab(ctx_, root_, "/dev/vdb2"));
  EXPECT_EQ(On("/dev/sda2", "/etc/fstab"),
            "UUID=1 / ext4 defaults 0 1\n#/dev/vda3 none swap sw 0 0\n");
  ExpectCleanExit();

  // A missing fstab fails the step, still unmounted.
  Status st = CommentSwapLineInFstab(ctx_, root_, "/dev/vdb1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read /etc/fstab: No such file or directory\n");
  auto e = logs_.With("comment swap line in /etc/fstab failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["TaskID"], "t1");
  EXPECT_EQ(e[0]["error"], "read /etc/fstab: No such file or directory");
  ExpectCleanExit();

  fake().FailOp("mount", "mount: bad");
  st = CommentSwapLineInFstab(ctx_, root_, "/dev/vdb2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mount: bad\n");
  auto m = logs_.With("mount failed");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["mappedDevice"], "/dev/vdb2");
}

wire::VolumeInfo Vol(std::string use, std::string dev) {
  wire::VolumeInfo v;
  v.Type = "part";
  v.UseType = std::move(use);
  v.MappedDevice = std::move(dev);
  return v;
}

TEST_F(StagingTest, CleanCowRemovesOnlyTopLevelDattoEntries) {
  for (const char* dev : {"/dev/sda1", "/dev/sda2", "/dev/sdb1"}) {
    fake().PutFile(dev, "/.datto_cow", "cow");
    fake().PutFile(dev, "/.dattoDir/a/b", "deep");
    fake().PutLink(dev, "/.datto_link", "/srv/machine/keep");
    fake().PutFile(dev, "/.dat", "not cow");
    fake().PutFile(dev, "/sub/.datto1", "not at the top");
  }
  fake().PutFile("/dev/sdb1", "/srv/machine/keep", "keep");
  fake().AddDevice("/dev/sdc");  // no file system
  ctx_.task->VolumeInfos = {Vol("Boot", "/dev/vdb"), Vol("ROOT", "/dev/vdb"),
                            Vol("data", "/dev/vdd"), Vol("root", "/dev/vdc")};
  guest_.Attach(ctx_, {"/dev/vdb", "/dev/vdc", "/dev/vdd"});
  testing::FakeAppliance& guest = fake();

  ASSERT_TRUE(cleanCow(ctx_));
  for (const char* dev : {"/dev/sda1", "/dev/sda2", "/dev/sdb1"}) {
    SCOPED_TRACE(dev);
    std::vector<std::string> left;
    for (const auto& [path, node] : guest.device(dev).tree) {
      if (path.find('/', 1) == std::string::npos) left.push_back(path);
    }
    EXPECT_THAT(left, ::testing::IsSupersetOf({"/.dat", "/sub"}));
    for (const std::string& p : left) EXPECT_FALSE(p.starts_with("/.datto"));
    EXPECT_EQ(guest.device(dev).tree.count("/sub/.datto1"), 1u);
  }
  EXPECT_EQ(guest.FileOn("/dev/sdb1", "/srv/machine/keep"), "keep");
  EXPECT_THAT(guest.mounted(), IsEmpty());
  std::vector<std::string> mounted;
  for (const auto& e : logs_.With("clean cow")) {
    if (e.contains("dev")) mounted.push_back(e["dev"]);
  }
  EXPECT_EQ(mounted, (std::vector<std::string>{"/dev/vdb1", "/dev/vdb2",
                                               "/dev/vdd", "/dev/vdc1"}));
  auto warn = logs_.With("clean cow warning");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["Dev"], "/dev/vdd");
  EXPECT_TRUE(ctx_.task->Mutex.try_lock());
  ctx_.task->Mutex.unlock();
  EXPECT_THAT(runner_->Calls(), IsEmpty());
}

TEST_F(StagingTest, CleanCowStopsAtAFailedRemovalOrUnmount) {
  fake().PutFile("/dev/sda2", "/.datto_stuck", "x");
  fake().PutFile("/dev/sdb1", "/.datto_later", "x");
  ctx_.task->VolumeInfos = {Vol("root", "/dev/vdb"), Vol("root", "/dev/vdc")};
  fake().FailOp("rm-rf", "rm -rf /.datto_stuck: Operation not permitted");

  Status st = cleanCow(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "rm -rf /.datto_stuck: Operation not permitted\n"
            "rm -rf /.datto_stuck: Operation not permitted\n");
  auto e = logs_.With("clean cow failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["Dev"], "/dev/vdb2");
  EXPECT_EQ(On("/dev/sdb1", "/.datto_later"), "x");
  EXPECT_THAT(fake().mounted(), IsEmpty());

  testing::FakeGuest guest;
  guest.Attach(ctx_);
  guest.fake.AddDevice("/dev/sda2", "ext4");
  guest.fake.FailOp("umount-all", "umount-all: busy");
  st = cleanCow(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "umount-all: busy\n");

  // No appliance: a failure, not a run of skipped volumes.
  ctx_.appliance = nullptr;
  ctx_.guest_disks = nullptr;
  st = cleanCow(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no conversion appliance for /dev/vdb1\n");
  EXPECT_THAT(runner_->Calls(), IsEmpty());
}

}  // namespace
}  // namespace kestrova::convert
