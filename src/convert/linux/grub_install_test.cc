// The GRUB step in the appliance: which installer runs for which guest, the
// device.map retry, the legacy configuration from the shipped template, and
// that nothing is written outside the guest or on another drive. GRUB 2's own
// install and configuration are tested in grub_appliance_test.cc.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/fs.h"
#include "convert/appliance/fake_appliance.h"
#include "convert/linux/grub_install.h"
#include "convert/testing.h"

namespace kestrova::convert {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::FakeAppliance;
using testing::LogCapture;
using testing::MakeContext;
using testing::TempDir;

std::string SourceDir() {
  const char* root = std::getenv("KESTROVA_SOURCE_DIR");
  return root ? root : KESTROVA_SOURCE_DIR_DEFAULT;
}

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
      ASSERT_TRUE(scan.bad_number.has_value());
      EXPECT_EQ(scan.bad_number->text(), c.bad);
    } else {
      EXPECT_FALSE(scan.bad_number.has_value());
    }
  }
  EXPECT_EQ(DeviceMapEntry(0, dev), "(hd1)   /dev/vdb\n");
  EXPECT_EQ(DeviceMapEntry(6, dev), "(hd7)   /dev/vdb\n");
}

TEST(FillGrubTemplateTest, EachWordEverywhereInOrder) {
  GrubTemplateValues v{.osname = "Red Hat/EL \\1 & co INITRD",
                       .kernelver = "2.6.18",
                       .vmlinuz = "boot/vmlinuz-2.6.18",
                       .initrd = "boot/initrd-2.6.18.img",
                       .root = "UUID=9a8b"};
  // A later word is replaced inside an earlier value too, as the template
  // has always been filled.
  EXPECT_EQ(FillGrubTemplate("title OSNAME (KERNELVER)\nkernel /VMLINUZ "
                             "root=ROOT\ninitrd /INITRD ROOT\n",
                             v),
            "title Red Hat/EL \\1 & co boot/initrd-2.6.18.img (2.6.18)\n"
            "kernel /boot/vmlinuz-2.6.18 root=UUID=9a8b\n"
            "initrd /boot/initrd-2.6.18.img UUID=9a8b\n");
}

// A guest on the task's disk /dev/vdb, the appliance's /dev/sda.
class GrubInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.paths.grub_legacy_template = SourceDir() + "/packaging/grub.conf";
    ctx_.appliance = &g_;
    ctx_.guest_disks = &disks_;
    g_.AddDevice("/dev/sda");
    g_.AddDevice("/dev/sda1", "ext4", "uuid-1");
    g_.PutDir("/dev/sda1", "/boot/grub");
    g_.PutFile("/dev/sda1", "/boot/grub/stage1", "legacy");
    g_.PutFile("/dev/sda1", "/boot/grub/device.map", "(hd0) /dev/hda\n");
    g_.PutFile("/dev/sda1", "/boot/grub/grub.cfg", "stale");
    ctx_.task->HostOsName = "CentOS release 6.5 (Final)";
    ctx_.task->KernelVer = "2.6.32-431.el6.x86_64";
  }
  void SeparateBoot() {
    g_.AddDevice("/dev/sda2", "ext4", "uuid-2");
    g_.PutDir("/dev/sda2", "/boot");
    // The boot partition holds what the root's /boot held.
    g_.PutDir("/dev/sda1", "/grub");
    g_.PutFile("/dev/sda1", "/grub/stage1", "legacy");
  }
  void GuestLegacyGrub(const std::string& dev) {
    g_.PutFile(dev, "/sbin/grub-install", "#!/bin/sh", 0755);
    g_.PutFile(dev, "/sbin/grub", "#!/bin/sh", 0755);
    g_.PutFile(dev, "/usr/lib/grub/x86_64-redhat/stage1", "stage1");
  }
  std::string Conf(const std::string& dev, const std::string& dir) {
    return g_.FileOn(dev, dir + "/grub.conf").value_or("<none>");
  }

  TempDir tmp_{"grub-install-test"};
  LogCapture logs_;
  Context ctx_ = MakeContext(tmp_.path(), std::make_shared<proc::FakeRunner>(),
                             logs_);
  FakeAppliance g_;
  GuestDisks disks_{{"/dev/vdb"}, {"/dev/sda"}};
};

TEST_F(GrubInstallTest, LegacyGuestsOwnInstallerRunsInsideTheGuest) {
  GuestLegacyGrub("/dev/sda1");
  Status st = installGrub(ctx_, false, false, "/dev/vdb", "b", "r");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(g_.calls(),
              Contains("command /sbin/grub-install --no-floppy /dev/sda"));
  EXPECT_THAT(g_.calls(), ::testing::Not(Contains(HasSubstr("grub-install / "))));
  EXPECT_EQ(g_.FileOn("/dev/sda1", "/boot/grub/device.map"), std::nullopt);
  const std::string conf = Conf("/dev/sda1", "/boot/grub");
  EXPECT_THAT(conf, HasSubstr("title CentOS release 6.5 (Final) "
                              "(2.6.32-431.el6.x86_64)\n"));
  EXPECT_THAT(conf, HasSubstr("kernel /boot/vmlinuz-2.6.32-431.el6.x86_64 ro "
                              "root=UUID=uuid-1 "));
  EXPECT_THAT(conf, HasSubstr("initrd /boot/initrd.img-2.6.32-431.el6.x86_64\n"));
  EXPECT_EQ(g_.device("/dev/sda1").tree["/boot/grub/menu.lst"].data,
            "grub.conf");
  // The guest's own boot loader reads the legacy menu: no GRUB 2 bridge.
  EXPECT_EQ(g_.FileOn("/dev/sda1", "/boot/grub/grub.cfg"), std::nullopt);
  EXPECT_TRUE(g_.mounted().empty());
}

TEST_F(GrubInstallTest, LegacyWithoutItsOwnGrubGetsTheAppliancesGrub2Bridge) {
  SeparateBoot();
  ctx_.task->LowRedHatVersion = true;
  Status st = installGrub(ctx_, false, false, "/dev/vdb", "b", "r");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(g_.calls(), Contains("mount /dev/sda2 /"));
  EXPECT_THAT(g_.calls(), Contains("mount /dev/sda1 /boot"));
  EXPECT_THAT(g_.calls(), Contains("grub-install / /dev/sda"));
  const std::string conf = Conf("/dev/sda1", "/grub");
  EXPECT_THAT(conf, HasSubstr("kernel /vmlinuz-2.6.32-431.el6.x86_64 ro "
                              "root=/dev/vda2 "));
  EXPECT_THAT(conf, HasSubstr("initrd /initrd-2.6.32-431.el6.x86_64.img\n"));
  auto bridge = g_.FileOn("/dev/sda1", "/grub/grub.cfg");
  ASSERT_TRUE(bridge);
  EXPECT_THAT(*bridge, HasSubstr("legacy_configfile $prefix/menu.lst\n"));
  EXPECT_TRUE(g_.mounted().empty());
}

// The installer that finds no BIOS drive for the disk is run again once the
// disk is in the device.map it wrote; an installer that wrote none leaves
// the step failing with the device.map's error.
TEST_F(GrubInstallTest, NoBiosDriveRetryNeedsTheInstallersDeviceMap) {
  GuestLegacyGrub("/dev/sda1");
  g_.ScriptCommand(
      "/sbin/grub-install",
      {{.error = "/dev/sda does not have any corresponding BIOS drive."},
       {.output = "Installation finished."}});
  Status st = installGrub(ctx_, false, false, "/dev/vdb", "b", "r");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Can not find device.map file!");
  EXPECT_EQ(logs_.With("grub install failed due to not find any "
                       "corresponding BIOS drive, try again after modify "
                       "device map.")
                .size(),
            1u);
  EXPECT_EQ(logs_.With("grub install failed").size(), 1u);
  EXPECT_TRUE(g_.mounted().empty());
}

TEST_F(GrubInstallTest, RefusalsAndFailures) {
  // Not the appliance's first drive: nothing is touched.
  GuestDisks two({"/dev/vdc", "/dev/vdb"}, {"/dev/sda", "/dev/sdb"});
  ctx_.guest_disks = &two;
  Status st = installGrub(ctx_, false, false, "/dev/vdb", "b", "r");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "install GRUB: /dev/vdb is not the first drive of the conversion "
            "appliance");
  EXPECT_TRUE(g_.calls().empty());
  ctx_.guest_disks = &disks_;

  // No appliance at all.
  ctx_.appliance = nullptr;
  st = installGrub(ctx_, true, false, "/dev/vdb", "b", "r");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no conversion appliance for /dev/vdb");
  ctx_.appliance = &g_;

  // A template that cannot be read: logged, and the menu is not linked.
  ctx_.paths.grub_legacy_template = tmp_.path() + "/no-template";
  st = installGrub(ctx_, false, false, "/dev/vdb", "b", "r");
  ASSERT_FALSE(st);
  EXPECT_EQ(logs_.With("cp template grub.conf failed").size(), 1u);
  EXPECT_EQ(g_.FileOn("/dev/sda1", "/boot/grub/menu.lst"), std::nullopt);
  EXPECT_TRUE(g_.mounted().empty());
}

// A guest whose /boot/grub is an absolute link out of it: inside the
// appliance the link resolves in the guest, so the configuration lands in
// the guest's own tree or the step fails; nothing else exists to reach.
TEST_F(GrubInstallTest, LinksOfTheGuestResolveInsideIt) {
  g_.device("/dev/sda1").tree.erase("/boot/grub/stage1");
  g_.device("/dev/sda1").tree.erase("/boot/grub/device.map");
  g_.device("/dev/sda1").tree.erase("/boot/grub/grub.cfg");
  g_.device("/dev/sda1").tree.erase("/boot/grub");
  g_.PutDir("/dev/sda1", "/etc/kestrova-machine/grub");
  g_.PutLink("/dev/sda1", "/boot/grub", "/etc/kestrova-machine/grub");
  Status st = installGrub(ctx_, false, false, "/dev/vdb", "b", "r");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_THAT(Conf("/dev/sda1", "/etc/kestrova-machine/grub"),
              HasSubstr("root=UUID=uuid-1"));
}

}  // namespace
}  // namespace kestrova::convert
