// The fstab rebuild and the GRUB-defaults rewrite as pure text rules (case
// tables), plus the step shells against a fake appliance: what lands in the
// guest, the log lines and error texts of failing mounts, unmounts, UUID
// lookups and file operations, and the guest's hostile links. The same
// steps in the real appliance are in tests/integration/linux_boot_loop_test.cc.

#include "convert/linux/fstab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "convert/disk/layout.h"
#include "convert/linux/grub_defaults.h"
#include "convert/testing.h"

namespace kestrova::convert {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::MakeContext;
using testing::TempDir;

// File-system UUID shared by the pure rule tables. The rebuild treats a UUID as plain text, which
// is why the shell tests further down can use short ones such as r00t.
constexpr char kU[] = "5a7c0f1e-3b2d-4c11-9e8f-0123456789ab";

// The tail makes distinct UUIDs from the same base, so a row with two volumes can show that each
// line got its own: U("1") ends in "ab1" and U("2") in "ab2".
std::string U(const std::string& tail = "") { return kU + tail; }

// Fills just the fields that buildFstab needs for an ordinary volume: Path is the name in the
// source's fstab, mapped_device the target disk whose UUID is looked up. A test that needs
// FileSystem or MountPoint sets them on the result.
wire::VolumeInfo Volume(std::string path, std::string use_type,
                        std::string mapped_device) {
  wire::VolumeInfo v;
  v.Path = std::move(path);
  v.UseType = std::move(use_type);
  v.MappedDevice = std::move(mapped_device);
  return v;
}

// Each row pins one matching rule with low_release off and no ESP UUID, so a /boot/efi line has no
// way into the output here. An empty want means that no volume claimed a line, which is a valid
// result and not an error.
TEST(RebuildFstabTest, NewReleaseTable) {
  const std::string u = U();
  // Held without its newline because both LVM rows append one. The same line gives a by-uuid path
  // for a root volume and nothing for a data volume, so the use type decides the match, not just
  // the text.
  static const std::string kLvmRoot =
      "/dev/disk/by-id/dm-uuid-LVM-AbCdEf0123 / xfs defaults 0 0";
  // Two rows guard prefix matching. Path "/dev/sda1" against "/dev/sda10 /srv" meets '0' where a
  // blank must follow, so the line is dropped. An empty Path would be a prefix of any line, so it
  // must match nothing: the /dev/sdc1 line goes and the UUID= line stays.
  const struct {
    const char* name;
    std::string old_content;
    std::vector<FstabVolume> volumes;
    // Compared byte for byte, so tabs and blanks between the fields count. A matched line ends in
    // a newline here even when it was the last line of the old text and had none.
    std::string want;
  } cases[] = {
      {"path replaced, tabs kept",
       "/dev/sda1\t/boot\text4\tdefaults\t1 2\n",
       {{.Path = "/dev/sda1", .UseType = "boot", .uuid = u}},
       "UUID=" + u + "\t/boot\text4\tdefaults\t1 2\n"},
      {"UUID= line kept as is",
       "UUID=" + u + " / xfs defaults 0 0\n",
       {{.Path = "/dev/mapper/cl-root", .UseType = "root", .uuid = u}},
       "UUID=" + u + " / xfs defaults 0 0\n"},
      {"quoted UUID line kept as is",
       "UUID=\"" + u + "\"\t/\text4\tdefaults 1 1\n",
       {{.Path = "/dev/sda2", .UseType = "root", .uuid = u}},
       "UUID=\"" + u + "\"\t/\text4\tdefaults 1 1\n"},
      {"by-uuid path kept as is",
       "/dev/disk/by-uuid/" + u + " /data ext4 defaults 0 2\n",
       {{.Path = "/dev/sdb1", .UseType = "data", .uuid = u}},
       "/dev/disk/by-uuid/" + u + " /data ext4 defaults 0 2\n"},
      {"LVM by-id root becomes by-uuid",
       kLvmRoot + "\n",
       {{.Path = "/dev/mapper/cl-root", .UseType = "root", .uuid = u}},
       "/dev/disk/by-uuid/" + u + " / xfs defaults 0 0\n"},
      {"LVM by-id on / is not claimed by a data volume",
       kLvmRoot + "\n",
       {{.Path = "/dev/sdb1", .UseType = "data", .uuid = u}},
       ""},
      {"comment and /boot/efi lines never match",
       "UUID=" + u +
           " / ext4 defaults 1 1 # root fs\n"
           "/dev/sda1 /boot/efi vfat umask=0077 0 1\n",
       {{.Path = "/dev/sda1", .UseType = "boot", .uuid = u},
        {.Path = "/dev/sda2", .UseType = "root", .uuid = u}},
       ""},
      {"volume order, first match, unclaimed lines dropped",
       "# /etc/fstab\n\n"
       "/dev/sda2 / ext4 defaults 1 1\n"
       "/dev/sda1 /boot ext4 defaults 1 2\n"
       "/dev/sda3 swap swap defaults 0 0\n"
       "tmpfs /dev/shm tmpfs defaults 0 0\n"
       "/dev/sda2 /mnt/again ext4 defaults 0 0\n",
       {{.Path = "/dev/sda1", .UseType = "boot", .uuid = U("1")},
        {.Path = "/dev/sda2", .UseType = "root", .uuid = U("2")}},
       "UUID=" + U("1") +
           " /boot ext4 defaults 1 2\n"
           "UUID=" +
           U("2") + " / ext4 defaults 1 1\n"},
      {"path needs a following blank",
       "/dev/sda10 /srv ext4 defaults 0 0\n",
       {{.Path = "/dev/sda1", .UseType = "data", .uuid = u}},
       ""},
      {"no UUID, no line",
       "/dev/sda2 / ext4 defaults 1 1\n",
       {{.Path = "/dev/sda2", .UseType = "root", .uuid = ""}},
       ""},
      {"no source path: only the UUID forms match, nothing is inserted",
       "/dev/sdc1 /data ext4 defaults 0 0\nUUID=" + u + " /data xfs 0 0\n",
       {{.Path = "", .UseType = "data", .uuid = u}},
       "UUID=" + u + " /data xfs 0 0\n"},
      {"last line without newline",
       "/dev/sda2 / ext4 defaults 1 1",
       {{.Path = "/dev/sda2", .UseType = "root", .uuid = u}},
       "UUID=" + u + " / ext4 defaults 1 1\n"},
      {"empty old fstab",
       "",
       {{.Path = "/dev/sda2", .UseType = "root", .uuid = u}},
       ""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which rule broke.
  for (const auto& c : cases) {
    EXPECT_EQ(RebuildFstab(c.old_content, c.volumes, /*low_release=*/false,
                           /*separate_boot=*/true),
              c.want)
        << c.name;
  }
}

// The ESP has no FstabVolume of its own in these rows; its line comes solely from the esp_uuid
// argument. That keeps the /boot/efi rule apart from volume matching.
TEST(RebuildFstabTest, EspLineFollowsTheVolumesOnlyWithItsUuid) {
  // A single root volume, so a row's expected text is the root line plus at most one ESP line.
  const std::vector<FstabVolume> root = {
      {.Path = "/dev/sda2", .UseType = "root", .uuid = U()}};
  // The rows' "/dev/sda2 / ext4 defaults 0 1" with its path replaced. Most of the old texts have
  // the ESP line first, yet it is expected after this one, because volume lines are written before
  // it.
  const std::string root_line = "UUID=" + U() + " / ext4 defaults 0 1\n";
  // In the row with five lines, "#/dev/sda1" is a comment and "/boot/efi/extra" is not exactly
  // "/boot/efi", so the fourth line is the first match. The /dev/sda6 line after it is then
  // dropped, leaving one ESP line.
  const struct {
    const char* name;
    std::string old_content;
    std::string esp_uuid;
    std::string want;
  } cases[] = {
      {"device name, tabs kept",
       "/dev/sda1\t/boot/efi\tvfat\tumask=0077\t0 1\n"
       "/dev/sda2 / ext4 defaults 0 1\n",
       "ABCD-1234",
       root_line + "UUID=ABCD-1234\t/boot/efi\tvfat\tumask=0077\t0 1\n"},
      {"source UUID replaced",
       "UUID=1111-2222 /boot/efi vfat umask=0077 0 1\n"
       "/dev/sda2 / ext4 defaults 0 1\n",
       "ABCD-1234", root_line + "UUID=ABCD-1234 /boot/efi vfat umask=0077 0 1\n"},
      {"no ESP on the target: dropped",
       "/dev/sda1 /boot/efi vfat umask=0077 0 1\n"
       "/dev/sda2 / ext4 defaults 0 1\n",
       "", root_line},
      {"commented and deeper mounts are no ESP line; the first one counts",
       "#/dev/sda1 /boot/efi vfat 0 1\n"
       "/dev/sda5 /boot/efi/extra vfat 0 1\n"
       "/dev/sda2 / ext4 defaults 0 1\n"
       "/dev/sda1 /boot/efi vfat 0 1\n"
       "/dev/sda6 /boot/efi vfat 0 1\n",
       "ABCD-1234", root_line + "UUID=ABCD-1234 /boot/efi vfat 0 1\n"},
      {"no /boot/efi line: none made up",
       "/dev/sda2 / ext4 defaults 0 1\n", "ABCD-1234", root_line},
  };
  // An empty esp_uuid is how a caller says that the target has no ESP; the old /boot/efi line must
  // then disappear, since it would name a partition the target lacks.
  for (const auto& c : cases) {
    EXPECT_EQ(RebuildFstab(c.old_content, root, /*low_release=*/false,
                           /*separate_boot=*/false, c.esp_uuid),
              c.want)
        << c.name;
  }
}

// On an old release the root and boot lines are made from fixed text and the volume's FileSystem,
// not taken from the old file. The LABEL= lines here match no volume path, and both lines must
// appear all the same.
TEST(RebuildFstabTest, OldReleaseLines) {
  // The commented sysfs line stands before the real one, so a search that ignored the "#" would
  // pick the wrong line. The swap line belongs to no volume and is no pseudo file system, so it
  // must vanish.
  const std::string old =
      "LABEL=/                 /                       ext3    defaults        "
      "1 1\n"
      "LABEL=/boot             /boot                   ext3    defaults        "
      "1 2\n"
      "tmpfs                   /dev/shm                tmpfs   defaults        "
      "0 0\n"
      "devpts                  /dev/pts                devpts  gid=5,mode=620  "
      "0 0\n"
      "# sysfs /sys sysfs defaults 0 0\n"
      "sysfs\t/sys\tsysfs\tdefaults\t0 0\n"
      "proc                    /proc                   proc    defaults        "
      "0 0\n"
      "LABEL=SWAP-sda3         swap                    swap    defaults        "
      "0 0\n"
      "/dev/sdb1 /data ext3 defaults 0 2\n";
  // Root and boot carry no UUID on purpose: their fixed lines must not depend on one. The data
  // volume still follows the ordinary rule and would lose its line without its UUID.
  const std::vector<FstabVolume> volumes = {
      {.Path = "/dev/sda2", .UseType = "root", .FileSystem = "ext3"},
      {.Path = "/dev/sda1", .UseType = "boot", .FileSystem = "ext3"},
      {.Path = "/dev/sdb1",
       .UseType = "data",
       .FileSystem = "ext3",
       .uuid = U()},
  };
  // The pseudo-file-system lines are copied unchanged, tabs included, in the order of the old
  // file: shm, pts, sys, proc.
  const std::string pseudo =
      "tmpfs                   /dev/shm                tmpfs   defaults        "
      "0 0\n"
      "devpts                  /dev/pts                devpts  gid=5,mode=620  "
      "0 0\n"
      "sysfs\t/sys\tsysfs\tdefaults\t0 0\n"
      "proc                    /proc                   proc    defaults        "
      "0 0\n";
  // The device name is left out because it depends on the layout: /dev/vda2 with a separate boot
  // partition, /dev/vda1 without. The mount point and its blanks fill 24 characters, 1 + 23 here
  // and 5 + 19 in the boot line.
  const std::string root_tail =
      std::string(16, ' ') + "/" + std::string(23, ' ') + "ext3" +
      std::string(4, ' ') + "defaults" + std::string(8, ' ') + "1 1\n";
  // The boot partition is number 1 whenever there is one, so this line needs no second form. Its
  // gap after the device is 13 blanks against the root line's 16.
  const std::string boot_line =
      "/dev/vda1" + std::string(13, ' ') + "/boot" + std::string(19, ' ') +
      "ext3" + std::string(4, ' ') + "defaults" + std::string(8, ' ') + "1 2\n";
  const std::string data_line = "UUID=" + U() + " /data ext3 defaults 0 2\n";

  // The /dev/sdb1 line is the last one of the old text but comes out ahead of the pseudo lines,
  // since the volumes are written first.
  EXPECT_EQ(RebuildFstab(old, volumes, /*low_release=*/true,
                         /*separate_boot=*/true),
            "/dev/vda2" + root_tail + boot_line + data_line + pseudo);
  // Without a separate boot partition the root moves to /dev/vda1. The boot and data lines go
  // because their volumes are not passed, while the pseudo lines stay, as they depend on
  // low_release and not on the volumes.
  EXPECT_EQ(RebuildFstab(old, {volumes[0]}, /*low_release=*/true,
                         /*separate_boot=*/false),
            "/dev/vda1" + root_tail + pseudo);
}

// The decision rests on the first character of the word after "release": "5.11" gives 5 and is
// low, "6.10" gives 6 and is not, and "x5" starts with no digit. The match is case-sensitive, so
// "Release 5" does not count, but several blanks between the words do no harm.
TEST(IsLowRedHatReleaseTest, Table) {
  static const struct {
    const char* content;
    bool low;
  } cases[] = {
      {"CentOS release 5.11 (Final)\n", true},
      {"Red Hat Enterprise Linux Server release 6.10 (Santiago)\n", false},
      {"CentOS Linux release 7.9.2009 (Core)\n", false},
      {"Fedora release 30 (Thirty)\n", true},
      {"Red Hat Enterprise Linux release 10.0 (Coughlan)\n", true},
      {"CentOS release 4.8 (Final)", false},  // no newline: not looked at
      {"Some Linux release\n", false},        // nothing after "release"
      {"Some Linux release\n5.0\n", false},   // the word must be on its line
      {"Red Hat release\tx5\n", false},
      {"Red Hat Release 5\n", false},
      {"line one\nRed Hat\trelease  0.1\n", true},
      {"", false},
  };
  // The content itself labels a failing row, as the rows have no name.
  for (const auto& c : cases)
    EXPECT_EQ(IsLowRedHatRelease(c.content), c.low) << c.content;
}

// The wanted texts pin the blanks exactly. In the row with doubled blanks, 2 before and 2 after
// the removed word leave 3, so a removed word takes one blank with it. A removed word at the end
// of the line leaves its preceding blank inside the closing quote.
TEST(RebuildLvmLineTest, Table) {
  static const struct {
    const char* line;
    const char* want;
  } cases[] = {
      {"GRUB_CMDLINE_LINUX=\"crashkernel=auto rd.lvm.lv=centos/root "
       "rd.lvm.lv=centos/swap rhgb quiet\"",
       "GRUB_CMDLINE_LINUX=\"crashkernel=auto rhgb quiet\" "},
      {"GRUB_CMDLINE_LINUX=\"rd.lvm.lv=vg00/root rhgb quiet\"",
       "GRUB_CMDLINE_LINUX=\"rhgb quiet\" "},
      {"GRUB_CMDLINE_LINUX=\"rhgb quiet rd.lvm.lv=vg00/swap\"",
       "GRUB_CMDLINE_LINUX=\"rhgb quiet \""},
      {"GRUB_CMDLINE_LINUX=\"rhgb  rd.lvm.lv=vg/root  quiet\"",
       "GRUB_CMDLINE_LINUX=\"rhgb   quiet\" "},
      {"GRUB_ENABLE_lvm", "GRUB_ENABLE_lvm=\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RebuildLvmLine(c.line), c.want) << c.line;
}

// The result behaves as if the text were split at newlines and each piece written back with one.
// "A\n" has two pieces, the second empty, and so ends in two newlines; a text without a final
// newline gains one, and empty text becomes a single newline.
TEST(RebuildDefaultGrubTest, Table) {
  static const struct {
    const char* content;
    const char* want;
  } cases[] = {
      {"GRUB_TIMEOUT=5\nGRUB_DEFAULT=saved\n",
       "GRUB_TIMEOUT=5\nGRUB_DEFAULT=saved\n\n"},
      {"GRUB_TIMEOUT=5\n"
       "GRUB_CMDLINE_LINUX=\"rd.lvm.lv=vg00/root rhgb quiet\"\n",
       "GRUB_TIMEOUT=5\nGRUB_CMDLINE_LINUX=\"rhgb quiet\" \n\n"},
      {"GRUB_TIMEOUT=5", "GRUB_TIMEOUT=5\n"},
      {"", "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RebuildDefaultGrub(c.content), c.want) << c.content;
}

// The step shells in a fake appliance: /dev/vdb is its /dev/sda (boot
// partition 1, xfs root partition 2), /dev/vdc its /dev/sdb (a data file
// system on the whole disk).
class StepShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guest is attached after this assignment because the assignment replaces the whole
    // context and would undo an earlier Attach.
    ctx_ = MakeContext(tmp_.path(), runner_, logs_);
    guest_.Attach(ctx_);
    // The third argument is the file-system UUID that a vfs-uuid call returns. The three differ,
    // so a UUID written to the wrong line shows up.
    fake().AddDevice("/dev/sda1", "ext4", "b00t");
    fake().AddDevice("/dev/sda2", "xfs", "r00t");
    fake().AddDevice("/dev/sdb", "ext4", "d4t4");
    fake().PutFile("/dev/sda2", "/etc/fstab", kOld);
    // The output follows this order, so the root line comes first. The data volume's source path
    // is /dev/sdb1 but its target is the whole disk /dev/vdc: the lookup has to go by
    // MappedDevice, and the path serves only to find the old line.
    ctx_.task->VolumeInfos = {Volume("/dev/sda2", "root", disk_),
                              Volume("/dev/sda1", "boot", disk_),
                              Volume("/dev/sdb1", "data", "/dev/vdc")};
  }

  // The fixture's own guest. A test that attaches another FakeGuest to ctx_ redirects the steps to
  // that one, and must then check the new guest's files and mounts instead of these.
  testing::FakeAppliance& fake() { return guest_.fake; }
  // A missing file reads as "<missing>", so a test can tell it from a file that exists and is
  // empty, such as the /etc/fstab1 left behind by a failed run.
  std::string RootFile(const std::string& path) {
    return fake().FileOn("/dev/sda2", path).value_or("<missing>");
  }
  int RootMode(const std::string& path) {
    return fake().device("/dev/sda2").tree[path].mode;
  }
  // Every mount was undone, and nothing ran on this machine.
  void ExpectCleanExit() {
    EXPECT_THAT(fake().mounted(), IsEmpty());
    EXPECT_THAT(runner_->Calls(), IsEmpty());
  }

  // The swap line has no volume and is expected to vanish on a rewrite. The tabs in the boot line
  // show whether separators survive the change of the first field.
  static constexpr char kOld[] =
      "/dev/sda2 / xfs defaults 0 0\n"
      "/dev/sda1\t/boot\text4\tdefaults\t1 2\n"
      "/dev/sdb1 /data ext4 defaults 0 0\n"
      "/dev/sda3 swap swap defaults 0 0\n";

  // Declared first and so destroyed last: the directory outlives the context and the guest that
  // are set up after it.
  TempDir tmp_;
  std::shared_ptr<proc::FakeRunner> runner_ =
      std::make_shared<proc::FakeRunner>();
  LogCapture logs_;
  Context ctx_;
  testing::FakeGuest guest_;
  // The disk's name on this machine, which log records and errors use with the partition number
  // added, as in /dev/vdb2. The appliance's own calls name the same disk /dev/sda.
  const std::string disk_ = "/dev/vdb";
  // Neither this path nor boot_dir_ is ever created; both are expected in log fields and error
  // texts, while the steps work on paths inside the guest.
  const std::string root_dir_ = "/v2v/root_t1";
  const std::string boot_dir_ = "/v2v/grub_t1";
};

// A UEFI target's root disk: the ESP (partition 1, known by its GPT type)
// keeps its line, named by its UUID; on a BIOS target the same guest's
// line goes, since that disk has no ESP.
TEST_F(StepShellTest, BuildFstabKeepsTheEspLineOnlyForUefi) {
  const std::string fstab =
      "/dev/sda2 / ext4 errors=remount-ro 0 1\n"
      "/dev/sda1 /boot/efi vfat umask=0077 0 1\n";
  // The ESP is listed with use type "boot" like an ordinary boot volume; it differs by its vfat
  // file system and its mount point. On the BIOS pass it stays in the task's list although the
  // target has no such partition.
  wire::VolumeInfo esp = Volume("/dev/sda1", "boot", disk_);
  esp.FileSystem = "vfat";
  esp.MountPoint = "/boot/efi";
  for (const bool uefi : {true, false}) {
    SCOPED_TRACE(uefi ? "uefi" : "bios");
    // A fresh capture and a fresh guest for each pass, so that rebuilt[0] below is this pass's
    // first record and no device of the UEFI layout is left over for the BIOS one.
    LogCapture logs;
    ctx_.logger = logs.logger;
    testing::FakeGuest guest;
    guest.Attach(ctx_);
    ctx_.firmware = uefi ? "uefi" : "bios";
    // The BIOS target's layout: root alone on an msdos label.
    const std::string root = uefi ? "/dev/sda2" : "/dev/sda1";
    if (uefi) {
      guest.fake.AddDevice("/dev/sda1", "vfat", "ABCD-1234");
      guest.fake.SetPartType("/dev/sda", "gpt");
      guest.fake.SetGptType("/dev/sda", 1, std::string(kEspGptType));
      // Partition 2 gets a different type GUID, so exactly one partition of the disk carries the
      // ESP type.
      guest.fake.SetGptType("/dev/sda", 2,
                            "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    }
    guest.fake.AddDevice(root, "ext4", "r00t");
    guest.fake.PutFile(root, "/etc/fstab", fstab);
    ctx_.task->VolumeInfos = {Volume("/dev/sda2", "root", disk_), esp};

    Status st = buildFstab(ctx_, root_dir_, disk_);
    ASSERT_TRUE(st) << st.error().text();
    // The source line names the ESP /dev/sda1. After the rewrite it is known by the target
    // partition's UUID, so it no longer depends on device naming.
    EXPECT_EQ(guest.fake.FileOn(root, "/etc/fstab").value_or("<missing>"),
              uefi ? "UUID=r00t / ext4 errors=remount-ro 0 1\n"
                     "UUID=ABCD-1234 /boot/efi vfat umask=0077 0 1\n"
                   : "UUID=r00t / ext4 errors=remount-ro 0 1\n");
    EXPECT_THAT(guest.fake.mounted(), IsEmpty());
    auto rebuilt = logs.With("rebuild fstab");
    // Stops the test before the index below could run past the end of the list.
    ASSERT_GE(rebuilt.size(), 2u);
    EXPECT_EQ(rebuilt[0]["mappeddevice"], uefi ? "/dev/vdb2" : "/dev/vdb1");
  }

  // The ESP's UUID cannot be read: the guest would not find it at boot.
  testing::FakeGuest guest;
  // The guests of the loop are gone by now, so the context needs a new one before another step
  // runs. The disk has the UEFI layout again; only the ESP's UUID differs.
  guest.Attach(ctx_);
  ctx_.firmware = "uefi";
  guest.fake.AddDevice("/dev/sda1", "vfat", "");
  guest.fake.AddDevice("/dev/sda2", "ext4", "r00t");
  guest.fake.PutFile("/dev/sda2", "/etc/fstab", fstab);
  guest.fake.SetPartType("/dev/sda", "gpt");
  guest.fake.SetGptType("/dev/sda", 1, std::string(kEspGptType));
  guest.fake.SetGptType("/dev/sda", 2, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  Status st = buildFstab(ctx_, root_dir_, disk_);
  ASSERT_FALSE(st);
  // The error names the partition as this machine knows it, /dev/vdb1, not as the appliance's
  // /dev/sda1.
  EXPECT_EQ(st.error().text(), "vfs-uuid /dev/vdb1: the file system has no UUID");
  // The lookup comes before the rename, so a failure here leaves the guest with its old fstab.
  EXPECT_EQ(guest.fake.FileOn("/dev/sda2", "/etc/fstab"), fstab);
  EXPECT_THAT(guest.fake.mounted(), IsEmpty());
}

TEST_F(StepShellTest, BuildFstabInstallsTheNewFstabInTheGuest) {
  ASSERT_TRUE(buildFstab(ctx_, root_dir_, disk_));

  EXPECT_EQ(RootFile("/etc/fstab"),
            "UUID=r00t / xfs defaults 0 0\n"
            "UUID=b00t\t/boot\text4\tdefaults\t1 2\n"
            "UUID=d4t4 /data ext4 defaults 0 0\n");
  EXPECT_EQ(RootMode("/etc/fstab"), 0755);
  EXPECT_EQ(RootFile("/etc/fstab.old"), kOld);
  // The rename consumes the temporary file. Finding it afterwards would mean that the new content
  // had been copied, or never installed.
  EXPECT_EQ(RootFile("/etc/fstab1"), "<missing>");
  EXPECT_FALSE(ctx_.task->LowRedHatVersion);
  ExpectCleanExit();
  // The order is part of the contract. The layout is read before the mount because it decides the
  // root partition; the backup comes before any write; /etc/fstab1 is created empty, then filled
  // after the lookups; the rename comes last, so a failure before it keeps the old fstab. 493 is
  // octal 0755 in decimal: 448 + 40 + 5.
  EXPECT_EQ(
      fake().calls(),
      (std::vector<std::string>{
          "part-get-parttype /dev/sda", "partitions", "mount /dev/sda2 /",
          "cp /etc/fstab /etc/fstab.old",
          "read /etc/fstab", "write /etc/fstab1", "exists /etc/redhat-release",
          "vfs-uuid /dev/sda2", "vfs-uuid /dev/sda1", "vfs-uuid /dev/sdb",
          "write /etc/fstab1", "chmod 493 /etc/fstab1",
          "mv /etc/fstab1 /etc/fstab", "umount-all"}));
  // Most guests have no release file: not a warning.
  auto rel = logs_.With("Open redhat-release file failed!");
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0]["level"], "debug");
  // The message joins root_dir_ and the guest path, although the check itself asked the appliance
  // for /etc/redhat-release.
  EXPECT_EQ(rel[0]["error"], "open " + root_dir_ +
                                 "/etc/redhat-release: no such file or "
                                 "directory");
  auto uuids = logs_.With("rebuild fstab");
  ASSERT_EQ(uuids.size(), 6u);
  EXPECT_EQ(uuids[1]["mappeddevice"], "/dev/vdb2");
  EXPECT_EQ(uuids[1]["uuid"], "r00t");
}

TEST_F(StepShellTest, BuildFstabOldReleaseLooksUpNoRootOrBootUuid) {
  fake().PutFile("/dev/sda2", "/etc/redhat-release",
                 "CentOS release 5.11 (Final)\n");
  // Removes the data volume, the last in the list. It would need a UUID lookup even on an old
  // release, and the loop below wants none at all.
  ctx_.task->VolumeInfos.pop_back();
  ASSERT_TRUE(buildFstab(ctx_, root_dir_, disk_));
  EXPECT_TRUE(ctx_.task->LowRedHatVersion);
  // The /dev/vda2 shows both decisions at once: the fixed old-release line was chosen, and the
  // root was taken as partition 2 because there is a separate boot partition.
  EXPECT_THAT(RootFile("/etc/fstab"), ::testing::StartsWith("/dev/vda2 "));
  for (const std::string& c : fake().calls())
    EXPECT_FALSE(c.starts_with("vfs-uuid")) << c;

  // A release file that cannot be read is a warning, and no old release.
  fake().PutDir("/dev/sda2", "/etc/redhat-release");
  // The first run has replaced the fstab, so the old text is put back for the second one.
  fake().PutFile("/dev/sda2", "/etc/fstab", kOld);
  ASSERT_TRUE(buildFstab(ctx_, root_dir_, disk_));
  // The first run set this flag to true; it must be stored anew in each run and not merely
  // switched on.
  EXPECT_FALSE(ctx_.task->LowRedHatVersion);
  auto rel = logs_.With("Open redhat-release file failed!");
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0]["level"], "warn");
  EXPECT_EQ(rel[0]["error"], "read /etc/redhat-release: Is a directory");
  ExpectCleanExit();
}

TEST_F(StepShellTest, BuildFstabUuidLookupFailureOnlySkipsDataVolumes) {
  fake().FailOp("vfs-uuid", "vfs-uuid: I/O error");
  ctx_.task->VolumeInfos = {Volume("/dev/sdb1", "data", "/dev/vdc")};
  ASSERT_TRUE(buildFstab(ctx_, root_dir_, disk_));
  // The data line is left out for want of a UUID and the other old lines match no volume, so the
  // new fstab is empty and the step still succeeds.
  EXPECT_EQ(RootFile("/etc/fstab"), "");
  auto warn = logs_.With("get vol uuid failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_EQ(warn[0]["Path"], "/dev/sdb1");
  EXPECT_EQ(warn[0]["mappeddevice"], "/dev/vdc");
  EXPECT_EQ(warn[0]["error"], "vfs-uuid: I/O error");

  // The root volume's lookup failing ends the step with the lookup's own
  // error: the old fstab stays, the empty fstab1 is left, all unmounted.
  fake().PutFile("/dev/sda2", "/etc/fstab", kOld);
  ctx_.task->VolumeInfos = {Volume("/dev/sda2", "root", disk_)};
  Status st = buildFstab(ctx_, root_dir_, disk_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "vfs-uuid: I/O error");
  // The capture still holds the data volume's warning from the first run, so the newest record is
  // the one to look at.
  EXPECT_EQ(logs_.With("get vol uuid failed").back()["level"], "error");
  EXPECT_EQ(RootFile("/etc/fstab"), kOld);
  EXPECT_EQ(RootFile("/etc/fstab1"), "");
  EXPECT_NE(fake().calls().back().find("umount-all"), std::string::npos);
  ExpectCleanExit();
}

TEST_F(StepShellTest, BuildFstabFileFailures) {
  const struct {
    const char* op;  // the failing appliance call
    const char* logged;
    std::string path;  // the "fstab" field
    // The expected Status text. The rename error ends in a newline that buildFstab adds, while
    // read and write errors come through unchanged.
    std::string error;
  } cases[] = {
      {"read", "open fstab failed", root_dir_ + "/etc/fstab", "read: EIO"},
      {"write", "open fstab failed", root_dir_ + "/etc/fstab1", "write: EIO"},
      {"mv", "rename fstab failed", "", "mv: EIO\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    testing::FakeGuest guest;
    guest.Attach(ctx_);
    guest.fake.AddDevice("/dev/sda2", "xfs", "r00t");
    guest.fake.PutFile("/dev/sda2", "/etc/fstab", kOld);
    // Cuts the newline off, as the appliance reports its error without one. For "read: EIO" find
    // gives npos and substr returns the whole string; "mv: EIO\n" becomes "mv: EIO".
    std::string text = c.error.substr(0, c.error.find('\n'));
    guest.fake.FailOp(c.op, text);
    LogCapture logs;
    ctx_.logger = logs.logger;
    ctx_.task->VolumeInfos = {Volume("/dev/sda2", "root", disk_)};

    Status st = buildFstab(ctx_, root_dir_, disk_);

    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    auto e = logs.With(c.logged);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["level"], "error");
    EXPECT_EQ(e[0]["mappedDevice"], "/dev/vdb2");
    if (!c.path.empty()) {
      EXPECT_EQ(e[0]["fstab"], c.path);
    }
    // Holds for all three rows. Even when the rename is what fails, the new content is still only
    // in /etc/fstab1.
    EXPECT_EQ(guest.fake.FileOn("/dev/sda2", "/etc/fstab"), kOld);
    EXPECT_THAT(guest.fake.mounted(), IsEmpty());
  }
}

// A guest's links lead wherever the guest likes: inside the appliance they
// resolve inside the guest, so a step either works there or fails clearly.
TEST_F(StepShellTest, HostileLinksResolveInsideTheGuest) {
  // Out of the guest: nothing there inside it.
  fake().PutLink("/dev/sda2", "/etc/fstab.old", "/srv/machine/etc/fstab.old");
  // With /etc/default leading to a directory that the guest lacks, the GRUB steps see no defaults
  // file: checkDefaultGrub succeeds with nothing to do, and needModifyNic answers false.
  fake().PutLink("/dev/sda2", "/etc/default", "/srv/machine/default");
  ctx_.task->VolumeInfos = {Volume("/dev/sda2", "root", disk_)};

  ASSERT_TRUE(buildFstab(ctx_, root_dir_, disk_));
  EXPECT_EQ(RootFile("/etc/fstab"), "UUID=r00t / xfs defaults 0 0\n");
  auto backup = logs_.With("backup old fstab failed");
  // A failed backup is logged but does not stop the rewrite, which is why buildFstab succeeded
  // above.
  ASSERT_EQ(backup.size(), 1u);
  EXPECT_EQ(backup[0]["error"], "cp /etc/fstab.old: No such file or directory");
  EXPECT_TRUE(checkDefaultGrub(ctx_, root_dir_, disk_));
  Result<bool> nic = needModifyNic(ctx_, root_dir_, disk_);
  ASSERT_TRUE(nic);
  EXPECT_FALSE(*nic);

  // Pointing at the guest's own files: the work lands there.
  fake().PutFile("/dev/sda2", "/srv/machine/etc/keep", "");
  fake().PutFile("/dev/sda2", "/srv/machine/default/grub",
                 "GRUB_CMDLINE_LINUX=\"rd.lvm.lv=vg/root biosdevname=0\"\n");
  fake().PutFile("/dev/sda2", "/etc/fstab", kOld);
  ASSERT_TRUE(buildFstab(ctx_, root_dir_, disk_));
  EXPECT_EQ(RootFile("/srv/machine/etc/fstab.old"), kOld);
  ASSERT_TRUE(checkDefaultGrub(ctx_, root_dir_, disk_));
  // The LVM word is gone but biosdevname=0 stays, which the needModifyNic check below relies on.
  // The blank after the quote and the empty last line come from the rewrite rules.
  EXPECT_EQ(RootFile("/srv/machine/default/grub"),
            "GRUB_CMDLINE_LINUX=\"biosdevname=0\" \n\n");
  nic = needModifyNic(ctx_, root_dir_, disk_);
  ASSERT_TRUE(nic);
  EXPECT_TRUE(*nic);

  // A root file system whose /boot leads out of it has no stage1 there.
  testing::FakeGuest single;
  single.Attach(ctx_);
  single.fake.AddDevice("/dev/sda1", "ext4");
  single.fake.PutLink("/dev/sda1", "/boot", "/srv/machine/boot");
  Result<bool> grub2 = isGrub2(ctx_, boot_dir_, disk_);
  ASSERT_TRUE(grub2);
  EXPECT_TRUE(*grub2);
  // This checks the guest that isGrub2 used; ExpectCleanExit then checks the fixture's guest,
  // where the earlier steps ran.
  EXPECT_THAT(single.fake.mounted(), IsEmpty());
  ExpectCleanExit();
}

TEST_F(StepShellTest, MountFailureIsReportedAndNothingIsUnmounted) {
  // separate boot: the root steps mount partition 2, isGrub2 partition 1.
  const struct {
    const char* step;
    // The lambdas capture by reference, so the logger set for each row and the null appliance set
    // later are seen by the calls.
    std::function<Status()> run;
    std::string part, dir_key, dir;
  } cases[] = {
      {"buildFstab", [&] { return buildFstab(ctx_, root_dir_, disk_); },
       disk_ + "2", "rootDir", root_dir_},
      {"checkDefaultGrub",
       [&] { return checkDefaultGrub(ctx_, root_dir_, disk_); }, disk_ + "2",
       "rootDir", root_dir_},
      {"needModifyNic",
       [&]() -> Status {
         auto r = needModifyNic(ctx_, root_dir_, disk_);
         // A success is turned into an error so that both kinds of result fit into one Status.
         // ASSERT_FALSE alone would let it pass; the comparison of the error text is what catches
         // it.
         if (r) return Error("no error");
         return r.error();
       },
       disk_ + "2", "rootDir", root_dir_},
      {"isGrub2",
       [&]() -> Status {
         auto r = isGrub2(ctx_, boot_dir_, disk_);
         if (r) return Error("no error");
         return r.error();
       },
       disk_ + "1", "bootDir", boot_dir_},
  };
  fake().FailOp("mount", "mount: wrong fs type");
  for (const auto& c : cases) {
    logs_ = LogCapture();
    ctx_.logger = logs_.logger;
    Status st = c.run();
    ASSERT_FALSE(st) << c.step;
    // The returned text ends in a newline and the logged one does not; callers may see the first,
    // so both forms are pinned.
    EXPECT_EQ(st.error().text(), "mount: wrong fs type\n") << c.step;
    auto e = logs_.With("mount failed");
    ASSERT_EQ(e.size(), 1u) << c.step;
    EXPECT_EQ(e[0]["level"], "error");
    EXPECT_EQ(e[0]["mappedDevice"], c.part) << c.step;
    EXPECT_EQ(e[0][c.dir_key], c.dir) << c.step;
    EXPECT_EQ(e[0]["error"], "mount: wrong fs type");
  }
  // Nothing was mounted, so the cleanup must not ask the appliance to unmount.
  for (const std::string& call : fake().calls()) EXPECT_NE(call, "umount-all");

  // Without an appliance no step touches anything: each fails at its mount.
  ctx_.appliance = nullptr;
  ctx_.guest_disks = nullptr;
  for (const auto& c : cases) {
    Status st = c.run();
    ASSERT_FALSE(st) << c.step;
    EXPECT_THAT(st.error().text(),
                ::testing::StartsWith("no conversion appliance for /dev/vdb"))
        << c.step;
  }
  EXPECT_THAT(runner_->Calls(), IsEmpty());
}

TEST_F(StepShellTest, UmountFailureIsLoggedUnderTheMountPointKey) {
  fake().FailOp("umount-all", "umount-all: target is busy");
  // With one partition there is no separate boot, so both steps below work on the same file system
  // and each meets the unmount failure.
  testing::FakeGuest single;
  single.Attach(ctx_);
  single.fake.AddDevice("/dev/sda1", "ext4");
  single.fake.FailOp("umount-all", "umount-all: target is busy");

  Result<bool> grub2 = isGrub2(ctx_, boot_dir_, disk_);
  // A failed unmount is logged but changes neither the success of the step nor its answer.
  ASSERT_TRUE(grub2);
  EXPECT_TRUE(*grub2);
  Result<bool> nic = needModifyNic(ctx_, root_dir_, disk_);
  ASSERT_TRUE(nic);

  auto e = logs_.With("umount failed");
  // One record for each step, in call order. The directory is logged under bootDir for isGrub2 and
  // under rootDir for needModifyNic, and the first record must not carry both keys.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["mappedDevice"], disk_ + "1");
  EXPECT_EQ(e[0]["bootDir"], boot_dir_);
  EXPECT_FALSE(e[0].contains("rootDir"));
  EXPECT_EQ(e[0]["error"], "umount-all: target is busy");
  EXPECT_EQ(e[1]["rootDir"], root_dir_);
  auto g = logs_.With("is grub2");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0]["grub2"], true);
  // The answer is logged against the whole disk, while the unmount record above names the
  // partition.
  EXPECT_EQ(g[0]["mappedDevice"], disk_);
}

TEST_F(StepShellTest, CheckDefaultGrubRewritesAndKeepsTheOldFile) {
  const std::string lvm =
      "GRUB_TIMEOUT=5\nGRUB_CMDLINE_LINUX=\"rd.lvm.lv=vg00/root rhgb quiet\"\n";
  // Missing: nothing written.
  ASSERT_TRUE(checkDefaultGrub(ctx_, root_dir_, disk_));
  // A guest without the defaults file must stay untouched: success here means that nothing needed
  // doing, not that a file was created.
  for (const std::string& c : fake().calls()) {
    EXPECT_FALSE(c.starts_with("write") || c.starts_with("mv")) << c;
  }

  // The odd modes are deliberate. The result must be 0644 and take neither 0600 from the old file
  // nor 0700 from the leftover grub1, whose "stale" content must be overwritten as well.
  fake().PutFile("/dev/sda2", "/etc/default/grub", lvm, 0600);
  fake().PutFile("/dev/sda2", "/etc/default/grub1", "stale", 0700);
  ASSERT_TRUE(checkDefaultGrub(ctx_, root_dir_, disk_));
  EXPECT_EQ(RootFile("/etc/default/grub"),
            "GRUB_TIMEOUT=5\nGRUB_CMDLINE_LINUX=\"rhgb quiet\" \n\n");
  EXPECT_EQ(RootMode("/etc/default/grub"), 0644);
  EXPECT_EQ(RootFile("/etc/default/grub.old"), lvm);
  EXPECT_EQ(RootFile("/etc/default/grub1"), "<missing>");
  ExpectCleanExit();

  // The aside move failing is a warning; the final one failing the error.
  fake().FailOp("mv", "mv: EIO");
  Status st = checkDefaultGrub(ctx_, root_dir_, disk_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mv: EIO\n");
  EXPECT_EQ(logs_.With("copy old default grub failed").size(), 1u);
  auto e = logs_.With("rename grub failed");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["mappedDevice"], disk_ + "2");
  EXPECT_THAT(fake().mounted(), IsEmpty());

  const struct {
    const char* op;
    const char* logged;
    std::string path;
  } failures[] = {
      {"exists", "stat grub failed", root_dir_ + "/etc/default/grub"},
      {"read", "read grub failed", root_dir_ + "/etc/default/grub"},
      {"write", "write grub failed", root_dir_ + "/etc/default/grub1"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.op);
    testing::FakeGuest guest;
    // A new guest for each row, so only the one operation fails. The log capture is shared, but
    // each row waits for a different message, so a count of 1 still holds.
    guest.Attach(ctx_);
    guest.fake.AddDevice("/dev/sda2", "xfs");
    guest.fake.PutFile("/dev/sda2", "/etc/default/grub", lvm);
    guest.fake.FailOp(f.op, std::string(f.op) + ": EIO");
    st = checkDefaultGrub(ctx_, root_dir_, disk_);
    ASSERT_FALSE(st);
    // These errors come through without the added newline that the mount and rename errors have.
    EXPECT_EQ(st.error().text(), std::string(f.op) + ": EIO");
    auto logged = logs_.With(f.logged);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["grub"], f.path);
    EXPECT_EQ(guest.fake.FileOn("/dev/sda2", "/etc/default/grub"), lvm);
  }
}

TEST_F(StepShellTest, NeedModifyNicAndIsGrub2LookInTheRightFileSystem) {
  // The test is for the text biosdevname=0 anywhere in the file, so even a commented line counts,
  // while biosdevname=1 does not. A guest without the file needs no change.
  const struct {
    const char* grub;  // /etc/default/grub, nullptr for none
    bool want;
  } nics[] = {
      {"GRUB_CMDLINE_LINUX=\"quiet biosdevname=0 net.ifnames=0\"\n", true},
      {"# biosdevname=0\n", true},
      {"GRUB_CMDLINE_LINUX=\"biosdevname=1\"\n", false},
      {nullptr, false},
  };
  for (const auto& c : nics) {
    SCOPED_TRACE(c.grub ? c.grub : "none");
    // Clears the file of the previous row; otherwise the row without a file would still find the
    // biosdevname=1 text there.
    fake().device("/dev/sda2").tree.erase("/etc/default/grub");
    if (c.grub) fake().PutFile("/dev/sda2", "/etc/default/grub", c.grub);
    Result<bool> nic = needModifyNic(ctx_, root_dir_, disk_);
    ASSERT_TRUE(nic);
    EXPECT_EQ(*nic, c.want);
  }
  EXPECT_EQ(logs_.With("check whether need nodify nic")[0]["mappedDevice"],
            disk_);

  // Separate boot: stage1 in partition 1's /grub; else in its /boot/grub.
  const struct {
    bool separate;
    const char* stage1;  // nullptr for none
    bool fail_lookup;
    bool want;
  } grubs[] = {
      {true, "/grub/stage1", false, false},
      {true, nullptr, false, true},
      {false, "/boot/grub/stage1", false, false},
      {false, "/grub/stage1", false, true},
      {false, nullptr, true, false},
  };
  for (const auto& c : grubs) {
    SCOPED_TRACE(c.stage1 ? c.stage1 : "none");
    testing::FakeGuest guest;
    guest.Attach(ctx_);
    guest.fake.AddDevice("/dev/sda1", "ext4");
    // Partition 2 is what makes the layout one with a separate boot partition; no other setting
    // differs between the rows.
    if (c.separate) guest.fake.AddDevice("/dev/sda2", "xfs");
    if (c.stage1) guest.fake.PutFile("/dev/sda1", c.stage1, "stage1");
    if (c.fail_lookup) guest.fake.FailOp("exists", "exists: EIO");
    Result<bool> grub2 = isGrub2(ctx_, boot_dir_, disk_);
    ASSERT_TRUE(grub2);
    EXPECT_EQ(*grub2, c.want);
    EXPECT_THAT(guest.fake.mounted(), IsEmpty());
    // Partition 1 is mounted in both layouts: it is either the boot partition or the single root.
    // Only the path looked up inside it changes.
    EXPECT_THAT(guest.fake.calls(), ::testing::Contains("mount /dev/sda1 /"));
  }
}

}  // namespace
}  // namespace kestrova::convert
