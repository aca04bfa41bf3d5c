// The fake resolves paths as the appliance does, since step tests rely on
// it: through the mounts, and through the guest's links inside the guest.

#include "convert/appliance/fake_appliance.h"

#include <gtest/gtest.h>

namespace kestrova::convert::testing {
namespace {

TEST(FakeApplianceTest, PathsResolveThroughMountsAndGuestLinks) {
  FakeAppliance g;
  g.AddDevice("/dev/sda2", "ext4", "root-uuid");
  g.AddDevice("/dev/sda1", "ext4", "boot-uuid");
  g.PutFile("/dev/sda2", "/etc/fstab", "root fstab\n");
  g.PutDir("/dev/sda2", "/boot");
  g.PutLink("/dev/sda2", "/etc/grub2.cfg", "../boot/grub2/grub.cfg");
  g.PutLink("/dev/sda2", "/etc/default", "/outside/default");  // dangling
  g.PutFile("/dev/sda1", "/grub2/grub.cfg", "cfg\n");
  ASSERT_TRUE(g.Mount("/dev/sda2", "/"));
  ASSERT_TRUE(g.Mount("/dev/sda1", "/boot"));

  EXPECT_EQ(*g.ReadFile("/etc/grub2.cfg"), "cfg\n");  // across the mount
  EXPECT_TRUE(*g.IsSymlink("/etc/default"));
  EXPECT_FALSE(*g.IsDir("/etc/default"));
  // An absolute link leads to the guest's own root: the write fails there.
  EXPECT_FALSE(g.WriteFile("/etc/default/grub", "x"));
  ASSERT_TRUE(g.Copy("/etc/fstab", "/etc/fstab.old"));
  ASSERT_TRUE(g.Rename("/etc/fstab.old", "/boot/fstab.moved"));
  EXPECT_EQ(g.FileOn("/dev/sda1", "/fstab.moved"), "root fstab\n");
  EXPECT_EQ(g.FileOn("/dev/sda2", "/etc/fstab.old"), std::nullopt);
  EXPECT_EQ(*g.List("/etc"),
            (std::vector<std::string>{"default", "fstab", "grub2.cfg"}));

  ASSERT_TRUE(g.UmountAll());
  EXPECT_FALSE(g.ReadFile("/etc/fstab"));
  g.Kill();
  EXPECT_FALSE(g.Mount("/dev/sda2", "/"));
}

}  // namespace
}  // namespace kestrova::convert::testing
