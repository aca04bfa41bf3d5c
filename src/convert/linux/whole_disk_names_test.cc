// Whole-disk Linux guests that name their partitions by device: the name and
// line rules as tables, and the step against a fake appliance (what lands in
// the guest, what is left alone, the UEFI loader, the error texts).

#include "convert/linux/whole_disk_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "convert/disk/layout.h"
#include "convert/linux/grub_appliance.h"
#include "convert/testing.h"

namespace kestrova::convert {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeAppliance;
using testing::FakeGuest;
using testing::LogCapture;
using testing::MakeContext;
using testing::TempDir;

// Each rejected row breaks a rule: no number, a leading zero, four digits, no disk letter,
// trailing text, a capital letter, an unlisted family, or a prefix that is not /dev/.
TEST(ParseDeviceNameTest, Table) {
  const struct {
    const char* name;
    std::optional<DeviceName> want;
  } cases[] = {
      {"/dev/sda2", DeviceName{"/dev/sda", 2}},
      {"/dev/hdb10", DeviceName{"/dev/hdb", 10}},
      {"/dev/xvda1", DeviceName{"/dev/xvda", 1}},
      {"/dev/vdc3", DeviceName{"/dev/vdc", 3}},
      {"/dev/sdaa1", DeviceName{"/dev/sdaa", 1}},
      {"/dev/sda", std::nullopt},
      {"/dev/sda0", std::nullopt},
      {"/dev/sda1234", std::nullopt},
      {"/dev/sd1", std::nullopt},
      {"/dev/sda1x", std::nullopt},
      {"/dev/sdA1", std::nullopt},
      {"/dev/nvme0n1p1", std::nullopt},
      {"/dev/mapper/vg-root", std::nullopt},
      {"UUID=abcd", std::nullopt},
      {"/devx/sda1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseDeviceName(c.name), c.want);
  }
}

// Partition 3 has no UUID (a swap made without one); 9 fails to be read.
Result<std::string> TableUuid(int n) {
  if (n == 3) return std::string();
  if (n == 9) return Fail(Error("vfs-uuid /dev/sda9: broken"));
  // The number is part of the UUID, so the expected texts show which partition was asked for: 10
  // gives u10, not u1.
  return "u" + std::to_string(n);
}

// TableUuid stands in for the appliance. The row without a final newline checks that none is
// added, and the long one that a comment naming /dev/sda2 and the whole disk /dev/sda stay as they
// are.
TEST(RenameFstabDevicesTest, Table) {
  const struct {
    const char* name;
    std::string disk, in, want;
    std::vector<std::string> left;
  } cases[] = {
      {"each family's names, spacing kept", "/dev/sda",
       "/dev/sda2 / ext4 errors=remount-ro 0 1\n"
       "  /dev/sda1\t/boot/efi\tvfat umask=0077 0 1\n",
       "UUID=u2 / ext4 errors=remount-ro 0 1\n"
       "  UUID=u1\t/boot/efi\tvfat umask=0077 0 1\n",
       {}},
      {"hd", "/dev/hda", "/dev/hda1 / ext3 defaults 1 1", "UUID=u1 / ext3 defaults 1 1", {}},
      {"xvd", "/dev/xvda", "/dev/xvda10 /srv xfs defaults 0 0\n",
       "UUID=u10 /srv xfs defaults 0 0\n", {}},
      {"vd", "/dev/vdb", "/dev/vdb1 / ext4 defaults 0 1\n",
       "UUID=u1 / ext4 defaults 0 1\n", {}},
      {"UUID, LABEL, mapper, comments and other disks untouched", "/dev/sda",
       "# /dev/sda2 was the installer's root\n"
       "UUID=x / ext4 defaults 0 1\n"
       "LABEL=boot /boot ext4 defaults 0 2\n"
       "/dev/mapper/vg-home /home ext4 defaults 0 2\n"
       "/dev/sdb1 /data ext4 defaults 0 2\n"
       "/dev/sda /raw none noauto 0 0\n"
       "\n"
       "tmpfs /tmp tmpfs defaults 0 0\n",
       "# /dev/sda2 was the installer's root\n"
       "UUID=x / ext4 defaults 0 1\n"
       "LABEL=boot /boot ext4 defaults 0 2\n"
       "/dev/mapper/vg-home /home ext4 defaults 0 2\n"
       "/dev/sdb1 /data ext4 defaults 0 2\n"
       "/dev/sda /raw none noauto 0 0\n"
       "\n"
       "tmpfs /tmp tmpfs defaults 0 0\n",
       {}},
      {"a swap without UUID keeps its name", "/dev/sda",
       "/dev/sda3 none swap sw 0 0\n/dev/sda2 / ext4 defaults 0 1\n",
       "/dev/sda3 none swap sw 0 0\nUUID=u2 / ext4 defaults 0 1\n",
       {"/dev/sda3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Renamed> r = RenameFstabDevices(c.in, c.disk, TableUuid);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, c.want);
    // A row with equal texts thereby also demands changed == false, so nothing would be written
    // for it.
    EXPECT_EQ(r->changed, c.in != c.want);
    EXPECT_EQ(r->left, c.left);
  }
  // A failed lookup has to come back with its own text and no result; nameWholeDiskByUuid adds the
  // prefix later.
  Result<Renamed> r =
      RenameFstabDevices("/dev/sda9 /x ext4 defaults 0 0\n", "/dev/sda", TableUuid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "vfs-uuid /dev/sda9: broken");
}

TEST(RenameGrubRootsTest, Table) {
  const struct {
    const char* name;
    std::string in, want;
    std::vector<std::string> left;
  } cases[] = {
      {"every entry, bounded: sda2 never inside sda20",
       "\tlinux /vmlinuz root=/dev/sda2 ro quiet\n"
       "\tlinux /vmlinuz.old root=/dev/sda2\n"
       "\tlinux /x root=/dev/sda20 ro\n"
       "set root='hd0,gpt2'\n",
       "\tlinux /vmlinuz root=UUID=u2 ro quiet\n"
       "\tlinux /vmlinuz.old root=UUID=u2\n"
       "\tlinux /x root=UUID=u20 ro\n"
       "set root='hd0,gpt2'\n",
       {}},
      {"quoted, other disks and UUIDs untouched",
       "kernel=\"root=/dev/sda1\" root=/dev/sdb1 root=UUID=x\n",
       "kernel=\"root=UUID=u1\" root=/dev/sdb1 root=UUID=x\n", {}},
      {"no UUID: kept", "linux /v root=/dev/sda3 ro\n",
       "linux /v root=/dev/sda3 ro\n", {"/dev/sda3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The disk is fixed to /dev/sda, so root=/dev/sdb1 is not collected, and partition 3 is
    // reported in `left` with root= removed.
    Result<Renamed> r = RenameGrubRoots(c.in, "/dev/sda", TableUuid);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, c.want);
    EXPECT_EQ(r->changed, c.in != c.want);
    EXPECT_EQ(r->left, c.left);
  }
}

// A disk name counts only when it comes with the number of the copied root. In the case that
// starts with #, the / line is a comment and the real line mounts /x, so there is no root line at
// all.
TEST(RootDiskTest, OnlyANameOfTheRootPartitionSaysWhichDiskIsMeant) {
  EXPECT_EQ(FstabRootDisk("/dev/xvda2 / ext4 defaults 0 1\n", 2), "/dev/xvda");
  EXPECT_EQ(FstabRootDisk("/dev/sda3 / ext4 defaults 0 1\n", 2), "");
  EXPECT_EQ(FstabRootDisk("UUID=x / ext4 defaults 0 1\n", 2), "");
  EXPECT_EQ(FstabRootDisk("#/dev/sda2 / ext4\n/dev/sda2 /x ext4\n", 2), "");
  // The mapper name does not parse and is passed over, so the second root= supplies /dev/hda.
  EXPECT_EQ(GrubRootDisk("linux /v root=/dev/mapper/r ro root=/dev/hda2\n", 2),
            "/dev/hda");
  EXPECT_EQ(GrubRootDisk("linux /v root=/dev/sda1 ro\n", 2), "");
}

// Set on partitions 2 and 3 so that partition 1 is the only one with the ESP type.
constexpr char kLinuxType[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// The copied disk as the appliance's first drive /dev/sda (the task's
// /dev/vdb). The guest calls it /dev/sdq: the names the step must turn into
// UUIDs are the guest's, never the appliance's.
class WholeDiskNamesTest : public ::testing::Test {
 protected:
  // Tests also call this by hand between cases to get a new log, context and guest. The log comes
  // first because the context is built with it, and the guest is attached last because it needs
  // the context.
  void SetUp() override {
    logs_ = LogCapture();
    ctx_ = MakeContext(tmp_.path(), std::make_shared<proc::FakeRunner>(), logs_);
    g_ = std::make_unique<FakeGuest>();
    g_->Attach(ctx_, {"/dev/vdb"});
  }
  FakeAppliance& fake() { return g_->fake; }
  // A UEFI disk: ESP 1, root 2 (ext4), swap 3 without UUID.
  void UefiDisk(const std::string& root_fstab) {
    ctx_.firmware = "uefi";
    fake().SetPartType("/dev/sda", "gpt");
    fake().SetGptType("/dev/sda", 1, std::string(kEspGptType));
    fake().SetGptType("/dev/sda", 2, kLinuxType);
    fake().SetGptType("/dev/sda", 3, kLinuxType);
    fake().AddDevice("/dev/sda1", "vfat", "AB12-CD34");
    fake().AddDevice("/dev/sda2", "ext4", "root-uuid");
    fake().AddDevice("/dev/sda3", "swap", "");
    // The mode is given so that a test can check that the rewritten file still has it.
    fake().PutFile("/dev/sda2", "/etc/fstab", root_fstab, 0600);
    fake().PutDir("/dev/sda2", "/boot/efi");
    fake().PutFile("/dev/sda2", "/boot/grub/grub.cfg",
                   "linux /boot/vmlinuz root=/dev/sdq2 ro\n");
  }
  // Filters the fake's call log down to operations that change, or may change, the guest, in the
  // order they were made. Mounts and reads are left out, so an empty result means nothing was
  // written.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const std::string& c : g_->fake.calls()) {
      // The blank after each name keeps cp from matching cp-content.
      for (const char* op : {"write ", "cp ", "cp-content ", "mv ", "mkdir-p ",
                             "upload ", "ln-s ", "chmod ", "command "}) {
        if (c.starts_with(op)) out.push_back(c);
      }
    }
    return out;
  }

  TempDir tmp_;
  LogCapture logs_;
  Context ctx_;
  std::unique_ptr<FakeGuest> g_;
};

// The guest says sdq while the appliance says sda, so the expected texts come out only if the
// partition number carries over and the disk name does not. Partition 3 is the swap without a
// UUID.
constexpr char kByName[] =
    "/dev/sdq2 / ext4 errors=remount-ro 0 1\n"
    "/dev/sdq1 /boot/efi vfat umask=0077 0 1\n"
    "/dev/sdq3 none swap sw 0 0\n";

// The full UEFI path: names rewritten in three files, then the loader and its stub created. The
// shim and GRUB placed in the root are the files the loader is installed from.
TEST_F(WholeDiskNamesTest, UefiDiskWithoutRemovableLoader) {
  UefiDisk(kByName);
  fake().PutFile("/dev/sda2", "/usr/lib/shim/shimx64.efi.signed", "shim");
  fake().PutFile("/dev/sda2",
                 "/usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed", "grub");
  // Lies in a directory under EFI, which the step finds by listing; the search line has no root=
  // and has to survive.
  fake().PutFile("/dev/sda1", "/EFI/debian/grub.cfg",
                 "search.fs_uuid root-uuid root\nlinux /v root=/dev/sdq2\n");

  ASSERT_TRUE(nameWholeDiskByUuid(ctx_, "/dev/vdb", 2));

  EXPECT_EQ(fake().FileOn("/dev/sda2", "/etc/fstab"),
            "UUID=root-uuid / ext4 errors=remount-ro 0 1\n"
            "UUID=AB12-CD34 /boot/efi vfat umask=0077 0 1\n"
            "/dev/sdq3 none swap sw 0 0\n");
  // Holds because /etc/fstab1 starts as a copy of the old fstab and is then only given new
  // content.
  EXPECT_EQ(fake().device("/dev/sda2").tree["/etc/fstab"].mode, 0600);
  EXPECT_EQ(fake().FileOn("/dev/sda2", "/etc/fstab.old"), kByName);
  EXPECT_EQ(fake().FileOn("/dev/sda2", "/boot/grub/grub.cfg"),
            "linux /boot/vmlinuz root=UUID=root-uuid ro\n");
  EXPECT_EQ(fake().FileOn("/dev/sda1", "/EFI/debian/grub.cfg"),
            "search.fs_uuid root-uuid root\nlinux /v root=UUID=root-uuid\n");
  EXPECT_EQ(fake().FileOn("/dev/sda1", "/EFI/BOOT/BOOTX64.EFI"), "shim");
  EXPECT_EQ(fake().FileOn("/dev/sda1", "/EFI/BOOT/grubx64.efi"), "grub");
  EXPECT_EQ(fake().FileOn("/dev/sda1", "/EFI/BOOT/grub.cfg"),
            EfiStubConfig("root-uuid", "/boot/grub"));
  // One warning only: sdq3 appears in the fstab but in neither GRUB file.
  auto swap = logs_.With("whole disk device has no uuid, its name is kept");
  ASSERT_EQ(swap.size(), 1u);
  EXPECT_EQ(swap[0]["device"], "/dev/sdq3");
  // One for each file: the fstab, /boot/grub/grub.cfg, EFI/debian/grub.cfg, the loader and the
  // stub.
  EXPECT_EQ(logs_.With("rename whole disk devices").size(), 5u);
  EXPECT_THAT(fake().mounted(), IsEmpty());
}

// Guests the step must not touch: everything by UUID/LABEL, or a UEFI disk
// that has its loader, or a root inside LVM; a BIOS disk keeps its boot
// code.
TEST_F(WholeDiskNamesTest, NothingWrittenWhereNothingNamesADevice) {
  // Neither the fstab nor the GRUB file has a /dev/ name, so `disk` stays empty and both rewriting
  // steps are skipped.
  UefiDisk("UUID=root-uuid / ext4 defaults 0 1\n"
           "LABEL=EFI /boot/efi vfat umask=0077 0 1\n");
  fake().PutFile("/dev/sda2", "/boot/grub/grub.cfg",
                 "linux /boot/vmlinuz root=UUID=root-uuid ro\n");
  // An existing loader ends the step before any stub is considered, so its content is kept.
  fake().PutFile("/dev/sda1", "/EFI/BOOT/BOOTX64.EFI", "theirs");
  ASSERT_TRUE(nameWholeDiskByUuid(ctx_, "/dev/vdb", 2));
  EXPECT_THAT(Writes(), IsEmpty());
  EXPECT_THAT(logs_.With("rename whole disk devices"), IsEmpty());
  EXPECT_THAT(fake().mounted(), IsEmpty());

  // A root inside LVM: its partition is a physical volume, never mounted.
  SetUp();
  UefiDisk(kByName);
  ctx_.firmware = "bios";
  // Any type ending in _member takes the early return that comes before the first mount.
  fake().device("/dev/sda2").type = "LVM2_member";
  ASSERT_TRUE(nameWholeDiskByUuid(ctx_, "/dev/vdb", 2));
  EXPECT_THAT(Writes(), IsEmpty());
  for (const std::string& c : fake().calls()) {
    EXPECT_THAT(c, ::testing::Not(::testing::StartsWith("mount ")));
  }
  EXPECT_EQ(logs_.With("whole disk root partition holds no file system, names kept")
                .size(),
            1u);

  // BIOS: names rewritten, nothing of the ESP or the boot code.
  SetUp();
  UefiDisk(kByName);
  ctx_.firmware = "bios";
  ASSERT_TRUE(nameWholeDiskByUuid(ctx_, "/dev/vdb", 2));
  // ElementsAre checks the order too: backup, working copy, new text, rename, and only then the
  // GRUB file.
  EXPECT_THAT(Writes(),
              ElementsAre("cp /etc/fstab /etc/fstab.old",
                          "cp /etc/fstab /etc/fstab1", "write /etc/fstab1",
                          "mv /etc/fstab1 /etc/fstab",
                          "write /boot/grub/grub.cfg"));
  // The fstab still needs the UUID of partition 1, so the partition may be asked about; the blank
  // after the name limits the check to calls that pass something after it.
  for (const std::string& c : fake().calls()) {
    EXPECT_THAT(c, ::testing::Not(HasSubstr("/dev/sda1 ")));
  }
}

// ESP 1, /boot 2, root 3: /boot found by the name (or UUID) the guest's
// fstab gives it, its grub.cfg rewritten there.
TEST_F(WholeDiskNamesTest, SeparateBoot) {
  // The first case needs the root line to give the same disk, /dev/hda; the second is found by
  // comparing partition UUIDs after the quotes are removed.
  const struct {
    const char* name;
    std::string boot_field;
  } cases[] = {{"by name", "/dev/hda1"}, {"by UUID", "UUID=\"boot-uuid\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ctx_.firmware = "bios";
    fake().AddDevice("/dev/sda1", "ext4", "boot-uuid");
    fake().AddDevice("/dev/sda2", "ext4", "root-uuid");
    // The guest's partition 1 is /boot, 2 root.
    const std::string fstab = "/dev/hda2 / ext4 defaults 1 1\n" +
                              c.boot_field + " /boot ext4 defaults 1 2\n";
    fake().PutFile("/dev/sda2", "/etc/fstab", fstab);
    fake().PutDir("/dev/sda2", "/boot");
    // Once partition 1 is mounted at /boot, the step sees this file as /boot/grub2/grub.cfg.
    fake().PutFile("/dev/sda1", "/grub2/grub.cfg",
                   "linux16 /vmlinuz root=/dev/hda2 ro\n");
    ASSERT_TRUE(nameWholeDiskByUuid(ctx_, "/dev/vdb", 2));
    EXPECT_EQ(fake().FileOn("/dev/sda1", "/grub2/grub.cfg"),
              "linux16 /vmlinuz root=UUID=root-uuid ro\n");
  }
  // The last case's /boot line named by UUID stays as it was.
  EXPECT_EQ(fake().FileOn("/dev/sda2", "/etc/fstab"),
            "UUID=root-uuid / ext4 defaults 1 1\n"
            "UUID=\"boot-uuid\" /boot ext4 defaults 1 2\n");
}

TEST_F(WholeDiskNamesTest, FailuresEndTheStepWithTheirText) {
  // `file` is what the error log has to name. The mv case names /etc/fstab, the target, and not
  // the working copy /etc/fstab1.
  const struct {
    const char* op;
    std::string file;
  } cases[] = {
      {"mount", "/dev/sda2"},
      {"write", "/etc/fstab1"},
      {"mv", "/etc/fstab"},
      {"cp-content", "/boot/efi/EFI/BOOT/BOOTX64.EFI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    SetUp();
    UefiDisk(kByName);
    fake().PutFile("/dev/sda2", "/usr/lib/shim/shimx64.efi.signed", "shim");
    fake().PutFile("/dev/sda2",
                   "/usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed", "g");
    fake().FailOp(c.op, std::string(c.op) + " refused");
    Status st = nameWholeDiskByUuid(ctx_, "/dev/vdb", 2);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              std::string("rename whole disk devices: ") + c.op + " refused");
    auto e = logs_.With("rename whole disk devices failed");
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back()["file"], c.file);
    EXPECT_EQ(e.back()["TaskID"], "t1");
    EXPECT_THAT(fake().mounted(), IsEmpty());
    // What the fstab holds depends on how far the step got: mount and write fail before the
    // rename, so the names stay; cp-content fails while the loader is installed, after the rename,
    // so the UUIDs are there.
    if (std::string(c.op) != "mv") {
      EXPECT_EQ(fake().FileOn("/dev/sda2", "/etc/fstab"),
                std::string(c.op) == "cp-content"
                    ? std::optional<std::string>(
                          "UUID=root-uuid / ext4 errors=remount-ro 0 1\n"
                          "UUID=AB12-CD34 /boot/efi vfat umask=0077 0 1\n"
                          "/dev/sdq3 none swap sw 0 0\n")
                    : std::optional<std::string>(kByName));
    }
  }
  // A UEFI run on a disk without an ESP cannot be given a loader.
  SetUp();
  // The context is UEFI but the disk's table is msdos and no partition is given the ESP type, so
  // the step ends at the FindEsp check, before the root is mounted.
  ctx_.firmware = "uefi";
  fake().SetPartType("/dev/sda", "msdos");
  fake().AddDevice("/dev/sda1", "ext4", "r");
  Status st = nameWholeDiskByUuid(ctx_, "/dev/vdb", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "rename whole disk devices: /dev/sda has no EFI System Partition");
}

}  // namespace
}  // namespace kestrova::convert
