/*
 * Checks the disk helpers against a scripted command runner and a fake appliance, so no real
 * device is touched. Tests of the local way create plain files in a temporary directory as device
 * nodes and compare the recorded command lines. Tests of the appliance way attach a fake guest, in
 * which /dev/vdb maps to /dev/sda and /dev/vdc to /dev/sdb, and also check that the runner stayed
 * unused. Log entries are captured and compared field by field, because texts, levels and field
 * names are part of what is tested.
 */
#include "convert/disk/disk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/fs.h"
#include "convert/appliance/fake_appliance.h"
#include "convert/run/guest_disks.h"
#include "convert/testing.h"
#include "proc/runner.h"

namespace kestrova::convert {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MakeContext;
using testing::TempDir;

// Gives each test a context wired to the temporary directory, the fake runner and the log capture.
// Tests that need a fresh runner replace runner_ and must also set ctx_.runner or rebuild ctx_, or
// the code under test would keep using the old one.
class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = MakeContext(tmp_.path(), runner_, logs_);
    // Records the pause and returns at once, so a test of all 30 rounds does not take a minute.
    ctx_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
  }

  // Creates an empty file and returns its path. That is enough for a device node here, since the
  // helpers only ask stat whether the path exists.
  std::string Touch(const std::string& rel) { return tmp_.Write(rel, ""); }

  size_t CountCalls(const std::string& argv) const {
    size_t n = 0;
    // Adds 1 for each recorded call whose whole command line equals argv; a mere prefix does not
    // count.
    for (const auto& c : runner_->Calls()) n += c == argv;
    return n;
  }

  TempDir tmp_;
  std::shared_ptr<proc::FakeRunner> runner_ =
      std::make_shared<proc::FakeRunner>();
  LogCapture logs_;
  Context ctx_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Runs the wait loop against fixed listings and node files and compares the full command sequence,
// the pauses and the final warning.
TEST_F(DiskTest, UpdateDiskPartitionRoundsAndGivingUp) {
  struct Case {
    const char* name;
    std::string listing;  // partx -s output
    int listing_status;
    std::vector<std::string> nodes;  // created below the temp dir
    size_t rounds;
    std::string settle_target;  // "" when no --exit-if-exists is formed
    std::string warned;         // diskPart of the give-up warning, "" none
  };
  // The listing decides which path is awaited, and the node files decide whether it is found. A
  // failed listing and one with only a header leave the partition name empty, so the existing disk
  // file ends the wait in round one. The word "xyz" is awaited as vdbxyz but forms no settle
  // argument.
  const Case cases[] = {
      {"first partition present",
       "NR START   END SECTORS SIZE NAME UUID\n 1 2048 4095 2048 1M\n",
       0,
       {"vdb", "vdb1"},
       1,
       "vdb1",
       ""},
      {"no partition table: the disk itself",
       "partx: failed\n",
       1,
       {"vdb"},
       1,
       "",
       ""},
      {"header only", "NR START END\n", 0, {"vdb"}, 1, "", ""},
      {"node never appears",
       "NR START END\n 2 2048 4095\n",
       0,
       {"vdb"},
       30,
       "vdb2",
       "vdb2"},
      {"second line not a number",
       "NR START\nxyz 1\n",
       0,
       {"vdb"},
       30,
       "",
       "vdbxyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    runner_ = std::make_shared<proc::FakeRunner>();
    LogCapture logs;
    ctx_ = MakeContext(dir.path(), runner_, logs);
    sleeps_.clear();
    // MakeContext has just replaced ctx_ and with it the hook from SetUp, so the recording sleep
    // is installed again.
    ctx_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    for (const auto& n : c.nodes) dir.Write(n, "");
    const std::string disk = dir / "vdb";
    // The single scripted answer has to serve every round, because the cases that give up list the
    // partitions 30 times.
    runner_->Script("partx -s",
                    {{.output = c.listing, .exit_status = c.listing_status}});

    updateDiskPartition(ctx_, disk);

    // The order matters: the kernel's view is refreshed before it is listed, and udevadm settles
    // only after partprobe.
    std::vector<std::string> round = {"partx -u " + disk, "partx -s " + disk,
                                      "partprobe " + disk};
    if (!c.settle_target.empty()) {
      round.push_back("udevadm settle --exit-if-exists=" +
                      dir / c.settle_target);
    }
    round.push_back("udevadm settle");
    std::vector<std::string> want;
    // Each round repeats the same commands, so the case with settle target vdb2 expects 30 times 5
    // calls and the one with "xyz" 30 times 4.
    for (size_t i = 0; i < c.rounds; ++i)
      want.insert(want.end(), round.begin(), round.end());
    EXPECT_EQ(runner_->Calls(), want);
    // The pause follows a failed check. Success in round one therefore means 0 pauses, while
    // giving up means 30, as the last round pauses too.
    EXPECT_EQ(sleeps_.size(), c.warned.empty() ? c.rounds - 1 : c.rounds);
    for (auto d : sleeps_) EXPECT_EQ(d, std::chrono::seconds(2));
    auto warns = logs.With("disk partition not online");
    if (c.warned.empty()) {
      EXPECT_TRUE(warns.empty());
    } else {
      // One warning for the whole wait, not one per round.
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0]["level"], "warn");
      EXPECT_EQ(warns[0]["diskPart"], dir / c.warned);
      EXPECT_EQ(warns[0]["TaskID"], "t1");
    }
    // The listing is parsed: it must not come in the operator's language.
    for (const auto& cmd : runner_->Commands()) {
      if (cmd.program == "partx" && cmd.args[0] == "-s") {
        EXPECT_TRUE(cmd.c_locale);
      }
    }
  }
}

// The partition number seen once is waited for even when a later listing
// fails, and the settle argument belongs to the round that formed it.
TEST_F(DiskTest, UpdateDiskPartitionRemembersTheFirstPartition) {
  const std::string disk = Touch("vdb");
  // The first listing names partition 1, the second fails.
  runner_->Script("partx -s", {{.output = "NR\n 1 2048\n"},
                               {.output = "", .exit_status = 1}});
  // The node appears during the first pause, so round one must miss it and round two must find it.
  ctx_.sleep = [&](std::chrono::milliseconds) { Touch("vdb1"); };

  updateDiskPartition(ctx_, disk);

  // Nine calls: five in round one, and four in round two, where the failed listing forms no
  // --exit-if-exists argument.
  EXPECT_EQ(runner_->Calls(),
            (std::vector<std::string>{
                "partx -u " + disk, "partx -s " + disk, "partprobe " + disk,
                "udevadm settle --exit-if-exists=" + disk + "1",
                "udevadm settle", "partx -u " + disk, "partx -s " + disk,
                "partprobe " + disk, "udevadm settle"}));
  EXPECT_TRUE(logs_.With("disk partition not online").empty());
}

// Without an appliance mountDevice runs this machine's tools (only the GRUB
// installation still takes that way).
TEST_F(DiskTest, MountDeviceChoosesOptionsByFileSystem) {
  // One scripted answer for blkid and one for mount, followed by the arguments mount should get
  // and the outcome mountDevice should return.
  struct Case {
    const char* name;
    proc::FakeRunner::Answer blkid;
    proc::FakeRunner::Answer mount;
    std::vector<std::string> mount_args;  // empty: mount must not run
    std::string output;
    std::string error;  // "" on success
  };
  // The node exists, so mountDevice skips the partition refresh and blkid is the first command.
  const std::string dev = Touch("vdb1");
  const std::string mp = tmp_ / "mnt";
  // The LVM2_member case shows that an unmountable type is not filtered out beforehand: mount is
  // still run, and its own output and exit status come back to the caller.
  const Case cases[] = {
      {"xfs gets nouuid",
       {.output = "xfs\n"},
       {},
       {"-o", "nouuid", dev, mp},
       "",
       ""},
      {"ext4 plain", {.output = "ext4\n"}, {}, {dev, mp}, "", ""},
      {"xfs only as the whole first line",
       {.output = "xfs_external\n"},
       {},
       {dev, mp},
       "",
       ""},
      {"blkid fails: nothing mounted",
       {.output = "", .exit_status = 2},
       {},
       {},
       "",
       "exit status 2"},
      {"mount's failure and output returned",
       {.output = "LVM2_member\n"},
       {.output = "mount: unknown filesystem type 'LVM2_member'.\n",
        .exit_status = 32},
       {dev, mp},
       "mount: unknown filesystem type 'LVM2_member'.\n",
       "exit status 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<proc::FakeRunner>();
    ctx_.runner = runner_;
    runner_->Script("blkid", {c.blkid});
    runner_->Script("mount", {c.mount});

    MountOutcome m = mountDevice(ctx_, dev, mp);

    std::vector<proc::Command> cmds = runner_->Commands();
    // Stops the test here if nothing ran, since cmds[0] is read next.
    ASSERT_GE(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].program, "blkid");
    EXPECT_THAT(cmds[0].args, ElementsAre("-o", "value", "-s", "TYPE", dev));
    // The C locale is checked because the output of the tool is parsed.
    EXPECT_TRUE(cmds[0].c_locale);
    if (c.mount_args.empty()) {
      // Only blkid ran, so a failed type lookup ends the call before mount.
      EXPECT_EQ(cmds.size(), 1u);
    } else {
      ASSERT_EQ(cmds.size(), 2u);
      EXPECT_EQ(cmds[1].program, "mount");
      EXPECT_EQ(cmds[1].args, c.mount_args);
    }
    EXPECT_EQ(m.output, c.output);
    if (c.error.empty()) {
      EXPECT_TRUE(m.ok()) << m.error->text();
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error->text(), c.error);
    }
  }
}

// Only the disk file exists at first, so mounting its partition 1 has to refresh the disk, and the
// mount is still tried although the node never appears.
TEST_F(DiskTest, MountDeviceRefreshesTheDiskOfAMissingPartition) {
  const std::string disk = Touch("vdb");
  runner_->Script("blkid", {{.output = "ext4\n"}});
  MountOutcome m = mountDevice(ctx_, disk + "1", tmp_ / "mnt");
  EXPECT_TRUE(m.ok());
  std::vector<std::string> calls = runner_->Calls();
  // The calls are checked from both ends, which leaves the number of refresh commands in between
  // open. The size check keeps the index size() - 2 valid.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "partx -u " + disk);
  EXPECT_EQ(calls[calls.size() - 2], "blkid -o value -s TYPE " + disk + "1");
  EXPECT_EQ(calls.back(), "mount " + disk + "1 " + (tmp_ / "mnt"));
  auto warn = logs_.With("disk partition not online, do update!");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["diskPart"], disk + "1");
  // The warning carries the partition that was asked for, while the refresh above ran on its disk.
  EXPECT_EQ(warn[0]["TaskID"], "t1");

  // A present node, or a name not ending in a digit, is not refreshed.
  runner_ = std::make_shared<proc::FakeRunner>();
  ctx_.runner = runner_;
  Touch("vdb1");
  (void)mountDevice(ctx_, disk + "1", tmp_ / "mnt");
  (void)mountDevice(ctx_, tmp_ / "missing-disk", tmp_ / "mnt");
  // The new runner has seen no refresh, and the count of 1 below is still the warning from the
  // first half of the test.
  EXPECT_EQ(CountCalls("partx -u " + disk), 0u);
  EXPECT_EQ(logs_.With("disk partition not online, do update!").size(), 1u);
}

// No appliance is attached, yet the error is the one of mountGuestDevice, because mountDevice
// passes an empty name on to it before looking at any node.
TEST_F(DiskTest, MountDeviceRefusesAnEmptyDevice) {
  MountOutcome m = mountDevice(ctx_, "", tmp_ / "mnt");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error->text(), "mount: empty device path");
  EXPECT_TRUE(runner_->Calls().empty());
}

// Inside a run's appliance the task's names are mapped to the appliance's
// and no tool of this machine runs.
TEST_F(DiskTest, MountInTheAppliance) {
  struct Case {
    const char* name;
    std::string device;
    std::string fail_mount;  // FailOp text for the appliance's mount
    std::string error;       // "" on success
  };
  // The failing cases stop at different points: the empty name before mapping, /dev/vdz1 in the
  // mapping, and the other two in the appliance's mount. Their error texts arrive unchanged.
  const Case cases[] = {
      {"partition of the run's disk", "/dev/vdb2", "", ""},
      {"second disk, whole", "/dev/vdc", "", ""},
      {"not the run's", "/dev/vdz1", "",
       "/dev/vdz1 is not a disk or partition of this conversion"},
      {"no file system", "/dev/vdb1", "",
       "mount /dev/sda1 on /: wrong fs type, bad option, bad superblock"},
      {"appliance fails", "/dev/vdb2", "mount: appliance gone",
       "mount: appliance gone"},
      {"empty device", "", "", "mount: empty device path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGuest guest;
    guest.Attach(ctx_);
    // Added without a file system, so mounting it fails; this is the device behind /dev/vdb1.
    guest.fake.AddDevice("/dev/sda1");
    guest.fake.AddDevice("/dev/sda2", "ext4");
    // /dev/vdc is mapped as a whole disk, which shows that the device need not be a partition.
    guest.fake.AddDevice("/dev/sdb", "xfs");
    if (!c.fail_mount.empty()) guest.fake.FailOp("mount", c.fail_mount);

    MountOutcome m = mountDevice(ctx_, c.device, "/");

    EXPECT_EQ(m.output, "");
    if (c.error.empty()) {
      EXPECT_TRUE(m.ok()) << m.error->text();
      // Exactly one mount, at the guest path given.
      EXPECT_EQ(guest.fake.mounted(), std::vector<std::string>{"/"});
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error->text(), c.error);
      // A failure at any of these points must leave nothing mounted.
      EXPECT_TRUE(guest.fake.mounted().empty());
    }
    // Holds for failures too: an error from the appliance must not lead to a second try with local
    // tools.
    EXPECT_TRUE(runner_->Calls().empty());
  }
  // With the appliance taken away, mountGuestDevice has to fail with its own error instead of
  // falling back to blkid and mount as mountDevice would.
  ctx_.appliance = nullptr;
  ctx_.guest_disks = nullptr;
  MountOutcome none = mountGuestDevice(ctx_, tmp_ / "vdb1", "/");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error->text(), "no conversion appliance for " + tmp_ / "vdb1");
  EXPECT_TRUE(runner_->Calls().empty());
}

// Follows one unmount duty through a move, an explicit Unmount and two destructors, then checks
// the log fields and the quiet success.
TEST_F(DiskTest, MountGuardUnmountsOnceAndLogsFailure) {
  testing::FakeGuest guest;
  guest.Attach(ctx_);
  guest.fake.AddDevice("/dev/sda1", "ext4");
  ASSERT_TRUE(mountDevice(ctx_, "/dev/vdb1", "/").ok());
  // Stays in force for this guest, so the second guard further down fails as well.
  guest.fake.FailOp("umount-all", "umount-all: target is busy");
  {
    MountGuard g(&ctx_, "/dev/vdb1", "/v2v/root_t1");
    // From here on only the new guard owns the mount; g is empty and its destructor must do
    // nothing.
    MountGuard moved = std::move(g);
    MountOutcome u = moved.Unmount();
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error->text(), "umount-all: target is busy");
  }
  auto calls = guest.fake.calls();
  // One attempt in total although it failed: neither the destructor of the guard that tried nor
  // that of the moved-from guard repeats it.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "umount-all"), 1);
  auto e = logs_.With("umount failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["level"], "error");
  EXPECT_EQ(e[0]["TaskID"], "t1");
  EXPECT_EQ(e[0]["mappedDevice"], "/dev/vdb1");
  // The guard was given no dir_key, so the directory is logged under the default "rootDir".
  EXPECT_EQ(e[0]["rootDir"], "/v2v/root_t1");
  EXPECT_EQ(e[0]["error"], "umount-all: target is busy");

  // The mount point's key is the step's; a clean unmount logs nothing.
  { MountGuard g(&ctx_, "/dev/vdb1", "/v2v/grub_t1", "bootDir"); }
  // The newest entry comes from the guard with the key "bootDir", whose destructor made the
  // attempt, so its failure is logged as well.
  EXPECT_EQ(logs_.With("umount failed").back()["bootDir"], "/v2v/grub_t1");
  testing::FakeGuest clean;
  clean.Attach(ctx_);
  { MountGuard g(&ctx_, "/dev/vdb1", "/v2v/root_t1"); }
  EXPECT_EQ(clean.fake.calls(), std::vector<std::string>{"umount-all"});
  // Two failures from the first guest; the successful unmount on the second added none.
  EXPECT_EQ(logs_.With("umount failed").size(), 2u);
  EXPECT_TRUE(runner_->Calls().empty());
}

// Neither local commands nor appliance calls nor pauses are expected, so the early return has to
// come before the first round.
TEST_F(DiskTest, UpdateDiskPartitionIsNothingInTheAppliance) {
  testing::FakeGuest guest;
  guest.Attach(ctx_);
  updateDiskPartition(ctx_, "/dev/vdb");
  EXPECT_TRUE(runner_->Calls().empty());
  EXPECT_TRUE(guest.fake.calls().empty());
  EXPECT_TRUE(sleeps_.empty());
}

// Records, at each partition table read, whether the task's lock is held.
class LockProbeAppliance : public testing::FakeAppliance {
 public:
  explicit LockProbeAppliance(std::mutex* mu) : mu_(mu) {}
  Result<std::string> PartType(const std::string& device) override {
    const bool free = mu_->try_lock();
    if (free) mu_->unlock();
    held.push_back(!free);
    return FakeAppliance::PartType(device);
  }
  // Gets one entry per PartType call, so its size also tells how many volumes reached the
  // appliance.
  std::vector<bool> held;

 private:
  std::mutex* mu_;
};

// Covers GPT, msdos, unlabelled and unknown disks in one run, then a failing move and a run
// without an appliance.
TEST_F(DiskTest, FixGptOnGptLabelsOfEveryVolume) {
  auto vol = [](std::string type, std::string dev) {
    wire::VolumeInfo v;
    v.Type = std::move(type);
    v.MappedDevice = std::move(dev);
    return v;
  };
  // The whole disk /dev/vda is included because the volume type must make no difference. /dev/vdb
  // is listed twice to show that duplicates are not merged.
  ctx_.task->VolumeInfos = {vol("disk", "/dev/vda"), vol("part", "/dev/vdb"),
                            vol("part", "/dev/vdc"), vol("part", "/dev/vdd"),
                            vol("part", "/dev/vde"), vol("part", "/dev/vdb")};
  // Task names and appliance names are paired by position, /dev/vda with /dev/sda and so on.
  // /dev/vde is left out on purpose.
  GuestDisks disks({"/dev/vda", "/dev/vdb", "/dev/vdc", "/dev/vdd"},
                   {"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd"});
  LockProbeAppliance g(&ctx_.task->Mutex);
  g.SetPartType("/dev/sda", "gpt");
  g.SetPartType("/dev/sdb", "gpt");
  g.SetPartType("/dev/sdc", "msdos");
  // /dev/sdd has no label; /dev/vde is no disk of the run.
  ctx_.appliance = &g;
  ctx_.guest_disks = &disks;

  fixGptHeaderNotAtEndOfDisk(ctx_);

  // A move follows only where the type read was "gpt". /dev/sdc and /dev/sdd are read but not
  // changed, /dev/vde causes no call at all, and the second entry for /dev/vdb repeats both calls.
  EXPECT_THAT(
      g.calls(),
      ElementsAre("part-get-parttype /dev/sda", "part-expand-gpt /dev/sda",
                  "part-get-parttype /dev/sdb", "part-expand-gpt /dev/sdb",
                  "part-get-parttype /dev/sdc", "part-get-parttype /dev/sdd",
                  "part-get-parttype /dev/sdb", "part-expand-gpt /dev/sdb"));
  EXPECT_TRUE(runner_->Calls().empty()) << "nothing runs on this machine";
  auto w = logs_.With("fdisk failed");
  // Both kinds of failure are logged alike, a failed type read and a name that cannot be mapped,
  // and neither stops the loop: /dev/vdb is processed again after them.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0]["level"], "warn");
  EXPECT_EQ(w[0]["disk"], "/dev/vdd");
  EXPECT_EQ(w[0]["TaskID"], "t1");
  EXPECT_EQ(w[0]["error"],
            "part-get-parttype /dev/sdd: unrecognised disk label");
  EXPECT_EQ(w[1]["disk"], "/dev/vde");
  EXPECT_EQ(w[1]["error"],
            "/dev/vde is not a disk or partition of this conversion");
  // The lock is held throughout and released afterwards.
  EXPECT_THAT(g.held, ::testing::Each(true));
  // Five reads for six volumes, since /dev/vde fails in the mapping before its type is asked for.
  EXPECT_EQ(g.held.size(), 5u);
  EXPECT_TRUE(ctx_.task->Mutex.try_lock());
  ctx_.task->Mutex.unlock();

  // A failed move is only a failed repair: the run goes on, nothing logged.
  LogCapture quiet;
  // A new capture separates the entries of the next two runs from the two warnings above.
  ctx_.logger = quiet.logger;
  g.FailOp("part-expand-gpt", "part-expand-gpt /dev/sdb: sgdisk failed");
  ctx_.task->VolumeInfos = {vol("part", "/dev/vdb")};
  fixGptHeaderNotAtEndOfDisk(ctx_);
  EXPECT_TRUE(quiet.Entries().empty());

  // Without an appliance every volume's disk is logged.
  ctx_.appliance = nullptr;
  fixGptHeaderNotAtEndOfDisk(ctx_);
  auto none = quiet.With("fdisk failed");
  ASSERT_EQ(none.size(), 1u);
  // The error comes from mapping the name, so the missing appliance is reported per volume and not
  // as a failure of the whole call.
  EXPECT_EQ(none[0]["error"], "no conversion appliance for /dev/vdb");
}

// Covers the local way, where the UUID is cut out of the output of blkid.
TEST_F(DiskTest, GetDevUuidTakesTheQuotedText) {
  struct Case {
    const char* name;
    proc::FakeRunner::Answer blkid;
    std::string uuid;  // "" when an error is expected
    std::string error;
    std::string logged;
  };
  // The cut runs from the first to the last quote, so a second quoted field ends up inside the
  // result. Empty quotes, no quotes, a single quote and a quote at the very start all end in the
  // same "empty" error, whose text has the task ID "t1" appended.
  const Case cases[] = {
      {"quoted",
       {.output = "/dev/vdb1: UUID=\"0a1b-2c3d\"\n"},
       "0a1b-2c3d",
       "",
       ""},
      {"first to last quote",
       {.output = "/dev/vdb1: UUID=\"a\" PARTUUID=\"b\"\n"},
       "a\" PARTUUID=\"b",
       "",
       ""},
      {"empty quotes",
       {.output = "/dev/vdb1: UUID=\"\"\n"},
       "",
       "device uuid is emptyt1",
       "device uuid is empty"},
      {"no quotes",
       {.output = "/dev/vdb1:\n"},
       "",
       "device uuid is emptyt1",
       "device uuid is empty"},
      {"one quote",
       {.output = "/dev/vdb1: UUID=\"x\n"},
       "",
       "device uuid is emptyt1",
       "device uuid is empty"},
      {"quote at the start",
       {.output = "\"abc\"\n"},
       "",
       "device uuid is emptyt1",
       "device uuid is empty"},
      {"lookup fails",
       {.output = "", .exit_status = 2},
       "",
       "exit status 2",
       "get device uuid failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<proc::FakeRunner>();
    LogCapture logs;
    ctx_.runner = runner_;
    ctx_.logger = logs.logger;
    runner_->Script("blkid", {c.blkid});

    Result<std::string> uuid = getDevUuid(ctx_, "/dev/vdb1");

    // A single command is expected in every case; a failed or empty lookup is not repeated.
    EXPECT_EQ(runner_->Calls(),
              std::vector<std::string>{"blkid -s UUID /dev/vdb1"});
    EXPECT_TRUE(runner_->Commands()[0].c_locale);
    if (c.error.empty()) {
      ASSERT_TRUE(uuid) << uuid.error().text();
      EXPECT_EQ(*uuid, c.uuid);
      EXPECT_TRUE(logs.Entries().empty());
      // Success ends the case here, as the checks below are about the error and its log entry.
      continue;
    }
    ASSERT_FALSE(uuid);
    EXPECT_EQ(uuid.error().text(), c.error);
    auto e = logs.With(c.logged);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["level"], "error");
    EXPECT_EQ(e[0]["TaskID"], "t1");
    EXPECT_EQ(e[0]["dev"], "/dev/vdb1");
    // Only a failed lookup logs the error and the tool's output; the entry for an empty UUID has
    // no such fields to compare.
    if (c.logged == "get device uuid failed") {
      EXPECT_EQ(e[0]["error"], "exit status 2");
      EXPECT_EQ(e[0]["stdout"], "");
    }
  }
}

// The same function through the appliance: the lookup goes to /dev/sda2, while errors are logged
// with the task's own device name.
TEST_F(DiskTest, GetDevUuidInTheAppliance) {
  struct Case {
    const char* name;
    std::string dev;
    std::string uuid;    // of /dev/sda2
    std::string fail;    // FailOp text of vfs-uuid
    std::string want;    // the UUID, or the error text
    std::string logged;  // "" on success
  };
  // An empty UUID counts as an error here as well, with the same text as in the local way. In the
  // last two cases the device has a UUID, so the failure can only come from the lookup or the
  // mapping.
  const Case cases[] = {
      {"uuid", "/dev/vdb2", "0a1b-2c3d", "", "0a1b-2c3d", ""},
      {"none", "/dev/vdb2", "", "", "device uuid is emptyt1",
       "device uuid is empty"},
      {"lookup fails", "/dev/vdb2", "x", "vfs-uuid /dev/sda2: I/O error",
       "vfs-uuid /dev/sda2: I/O error", "get device uuid failed"},
      {"not the run's", "/dev/vdz2", "x", "",
       "/dev/vdz2 is not a disk or partition of this conversion",
       "get device uuid failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ctx_.logger = logs.logger;
    testing::FakeGuest guest;
    guest.Attach(ctx_);
    guest.fake.AddDevice("/dev/sda2", "ext4", c.uuid);
    if (!c.fail.empty()) guest.fake.FailOp("vfs-uuid", c.fail);

    Result<std::string> uuid = getDevUuid(ctx_, c.dev);

    // blkid must not run on this machine, not even when the appliance fails.
    EXPECT_TRUE(runner_->Calls().empty());
    if (c.logged.empty()) {
      ASSERT_TRUE(uuid) << uuid.error().text();
      EXPECT_EQ(*uuid, c.want);
      EXPECT_TRUE(logs.Entries().empty());
      continue;
    }
    ASSERT_FALSE(uuid);
    EXPECT_EQ(uuid.error().text(), c.want);
    auto e = logs.With(c.logged);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["level"], "error");
    EXPECT_EQ(e[0]["TaskID"], "t1");
    EXPECT_EQ(e[0]["dev"], c.dev);
  }
}

// Neither disk has an ESP, so the second partition alone decides: /dev/vdb has one, /dev/vdc does
// not.
TEST_F(DiskTest, SeparateBootInTheAppliance) {
  testing::FakeGuest guest;
  guest.Attach(ctx_);
  guest.fake.AddDevice("/dev/sda1", "ext4");
  guest.fake.AddDevice("/dev/sda2", "xfs");
  guest.fake.AddDevice("/dev/sdb1", "ext4");
  EXPECT_TRUE(separateBoot(ctx_, "/dev/vdb"));
  EXPECT_FALSE(separateBoot(ctx_, "/dev/vdc"));
  EXPECT_TRUE(logs_.With("separateBoot").empty());
  // A lookup that cannot be made is no separate boot, with a warning.
  EXPECT_FALSE(separateBoot(ctx_, "/dev/vdz"));
  // Set only after the successful lookups, because it makes every later listing fail. The disk
  // itself is known, so this reaches the second source of errors, the reading of the partitions.
  guest.fake.FailOp("partitions", "list partitions: appliance gone");
  EXPECT_FALSE(separateBoot(ctx_, "/dev/vdb"));
  auto w = logs_.With("separateBoot");
  // One warning for each of the two failed lookups, in call order.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0]["level"], "warn");
  EXPECT_EQ(w[0]["error"],
            "/dev/vdz is not a disk or partition of this conversion");
  EXPECT_EQ(w[1]["error"], "list partitions: appliance gone");
  EXPECT_TRUE(runner_->Calls().empty());
}

// A UEFI target has its ESP first: /boot and root are counted after it.
TEST_F(DiskTest, PartitionsOfAUefiLayoutFollowTheEsp) {
  const std::string kLinux = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
  testing::FakeGuest guest;
  // The first disk gets an ESP and root, the second an ESP, /boot and root.
  guest.Attach(ctx_);
  guest.fake.AddDevice("/dev/sda1", "vfat");
  guest.fake.AddDevice("/dev/sda2", "ext4");
  guest.fake.AddDevice("/dev/sdb1", "vfat");
  guest.fake.AddDevice("/dev/sdb2", "ext4");
  guest.fake.AddDevice("/dev/sdb3", "ext4");
  for (const char* d : {"/dev/sda", "/dev/sdb"}) {
    guest.fake.SetPartType(d, "gpt");
    // Only partition 1 gets the ESP type. It must not be taken for /boot, although it stands
    // before root.
    guest.fake.SetGptType(d, 1, std::string(kEspGptType));
    guest.fake.SetGptType(d, 2, kLinux);
    guest.fake.SetGptType(d, 3, kLinux);
  }
  // Two partitions are not enough for a separate /boot here, unlike on a disk without an ESP.
  EXPECT_FALSE(separateBoot(ctx_, "/dev/vdb"));
  EXPECT_EQ(rootPartition(ctx_, "/dev/vdb"), "/dev/vdb2");
  // Without a separate /boot the holder of /boot is root, so both names are the same.
  EXPECT_EQ(bootPartition(ctx_, "/dev/vdb"), "/dev/vdb2");
  EXPECT_EQ(espPartition(ctx_, "/dev/vdb"), "/dev/vdb1");
  EXPECT_TRUE(separateBoot(ctx_, "/dev/vdc"));
  // With three partitions root moves to 3 and /boot takes 2.
  EXPECT_EQ(rootPartition(ctx_, "/dev/vdc"), "/dev/vdc3");
  EXPECT_EQ(bootPartition(ctx_, "/dev/vdc"), "/dev/vdc2");
  // Nothing was logged, so these numbers come from the layout that was read and not from the
  // default used after a failed lookup.
  EXPECT_TRUE(logs_.With("separateBoot").empty());
}

// Without an appliance (the GRUB installation's way for now) the partition
// node decides.
TEST_F(DiskTest, SeparateBootIsPartitionTwo) {
  Touch("vdb");
  Touch("vdb2");
  Touch("vdc");
  Touch("file");
  EXPECT_TRUE(separateBoot(ctx_, tmp_ / "vdb"));
  EXPECT_FALSE(separateBoot(ctx_, tmp_ / "vdc"));
  // A missing second partition is an ordinary answer and is not logged.
  EXPECT_TRUE(logs_.With("separateBoot").empty());
  // Not "missing", but not there either: a path through a plain file.
  EXPECT_FALSE(separateBoot(ctx_, tmp_ / "file/vdb"));
  auto w = logs_.With("separateBoot");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["level"], "warn");
  EXPECT_EQ(w[0]["error"],
            "stat " + (tmp_ / "file/vdb2") + ": not a directory");
}

}  // namespace
}  // namespace kestrova::convert
