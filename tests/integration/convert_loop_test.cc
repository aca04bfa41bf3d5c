// The conversion's disk helpers, post-process staging, swap step and
// snapshot-file cleanup against real file systems on loop devices.
//
// Each test partitions sparse image files (sfdisk), attaches them as loop
// devices and names them through symbolic links in its own directory
// (<tmp>/vdb -> /dev/loopN, <tmp>/vdb1 -> /dev/loopNp1), so the "disk +
// partition number" naming of the conversion holds. File systems are built
// by the test (mkfs.ext4 -d, mkfs.xfs, pvcreate). Every mount is made below
// the test's directory and undone, and every loop device detached, on every
// exit. Needs root and the tools named in each test; skipped otherwise.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/fd.h"
#include "common/fs.h"
#include "convert/linux/clean_cow.h"
#include "convert/disk/disk.h"
#include "convert/linux/staging.h"
#include "convert/testing.h"
#include "proc/runner.h"
#include "proc/testing.h"

namespace kestrova::convert {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MakeContext;
using ::testing::StartsWith;

constexpr int64_t kMiB = int64_t{1} << 20;

using proc::testing::MountsUnder;

// Runs the real tools, remembers every argv and, while armed, whether the
// task's lock was held (seen from another thread) at each run.
class ProbeRunner : public proc::Runner {
 public:
  explicit ProbeRunner(std::shared_ptr<proc::Runner> real)
      : real_(std::move(real)) {}

  proc::RunResult Run(const proc::Command& cmd) override {
    std::string argv = cmd.program;
    for (const auto& a : cmd.args) argv += " " + a;
    std::optional<bool> locked;
    if (watched_ != nullptr) {
      locked = std::async(std::launch::async, [m = watched_] {
                 if (!m->try_lock()) return true;
                 m->unlock();
                 return false;
               }).get();
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back(argv);
      if (locked) lock_seen_.push_back(*locked);
    }
    return real_->Run(cmd);
  }
  std::string LookPath(const std::string& p) override {
    return real_->LookPath(p);
  }

  void Watch(std::mutex* m) { watched_ = m; }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // One entry per run while watching: true when the lock was held.
  std::vector<bool> LockSeen() const {
    std::lock_guard<std::mutex> l(mu_);
    return lock_seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    calls_.clear();
    lock_seen_.clear();
  }

 private:
  std::shared_ptr<proc::Runner> real_;
  std::mutex* watched_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<bool> lock_seen_;
};

class ConvertLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to attach loop devices and mount";
    Need({"losetup", "sfdisk", "partx", "partprobe", "udevadm", "blkid",
          "mount", "umount", "mkfs.ext4", "sed"});
    if (IsSkipped()) return;
    scratch_.emplace(real_, "/tmp/kestrova-convert-it-XXXXXX");
    tmp_ = scratch_->dir();
    ASSERT_FALSE(tmp_.empty());

    ctx_ = MakeContext(tmp_, probe_, logs_);
    std::filesystem::create_directories(ctx_.RootDir());
    std::filesystem::create_directories(tmp_ + "/post_process");
  }

  void TearDown() override { scratch_.reset(); }

  // Skips the test when one of `tools` is missing.
  void Need(std::initializer_list<const char*> tools) {
    for (const char* tool : tools) {
      if (real_->LookPath(tool).empty())
        GTEST_SKIP() << tool << " is not installed";
    }
  }

  proc::RunResult Run(const std::string& program,
                      std::vector<std::string> args) {
    return real_->Run(
        {.program = program, .args = std::move(args), .c_locale = true});
  }

  void Partition(const std::string& image, const std::string& script) {
    scratch_->Partition(image, script);
  }

  std::string NewImage(const std::string& name, int64_t size) {
    return scratch_->NewImage(name + ".img", size);
  }

  // Attaches `image` as disk `name` (<tmp>/<name> and <tmp>/<name>1..4) and
  // waits for `partitions` partition nodes. Returns the disk's path; empty
  // (with a test failure) when it cannot be attached.
  std::string Attach(const std::string& name, const std::string& image,
                     int partitions) {
    const std::string loop = scratch_->Attach(image, partitions);
    if (loop.empty()) return "";
    std::string disk = tmp_ + "/" + name;
    std::filesystem::create_symlink(loop, disk);
    for (int p = 1; p <= 4; ++p) {
      std::filesystem::create_symlink(loop + "p" + std::to_string(p),
                                      disk + std::to_string(p));
    }
    return disk;
  }

  // An msdos (or gpt) disk of `size` with partitions of the given sizes in
  // MiB (0: the rest), attached as `name`.
  std::string Disk(const std::string& name, int64_t size, std::vector<int> mib,
                   const std::string& label = "dos") {
    std::string image = NewImage(name, size);
    std::string script = "label: " + label + "\n";
    for (int m : mib) script += m ? ",+" + std::to_string(m) + "M\n" : ",\n";
    Partition(image, script);
    return Attach(name, image, static_cast<int>(mib.size()));
  }

  // A file tree under <tmp>/trees/<name> for mkfs.ext4 -d.
  std::string Tree(const std::string& name,
                   const std::map<std::string, std::string>& files) {
    std::string dir = tmp_ + "/trees/" + name;
    std::filesystem::create_directories(dir);
    for (const auto& [rel, content] : files) {
      std::filesystem::path p = dir + "/" + rel;
      std::filesystem::create_directories(p.parent_path());
      if (rel.ends_with("/")) continue;  // just the directory
      EXPECT_TRUE(fs::WriteFile(p, content, 0644));
    }
    return dir;
  }

  void MkfsExt4(const std::string& dev, const std::string& tree = "",
                const std::string& uuid = "") {
    std::vector<std::string> args = {"-q", "-F"};
    if (!uuid.empty()) args.insert(args.end(), {"-U", uuid});
    if (!tree.empty()) args.insert(args.end(), {"-d", tree});
    args.push_back(dev);
    proc::RunResult r = Run("mkfs.ext4", args);
    ASSERT_TRUE(r.ok()) << r.output;
  }

  // Mounts `dev` read-only on a scratch directory, runs `fn` on the mount
  // point and unmounts.
  void Inspect(const std::string& dev,
               const std::function<void(const std::string&)>& fn) {
    std::string mnt = tmp_ + "/inspect";
    std::filesystem::create_directories(mnt);
    proc::RunResult m = Run("mount", {"-o", "ro", dev, mnt});
    ASSERT_TRUE(m.ok()) << dev << ": " << m.output;
    fn(mnt);
    proc::RunResult u = Run("umount", {mnt});
    ASSERT_TRUE(u.ok()) << u.output;
  }

  std::string ReadFrom(const std::string& dev, const std::string& rel) {
    std::string content = "<unmountable>";
    Inspect(dev, [&](const std::string& mnt) {
      content = fs::ReadFile(mnt + "/" + rel).value_or("<missing>");
    });
    return content;
  }

  void ExpectNothingMounted() {
    EXPECT_THAT(MountsUnder(tmp_), ::testing::IsEmpty());
  }

  std::shared_ptr<proc::Runner> real_ = proc::NewRealRunner();
  std::optional<proc::testing::LoopScratch> scratch_;
  std::string tmp_;  // scratch_->dir()
  std::shared_ptr<ProbeRunner> probe_ = std::make_shared<ProbeRunner>(real_);
  LogCapture logs_;
  Context ctx_;
};

#define NEED(...)      \
  Need({__VA_ARGS__}); \
  if (IsSkipped()) return

#define DISK_OR_RETURN(var, ...)             \
  const std::string var = Disk(__VA_ARGS__); \
  if (var.empty() || HasFatalFailure()) return

TEST_F(ConvertLoopTest, UpdateDiskPartitionBringsBackPartitionNodes) {
  DISK_OR_RETURN(vdb, "vdb", 64 * kMiB, {16, 0});
  // The kernel forgets the partitions, as after a table written elsewhere.
  proc::RunResult d = Run("partx", {"-d", "--nr", "1:2", vdb});
  ASSERT_TRUE(d.ok()) << d.output;
  ASSERT_FALSE(fs::Exists(vdb + "1"));

  updateDiskPartition(ctx_, vdb);

  EXPECT_TRUE(fs::Exists(vdb + "1"));
  EXPECT_TRUE(fs::Exists(vdb + "2"));
  EXPECT_THAT(probe_->Calls(),
              Contains("udevadm settle --exit-if-exists=" + vdb + "1"));
  EXPECT_TRUE(logs_.With("disk partition not online").empty());

  // A disk without a partition table: one round, the disk itself is there.
  std::string image = NewImage("vdc", 16 * kMiB);
  std::string vdc = Attach("vdc", image, 0);
  ASSERT_FALSE(vdc.empty());
  probe_->Clear();
  updateDiskPartition(ctx_, vdc);
  std::vector<std::string> calls = probe_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "partx -u " + vdc), 1);
  EXPECT_TRUE(logs_.With("disk partition not online").empty());
}

TEST_F(ConvertLoopTest, Ext4MountUuidAndSeparateBoot) {
  DISK_OR_RETURN(vdb, "vdb", 64 * kMiB, {16, 0});
  DISK_OR_RETURN(vdc, "vdc", 64 * kMiB, {0}, "gpt");
  const std::string uuid = "0c6a3d2e-7f61-4b5e-9a8d-1f2e3d4c5b6a";
  MkfsExt4(vdb + "2", Tree("root", {{"etc/hostname", "guest\n"}}), uuid);
  MkfsExt4(vdc + "1", Tree("single", {{"marker", "gpt\n"}}));

  Result<std::string> got = getDevUuid(ctx_, vdb + "2");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, uuid);
  proc::RunResult blkid =
      Run("blkid", {"-o", "value", "-s", "UUID", vdc + "1"});
  got = getDevUuid(ctx_, vdc + "1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got + "\n", blkid.output);

  // No file system: depending on what blkid knows of the partition it exits
  // non-zero or prints no value; either way there is no UUID, and nothing
  // can be mounted.
  got = getDevUuid(ctx_, vdb + "1");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(),
              ::testing::AnyOf("exit status 2", "device uuid is emptyt1"));
  EXPECT_EQ(logs_.With("get device uuid failed").size() +
                logs_.With("device uuid is empty").size(),
            1u);
  MountOutcome none = mountDevice(ctx_, vdb + "1", ctx_.RootDir());
  EXPECT_FALSE(none.ok());
  ExpectNothingMounted();

  EXPECT_TRUE(separateBoot(ctx_, vdb));
  EXPECT_FALSE(separateBoot(ctx_, vdc));

  for (const std::string& dev : {vdb + "2", vdc + "1"}) {
    SCOPED_TRACE(dev);
    MountOutcome m = mountDevice(ctx_, dev, ctx_.RootDir());
    ASSERT_TRUE(m.ok()) << m.error->text() << ": " << m.output;
    MountGuard g(&ctx_, dev, ctx_.RootDir());
    EXPECT_EQ(MountsUnder(tmp_), std::vector<std::string>{ctx_.RootDir()});
    EXPECT_TRUE(g.Unmount().ok());
    ExpectNothingMounted();
  }
  EXPECT_TRUE(logs_.With("umount failed").empty());
}

// A copied XFS file system carries its source's UUID; a second one with the
// same UUID mounts only with nouuid.
TEST_F(ConvertLoopTest, SecondXfsWithTheSameUuidMounts) {
  NEED("mkfs.xfs");
  std::string a = NewImage("xfs_a", 320 * kMiB);
  proc::RunResult mk = Run("mkfs.xfs", {"-q", "-f", a});
  ASSERT_TRUE(mk.ok()) << mk.output;
  std::string b = tmp_ + "/xfs_b.img";
  proc::RunResult cp = Run("cp", {"--sparse=always", a, b});
  ASSERT_TRUE(cp.ok()) << cp.output;
  std::string vdb = Attach("vdb", a, 0);
  std::string vdc = Attach("vdc", b, 0);
  ASSERT_FALSE(vdb.empty() || vdc.empty());

  std::string first = tmp_ + "/first";
  std::filesystem::create_directories(first);
  proc::RunResult m1 = Run("mount", {vdb, first});
  ASSERT_TRUE(m1.ok()) << m1.output;
  // Without nouuid the kernel refuses the twin.
  proc::RunResult plain = Run("mount", {vdc, ctx_.RootDir()});
  if (plain.ok()) Run("umount", {ctx_.RootDir()});
  EXPECT_FALSE(plain.ok());

  probe_->Clear();
  MountOutcome m = mountDevice(ctx_, vdc, ctx_.RootDir());
  EXPECT_TRUE(m.ok()) << m.error->text() << ": " << m.output;
  EXPECT_THAT(probe_->Calls(),
              Contains("mount -o nouuid " + vdc + " " + ctx_.RootDir()));
  if (m.ok()) {
    EXPECT_TRUE(MountGuard(&ctx_, vdc, ctx_.RootDir()).Unmount().ok());
  }
  EXPECT_TRUE(Run("umount", {first}).ok());
  ExpectNothingMounted();
}

TEST_F(ConvertLoopTest, StagingForLinuxAndWindowsGuests) {
  DISK_OR_RETURN(vdb, "vdb", 64 * kMiB, {16, 0});
  DISK_OR_RETURN(vdc, "vdc", 64 * kMiB, {0}, "gpt");
  MkfsExt4(vdb + "1", Tree("boot", {{"grub/", ""}}));
  MkfsExt4(vdb + "2", Tree("linux_root", {{"root/", ""}, {"etc/fstab", ""}}));
  MkfsExt4(vdc + "1", Tree("win_root", {{"Windows/", ""}}));
  const std::string post = tmp_ + "/post_process/";
  ASSERT_TRUE(
      fs::WriteFile(post + "post_linux_process.sh", "echo one\n", 0644));
  ASSERT_TRUE(fs::WriteFile(post + "a.ps1", "a\n", 0644));
  ASSERT_TRUE(fs::WriteFile(post + "b.cmd", "b\n", 0644));
  const std::string root = ctx_.RootDir();

  // Linux, separate boot: partition 2 holds root.
  ctx_.task->HostOsType = "linux";
  ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root, vdb));
  ExpectNothingMounted();
  Inspect(vdb + "2", [](const std::string& mnt) {
    EXPECT_EQ(fs::ReadFile(mnt + "/root/post_linux_process.sh").value_or(""),
              "echo one\n");
    struct stat st;
    ASSERT_EQ(::stat((mnt + "/root/post_linux_process.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0700u);
    EXPECT_EQ(fs::ReadFile(mnt + "/root/postprocessflag").value_or("x"), "");
    EXPECT_FALSE(fs::Exists(mnt + "/kestrova"));
  });
  EXPECT_EQ(ReadFrom(vdb + "1", "root/post_linux_process.sh"), "<missing>");

  // Again: the script is the current one, the consumed flag empty again.
  ASSERT_TRUE(fs::WriteFile(post + "post_linux_process.sh", "2\n", 0644));
  {
    ASSERT_TRUE(mountDevice(ctx_, vdb + "2", root).ok());
    MountGuard g(&ctx_, vdb + "2", root);
    ASSERT_TRUE(fs::WriteFile(root + "/root/postprocessflag", "ran\n", 0644));
  }
  ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root, vdb));
  EXPECT_EQ(ReadFrom(vdb + "2", "root/post_linux_process.sh"), "2\n");
  EXPECT_EQ(ReadFrom(vdb + "2", "root/postprocessflag"), "");

  // Windows, one partition: partition 1; the Linux script stays behind.
  ctx_.task->HostOsType = "Windows";
  ASSERT_TRUE(CopyPostProcessFilesForTargetHost(ctx_, root, vdc));
  ExpectNothingMounted();
  Inspect(vdc + "1", [](const std::string& mnt) {
    EXPECT_EQ(fs::ReadFile(mnt + "/kestrova/a.ps1").value_or(""), "a\n");
    EXPECT_EQ(fs::ReadFile(mnt + "/kestrova/b.cmd").value_or(""), "b\n");
    EXPECT_FALSE(fs::Exists(mnt + "/kestrova/post_linux_process.sh"));
    EXPECT_TRUE(std::filesystem::is_directory(mnt + "/kestrova/log"));
    EXPECT_EQ(fs::ReadFile(mnt + "/kestrova/postprocessflag").value_or("x"),
              "");
  });

  // A subdirectory among the scripts fails the staging, still unmounted.
  std::filesystem::create_directories(post + "c_dir");
  Status st = CopyPostProcessFilesForTargetHost(ctx_, root, vdc);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("is a directory"));
  ExpectNothingMounted();
  EXPECT_TRUE(logs_.With("umount failed").empty());
}

TEST_F(ConvertLoopTest, LvmRootStagesNothing) {
  NEED("pvcreate", "pvremove");
  DISK_OR_RETURN(vdb, "vdb", 64 * kMiB, {0});
  // LVM only looks at /dev, not at the test's links.
  const std::string part = std::filesystem::read_symlink(vdb + "1").string();
  proc::RunResult pv = Run("pvcreate", {"-ff", "-y", part});
  ASSERT_TRUE(pv.ok()) << pv.output;
  ASSERT_TRUE(
      fs::WriteFile(tmp_ + "/post_process/post_linux_process.sh", "x", 0644));
  ctx_.task->HostOsType = "linux";

  Status st = CopyPostProcessFilesForTargetHost(ctx_, ctx_.RootDir(), vdb);

  EXPECT_TRUE(st) << st.error().text();
  ExpectNothingMounted();
  auto e = logs_.With("mount failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_THAT(e[0]["stdout"].get<std::string>(), HasSubstr("LVM2_member"));
  EXPECT_TRUE(
      logs_.With("Copy kestrova post process script and flag done.").empty());
  proc::RunResult rm = Run("pvremove", {"-y", part});
  EXPECT_TRUE(rm.ok()) << rm.output;
}

TEST_F(ConvertLoopTest, CommentSwapLinesInARealFstab) {
  DISK_OR_RETURN(vdb, "vdb", 64 * kMiB, {16, 0});
  const std::string fstab =
      "UUID=1234 / ext4 defaults 0 1\n"
      "/dev/vda2 none swap sw 0 0\n"
      "# swap was on /dev/vda3\n"
      "tmpfs /tmp tmpfs defaults 0 0\n";
  MkfsExt4(vdb + "1", Tree("with_fstab", {{"etc/fstab", fstab}}));
  MkfsExt4(vdb + "2", Tree("without_fstab", {{"etc/", ""}}));

  ASSERT_TRUE(CommentSwapLineInFstab(ctx_, ctx_.RootDir(), vdb + "1"));
  ExpectNothingMounted();
  EXPECT_EQ(ReadFrom(vdb + "1", "etc/fstab"),
            "UUID=1234 / ext4 defaults 0 1\n"
            "#/dev/vda2 none swap sw 0 0\n"
            "## swap was on /dev/vda3\n"
            "tmpfs /tmp tmpfs defaults 0 0\n");

  Status st = CommentSwapLineInFstab(ctx_, ctx_.RootDir(), vdb + "2");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("exit status "));
  EXPECT_THAT(st.error().text(), HasSubstr("\nsed: "));
  EXPECT_EQ(logs_.With("comment swap line in /etc/fstab failed").size(), 1u);
  ExpectNothingMounted();
}

wire::VolumeInfo Vol(std::string use, std::string dev) {
  wire::VolumeInfo v;
  v.Type = "part";
  v.UseType = std::move(use);
  v.MappedDevice = std::move(dev);
  return v;
}

TEST_F(ConvertLoopTest, CleanCowRemovesOnlyDattoEntries) {
  NEED("chattr");
  DISK_OR_RETURN(vdb, "vdb", 64 * kMiB, {16, 0});
  DISK_OR_RETURN(vdc, "vdc", 64 * kMiB, {0});
  DISK_OR_RETURN(vdd, "vdd", 32 * kMiB, {0});  // no file system
  const std::string outside = tmp_ + "/keep";
  ASSERT_TRUE(fs::WriteFile(outside, "keep\n", 0644));
  auto cow_tree = [&](const std::string& name) {
    std::string dir = Tree(name, {{".datto_cow", "cow"},
                                  {".dattoDir/a/b", "deep"},
                                  {".dat", "not cow"},
                                  {"x.datto", "not cow"},
                                  {"sub/.datto1", "not at the top"}});
    std::filesystem::create_symlink(outside, dir + "/.datto_link");
    return dir;
  };
  MkfsExt4(vdb + "1", cow_tree("boot"));
  MkfsExt4(vdb + "2", cow_tree("root"));
  MkfsExt4(vdc + "1", cow_tree("single"));

  ctx_.task->VolumeInfos = {Vol("Boot", vdb), Vol("ROOT", vdb),
                            Vol("data", vdd), Vol("root", vdc)};
  probe_->Watch(&ctx_.task->Mutex);
  Status st = cleanCow(ctx_);
  probe_->Watch(nullptr);
  ASSERT_TRUE(st) << st.error().text();

  ExpectNothingMounted();
  EXPECT_FALSE(fs::Exists(ctx_.CowDir()));
  EXPECT_THAT(probe_->LockSeen(), ::testing::Each(true));
  EXPECT_FALSE(probe_->LockSeen().empty());
  EXPECT_EQ(fs::ReadFile(outside).value_or(""), "keep\n");
  for (const std::string& dev : {vdb + "1", vdb + "2", vdc + "1"}) {
    SCOPED_TRACE(dev);
    Inspect(dev, [](const std::string& mnt) {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(mnt))
        names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{".dat", "lost+found", "sub",
                                                 "x.datto"}));
      EXPECT_TRUE(fs::Exists(mnt + "/sub/.datto1"));
    });
  }
  // One volume per device, in list order; the unformatted one skipped.
  std::vector<std::string> mounted;
  for (const auto& e : logs_.With("clean cow")) {
    if (e.contains("dev")) mounted.push_back(e["dev"]);
  }
  EXPECT_EQ(mounted,
            (std::vector<std::string>{vdb + "1", vdb + "2", vdd, vdc + "1"}));
  auto warn = logs_.With("clean cow warning");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["Dev"], vdd);
  EXPECT_TRUE(logs_.With("clean cow failed").empty());

  // Nothing left to remove: still mounted and unmounted cleanly.
  ctx_.task->VolumeInfos = {Vol("root", vdc)};
  ASSERT_TRUE(cleanCow(ctx_));
  ExpectNothingMounted();
}

TEST_F(ConvertLoopTest, CleanCowStopsAtAFailedRemoval) {
  NEED("chattr");
  DISK_OR_RETURN(vdb, "vdb", 64 * kMiB, {0});
  DISK_OR_RETURN(vdc, "vdc", 64 * kMiB, {0});
  MkfsExt4(vdb + "1", Tree("stuck", {{".datto_stuck", "x"}}));
  MkfsExt4(vdc + "1", Tree("later", {{".datto_later", "x"}}));
  // An immutable file cannot be removed, not even by root.
  {
    std::string mnt = tmp_ + "/prep";
    std::filesystem::create_directories(mnt);
    ASSERT_TRUE(Run("mount", {vdb + "1", mnt}).ok());
    proc::RunResult ch = Run("chattr", {"+i", mnt + "/.datto_stuck"});
    EXPECT_TRUE(Run("umount", {mnt}).ok());
    ASSERT_TRUE(ch.ok()) << ch.output;
  }
  ctx_.task->VolumeInfos = {Vol("root", vdb), Vol("root", vdc)};

  Status st = cleanCow(ctx_);

  ASSERT_FALSE(st);
  const std::string path = ctx_.CowDir() + "/.datto_stuck";
  EXPECT_EQ(st.error().text(), "remove " + path +
                                   ": operation not permitted\nremove " + path +
                                   ": operation not permitted\n");
  EXPECT_TRUE(st.error().Is(EPERM));
  ExpectNothingMounted();
  EXPECT_FALSE(fs::Exists(ctx_.CowDir()));
  auto e = logs_.With("clean cow failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["Dev"], vdb + "1");
  EXPECT_EQ(e[0]["error"], "remove " + path + ": operation not permitted");
  // The later volume was left alone.
  EXPECT_EQ(ReadFrom(vdc + "1", ".datto_later"), "x");
  EXPECT_TRUE(ctx_.task->Mutex.try_lock());
  ctx_.task->Mutex.unlock();
}

}  // namespace
}  // namespace kestrova::convert
