/*
 * Checks the name mapping against a table of accepted and refused devices, and the collecting of
 * disks from volumes for order, duplicates and empty entries.
 */
#include "convert/run/guest_disks.h"

#include <gtest/gtest.h>

namespace kestrova::convert {
namespace {

TEST(GuestDisksTest, MapsTheTasksNamesOntoTheAppliancesDrives) {
  // One disk name is a prefix of another here, so a first-match lookup would give wrong answers
  // for the loop10 cases.
  const GuestDisks disks({"/dev/vdb", "/tmp/t/loop1", "/tmp/t/loop10"},
                         {"/dev/sda", "/dev/sdb", "/dev/sdc"});
  const struct {
    const char* device;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"/dev/vdb", "/dev/sda"},
      {"/dev/vdb2", "/dev/sda2"},
      {"/tmp/t/loop1", "/dev/sdb"},
      {"/tmp/t/loop12", "/dev/sdb2"},  // no disk loop12: partition 2 of loop1
      {"/tmp/t/loop10", "/dev/sdc"},   // the longer disk name decides
      {"/tmp/t/loop101", "/dev/sdc1"},
      {"/dev/vdc", nullptr},
      {"/dev/vdbx", nullptr},
      {"/dev/vd", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // Names the device in a failure message, since the cases share the same assertions.
    SCOPED_TRACE(c.device);
    auto got = disks.Map(c.device);
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), std::string(c.device) +
                                        " is not a disk or partition of this "
                                        "conversion");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(GuestDisksTest, DisksOfTheVolumesOnceEachInOrder) {
  // The fourth volume keeps its empty MappedDevice, which must not show up as a disk; the third
  // repeats the first.
  std::vector<wire::VolumeInfo> volumes(4);
  volumes[0].MappedDevice = "/dev/vdc";
  volumes[1].MappedDevice = "/dev/vdb";
  volumes[2].MappedDevice = "/dev/vdc";
  EXPECT_EQ(GuestDisks::DisksOf(volumes),
            (std::vector<std::string>{"/dev/vdc", "/dev/vdb"}));
}

}  // namespace
}  // namespace kestrova::convert
