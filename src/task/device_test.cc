/*
 * Checks both device lookups against a temporary directory tree, so no real disk is needed.
 * FakeBlockTree plays the part of /sys/block and supplies the matching Paths, while the tests add
 * disks, links and stray files to it. Each test builds its own tree and shares nothing with the
 * others.
 */
#include "task/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "task/testing.h"

namespace kestrova::task {
namespace {

using testing::FakeBlockTree;
using ::testing::HasSubstr;
using testing::Serial;
using testing::TempDir;
using testing::Uuid;
using testing::WriteText;

TEST(FindDeviceFromUuidTest, MatchesFirst20CharactersExactly) {
  TempDir tmp;
  FakeBlockTree tree(tmp);
  tree.AddDisk("vda", "QEMU-SYSTEM-DISK-000");
  tree.AddDisk("vdb", Serial('b'));
  // 21 bytes against the 20 taken from the uuid, so the exact comparison fails.
  tree.AddDisk("vdc", Serial('c') + "\n");       // trailing newline: no match
  WriteText(tmp / "sys/block/loop0/size", "0");  // no serial file

  auto dev = FindDeviceFromUuid(tree.paths, Uuid('b'));
  ASSERT_TRUE(dev) << dev.error().text();
  EXPECT_EQ(*dev, tree.Dev("vdb"));

  auto c = FindDeviceFromUuid(tree.paths, Uuid('c'));
  ASSERT_FALSE(c);
  // The message carries the whole uuid, not just the 20 characters compared.
  EXPECT_EQ(c.error().text(), "device not found for uuid: " + Uuid('c'));
  EXPECT_TRUE(c.error().Is(Errc::kNotFound));

  // Exactly 20 characters is enough; fewer never matches, even a prefix.
  EXPECT_TRUE(FindDeviceFromUuid(tree.paths, Serial('b')));
  // 19 characters of a serial that does exist: the length check refuses it before any file is
  // read.
  std::string short_uuid = Serial('b').substr(0, 19);
  auto s = FindDeviceFromUuid(tree.paths, short_uuid);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "device not found for uuid: " + short_uuid);
}

// Two disks with one serial must give an error and not the first in name order, since the caller
// could otherwise write to the wrong disk.
TEST(FindDeviceFromUuidTest, DuplicateSerialFails) {
  TempDir tmp;
  FakeBlockTree tree(tmp);
  tree.AddDisk("vdb", Serial('b'));
  tree.AddDisk("vdc", Serial('b'));
  auto dev = FindDeviceFromUuid(tree.paths, Uuid('b'));
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().text(), "device found more than once");
}

TEST(FindDeviceFromUuidTest, FollowsEntryLinksButNotDeeper) {
  TempDir tmp;
  FakeBlockTree tree(tmp);
  // Like the real /sys/block: entries are links to device directories.
  WriteText(tmp / "devices/virtio5/block/vdd/serial", Serial('d'));
  // The serial is reached through the link, yet the result is named after the entry, vdd.
  std::filesystem::create_directory_symlink(tmp / "devices/virtio5/block/vdd",
                                            tree.paths.sys_block + "vdd");
  // A serial two levels down is not a disk of /sys/block.
  WriteText(tree.paths.sys_block + "vde/holders/x/serial", Serial('e'));

  auto d = FindDeviceFromUuid(tree.paths, Uuid('d'));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, tree.Dev("vdd"));
  EXPECT_FALSE(FindDeviceFromUuid(tree.paths, Uuid('e')));

  // A block directory that does not exist yields an empty list, and so a failed lookup.
  Paths missing = tree.paths;
  missing.sys_block = tmp / "nope/";
  EXPECT_FALSE(FindDeviceFromUuid(missing, Uuid('d')));
}

TEST(CheckUnmappedDeviceTest, OnlyDevicesInsideTheDirectory) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "unmapped/sub");
  WriteText(tmp / "unmapped/vdb", "");
  WriteText(tmp / "unmapped/sub/vdc", "");
  WriteText(tmp / "outside", "");
  std::filesystem::create_symlink(tmp / "outside", tmp / "unmapped/escape");
  std::filesystem::create_symlink(tmp / "unmapped/vdb", tmp / "link-in");
  std::filesystem::create_directory_symlink(tmp / "unmapped", tmp / "dir-link");

  Paths paths;
  // Without resolving the directory as well, the resolved device paths would never start with the
  // link's name and the accepted cases would fail.
  paths.unmapped_device_dir =
      tmp / "dir-link";  // the directory is resolved too
  static const struct {
    std::string rel;
    bool ok;
  } kCases[] = {
      {"unmapped/vdb", true},
      {"unmapped/sub/vdc", true},
      {"link-in", true},               // a link from outside to a device inside
      {"unmapped/../outside", false},  // dot-dot escape
      {"unmapped/escape", false},      // link inside pointing outside
      {"outside", false},
      {"unmapped", false},          // the directory itself
      {"unmapped/missing", false},  // cannot be resolved
  };
  for (const auto& c : kCases) {
    auto r = CheckUnmappedDevice(paths, "/data", tmp / c.rel);
    EXPECT_EQ(r.has_value(), c.ok) << c.rel;
    if (!r) {
      // The text names the device as it was given; for the escape link that is the link, not its
      // target.
      EXPECT_EQ(r.error().text(),
                "volume /data: no MappedUuid and device " + (tmp / c.rel) +
                    " is not inside the unmapped device directory");
    }
  }

  // With default Paths, even the device accepted in the first case is refused.
  Paths unset;
  EXPECT_FALSE(CheckUnmappedDevice(unset, "/", tmp / "unmapped/vdb"));
}

}  // namespace
}  // namespace kestrova::task
