/*
 * Checks how Offline finds an installed system's boot partition, stages its files and answers
 * queries from them, without touching real disks. The fixture points the configured paths into a
 * temporary directory and puts a scripted fake in place of the command runner, so a test first
 * sets the answers and files, then calls Offline, then compares results, log entries, printed text
 * and the recorded commands. Mounting is only pretended: files that a test expects on a mounted
 * partition are written straight under the mount point. Expected command lists are often exact and
 * in order, so adding, dropping or reordering a tool call in Offline fails tests even when the
 * result stays the same.
 */
#include "platform/offline.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <thread>

#include "common/fd.h"
#include "platform/testing.h"

namespace kestrova::platform {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempDir;
using testing::TestData;
using Answer = proc::FakeRunner::Answer;

// Prefix that the fake runner records for commands run through the shell. Tools started directly,
// such as lsinitrd, lack it and must be scripted and looked up through fake_ itself.
constexpr char kBash[] = "/bin/bash -c ";

// State shared by the tests below. Offline takes its Env by value, so a change to env_ reaches
// only the objects made after it; the tests therefore build a new Offline for nearly every call.
class OfflineTest : public ::testing::Test {
 protected:
  OfflineTest() {
    // env_ holds its own pointer to the runner. A test that replaces fake_ must assign it here
    // again, or commands would still go to the old fake.
    env_.runner = fake_;
    env_.paths.offline_flag = tmp_ / "offline_flag";
    env_.paths.offline_staging_dir = tmp_ / "staging/";
    env_.paths.boot_mount = tmp_ / "ksboot";
    env_.paths.root_mount = tmp_ / "ksroot";
    env_.paths.efi_mount = tmp_ / "ksefiboot";
    // Only the path is set and no file is created, so the openSUSE fallback finds nothing until a
    // test writes "system-root".
    env_.paths.opensuse_root_dev = tmp_ / "system-root";
    // Held by shared pointer so that a test can read back what a temporary Offline recorded in it.
    env_.offline_state = std::make_shared<OfflineState>();
    env_.print = [this](std::string_view s) { printed_ += s; };
    // Keeps the ten lock attempts down to some milliseconds when a test holds the lock throughout.
    env_.lock_retry_interval = std::chrono::milliseconds(1);
  }

  Offline Make() { return Offline(env_, log_.logger); }
  // `line` is matched as a prefix of the shell command, so "blkid" or "mount -o ro" covers any
  // arguments that follow. Answers are used in order, one per run, and a single answer serves
  // repeated runs. A command without a script succeeds with empty output.
  void Script(const std::string& line, std::vector<Answer> answers) {
    fake_->Script(kBash + line, std::move(answers));
  }
  // Bash lines run so far that start with `prefix`.
  std::vector<std::string> Ran(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& call : fake_->Calls()) {
      // The match is anchored at the start, so Ran("mount") does not pick up "umount" lines. The
      // prefix is 13 characters and sizeof counts its terminating null as well, hence the minus
      // one when cutting it off.
      if (call.starts_with(kBash + prefix))
        out.push_back(call.substr(sizeof kBash - 1));
    }
    return out;
  }
  // Plain quoting for expected command lines; it does not escape a single quote inside `s`, so use
  // it only for paths without one.
  std::string Q(const std::string& s) const { return "'" + s + "'"; }
  // A complete staging set and the flag file.
  void StageSet(const std::string& grub_cfg,
                const std::string& osname = "CentOS Linux release 7\n") {
    // With these files present the set counts as complete, so Offline answers from them without
    // running a collection. "grubenv" is left out because it is optional.
    tmp_.Write("offline_flag", "");
    tmp_.Write("staging/grub.cfg", grub_cfg);
    tmp_.Write("staging/osname", osname);
    tmp_.Write("staging/hostname", "web01\n");
  }

  TempDir tmp_;
  LogCapture log_;
  std::shared_ptr<proc::FakeRunner> fake_ =
      std::make_shared<proc::FakeRunner>();
  Env env_;
  std::string printed_;
};

TEST_F(OfflineTest, MountHelpersQuoteAndReportOutput) {
  Script("mount -o ro",
         {{"mount: /x: special device /dev/sdz1 does not exist.\n", 32}});
  // The apostrophe in the directory is deliberate: inside single quotes it has to become '\''
  // (close, escaped quote, reopen), as the expected command below shows.
  Status st = Make().MountDev("/dev/sdz1", "/tmp/it's");
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().text(),
      "exit status 32:mount: /x: special device /dev/sdz1 does not exist.\n");
  ASSERT_TRUE(Make().MountDevRW("/dev/sdz1", "/mnt"));
  ASSERT_TRUE(Make().UmountDev("/mnt"));
  EXPECT_THAT(
      fake_->Calls(),
      ElementsAre(
          kBash + std::string("mount -o ro '/dev/sdz1' '/tmp/it'\\''s'"),
          kBash + std::string("mount '/dev/sdz1' '/mnt'"),
          kBash + std::string("umount '/mnt'")));
  // Requests the C locale, so that tool messages do not change with the host's language.
  EXPECT_TRUE(fake_->Commands()[0].c_locale);
}

TEST_F(OfflineTest, DevicesByUuidLabelAndTheLiveStick) {
  Script("blkid", {{TestData("blkid_written_live_usb_uefi.txt")}});
  EXPECT_EQ(
      Make().GetDevByUuid("1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5").value_or("?"),
      "/dev/sda2");
  EXPECT_EQ(Make().GetDevByLabel("ANACONDA").value_or("?"), "/dev/sdb2");
  EXPECT_EQ(Make().GetUsbDevice().value_or("?"), "/dev/sdb");
  Result<std::string> uuid = Make().GetDevByUuid("0000");
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().text(), "Cannt find device with the uuid");
  Result<std::string> label = Make().GetDevByLabel("packe");
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().text(), "Cannt find device with the label");

  // Scripting the same prefix again replaces the earlier answer. With a failing blkid the error is
  // the run error alone, unlike the mount helpers, which append the tool's output after a colon.
  Script("blkid", {{"", 2}});
  Result<std::string> failed = Make().GetUsbDevice();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 2");
}

TEST_F(OfflineTest, ScanCanBeConfinedToGivenDisks) {
  // The order is kept in the fdisk command line, which is why loop3 is expected before loop0
  // below.
  env_.paths.offline_scan_disks = {"/dev/loop3", "/dev/loop0"};
  // The added vda1 line describes an EFI partition on a disk outside the configured two. If it
  // were not filtered out, the answer would be UEFI instead of loop0p1 with BIOS.
  Script("blkid", {{TestData("blkid_loop_devices.txt") +
                    "/dev/vda1: SEC_TYPE=\"msdos\" "
                    "PARTLABEL=\"EFI System Partition\"\n"}});
  Script("fdisk -l", {{TestData("fdisk_live_usb_and_bios.txt")}});
  Result<BootDevice> boot = Make().GetOfflineBootDevice();
  ASSERT_TRUE(boot) << boot.error().text();
  EXPECT_EQ(boot->dev, "/dev/loop0p1");  // vda1's EFI line was ignored
  EXPECT_EQ(boot->type, "BIOS");
  EXPECT_THAT(Ran("fdisk"), ElementsAre("fdisk -l '/dev/loop3' '/dev/loop0'"));
  // The listings alone settled the answer, so no partition had to be mounted and probed.
  EXPECT_TRUE(Ran("mount").empty());
  EXPECT_EQ(printed_, "find boot device: /dev/loop0p1(BIOS)\n");
}

// An installer-made EFI system partition (blkid) wins over the fdisk scan;
// its grub.cfg decides where the boot files are.
TEST_F(OfflineTest, UefiBootDevice) {
  struct Case {
    const char* grub_cfg;  // nullptr: the EFI partition holds none
    const char* dev;
    const char* grub_in_efi;
    const char* printed;
  } cases[] = {
      {nullptr, "/dev/sda2", "",
       "grub.cfg not in efi boot device(/dev/sda1)\ntreat /dev/sda2 as boot "
       "device\n"
       "find boot device: /dev/sda2(UEFI)\n"},
      {"grub_written_rhel7_efi_full.cfg", "/dev/sda2", "/dev/sda1",
       "find boot device: /dev/sda2(UEFI)\n"},
      // No search line names the boot file system: the EFI partition stays.
      {"grub_written_rhel9_efi_stub.cfg", "/dev/sda1", "",
       "find boot device: /dev/sda1(UEFI)\n"},
      // search.fs_uuid is no plain search, and its UUID is on no listed device.
      {"grub_written_ubuntu_efi_stub.cfg", "/dev/sda1", "",
       "find boot device: /dev/sda1(UEFI)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grub_cfg ? c.grub_cfg : "no grub.cfg");
    // Calls are compared in full below, and a "find" script from an earlier case would otherwise
    // answer here, so each case starts with an empty fake and fresh state.
    fake_ = std::make_shared<proc::FakeRunner>();
    env_.runner = fake_;
    env_.offline_state = std::make_shared<OfflineState>();
    printed_.clear();
    Script("blkid", {{TestData("blkid_written_live_usb_uefi.txt")}});
    Script("fdisk -l", {{TestData("fdisk_written_rhel7_msdos_with_usb.txt")}});
    // The file lies outside the boot mount point on purpose: Offline has to read the path that
    // find printed, not one it builds itself.
    if (c.grub_cfg) {
      std::string cfg =
          tmp_.Write("esp/EFI/redhat/grub.cfg", TestData(c.grub_cfg));
      Script("find", {{cfg + "\n"}});
    }
    Result<BootDevice> boot = Make().GetOfflineBootDevice();
    ASSERT_TRUE(boot) << boot.error().text();
    EXPECT_EQ(boot->dev, c.dev);
    EXPECT_EQ(boot->type, "UEFI");
    // Set only when grub.cfg sits on the EFI partition but points to another file system: here
    // grub.cfg is on sda1 while the boot device becomes sda2. In the other cases it stays empty.
    EXPECT_EQ(env_.offline_state->GrubInEfiBootDev(), c.grub_in_efi);
    EXPECT_EQ(printed_, c.printed);
    const std::string mnt = env_.paths.boot_mount;
    // The same six commands are expected in every case. The EFI partition is unmounted whether or
    // not a grub.cfg was found, and a file system named in grub.cfg is resolved without running
    // blkid again after the mount.
    EXPECT_THAT(Ran(""), ElementsAre("blkid", "fdisk -l", "blkid",
                                     "mount -o ro '/dev/sda1' " + Q(mnt),
                                     "find " + Q(mnt) + "/* -name 'grub.cfg'",
                                     "umount " + Q(mnt)));
  }
}

TEST_F(OfflineTest, EfiPartitionNotNumberedOne) {
  // An empty blkid listing leaves the EFI partition to be found through fdisk. Being p3, it gets
  // no neighbour as a substitute, unlike sda1, which falls back to sda2 in the test above.
  Script("blkid", {{""}});
  Script("fdisk -l", {{TestData("fdisk_written_nvme_efi.txt")}});
  Result<BootDevice> boot = Make().GetOfflineBootDevice();
  ASSERT_FALSE(boot);
  EXPECT_EQ(boot.error().text(),
            "unsupported system boot device(/dev/nvme0n1p3)!!");
  EXPECT_THAT(printed_,
              HasSubstr("grub.cfg not in efi boot device(/dev/nvme0n1p3)\n"
                        "unsupported system boot device(/dev/nvme0n1p3)!!\n"));
  EXPECT_EQ(Ran("umount").size(),
            3u);  // two probed candidates, then the EFI partition
}

TEST_F(OfflineTest, GptBiosBootCandidatesAreProbed) {
  const std::string mnt = env_.paths.boot_mount;
  Script("blkid", {{""}});
  Script("fdisk -l", {{TestData("fdisk_gpt_bios_boot.txt")}});
  // grub.cfg then grub.conf for each candidate; the third has a grub.cfg.
  Script("find", {{""}, {""}, {""}, {""}, {mnt + "/grub2/grub.cfg\n"}});
  Result<BootDevice> boot = Make().GetOfflineBootDevice();
  ASSERT_TRUE(boot) << boot.error().text();
  EXPECT_EQ(boot->dev, "/dev/loop1p3");
  EXPECT_EQ(boot->type, "BIOS");
  EXPECT_THAT(Ran("mount"),
              ElementsAre("mount -o ro '/dev/loop1p1' " + Q(mnt),
                          "mount -o ro '/dev/loop1p2' " + Q(mnt),
                          "mount -o ro '/dev/loop1p3' " + Q(mnt)));
  EXPECT_EQ(Ran("umount").size(), 3u);

  // A failed unmount ends the search at the first candidate instead of moving on, because the next
  // one would use the same mount point.
  Script("umount", {{"umount: target is busy.\n", 32}});
  Result<BootDevice> busy = Make().GetOfflineBootDevice();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(),
            "umount device /dev/loop1p1 from " + mnt + " failed");
  EXPECT_THAT(printed_, HasSubstr(busy.error().text() + "\n"));
}

TEST_F(OfflineTest, OpenSuseRootVolumeAsLastResort) {
  // With no EFI partition listed and every find left unscripted, all candidates miss and the
  // search gets as far as the openSUSE volume.
  Script("blkid", {{""}});
  Script("fdisk -l", {{TestData("fdisk_gpt_bios_boot.txt")}});
  const std::string lv = env_.paths.opensuse_root_dev;
  Result<BootDevice> none = Make().GetOfflineBootDevice();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Can not find offline system boot device!!");
  EXPECT_EQ(printed_, "err is stat " + lv + ": no such file or directory\n");

  printed_.clear();
  // An ordinary empty file is enough, since the fallback is decided by whether the path can be
  // stat'ed.
  tmp_.Write("system-root", "");
  Result<BootDevice> boot = Make().GetOfflineBootDevice();
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->dev, lv);
  EXPECT_EQ(printed_, "err is <nil>\nfind boot device: " + lv + "(BIOS)\n");
}

TEST_F(OfflineTest, RootDeviceAndKernelFromStagedFiles) {
  struct Case {
    const char* cfg;
    const char* grubenv;  // nullptr: none staged
    const char* blkid;
    const char* root;  // nullptr: the lookup fails with `error`
    const char* kernel;
    const char* error;
    const char* logged;
  } cases[] = {
      {"grub_written_rhel7_bios.cfg", nullptr,
       "/dev/sdb2: UUID=\"0a1b2c3d-1111-2222-3333-444455556666\" "
       "TYPE=\"xfs\"\n",
       "/dev/sdb2", "3.10.0-957.el7.x86_64", nullptr, nullptr},
      {"grub_written_rhel8_bls.cfg", "grub_written_rhel8.grubenv", "",
       "/dev/mapper/rhel-root", "4.18.0-305.el8.x86_64", nullptr, nullptr},
      {"grub_written_sles_label.cfg", nullptr,
       "/dev/sda3: LABEL=\"ROOT\" TYPE=\"ext4\"\n", "/dev/sda3",
       "4.12.14-120-default", nullptr, nullptr},
      {"grub_written_rhel7_bios.cfg", nullptr, "/dev/sdb2: UUID=\"other\"\n",
       nullptr, nullptr, "Get root dev by uuid failed!",
       "Get root dev by uuid failed!"},
      {"grub_written_sles_label.cfg", nullptr, "", nullptr, nullptr,
       "Get root dev by label failed!", "Get root dev by label failed!"},
      {"grub_written_rhel8_bls.cfg", nullptr, "", nullptr, nullptr,
       "Get kernel version or root device from grub failed!",
       "Not find grub2 grubenv file!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg);
    // The second case stages a grubenv and the last one needs it absent; left in place, it would
    // supply the kernel and root that the last case expects to be missing. Removing a file that
    // does not exist is no error.
    std::filesystem::remove(tmp_ / "staging/grubenv");
    StageSet(TestData(c.cfg));
    if (c.grubenv) tmp_.Write("staging/grubenv", TestData(c.grubenv));
    Script("blkid", {{c.blkid}});
    // A capture per case keeps the count of one below from including messages logged by earlier
    // cases.
    LogCapture log;
    Result<RootAndKernel> rk =
        Offline(env_, log.logger).GetOfflineRootdevAndKernelVersion();
    if (c.root) {
      ASSERT_TRUE(rk) << rk.error().text();
      // A UUID or label goes through blkid, as with LABEL="ROOT" giving /dev/sda3. A root given as
      // a device path, like /dev/mapper/rhel-root, is returned even though blkid lists nothing.
      EXPECT_EQ(rk->root_dev, c.root);
      EXPECT_EQ(rk->kernel, c.kernel);
    } else {
      ASSERT_FALSE(rk);
      EXPECT_EQ(rk.error().text(), c.error);
      EXPECT_EQ(log.With(c.logged).size(), 1u);
    }
  }
}

TEST_F(OfflineTest, StagingSetCannotBeCompletedWithoutFlagFile) {
  Result<RootAndKernel> rk = Make().GetOfflineRootdevAndKernelVersion();
  ASSERT_FALSE(rk);
  // The caller gets the general message, while the actual cause and the file concerned appear only
  // in the log.
  EXPECT_EQ(rk.error().text(), "Get offline system config files failed!");
  auto logged = log_.With("Open offline flag file failed!");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["file"], env_.paths.offline_flag);
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(OfflineTest, LockHeldByAnotherCollection) {
  tmp_.Write("offline_flag", "");
  // flock locks belong to the open file description, so a second open conflicts with Offline's own
  // even within one process. This lets the test play another process.
  UniqueFd other(::open(env_.paths.offline_flag.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

  Result<bool> waited = Make().CheckOfflineSysConfFile();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(),
            "File has already been locked by other thread!");
  EXPECT_TRUE(fake_->Calls().empty());

  // The other collection completes the set while this one waits.
  env_.lock_retry_interval = std::chrono::milliseconds(20);
  // The set appears after about 50 ms, well inside ten attempts 20 ms apart. `other` still holds
  // the lock, so success shows that the wait looks at the set again rather than needing the lock.
  // An empty grub.cfg counts as staged, and "network" stands in for "hostname".
  std::thread other_collection([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tmp_.Write("staging/grub.cfg", "");
    tmp_.Write("staging/osname", "x\n");
    tmp_.Write("staging/network", "HOSTNAME=x\n");
  });
  Result<bool> done = Make().CheckOfflineSysConfFile();
  // Join before any assertion: a fatal one returns from the test, and destroying a thread that is
  // still joinable terminates the process.
  other_collection.join();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(*done);
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(OfflineTest, CollectionRunsUnderTheLockAndReleasesIt) {
  tmp_.Write("offline_flag", "");
  Script("blkid", {{""}});
  Script("fdisk -l", {{""}});
  Result<bool> r = Make().CheckOfflineSysConfFile();
  ASSERT_FALSE(r);
  // The returned error names the failed step; the underlying reason is kept in the log entry's
  // "error" field.
  EXPECT_EQ(r.error().text(), "get offline system boot device failed");
  EXPECT_EQ(log_.With("get offline system boot device failed").at(0)["error"],
            "Can not find offline system boot device!!");
  // Mount points were created and unmounted first; nothing was mounted.
  EXPECT_TRUE(std::filesystem::is_directory(env_.paths.boot_mount));
  EXPECT_TRUE(std::filesystem::is_directory(env_.paths.offline_staging_dir));
  EXPECT_EQ(Ran("umount").size(), 3u);
  EXPECT_TRUE(Ran("mount").empty());

  // A new open can take the lock at once, so it was released although the collection failed.
  UniqueFd other(::open(env_.paths.offline_flag.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(OfflineTest, OsNameAndHostName) {
  StageSet("", TestData("release_written_suse_brand.txt"));
  // The text that Offline parses comes from the scripted cat; the staged files matter here for
  // being present.
  Script("cat " + Q(tmp_ / "staging/osname"),
         {{TestData("release_written_suse_brand.txt")}});
  Script("cat " + Q(tmp_ / "staging/hostname"), {{"web01\n"}});
  EXPECT_EQ(Make().GetOfflineOsName().value_or("?"), "openSUSE 15.0");
  EXPECT_EQ(Make().GetOfflineHostName().value_or("?"), "web01");

  // "network" now completes the set, and the name is taken from its HOSTNAME= line, not from the
  // first line.
  std::filesystem::remove(tmp_ / "staging/hostname");
  tmp_.Write("staging/network", "");
  Script("cat " + Q(tmp_ / "staging/network"),
         {{"NETWORKING=yes\nHOSTNAME=db01\n"}});
  EXPECT_EQ(Make().GetOfflineHostName().value_or("?"), "db01");

  // These are literal backslash sequences, \n and \l, followed by a real newline. They are
  // stripped from the name, which leaves it empty. Removing the staged file makes the set
  // incomplete, so a later query collects it again instead of failing on the same content.
  Script("cat " + Q(tmp_ / "staging/osname"), {{"\\n\\l\n"}});
  Result<std::string> empty = Make().GetOfflineOsName();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Os name is empty!");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "staging/osname"));
}

TEST_F(OfflineTest, NeedV2VOfTheInstalledSystem) {
  struct Case {
    const char* osname;
    const char* listing;
    bool need;
    const char* error;
  } cases[] = {
      {"CentOS Linux release 7\n",
       "usr/lib/modules/k/kernel/drivers/virtio/virtio_blk.ko\n", false,
       nullptr},
      {"CentOS Linux release 7\n", "", true, nullptr},
      {"openSUSE\nVERSION = 15.0\n", "", true,
       "virtio drivers must to be installed to initramfs in host first for "
       "openSuse system!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.osname);
    StageSet("", c.osname);
    Script("cat", {{c.osname}});
    Script("blkid", {{""}});
    Script("fdisk -l", {{TestData("fdisk_bios_msdos.txt")}});
    // Scripted without the shell prefix because lsinitrd is run directly. An empty listing means
    // that no virtio driver is in the image.
    fake_->Script("lsinitrd", {{c.listing}});
    // The fake mount leaves the mount point as it is: the files are "on" the
    // boot partition.
    tmp_.Write("ksboot/boot/initramfs-5.3.18-57-default.img", "");
    Result<bool> need = Make().GetOfflineHostNeedV2V("5.3.18-57-default");
    // For openSUSE, missing drivers are reported as an error, where CentOS simply gets the answer
    // true.
    if (c.error) {
      ASSERT_FALSE(need);
      EXPECT_EQ(need.error().text(), c.error);
    } else {
      ASSERT_TRUE(need) << need.error().text();
      EXPECT_EQ(*need, c.need);
    }
    // The directory already ends in a slash and the file name is joined with another, so the
    // double slash is expected.
    EXPECT_THAT(fake_->Calls(), Contains("lsinitrd " + (tmp_ / "ksboot/boot/") +
                                         "/initramfs-5.3.18-57-default.img"));
  }
  EXPECT_THAT(Ran("mount"), Contains("mount -o ro '/dev/loop0p1' " +
                                     Q(env_.paths.boot_mount)));
}

TEST_F(OfflineTest, PostProcessAutoStartOnTheInstalledRoot) {
  StageSet(TestData("grub_written_rhel7_bios.cfg"));
  Script("blkid",
         {{"/dev/sdb2: UUID=\"0a1b2c3d-1111-2222-3333-444455556666\"\n"}});
  tmp_.Write("ksroot/etc/rc.local", "#!/bin/sh\n# c\nexit 0\n", 0755);
  const std::string root = env_.paths.root_mount;
  // The first answer is for the unmount that clears the mount point beforehand, the second for the
  // one after the change. The call fails on the latter even though rc.local has already been
  // edited.
  Script("umount", {{""}, {"umount: target is busy.\n", 32}});
  Status st = Make().SetOfflinePostProcessScriptAutoStart();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "umount root dev failed");
  EXPECT_EQ(log_.With("umount root dev failed").at(0)["dir"], root);
  std::vector<std::string> ran = Ran("");
  // Five commands in fixed order: clear the mount point, look up the root by UUID, mount it
  // read-write, edit rc.local, unmount. The complete staging set keeps collection commands out of
  // the list.
  ASSERT_EQ(ran.size(), 5u);
  EXPECT_EQ(ran[0], "umount " + Q(root));
  EXPECT_EQ(ran[1], "blkid");
  EXPECT_EQ(ran[2], "mount '/dev/sdb2' " + Q(root));
  EXPECT_THAT(ran[3], HasSubstr("sed -i \"2a if [ -f "));
  EXPECT_THAT(ran[3], HasSubstr(Q(root + "/etc/rc.local")));
  EXPECT_EQ(ran[4], "umount " + Q(root));
}

}  // namespace
}  // namespace kestrova::platform
