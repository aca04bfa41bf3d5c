// GRUB installation: command sequences and branches against a scripted
// runner, the text pieces (sed escaping, device.map scanning) in tables, and
// the rewrites (sed, cp, ln) through the real tools on a temporary tree that
// stands for the mounted guest.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "common/fs.h"
#include "convert/linux/grub_install.h"
#include "convert/testing.h"

namespace kestrova::convert {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::MakeContext;
using testing::TempDir;

namespace stdfs = std::filesystem;

// The environment variable wins over the compiled-in default, and a variable that is set but empty
// still counts as set, because only a null pointer selects the default.
std::string SourceDir() {
  const char* root = std::getenv("KESTROVA_SOURCE_DIR");
  return root ? root : KESTROVA_SOURCE_DIR_DEFAULT;
}

// An unreadable file comes back as text that holds its path, so a comparison fails with a readable
// message. Two different unreadable paths never compare equal, which matters where one Read is
// checked against another.
std::string Read(const std::string& path) {
  auto r = fs::ReadFile(path);
  return r ? *r : "<unreadable " + path + ">";
}

// The search resumes behind the inserted value, so a value that contains the word is not replaced
// again: "ROOT" with the value "/ROOT" gives "/ROOT" and ends. The word must not be empty, since
// an empty one matches at each position and the loop would not end.
std::string ReplaceAll(std::string text, const std::string& word,
                       const std::string& value) {
  for (size_t at = 0; (at = text.find(word, at)) != std::string::npos;
       at += value.size()) {
    text.replace(at, word.size(), value);
  }
  return text;
}

// Every command is recorded and answered by the FakeRunner's script; the
// programs in `real` then run for real, and `effects` stand in for what a
// scripted tool would have written.
class TestRunner : public proc::Runner {
 public:
  // Shared and public so that a test can script answers and read the recorded calls while the code
  // under test holds the runner.
  std::shared_ptr<proc::FakeRunner> fake = std::make_shared<proc::FakeRunner>();
  std::set<std::string> real;
  // Looked up by program name alone, so an effect runs for each call of that program whatever its
  // arguments. The lambdas in the tests capture locals by reference and are valid only while the
  // test body runs.
  std::map<std::string, std::function<void(const proc::Command&)>> effects;

  proc::RunResult Run(const proc::Command& cmd) override {
    // The fake is asked first even for a program that then runs for real; this puts the call in
    // the recorded sequence at its right place. For real programs the scripted result is dropped,
    // and an effect for the same program is not reached.
    proc::RunResult r = fake->Run(cmd);
    if (real.count(cmd.program) != 0) return real_->Run(cmd);
    // The effect runs whatever exit status was scripted, so a tool can fail and still leave files
    // behind. BiosDriveRetry needs this: its first grub-install fails but has written a
    // device.map.
    if (auto it = effects.find(cmd.program); it != effects.end())
      it->second(cmd);
    return r;
  }
  std::string LookPath(const std::string& program) override {
    return fake->LookPath(program);
  }

 private:
  std::shared_ptr<proc::Runner> real_ = proc::NewRealRunner();
};

// The guest as the conversion sees it: the disk <tmp>/vdb with its partition
// nodes (plain files), and the mount points already holding the guest's
// files (the scripted mount changes nothing).
class GrubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so nothing is created or removed
    // under paths that have no temporary directory in front of them.
    ASSERT_FALSE(tmp_.path().empty());
    disk_ = tmp_ / "vdb";
    // With the task ID t1 this is <tmp>/work/grub_t1, which is why the tests can write into the
    // mounted tree through relative names such as work/grub_t1/grub2/grub.cfg.
    boot_dir_ = ctx_.BootDir();
    root_dir_ = ctx_.RootDir();
    stdfs::create_directories(boot_dir_);
    stdfs::create_directories(root_dir_);
    tmp_.Write("vdb1", "");
  }

  // The mere existence of the second partition's node selects the layout. With vdb2 present,
  // partition 1 is expected on the boot directory and partition 2 on the root directory; without
  // it, partition 1 serves as both.
  void SeparateBoot() { tmp_.Write("vdb2", ""); }

  void SetTask(std::string os_name, std::string kernel, bool low_redhat) {
    ctx_.task->HostOsName = std::move(os_name);
    ctx_.task->KernelVer = std::move(kernel);
    ctx_.task->LowRedHatVersion = low_redhat;
  }

  // Answers in blkid's full form, for example /tmp/x/vdb1: UUID="u1", so the code under test has
  // to cut the value out of the quotes. The script matches by prefix and leaves the file system
  // type query, which has other arguments, unanswered by it.
  void ScriptUuid(const std::string& part, const std::string& uuid) {
    runner_->fake->Script("blkid -s UUID " + part,
                          {{.output = part + ": UUID=\"" + uuid + "\"\n"}});
  }

  std::vector<std::string> Calls() const { return runner_->fake->Calls(); }

  // The command of the first call whose argv starts with `prefix`.
  proc::Command CommandOf(const std::string& prefix) const {
    // The program and its arguments are joined with single spaces, the form that Calls() shows,
    // and only a match at position 0 counts. Without a match the test is marked failed and an
    // empty command is returned, so a check such as "env is empty" cannot pass unnoticed.
    for (const proc::Command& c : runner_->fake->Commands()) {
      std::string argv = c.program;
      for (const auto& a : c.args) argv += " " + a;
      if (argv.rfind(prefix, 0) == 0) return c;
    }
    ADD_FAILURE() << "no call " << prefix;
    return {};
  }

  std::string Mounted(const std::string& part, const std::string& dir) const {
    return "mount " + part + " " + dir;
  }
  // In the expected sequences this query stands directly before the mount of the same partition.
  std::string Typed(const std::string& part) const {
    return "blkid -o value -s TYPE " + part;
  }

  TempDir tmp_{"grub-test"};
  LogCapture logs_;
  std::shared_ptr<TestRunner> runner_ = std::make_shared<TestRunner>();
  // Members are initialized in the order of their declaration, and this initializer uses tmp_,
  // runner_ and logs_. Moving ctx_ above any of them would hand MakeContext an object that is not
  // constructed yet.
  Context ctx_ = MakeContext(tmp_.path(), runner_, logs_);
  std::string disk_, boot_dir_, root_dir_;
};

// --- Pure pieces ---

TEST(SedEscapeTest, ReplacementAndPattern) {
  EXPECT_EQ(SedReplacement("CentOS 6.5"), "CentOS 6.5");
  // In a replacement the slash would end the expression, the backslash starts an escape, & stands
  // for the whole match, and a line break has to follow a backslash to be taken literally. Each of
  // the four therefore gets a backslash in front.
  EXPECT_EQ(SedReplacement("a/b\\c&d\ne"), "a\\/b\\\\c\\&d\\\ne");
  EXPECT_EQ(SedPattern("vdb1"), "vdb1");
  // A pattern has other special characters than a replacement: an unescaped dot, for instance,
  // would match any character, so "a.b" would also hit "axb".
  EXPECT_EQ(SedPattern("a.b*[c]^$/\\"), "a\\.b\\*\\[c\\]\\^\\$\\/\\\\");
}

// The order of lines decides the result. With the disk on the second line, the scan stops there
// before taking that line's number, so drive stays 0 although the line says hd1. With (hdx) ahead
// of the disk's line, the scan ends with the parse error and the disk counts as not listed.
TEST(ScanDeviceMapTest, Table) {
  const std::string dev = "/dev/vdb";
  static const struct {
    const char* content;
    bool listed;
    int64_t drive;
    const char* bad;  // expected parse error, or nullptr
  } cases[] = {
      {"(hd0)     /dev/sda\n", false, 0, nullptr},
      {"", false, 0, nullptr},
      // The last parsed line counts, not the largest number.
      {"(hd0) /dev/sda\n(hd3) /dev/sdc\n(hd1) /dev/sdb\n", false, 1, nullptr},
      {"(fd0) /dev/fd0\n# comment) hd\n(hd2) /dev/sdc\n", false, 2, nullptr},
      // A last piece without a line feed is not looked at.
      {"(hd0) /dev/sda\n(hd5) /dev/sdf", false, 0, nullptr},
      {"(hd0) /dev/sda\n(hd1) /dev/vdb\n(hdx) /dev/sdc\n", true, 0, nullptr},
      {"(hd0) /dev/sda\n(hdx) /dev/sdc\n(hd1) /dev/vdb\n", false, 0,
       "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"(hd) /dev/sda\n", false, 0,
       "strconv.Atoi: parsing \"\": invalid syntax"},
      {"(hd99999999999999999999) /dev/sda\n", false, 0,
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"(hd+4) /dev/sda\n", false, 4, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    DeviceMapScan scan = ScanDeviceMap(c.content, dev);
    EXPECT_EQ(scan.listed, c.listed);
    EXPECT_EQ(scan.drive, c.drive);
    if (c.bad) {
      // Fatal on purpose: the next line dereferences the optional, which is undefined when it is
      // empty.
      ASSERT_TRUE(scan.bad_number.has_value());
      EXPECT_EQ(scan.bad_number->text(), c.bad);
    } else {
      EXPECT_FALSE(scan.bad_number.has_value());
    }
  }
  // The new number is the last one plus one. A map without a usable drive line scans as drive 0
  // and so also leads to hd1.
  EXPECT_EQ(DeviceMapEntry(0, dev), "(hd1)   /dev/vdb\n");
  EXPECT_EQ(DeviceMapEntry(6, dev), "(hd7)   /dev/vdb\n");
}

// --- GRUB 2 ---

TEST_F(GrubTest, Grub2WithoutSeparateBoot) {
  // Partition 1 is the root file system: its boot/ holds the boot files.
  const std::string grub_dir = boot_dir_ + "/boot";
  const std::string cfg = grub_dir + "/grub2/grub.cfg";
  // Leftovers in both trees let the grub2-mkconfig effect below tell a removed tree from a kept
  // one.
  tmp_.Write("work/grub_t1/boot/grub/old", "");
  tmp_.Write("work/grub_t1/boot/grub2/old", "");
  // The copy of the configuration goes into etc/ of the root file system, which here is the tree
  // mounted on the boot directory. The directory has to exist, as Grub2CopyOfConfigurationFails
  // shows.
  stdfs::create_directories(boot_dir_ + "/etc");
  ScriptUuid(disk_ + "1", "c0ffee-1");
  // Only sed really runs, so the configuration is truly rewritten and its final text can be
  // compared, while mount, blkid and the GRUB tools are merely recorded.
  runner_->real = {"sed"};
  runner_->effects["grub2-mkconfig"] = [&](const proc::Command&) {
    // The old trees are gone before the install runs.
    EXPECT_FALSE(stdfs::exists(grub_dir + "/grub"));
    // Checks the old file and not the directory, because grub2 itself may exist again by the time
    // the configuration is generated.
    EXPECT_FALSE(stdfs::exists(grub_dir + "/grub2/old"));
    // Two entries show that the substitution reaches every line, and the mode 0600 is what the
    // copy in etc/ is later compared with.
    tmp_.Write("work/grub_t1/boot/grub2/grub.cfg",
               "linux /vmlinuz root=/dev/vdb1 ro\n"
               "linux /vmlinuz-rescue root=/dev/vdb1 ro quiet\n",
               0600);
  };

  Status st = installGrub(ctx_, true, false, disk_, boot_dir_, root_dir_);
  ASSERT_TRUE(st) << st.error().text();

  // ElementsAre fixes the exact order and allows no further call. The configuration must exist
  // before sed edits it, and the unmount comes last. The pattern names /dev/vdb1 although the disk
  // is <tmp>/vdb: only the last part of the disk's path goes into it.
  EXPECT_THAT(
      Calls(),
      ElementsAre(Typed(disk_ + "1"), Mounted(disk_ + "1", boot_dir_),
                  "grub2-install --boot-directory " + grub_dir + " " + disk_,
                  "grub2-mkconfig -o " + cfg, "blkid -s UUID " + disk_ + "1",
                  "sed -i s/root=\\/dev\\/vdb1/root=UUID=c0ffee-1/g " + cfg,
                  "umount " + boot_dir_));
  EXPECT_THAT(CommandOf("grub2-mkconfig").env,
              ElementsAre("KESTROVADEVICE=" + disk_));
  EXPECT_THAT(CommandOf("grub2-install").env, IsEmpty());
  EXPECT_EQ(Read(cfg),
            "linux /vmlinuz root=UUID=c0ffee-1 ro\n"
            "linux /vmlinuz-rescue root=UUID=c0ffee-1 ro quiet\n");
  // No /etc/grub2.cfg before: a regular copy, as private as the original.
  const std::string etc_cfg = boot_dir_ + "/etc/grub2.cfg";
  EXPECT_FALSE(stdfs::is_symlink(etc_cfg));
  EXPECT_EQ(Read(etc_cfg), Read(cfg));
  struct stat sb;
  // Fatal, because sb holds no defined value when stat fails.
  ASSERT_EQ(::stat(etc_cfg.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(logs_.Messages(),
            (std::vector<std::string>{"grub2-install to", "grub2-mkconfig"}));
  EXPECT_EQ(logs_.With("grub2-install to")[0]["dir"], grub_dir);
  // The mount point still holds the guest's files: kept.
  EXPECT_TRUE(stdfs::exists(boot_dir_));
}

TEST_F(GrubTest, Grub2WithSeparateBootAndNicNames) {
  SeparateBoot();
  // With a boot partition of its own, grub2/ lies directly under the boot mount, without the boot/
  // level that the layout with one partition has.
  const std::string cfg = boot_dir_ + "/grub2/grub.cfg";
  stdfs::create_directories(root_dir_ + "/etc");
  // A dangling link (its target lives on the boot partition) is kept.
  stdfs::create_symlink("../boot/grub2/grub.cfg", root_dir_ + "/etc/grub2.cfg");
  // Only partition 2 gets a UUID, since it holds the root file system here; asking for partition 1
  // would not yield 1234-ab.
  ScriptUuid(disk_ + "2", "1234-ab");
  runner_->real = {"sed"};
  runner_->effects["grub2-mkconfig"] = [&](const proc::Command&) {
    tmp_.Write("work/grub_t1/grub2/grub.cfg",
               "linux16 /vmlinuz root=/dev/vdb2 ro crashkernel=auto\n"
               "linux16 /vmlinuz-rescue root=/dev/vdb2 ro\n");
  };

  Status st = installGrub(ctx_, true, true, disk_, boot_dir_, root_dir_);
  ASSERT_TRUE(st) << st.error().text();

  // The NIC substitution has to come before the UUID one, as both look for root=/dev/vdb2. The
  // first turns it into "root=/dev/vdb2 net.ifnames=0 biosdevname=0", the second then changes only
  // the device and keeps the added options. The other way round, the NIC pattern would find
  // nothing. The unmounts run in the reverse order of the mounts.
  EXPECT_THAT(
      Calls(),
      ElementsAre(Typed(disk_ + "1"), Mounted(disk_ + "1", boot_dir_),
                  Typed(disk_ + "2"), Mounted(disk_ + "2", root_dir_),
                  "grub2-install --boot-directory " + boot_dir_ + " " + disk_,
                  "grub2-mkconfig -o " + cfg, "blkid -s UUID " + disk_ + "2",
                  "sed -i s/root=\\/dev\\/vdb2/root=\\/dev\\/vdb2 "
                  "net.ifnames=0 biosdevname=0/g " +
                      cfg,
                  "sed -i s/root=\\/dev\\/vdb2/root=UUID=1234-ab/g " + cfg,
                  "umount " + root_dir_, "umount " + boot_dir_));
  EXPECT_EQ(Read(cfg),
            "linux16 /vmlinuz root=UUID=1234-ab net.ifnames=0 biosdevname=0 "
            "ro crashkernel=auto\n"
            "linux16 /vmlinuz-rescue root=UUID=1234-ab net.ifnames=0 "
            "biosdevname=0 ro\n");
  // A check that follows links would take the dangling link for a missing file and lead to a copy
  // in its place; the link itself has to be what is looked at.
  EXPECT_TRUE(stdfs::is_symlink(root_dir_ + "/etc/grub2.cfg"));
  EXPECT_EQ(stdfs::read_symlink(root_dir_ + "/etc/grub2.cfg"),
            "../boot/grub2/grub.cfg");
}

// One command fails per case. The commands before it succeed, and the step must stop with that
// command's error, log it once at error level and still unmount.
TEST_F(GrubTest, Grub2StepFailures) {
  static const struct {
    const char* prefix;  // scripted to fail
    const char* msg;
    const char* error;  // error text, before "\n<output>" where a tool failed
    bool tool;          // the returned error carries the tool's output
  } cases[] = {
      {"grub2-install", "grub install failed", "exit status 1", true},
      {"grub2-mkconfig", "config grub2 failed", "exit status 1", true},
      {"blkid -s UUID", "get root device uuid failed", "exit status 1", false},
      {"sed -i s/root=\\/dev\\/vdb1/root=\\/dev\\/vdb1 net",
       "replace nic failed", "exit status 1", true},
      {"sed -i s/root=\\/dev\\/vdb1/root=UUID", "replace vda failed",
       "exit status 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    TempDir tmp("grub-test");
    LogCapture logs;
    auto fake = std::make_shared<proc::FakeRunner>();
    Context ctx = MakeContext(tmp.path(), fake, logs);
    std::string disk = tmp / "vdb";
    tmp.Write("vdb1", "");
    stdfs::create_directories(ctx.BootDir() + "/etc");
    // The working UUID answer is scripted first and the failure after it. In the third case both
    // use the same prefix, and the expected error relies on the later script taking effect.
    fake->Script("blkid -s UUID", {{.output = "x: UUID=\"u1\"\n"}});
    fake->Script(c.prefix, {{.output = "it broke\n", .exit_status = 1}});

    // needmodifynic is true so that the NIC substitution runs at all; the fourth case depends on
    // it.
    Status st =
        installGrub(ctx, true, true, disk, ctx.BootDir(), ctx.RootDir());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              std::string(c.error) + (c.tool ? "\nit broke\n" : ""));
    ASSERT_EQ(logs.With(c.msg).size(), 1u);
    EXPECT_EQ(logs.With(c.msg)[0]["level"], "error");
    // Unmounted on the way out all the same.
    EXPECT_EQ(fake->Calls().back(), "umount " + ctx.BootDir());
  }
}

TEST_F(GrubTest, Grub2CopyOfConfigurationFails) {
  // No etc/ in the root file system: the copy cannot be created.
  ScriptUuid(disk_ + "1", "u1");
  runner_->effects["grub2-mkconfig"] = [&](const proc::Command&) {
    // This tree has no boot/ directory, so grub2/ is expected directly under the mount point, as
    // the logged source below confirms. In Grub2WithoutSeparateBoot, where boot/ exists, it is one
    // level deeper.
    tmp_.Write("work/grub_t1/grub2/grub.cfg", "root=/dev/vdb1\n");
  };
  Status st = installGrub(ctx_, true, false, disk_, boot_dir_, root_dir_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr(boot_dir_ + "/etc/grub2.cfg"));
  auto logged = logs_.With("copy grub2.cfg file failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["source"], boot_dir_ + "/grub2/grub.cfg");
  EXPECT_EQ(logged[0]["destination"], boot_dir_ + "/etc/grub2.cfg");
  EXPECT_EQ(logged[0]["TaskID"], "t1");
}

// Removal failures need a tree the kernel refuses to empty: an immutable
// directory (root only, and a file system that supports the flag).
class ImmutableDir {
 public:
  // The directory must already hold its files, since nothing can be added to or removed from it
  // once the flag is set. A failing chattr is kept in ok_ and why_ instead of being raised, so the
  // caller has to ask ok() before relying on the flag.
  explicit ImmutableDir(std::string dir) : dir_(std::move(dir)) {
    auto r = runner_->Run({.program = "chattr", .args = {"+i", dir_}});
    ok_ = r.ok();
    why_ = r.ok() ? "" : r.output + (r.error ? r.error->text() : "");
  }
  // Clears the flag only if it was set here. An object must be declared after the TempDir that
  // holds its directory: it is then destroyed first, and the tree can be emptied again.
  ~ImmutableDir() {
    if (ok_) (void)runner_->Run({.program = "chattr", .args = {"-i", dir_}});
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  // A real runner of its own keeps the chattr calls out of the fake's recorded calls, which the
  // test inspects.
  std::shared_ptr<proc::Runner> runner_ = proc::NewRealRunner();
  std::string dir_;
  bool ok_ = false;
  std::string why_;
};

TEST_F(GrubTest, OldTreesThatCannotBeRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set the immutable flag";
  // The flag protects the direct entries of a directory, not what lies deeper. In the tree
  // grub2/i386-pc/a.mod the file can go, but the removal of i386-pc itself is refused. The same
  // refusal is tolerated for x86_64-efi under grub2 and ends the step under grub.
  static const struct {
    const char* tree;   // made immutable
    const char* child;  // the entry whose removal it refuses
    const char* msg;    // logged and failing, or nullptr: install goes on
  } cases[] = {
      {"grub2", "x86_64-efi", nullptr},
      {"grub2", "i386-pc", "remove grub2 failed"},
      {"grub", "x86_64-efi", "remove grub failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tree) + "/" + c.child);
    TempDir tmp("grub-test");
    LogCapture logs;
    auto fake = std::make_shared<proc::FakeRunner>();
    Context ctx = MakeContext(tmp.path(), fake, logs);
    std::string disk = tmp / "vdb";
    tmp.Write("vdb1", "");
    tmp.Write("vdb2", "");
    const std::string tree = ctx.BootDir() + "/" + c.tree;
    tmp.Write("work/grub_" + ctx.ID() + "/" + c.tree + "/" + c.child + "/a.mod",
              "");
    ImmutableDir frozen(tree);
    // The skip returns from the whole test, so the remaining cases do not run either.
    if (!frozen.ok()) GTEST_SKIP() << "chattr +i failed: " << frozen.why();

    Status st =
        installGrub(ctx, true, false, disk, ctx.BootDir(), ctx.RootDir());
    const std::string failed_entry = tree + "/" + c.child;
    // Here only reaching the installer counts; the step's result is not checked.
    if (c.msg == nullptr) {
      EXPECT_EQ(logs.With("grub install failed").size(), 0u);
      EXPECT_THAT(fake->Calls(), ::testing::Contains(::testing::StartsWith(
                                     "grub2-install --boot-directory")));
      continue;
    }
    ASSERT_FALSE(st);
    // The error names the entry that could not be removed, not the tree above it.
    EXPECT_EQ(st.error().text(),
              "unlinkat " + failed_entry + ": operation not permitted");
    auto logged = logs.With(c.msg);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["grubdir"], ctx.BootDir());
    // A failed removal must end the step before any installer is started.
    for (const auto& call : fake->Calls())
      EXPECT_THAT(call, ::testing::Not(HasSubstr("install")));
  }
}

// --- Mounts ---

TEST_F(GrubTest, MountFailures) {
  // Both partitions are needed, or the second case would have no root mount to fail.
  SeparateBoot();
  static const struct {
    int failing;  // partition whose mount fails
    const char* msg;
    const char* error;
    std::vector<std::string> unmounts;
  } cases[] = {
      {1,
       "mount boot dir failed",
       "exit status 32\nmount: bad superblock\n",
       {}},
      // Unlike the boot mount, the root mount's error goes back unchanged.
      {2, "mount root dir failed", "exit status 32", {"boot"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    LogCapture logs;
    auto fake = std::make_shared<proc::FakeRunner>();
    // The fixture's directory is used again, so boot_dir_ and root_dir_ fit this context too, but
    // the fresh runner and log start each case without earlier calls.
    Context ctx = MakeContext(tmp_.path(), fake, logs);
    const std::string part = disk_ + std::to_string(c.failing);
    const std::string dir = c.failing == 1 ? boot_dir_ : root_dir_;
    fake->Script("mount " + part,
                 {{.output = "mount: bad superblock\n", .exit_status = 32}});

    Status st = installGrub(ctx, true, false, disk_, boot_dir_, root_dir_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    auto logged = logs.With(c.msg);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["device"], part);
    EXPECT_EQ(logged[0]["dir"], dir);
    EXPECT_EQ(logged[0]["stdout"], "mount: bad superblock\n");
    // Only what was mounted may be unmounted: nothing when the boot mount fails, and just the boot
    // directory when the root mount fails after it.
    std::vector<std::string> unmounts;
    for (const auto& call : fake->Calls()) {
      if (call.rfind("umount ", 0) == 0) unmounts.push_back(call);
    }
    std::vector<std::string> want;
    for (const auto& u : c.unmounts)
      want.push_back("umount " + (u == "boot" ? boot_dir_ : root_dir_));
    EXPECT_EQ(unmounts, want);
  }
}

TEST_F(GrubTest, MountDirectoriesRemovedOnlyAfterTheirUnmount) {
  // GRUB legacy on a separate boot partition: bootDir is <work>/grub_t1/boot
  // and, like its parent and rootDir, holds nothing once unmounted.
  SeparateBoot();
  // One level below boot_dir_, so the cleanup has a parent directory to remove as well once the
  // boot directory is gone.
  const std::string legacy_boot = boot_dir_ + "/boot";
  stdfs::create_directories(legacy_boot);
  // The failing command prints nothing, which is why the error text expected further down ends
  // right after "exit status 1" and its line feed. The script serves both runs below.
  runner_->fake->Script("grub-install", {{.exit_status = 1}});

  Status st = installGrub(ctx_, false, false, disk_, legacy_boot, root_dir_);
  ASSERT_FALSE(st);
  EXPECT_FALSE(stdfs::exists(root_dir_));
  EXPECT_FALSE(stdfs::exists(legacy_boot));
  EXPECT_FALSE(stdfs::exists(boot_dir_));

  // A failing unmount is logged and its directory stays.
  stdfs::create_directories(legacy_boot);
  // The first run removed all three directories, so they are made again for the second.
  stdfs::create_directories(root_dir_);
  // Only the boot unmount fails. The root directory is still unmounted and removed, while the boot
  // directory has to stay: as long as it is mounted, what it shows are the guest's files.
  runner_->fake->Script("umount " + legacy_boot,
                        {{.output = "target is busy\n", .exit_status = 32}});
  st = installGrub(ctx_, false, false, disk_, legacy_boot, root_dir_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "exit status 1\n");  // the result is the install's
  auto logged = logs_.With("v2v umount boot dir failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["dir"], legacy_boot);
  EXPECT_EQ(logged[0]["stdout"], "target is busy\n");
  EXPECT_TRUE(stdfs::exists(legacy_boot));
  EXPECT_FALSE(stdfs::exists(root_dir_));
}

// --- Install retry through device.map (GRUB legacy, old release) ---

TEST_F(GrubTest, BiosDriveRetry) {
  // The message names /dev/vdb while the disk is <tmp>/vdb, so the retry must hang on the phrase
  // about the BIOS drive and not on the disk's path.
  const std::string no_drive =
      "/dev/vdb does not have any corresponding BIOS drive.\n";
  // In the unterminated case the line without a line feed is not scanned, so the drive stays 0 and
  // the new entry becomes hd1; a line feed has to be put in front of it, or both entries would
  // share one line. A disk that is already listed leaves the map as it was, yet the installer is
  // still run again.
  static const struct {
    const char* name;
    const char* map;  // written by the first install; nullptr: none
    int second_exit;
    const char* map_after;  // "%s" stands for the disk
    const char* error;      // nullptr: success; "%s" the first output
  } cases[] = {
      {"appended", "(hd0)     /dev/sda\n", 0,
       "(hd0)     /dev/sda\n(hd1)   %s\n", nullptr},
      {"already listed", "(hd0)     /dev/sda\n(hd1)     %s\n", 0,
       "(hd0)     /dev/sda\n(hd1)     %s\n", nullptr},
      {"unterminated last line", "(hd0)     /dev/sda", 0,
       "(hd0)     /dev/sda\n(hd1)   %s\n", nullptr},
      {"second run fails", "(hd0)     /dev/sda\n", 1,
       "(hd0)     /dev/sda\n(hd1)   %s\n", "exit status 1\nsecond\n"},
      {"no device.map", nullptr, 0, nullptr,
       "Can not find device.map file!\n%s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("grub-test");
    LogCapture logs;
    auto runner = std::make_shared<TestRunner>();
    Context ctx = MakeContext(tmp.path(), runner, logs);
    ctx.task->LowRedHatVersion = true;
    const std::string disk = tmp / "vdb";
    tmp.Write("vdb1", "");
    const std::string boot = ctx.BootDir() + "/boot";
    const std::string grub_dir = boot + "/boot";
    stdfs::create_directories(grub_dir + "/grub");
    const std::string map = grub_dir + "/grub/device.map";
    // The stale map must be gone before the first install. The effect below writes only when no
    // map exists, so a stale one left behind would show up in the final text, and in the last case
    // it would hide the missing map.
    tmp.Write("work/grub_t1/boot/boot/grub/device.map", "stale\n");
    auto subst = [&](const char* text) { return ReplaceAll(text, "%s", disk); };
    if (c.map) {
      runner->effects["grub-install"] = [&](const proc::Command&) {
        // The check also keeps the second install from overwriting the map to which the disk was
        // just added.
        if (!stdfs::exists(map))
          tmp.Write(stdfs::relative(map, tmp.path()).string(), subst(c.map));
      };
    }
    // The replies are used in order, one per run. The second is not reached when there is no
    // device.map, because the step then fails without a retry.
    runner->fake->Script(
        "grub-install", {{.output = no_drive, .exit_status = 1},
                         {.output = "second\n", .exit_status = c.second_exit}});

    Status st = installGrub(ctx, false, false, disk, boot, ctx.RootDir());
    std::vector<std::string> installs;
    for (const auto& call : runner->fake->Calls()) {
      if (call.rfind("grub-install", 0) == 0) installs.push_back(call);
    }
    const std::string argv =
        "grub-install --root-directory=" + boot + " " + disk;
    if (c.map) {
      // The retry has to repeat the very same command, and both runs get the same two environment
      // variables.
      EXPECT_THAT(installs, ElementsAre(argv, argv));
      EXPECT_EQ(Read(map), subst(c.map_after));
      for (const auto& cmd : runner->fake->Commands()) {
        if (cmd.program == "grub-install") {
          EXPECT_THAT(cmd.env, ElementsAre("KESTROVADEVICE=" + disk,
                                           "KESTROVAROOT=" + boot));
        }
      }
    } else {
      EXPECT_THAT(installs, ElementsAre(argv));
    }
    // Logged once in each case, also when the missing map then prevents the second run.
    EXPECT_EQ(logs.With("grub install failed due to not find any "
                        "corresponding BIOS drive, try again after modify "
                        "device map.")
                  .size(),
              1u);
    if (c.error) {
      ASSERT_FALSE(st);
      // After a second run the error carries that run's output; without a map it carries the first
      // run's output behind the device.map message.
      EXPECT_EQ(st.error().text(), ReplaceAll(c.error, "%s", no_drive));
      EXPECT_EQ(logs.With("grub install failed").size(), 1u);
    } else {
      EXPECT_TRUE(st) << st.error().text();
    }
  }
}

TEST_F(GrubTest, InstallFailureWithoutBiosDriveTextIsNotRetried) {
  runner_->fake->Script(
      "grub2-install",
      {{.output = "grub2-install: error: no space\n", .exit_status = 1}});
  Status st = installGrub(ctx_, true, false, disk_, boot_dir_, root_dir_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "exit status 1\ngrub2-install: error: no space\n");
  auto logged = logs_.With("grub install failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["stdout"], "grub2-install: error: no space\n");
  // Adds one for each matching call, so a silent second attempt would give 2.
  int installs = 0;
  for (const auto& call : Calls())
    installs += call.rfind("grub2-install", 0) == 0;
  EXPECT_EQ(installs, 1);
}

TEST_F(GrubTest,
       AddBootDevToDevMapPicksTheFirstExistingMapAndRefusesBadNumbers) {
  const std::string g = tmp_ / "g";
  tmp_.Write("g/grub2/device.map", "(hd0) /dev/sda\n");
  tmp_.Write("g/grub/device.map", "(hd4) /dev/sde\n");
  // Both grub/ and grub2/ hold a map, and only the one in grub/ is extended: its last drive is 4,
  // so the disk becomes hd5.
  ASSERT_TRUE(addBootDevToDevMap(ctx_, "/dev/vdb", g));
  EXPECT_EQ(Read(g + "/grub/device.map"), "(hd4) /dev/sde\n(hd5)   /dev/vdb\n");
  EXPECT_EQ(Read(g + "/grub2/device.map"), "(hd0) /dev/sda\n");

  // A map in boot/grub/ comes before the other two, so this one is now read. Its drive number x
  // cannot be counted on from, so the call fails and the file keeps its text.
  tmp_.Write("g/boot/grub/device.map", "(hdx) /dev/sda\n");
  Status st = addBootDevToDevMap(ctx_, "/dev/vdb", g);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "strconv.Atoi: parsing \"x\": invalid syntax");
  // The message is looked up with its %s as it stands; the offending text is in the field
  // "string".
  auto logged = logs_.With("convert string %s to int failed!");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["string"], "x");
  EXPECT_EQ(Read(g + "/boot/grub/device.map"), "(hdx) /dev/sda\n");
}

// --- GRUB legacy ---

TEST_F(GrubTest, LegacyInstallAndConfiguration) {
  // Old release, no separate boot: grub_<ID>/boot holds the root file
  // system, so the boot files are in grub_<ID>/boot/boot.
  SetTask("CentOS release 5.11", "2.6.18-398.el5", true);
  // The installer is given this directory as the root and is expected to work in its boot/
  // subdirectory, hence the two boot levels in grub_dir.
  const std::string boot = boot_dir_ + "/boot";
  const std::string grub_dir = boot + "/boot";
  tmp_.Write("work/grub_t1/boot/boot/grub/device.map", "(hd0) /dev/sda\n");

  Status st = installGrub(ctx_, false, false, disk_, boot, root_dir_);
  ASSERT_TRUE(st) << st.error().text();
  const std::string conf = grub_dir + "/grub/grub.conf";
  // The template is copied before the five substitutions, since they edit the copy in place. There
  // is no UUID query: for an old release the root is written as /dev/vda1, with partition number 1
  // because there is no separate boot. For the same reason the kernel and initrd paths start with
  // boot/, its slash escaped for sed.
  EXPECT_THAT(
      Calls(),
      ElementsAreArray(std::vector<std::string>{
          Typed(disk_ + "1"), Mounted(disk_ + "1", boot),
          "grub-install --root-directory=" + boot + " " + disk_,
          "cp " + ctx_.paths.grub_legacy_template + " " + grub_dir + "/grub",
          "ln -s grub.conf menu.lst",
          "sed -i s/OSNAME/CentOS release 5.11/g " + conf,
          "sed -i s/KERNELVER/2.6.18-398.el5/g " + conf,
          "sed -i s/VMLINUZ/boot\\/vmlinuz-2.6.18-398.el5/g " + conf,
          "sed -i s/INITRD/boot\\/initrd-2.6.18-398.el5.img/g " + conf,
          "sed -i s/ROOT/\\/dev\\/vda1/g " + conf, "umount " + boot}));
  EXPECT_FALSE(stdfs::exists(grub_dir + "/grub/device.map"));
  // ln runs inside the grub directory with a bare file name, so the link is relative and still
  // holds when the file system is mounted elsewhere.
  EXPECT_EQ(CommandOf("ln").dir, grub_dir + "/grub");
  EXPECT_THAT(CommandOf("grub-install").env,
              ElementsAre("KESTROVADEVICE=" + disk_, "KESTROVAROOT=" + boot));
  // The two log lines differ on purpose: the installer is told the root directory, the
  // configuration is written below its boot/ directory.
  EXPECT_EQ(logs_.With("grub-install to")[0]["dir"], boot);
  EXPECT_EQ(logs_.With("grub-mkconfig")[0]["dir"], grub_dir);
}

TEST_F(GrubTest, BuildGrubFillsTheShippedTemplateLiterally) {
  const std::string tmpl = SourceDir() + "/packaging/grub.conf";
  ASSERT_TRUE(fs::Exists(tmpl)) << tmpl;
  // GRUB 2's legacy reader (the core installed where the system has no GRUB
  // legacy of its own) treats an indented command as unknown.
  for (const char* indent : {"\n ", "\n\t"})
    EXPECT_EQ(Read(tmpl).find(indent), std::string::npos);
  ctx_.paths.grub_legacy_template = tmpl;
  // The three tools that change files run for real, so quoting mistakes show up in the result;
  // blkid stays scripted.
  runner_->real = {"sed", "cp", "ln"};
  // Characters sed would otherwise take as syntax, a line break, and a
  // placeholder word that the later substitutions replace as well.
  const std::string odd_name = "Red Hat/EL \\1 & co\nINITRD";
  static const struct {
    const char* name;
    bool separate;
    bool low_redhat;
    bool initramfs;
    const char* kernel;
    const char* vmlinuz;
    const char* initrd;
    const char* root;
  } cases[] = {
      {"old release, separate boot", true, true, false, "2.6.18-398.el5",
       "vmlinuz-2.6.18-398.el5", "initrd-2.6.18-398.el5.img", "/dev/vda2"},
      {"old release", false, true, false, "2.6.18-398.el5",
       "boot/vmlinuz-2.6.18-398.el5", "boot/initrd-2.6.18-398.el5.img",
       "/dev/vda1"},
      {"newer, no initramfs", false, false, false, "2.6.32-431.el6.x86_64",
       "boot/vmlinuz-2.6.32-431.el6.x86_64",
       "boot/initrd.img-2.6.32-431.el6.x86_64", "UUID=9a8b-1"},
      {"newer, initramfs, separate boot", true, false, true,
       "2.6.32-431.el6.x86_64", "vmlinuz-2.6.32-431.el6.x86_64",
       "initramfs-2.6.32-431.el6.x86_64.img", "UUID=9a8b-2"},
  };
  // The release flag decides first: old releases use initrd-<version>.img and a /dev/vda name.
  // Otherwise the root is a UUID, and the initrd is initramfs-<version>.img if that file exists,
  // else initrd.img-<version>. Without a boot partition both file names get boot/ in front.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one disk, so the second partition of an earlier case has to go first.
    // Removing a file that does not exist is no error.
    stdfs::remove(disk_ + "2");
    if (c.separate) SeparateBoot();
    // Both partitions get different UUIDs, so a root taken from the wrong one would show in the
    // text.
    ScriptUuid(disk_ + "1", "9a8b-1");
    ScriptUuid(disk_ + "2", "9a8b-2");
    SetTask(odd_name, c.kernel, c.low_redhat);
    const std::string grub_dir = tmp_ / c.name;
    stdfs::create_directories(grub_dir + "/grub");
    tmp_.Write(std::string(c.name) + "/grub/grub.cfg", "old");
    // ln -s refuses to replace an existing file, so the old menu has to be removed before the link
    // is made.
    tmp_.Write(std::string(c.name) + "/grub/menu.lst", "old");
    if (c.initramfs) {
      tmp_.Write(std::string(c.name) + "/initramfs-" + c.kernel + ".img", "");
    }

    Status st = buildGrub(ctx_, grub_dir, disk_);
    ASSERT_TRUE(st) << st.error().text();

    // The replacements follow the order of the code under test, and the order shows in the result:
    // INITRD inside the operating system name is replaced by the later INITRD step. Swapping
    // OSNAME and INITRD here would leave the word standing.
    std::string want = Read(tmpl);
    want = ReplaceAll(want, "OSNAME", odd_name);
    want = ReplaceAll(want, "KERNELVER", c.kernel);
    want = ReplaceAll(want, "VMLINUZ", c.vmlinuz);
    want = ReplaceAll(want, "INITRD", c.initrd);
    want = ReplaceAll(want, "ROOT", c.root);
    EXPECT_EQ(Read(grub_dir + "/grub/grub.conf"), want);
    // Spells out part of the text apart from the computed one. The line break in the name splits
    // the title, and the second half, INITRD, has become the initrd path, for example
    // initrd-2.6.18-398.el5.img.
    EXPECT_THAT(want, HasSubstr(std::string("title Red Hat/EL \\1 & co\n") +
                                c.initrd + " (" + c.kernel + ")\n"));
    EXPECT_THAT(want, HasSubstr(std::string("kernel /") + c.vmlinuz +
                                " ro root=" + c.root));
    EXPECT_FALSE(stdfs::exists(grub_dir + "/grub/grub.cfg"));
    EXPECT_TRUE(stdfs::is_symlink(grub_dir + "/grub/menu.lst"));
    EXPECT_EQ(stdfs::read_symlink(grub_dir + "/grub/menu.lst"), "grub.conf");
  }
  // The log is shared by all cases; the first entry is enough, as name and disk are the same in
  // each.
  auto started = logs_.With("start to build grub");
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started[0]["osname"], odd_name);
  EXPECT_EQ(started[0]["mappeddevice"], disk_);
}

// The number of sed runs shows where the step stopped. A failing copy or link comes before any
// substitution, hence 0. The UUID is asked for after the fourth substitution and before ROOT, so
// its failure leaves the count at 4.
TEST_F(GrubTest, BuildGrubFailures) {
  static const struct {
    const char* prefix;  // scripted to fail
    const char* msg;
    int sed_runs;  // substitutions attempted
    bool tool;
  } cases[] = {
      {"cp ", "cp template grub.conf failed", 0, true},
      {"ln ", "link menu.lst to grub.conf failed", 0, true},
      {"sed -i s/OSNAME", "modify grub OSNAME failed", 1, true},
      {"sed -i s/KERNELVER", "modify grub KERNELVER failed", 2, true},
      {"sed -i s/VMLINUZ", "modify grub VMLINUZ failed", 3, true},
      {"sed -i s/INITRD", "mpdify grub INITRD failed", 4, true},
      {"blkid -s UUID", "get root device uuid failed", 4, false},
      {"sed -i s/ROOT", "modify grub ROOT failed", 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    LogCapture logs;
    auto fake = std::make_shared<proc::FakeRunner>();
    Context ctx = MakeContext(tmp_.path(), fake, logs);
    ctx.task->KernelVer = "3.10.0";
    fake->Script("blkid -s UUID", {{.output = "d: UUID=\"u\"\n"}});
    // Scripted after the working UUID answer, so that it takes effect in the case where both have
    // the same prefix.
    fake->Script(c.prefix, {{.output = "no\n", .exit_status = 2}});

    Status st = buildGrub(ctx, tmp_ / "g", disk_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              std::string("exit status 2") + (c.tool ? "\nno\n" : ""));
    auto logged = logs.With(c.msg);
    ASSERT_EQ(logged.size(), 1u);
    // A failing UUID query is logged with the root partition, vdb1 without a second partition,
    // instead of the grub directory and the tool's output.
    if (c.tool) {
      EXPECT_EQ(logged[0]["TaskID"], "t1");
      EXPECT_EQ(logged[0]["grubdir"], tmp_ / "g");
      EXPECT_EQ(logged[0]["stdout"], "no\n");
    } else {
      EXPECT_EQ(logged[0]["rootDevice"], disk_ + "1");
    }
    int seds = 0;
    for (const auto& call : fake->Calls()) seds += call.rfind("sed ", 0) == 0;
    EXPECT_EQ(seds, c.sed_runs);
  }
}

TEST_F(GrubTest, LegacyConfigurationFailureIsReported) {
  // The installer is not scripted and succeeds, so the failure comes from the configuration step.
  // Its error must come back unchanged from installGrub, which adds a log entry of its own with
  // the disk.
  runner_->fake->Script("cp ", {{.output = "cp: nope\n", .exit_status = 1}});
  Status st =
      installGrub(ctx_, false, false, disk_, boot_dir_ + "/boot", root_dir_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 1\ncp: nope\n");
  auto logged = logs_.With("config grub failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["bootDevice"], disk_);
}

}  // namespace
}  // namespace kestrova::convert
