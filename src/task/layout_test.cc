/*
 * Runs Task::SetupVolumes against a fake tree of block devices and a scripted command runner, so
 * the partition commands can be compared word for word with no disk touched. The tables describe
 * source volumes plus either the expected calls, volume map and flags, or the expected error text.
 * The loops install a fresh runner, build a task on it, run the set-up and compare, in that order,
 * because the task receives the runner at construction. Further tests cover retries, busy disks,
 * devices without a serial and the device queries, and the last two check the size, label and
 * Windows boot tables directly.
 */
#include "task/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "task/task.h"
#include "task/testing.h"
#include "task/windows_version.h"

namespace kestrova::task {
namespace {

using ::testing::ElementsAreArray;
using testing::FakeBlockTree;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempDir;
using testing::Uuid;

// Volume sizes are given in bytes while the expected commands count MiB: 10 * kGiB becomes
// 10240MiB, so a partition starting at 1MiB ends at 10241MiB.
constexpr int64_t kGiB = int64_t{1} << 30;
// The first size that gets a gpt label. It is spelled out here instead of taken from kLabelLimit,
// so moving that limit either way breaks one of the cases at kTiB2 - 1 and kTiB2.
constexpr int64_t kTiB2 = int64_t{1} << 41;

// A source volume mapped by the serial of disk `disk` ('b' -> vdb ...); 0
// leaves MappedUuid empty.
wire::VolumeInfo V(std::string path, std::string type, std::string use,
                   int64_t capacity, char disk) {
  wire::VolumeInfo v;
  v.Path = std::move(path);
  v.Type = std::move(type);
  v.UseType = std::move(use);
  v.Capacity = capacity;
  // With 0 the volume has no serial to be looked up by, and a test then sets MappedDevice itself
  // to exercise the lookup by device path.
  if (disk != 0) v.MappedUuid = Uuid(disk);
  return v;
}

// Canned results for the commands that begin with `prefix`. Commands with no script succeed, which
// is why the tables list only the failures.
struct Script {
  std::string prefix;
  // Handed out in order, and the last one repeats: a single failing partx answer is enough to fail
  // ten attempts.
  std::vector<proc::FakeRunner::Answer> answers;
};

// Fixture with three fake disks, a runner and a log capture. Expected strings are written with
// short placeholders, since the real device paths lie under a temporary directory that is known
// only at run time.
class LayoutTest : public ::testing::Test {
 protected:
  LayoutTest() : tree_(tmp_) {
    tree_.AddDisk("vdb", testing::Serial('b'));
    tree_.AddDisk("vdc", testing::Serial('c'));
    // This disk can be found by its serial but has no device node, which separates "mapeed device
    // not exists" from "device not found for uuid".
    tree_.AddDisk("vdn", testing::Serial('n'), /*with_node=*/false);
  }

  // Builds a task on whatever runner_ points to at this moment. A test that wants a new runner
  // must replace runner_ first, or it would inspect the calls of a runner the task does not use.
  std::shared_ptr<Task> NewTask(const std::string& os_type,
                                const std::string& os_name) {
    auto t = std::make_shared<Task>(tree_.paths, runner_, logs_.logger);
    t->ID = "t1";
    t->HostOsType = os_type;
    t->HostOsName = os_name;
    // Records the requested wait instead of waiting, so the nine one-second pauses of a failing
    // partx cost no time and can still be checked.
    t->set_sleeper([this](std::chrono::seconds d) { slept_.push_back(d); });
    return t;
  }

  // "$P" is the partition tool, "$B"/"$C"/"$N" the devices of vdb/vdc/vdn.
  std::string Expand(std::string s) const {
    const std::pair<std::string, std::string> vars[] = {
        {"$P", tree_.paths.partition_tool},
        {"$B", tree_.Dev("vdb")},
        {"$C", tree_.Dev("vdc")},
        {"$N", tree_.Dev("vdn")}};
    for (const auto& [var, value] : vars) {
      // Searches again from the start after each replacement, so repeated placeholders are all
      // filled in, as in "$P $P -s $B ...". A value must not contain its own placeholder, or this
      // loop would not end.
      for (size_t pos; (pos = s.find(var)) != std::string::npos;)
        s.replace(pos, var.size(), value);
    }
    return s;
  }
  std::vector<std::string> Expand(const std::vector<std::string>& v) const {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(Expand(s));
    return out;
  }
  std::map<std::string, std::string> Expand(
      const std::map<std::string, std::string>& m) const {
    std::map<std::string, std::string> out;
    // Only the values hold device placeholders; the keys are source volume paths and are kept as
    // they are.
    for (const auto& [k, v] : m) out[k] = Expand(v);
    return out;
  }
  // Scripts go to the current runner_, so call this after the runner is replaced and before the
  // set-up runs.
  void Apply(const std::vector<Script>& scripts) {
    for (const auto& s : scripts) runner_->Script(Expand(s.prefix), s.answers);
  }

  // Must stay declared before tree_: members are initialised in declaration order, and tree_ is
  // built from this directory.
  TempDir tmp_;
  FakeBlockTree tree_;
  std::shared_ptr<proc::FakeRunner> runner_ =
      std::make_shared<proc::FakeRunner>();
  // Collects over the whole test, even where runner_ is replaced per case, so log counts are
  // totals over all the cases of a loop.
  LogCapture logs_;
  std::vector<std::chrono::seconds> slept_;
};

// One successful set-up: the source host and its volumes, and everything the set-up must leave
// behind.
struct LayoutCase {
  std::string name;
  std::string os_type;
  std::string os_name;
  std::vector<wire::VolumeInfo> volumes;
  // The complete command list in order, with placeholders. A missing, extra or moved command fails
  // the case.
  std::vector<std::string> calls;
  // Source path to target device. A volume used whole maps to the disk ("$B"), a partition to the
  // disk plus its number ("$B1"). The synthesized Windows boot volume has the empty path as its
  // key.
  std::map<std::string, std::string> volume_map;
  // True just for the cases in which a boot partition is synthesized. Windows 2003 stays false
  // because its root partition is also partition 1 and no boot volume is added.
  bool need_boot_fill = false;
};

// Pins command order as well as content. Root and boot volumes have their disks re-read first,
// once per volume, so two volumes on vdb give two partprobe and settle pairs; the root disk is
// labelled and partitioned after that, then re-read with partx. A Windows data partition is
// labelled and partitioned at its turn in the list, with its re-read afterwards.
TEST_F(LayoutTest, EveryLayoutRunsItsExactCommands) {
  // The re-read that a volume on vdb causes even when it is used whole and nothing is written to
  // the disk.
  const std::vector<std::string> refresh_b = {"partprobe $B", "udevadm settle"};
  auto concat = [](std::vector<std::string> a,
                   const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Ends are start plus size, and the next partition starts where the last ended: a 350 MiB boot
  // partition runs from 1MiB to 351MiB, and the 40 GiB root from there to 351 + 40960 = 41311MiB.
  // Windows 2003 differs: it starts at 16KiB and ends at the plain size, 20480MiB. The label
  // follows the size in bytes, not in MiB: 2 TiB - 1 rounds up to the same 2097153MiB end as 2
  // TiB, yet one gets msdos and the other gpt.
  const LayoutCase kCases[] = {
      {"linux root partition alone starts at 1MiB",
       "linux",
       "CentOS 7",
       {V("/", "part", "root", 10 * kGiB, 'b')},
       {"partprobe $B", "udevadm settle", "$P -s $B mklabel msdos",
        "$P -s $B mkpart primary 1MiB 10241MiB", "$P -s $B set 1 boot on",
        "partx -u $B", "partprobe $B", "udevadm settle"},
       {{"/", "$B1"}}},
      // Partition 1 holds the whole boot volume: it starts one MiB in and
      // ends one MiB past the volume's size.
      {"linux root and boot on one disk",
       "Linux",
       "Ubuntu 20.04",
       {V("/boot", "part", "boot", 1 * kGiB, 'b'),
        V("/", "part", "root", 10 * kGiB, 'b')},
       {"partprobe $B", "udevadm settle", "partprobe $B", "udevadm settle",
        "$P -s $B mklabel msdos", "$P -s $B mkpart primary 1MiB 1025MiB",
        "$P -s $B set 1 boot on", "$P -s $B mkpart primary 1025MiB 11265MiB",
        "partx -u $B", "partprobe $B", "udevadm settle"},
       {{"/boot", "$B1"}, {"/", "$B2"}}},
      {"windows 2012 root partition gets a synthesized boot partition",
       "Windows",
       "Windows Server 2012 R2 Standard",
       {V("C:", "part", "root", 40 * kGiB, 'b')},
       {"partprobe $B", "udevadm settle", "$P -s $B mklabel msdos",
        "$P -s $B mkpart primary ntfs 1MiB 351MiB", "$P -s $B set 1 boot on",
        "$P -s $B mkpart primary ntfs 351MiB 41311MiB", "partx -u $B",
        "partprobe $B", "udevadm settle"},
       {{"", "$B1"}, {"C:", "$B2"}},
       true},
      {"windows 2019 build number does not read as windows 7",
       "windows",
       "Windows Server 2019 Datacenter 10.0.17763",
       {V("C:", "part", "root", 40 * kGiB, 'b')},
       {"partprobe $B", "udevadm settle", "$P -s $B mklabel msdos",
        "$P -s $B mkpart primary ntfs 1MiB 550MiB", "$P -s $B set 1 boot on",
        "$P -s $B mkpart primary ntfs 550MiB 41510MiB", "partx -u $B",
        "partprobe $B", "udevadm settle"},
       {{"", "$B1"}, {"C:", "$B2"}},
       true},
      {"windows 2003 root partition from 16KiB",
       "windows",
       "Microsoft Windows Server 2003",
       {V("C:", "part", "root", 20 * kGiB, 'b')},
       {"partprobe $B", "udevadm settle", "$P -s $B mklabel msdos",
        "$P -s $B mkpart primary ntfs 16KiB 20480MiB", "$P -s $B set 1 boot on",
        "partx -u $B", "partprobe $B", "udevadm settle"},
       {{"C:", "$B1"}}},
      {"root volume is a whole disk",
       "linux",
       "CentOS 7",
       {V("/", "disk", "root", 10 * kGiB, 'b')},
       refresh_b,
       {{"/", "$B"}}},
      {"data volume on linux is used whole",
       "linux",
       "CentOS 7",
       {V("/", "disk", "root", 10 * kGiB, 'b'),
        V("/data", "part", "data", 100 * kGiB, 'c')},
       concat(refresh_b, {"partprobe $C", "udevadm settle"}),
       {{"/", "$B"}, {"/data", "$C"}}},
      {"windows data whole disk",
       "windows",
       "Windows Server 2016",
       {V("C:", "disk", "root", 40 * kGiB, 'b'),
        V("D:", "disk", "data", 100 * kGiB, 'c')},
       concat(refresh_b, {"partprobe $C", "udevadm settle"}),
       {{"C:", "$B"}, {"D:", "$C"}}},
      {"windows data partition on its own disk",
       "windows",
       "Windows Server 2016",
       {V("C:", "disk", "root", 40 * kGiB, 'b'),
        V("D:", "part", "data", 100 * kGiB, 'c')},
       concat(refresh_b, {"$P -s $C mklabel msdos",
                          "$P -s $C mkpart primary ntfs 1MiB 102401MiB",
                          "partprobe $C", "udevadm settle"}),
       {{"C:", "$B"}, {"D:", "$C1"}}},
      {"windows data partition of 2 TiB gets gpt",
       "windows",
       "Windows Server 2016",
       {V("C:", "disk", "root", 40 * kGiB, 'b'),
        V("D:", "part", "data", kTiB2, 'c')},
       concat(refresh_b, {"$P -s $C mklabel gpt",
                          "$P -s $C mkpart primary ntfs 1MiB 2097153MiB",
                          "partprobe $C", "udevadm settle"}),
       {{"C:", "$B"}, {"D:", "$C1"}}},
      {"linux root of 2 TiB - 1 gets msdos",
       "linux",
       "CentOS 7",
       {V("/", "part", "root", kTiB2 - 1, 'b')},
       concat(refresh_b, {"$P -s $B mklabel msdos",
                          "$P -s $B mkpart primary 1MiB 2097153MiB",
                          "$P -s $B set 1 boot on", "partx -u $B",
                          "partprobe $B", "udevadm settle"}),
       {{"/", "$B1"}}},
      {"linux root of 2 TiB gets gpt",
       "linux",
       "CentOS 7",
       {V("/", "part", "root", kTiB2, 'b')},
       concat(refresh_b, {"$P -s $B mklabel gpt",
                          "$P -s $B mkpart primary 1MiB 2097153MiB",
                          "$P -s $B set 1 boot on", "partx -u $B",
                          "partprobe $B", "udevadm settle"}),
       {{"/", "$B1"}}},
      {"boot on a whole disk leaves the root disk one partition",
       "linux",
       "CentOS 6",
       {V("/boot", "disk", "boot", 1 * kGiB, 'c'),
        V("/", "part", "root", 10 * kGiB, 'b')},
       {"partprobe $C", "udevadm settle", "partprobe $B", "udevadm settle",
        "$P -s $B mklabel msdos", "$P -s $B mkpart primary 1MiB 10241MiB",
        "$P -s $B set 1 boot on", "partx -u $B", "partprobe $B",
        "udevadm settle"},
       {{"/boot", "$C"}, {"/", "$B1"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new runner per case keeps Calls() to the commands of that case alone.
    runner_ = std::make_shared<proc::FakeRunner>();
    auto t = NewTask(c.os_type, c.os_name);
    auto st = t->SetupVolumes(c.volumes);
    // Stops the whole test, not just this case: the text of the error is the useful output, and
    // the checks below assume a finished layout.
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_THAT(runner_->Calls(), ElementsAreArray(Expand(c.calls)));
    // Compares the entire map, so an entry for a volume that should not be there fails as well.
    EXPECT_EQ(t->VolumeMap, Expand(c.volume_map));
    EXPECT_EQ(t->NeedBootFill, c.need_boot_fill);
    // The commands always name the device found by serial.
    for (const auto& v : t->VolumeInfos)
      EXPECT_THAT(v.MappedDevice, HasSubstr("/dev/vd"));
  }
}

// The source's EFI System Partition: FAT at /boot/efi, sent with `use`.
wire::VolumeInfo Esp(std::string use, int64_t capacity, char disk) {
  // The type is "part", so the ESP is a candidate for the partitioned layout; the use type varies
  // because sources send it as data, as boot or, in one refusal case, empty.
  auto v = V("/boot/efi", "part", std::move(use), capacity, disk);
  v.FileSystem = "vfat";
  v.MountPoint = "/boot/efi";
  return v;
}

// Like LayoutCase, with the target firmware added. The source host is the same in these cases, so
// a difference in layout comes from the firmware and the volumes.
struct FirmwareLayoutCase {
  std::string name;
  std::string target_firmware;
  std::vector<wire::VolumeInfo> volumes;
  std::vector<std::string> calls;
  std::map<std::string, std::string> volume_map;
  std::string boot_device;  // of GetBootDevice: "$B" or "$C"
};

// The firmware decides label and contents. With "uefi" the disk gets gpt although it is far below
// 2 TiB, and the partitions follow on: ESP 1 to 201MiB, /boot to 201 + 1024 = 1225MiB, root to
// 1225 + 10240 = 11465MiB. With "bios" or an empty value the ESP takes no room: the root starts at
// 1MiB as partition 1 and the ESP has no entry in the volume map, though its disk is still
// re-read.
TEST_F(LayoutTest, EfiSystemPartitionIsLaidOutForItsTargetFirmware) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  const FirmwareLayoutCase kCases[] = {
      // Partition 1 is the ESP, sized as its volume; no other partition
      // gets the boot flag, which on gpt means "EFI System Partition".
      {"uefi: gpt, the ESP first, then the root",
       "uefi",
       {Esp("data", 200 * kMiB, 'b'), V("/", "part", "root", 10 * kGiB, 'b')},
       {"partprobe $B", "udevadm settle", "partprobe $B", "udevadm settle",
        "$P -s $B mklabel gpt", "$P -s $B mkpart primary fat32 1MiB 201MiB",
        "$P -s $B set 1 boot on", "$P -s $B mkpart primary 201MiB 10441MiB",
        "partx -u $B", "partprobe $B", "udevadm settle"},
       {{"/boot/efi", "$B1"}, {"/", "$B2"}},
       "$B"},
      {"uefi: an ESP sent as boot is no /boot; the real /boot follows it",
       "uefi",
       {Esp("boot", 200 * kMiB, 'b'), V("/boot", "part", "boot", kGiB, 'b'),
        V("/", "part", "root", 10 * kGiB, 'b')},
       {"partprobe $B", "udevadm settle", "partprobe $B", "udevadm settle",
        "partprobe $B", "udevadm settle", "$P -s $B mklabel gpt",
        "$P -s $B mkpart primary fat32 1MiB 201MiB", "$P -s $B set 1 boot on",
        "$P -s $B mkpart primary 201MiB 1225MiB",
        "$P -s $B mkpart primary 1225MiB 11465MiB", "partx -u $B",
        "partprobe $B", "udevadm settle"},
       {{"/boot/efi", "$B1"}, {"/boot", "$B2"}, {"/", "$B3"}},
       "$B"},
      // Sent as data onto the root's disk (once written over its partition
      // table): neither refused nor written anywhere.
      {"bios: the ESP on the root's disk is left out of the msdos layout",
       "bios",
       {Esp("data", 200 * kMiB, 'b'), V("/", "part", "root", 10 * kGiB, 'b')},
       {"partprobe $B", "udevadm settle", "partprobe $B", "udevadm settle",
        "$P -s $B mklabel msdos", "$P -s $B mkpart primary 1MiB 10241MiB",
        "$P -s $B set 1 boot on", "partx -u $B", "partprobe $B",
        "udevadm settle"},
       {{"/", "$B1"}},
       "$B"},
      {"bios: an ESP sent as boot on a disk of its own is not the boot disk",
       "bios",
       {Esp("boot", 200 * kMiB, 'c'), V("/", "part", "root", 10 * kGiB, 'b')},
       {"partprobe $C", "udevadm settle", "partprobe $B", "udevadm settle",
        "$P -s $B mklabel msdos", "$P -s $B mkpart primary 1MiB 10241MiB",
        "$P -s $B set 1 boot on", "partx -u $B", "partprobe $B",
        "udevadm settle"},
       {{"/", "$B1"}},
       "$B"},
      {"a task file from before the decision lays out for bios",
       "",
       {Esp("data", 200 * kMiB, 'b'), V("/", "part", "root", 10 * kGiB, 'b')},
       {"partprobe $B", "udevadm settle", "partprobe $B", "udevadm settle",
        "$P -s $B mklabel msdos", "$P -s $B mkpart primary 1MiB 10241MiB",
        "$P -s $B set 1 boot on", "partx -u $B", "partprobe $B",
        "udevadm settle"},
       {{"/", "$B1"}},
       "$B"},
      // A whole disk brings its own partitions; a separate ESP volume keeps
      // the rules of its use type.
      {"whole-disk root: an ESP data volume elsewhere is used whole",
       "auto",
       {V("/", "disk", "root", 10 * kGiB, 'b'), Esp("data", 200 * kMiB, 'c')},
       {"partprobe $B", "udevadm settle", "partprobe $C", "udevadm settle"},
       {{"/", "$B"}, {"/boot/efi", "$C"}},
       "$B"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<proc::FakeRunner>();
    auto t = NewTask("linux", "Debian 12");
    // Must be set before SetupVolumes, which picks the layout from it.
    t->TargetFirmware = c.target_firmware;
    auto st = t->SetupVolumes(c.volumes);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_THAT(runner_->Calls(), ElementsAreArray(Expand(c.calls)));
    EXPECT_EQ(t->VolumeMap, Expand(c.volume_map));
    // An ESP that is not written still stays in the volume list; it is missing only from
    // VolumeMap.
    EXPECT_EQ(t->VolumeInfos.size(), c.volumes.size());  // nothing synthesized
    // Asked after the set-up because the answer depends on the volumes it stored. An ESP sent as
    // "boot" on vdc must not win here: the expected device is still the root's vdb.
    auto boot = t->GetBootDevice();
    ASSERT_TRUE(boot);
    EXPECT_EQ(*boot, Expand(c.boot_device));
  }
  // One entry for each of the two "bios" cases and the one with empty firmware. The whole-disk
  // root logs nothing, as its ESP volume is used.
  EXPECT_EQ(logs_.Count("EFI System Partition not written: the target boots "
                        "BIOS"),
            3u);
}

// With UEFI firmware a layout that cannot hold exactly one valid ESP on the root's disk is refused
// before the first command, so the disks keep their contents.
TEST_F(LayoutTest, EfiSystemPartitionTheLayoutCannotHonourIsRefused) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  const auto root = V("/", "part", "root", 10 * kGiB, 'b');
  // Differs from the first ESP in path and mount point, so the error can name both; it shares the
  // root's disk so that the refusal is about the count and not the location.
  auto second = Esp("data", 100 * kMiB, 'b');
  second.Path = "/boot/efi2";
  second.MountPoint = "/boot/efi/second";
  const struct {
    std::string name;
    std::vector<wire::VolumeInfo> volumes;
    std::string error;
  } kCases[] = {
      {"on another disk than the root",
       {Esp("data", 200 * kMiB, 'c'), root},
       "EFI System Partition \"/boot/efi\" is mapped to $C, not to the root's "
       "disk $B: the firmware boots from the root's disk"},
      {"two of them",
       {Esp("data", 200 * kMiB, 'b'), second, root},
       "volumes \"/boot/efi\" and \"/boot/efi2\" are both EFI System "
       "Partitions: the target disk gets one"},
      {"a negative size",
       {Esp("", -1, 'b'), root},
       "invalid Capacity -1 of EFI System Partition \"/boot/efi\": a size "
       "cannot be negative"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<proc::FakeRunner>();
    auto t = NewTask("linux", "Debian 12");
    t->TargetFirmware = "uefi";
    auto st = t->SetupVolumes(c.volumes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), Expand(c.error));
    // Not even partprobe may have run: the checks come before the re-read of the disks.
    EXPECT_TRUE(runner_->Calls().empty());
  }
}

// A Windows root partition sent without a boot volume gets one put in front of it, matching its
// place as partition 1 on the disk.
TEST_F(LayoutTest, SynthesizedBootVolumeLeadsTheVolumeList) {
  auto t = NewTask("windows", "Windows Server 2012");
  auto root = V("C:", "part", "root", 40 * kGiB, 'b');
  ASSERT_TRUE(t->SetupVolumes({root}));
  // Guards the indexing below, which would read past the end of a shorter list.
  ASSERT_EQ(t->VolumeInfos.size(), 2u);
  const auto& boot = t->VolumeInfos[0];
  EXPECT_EQ(boot.Path, "");
  EXPECT_EQ(boot.Type, "part");
  EXPECT_EQ(boot.FileSystem, "NTFS");
  EXPECT_EQ(boot.UseType, "boot");
  // 350 MiB, the size for the "2012" marker: 350 * 1048576 = 367001600 bytes.
  EXPECT_EQ(boot.Capacity, 367001600);
  // The added volume takes device and serial from the root volume, since both partitions lie on
  // one disk.
  EXPECT_EQ(boot.MappedDevice, tree_.Dev("vdb"));
  EXPECT_EQ(boot.MappedUuid, Uuid('b'));
  EXPECT_EQ(t->VolumeInfos[1].Path, "C:");
}

// One set-up that must fail, either because of its volumes or because a scripted command fails.
struct FailureCase {
  std::string name;
  std::string os_type;
  std::string os_name;
  std::vector<wire::VolumeInfo> volumes;
  // Empty when the volumes alone cause the failure.
  std::vector<Script> scripts;
  std::string error;
};

// The texts are compared whole, so rewording a message in the set-up means changing it here too. A
// failed label names its kind and place: "mklabel gpt part failed" for the root disk, "mklabel gpt
// failed" for a data disk. The other commands give the program path and then the full argument
// line, so the partition tool appears twice.
TEST_F(LayoutTest, FailuresEndTheSetupWithTheirText) {
  // The output does not mention a busy device, which is what makes a failing mkpart end the set-up
  // here. The tool's trailing newline is kept in the error text.
  const std::vector<proc::FakeRunner::Answer> fail = {
      {.output = "Error: broken\n", .exit_status = 1}};
  const auto linux_root = V("/", "part", "root", 10 * kGiB, 'b');
  const FailureCase kCases[] = {
      {"empty list", "linux", "", {}, {}, "no volume infos"},
      {"windows 8.1 has no boot image",
       "windows",
       "Windows 8.1",
       {V("C:", "part", "root", 40 * kGiB, 'b')},
       {},
       "Host os not in gpt boot support: Windows 8.1"},
      {"boot partition on another disk",
       "linux",
       "CentOS 7",
       {V("/boot", "part", "boot", kGiB, 'c'), linux_root},
       {},
       "root and boot device shoud use same volume"},
      {"no root volume",
       "linux",
       "",
       {V("/data", "disk", "data", kGiB, 'c')},
       {},
       "root device not found"},
      {"device node missing",
       "linux",
       "",
       {V("/", "part", "root", kGiB, 'n')},
       {},
       "mapeed device not exists: $N"},
      {"unknown serial",
       "linux",
       "",
       {V("/", "part", "root", kGiB, 'x')},
       {},
       "device not found for uuid: " + Uuid('x')},
      {"device named without serial and no unmapped dir",
       "linux",
       "",
       {[] {
         // V takes no device path, so the volume is completed in a lambda called on the spot.
         auto v = V("/", "part", "root", kGiB, 0);
         v.MappedDevice = "/dev/vda";
         return v;
       }()},
       {},
       "volume /: no MappedUuid and device /dev/vda is not inside the unmapped "
       "device directory"},
      {"root msdos label",
       "linux",
       "",
       {linux_root},
       {{"$P -s $B mklabel", fail}},
       "mklabel msdos failed: Error: broken\n"},
      {"root gpt label",
       "linux",
       "",
       {V("/", "part", "root", kTiB2, 'b')},
       {{"$P -s $B mklabel", fail}},
       "mklabel gpt part failed: Error: broken\n"},
      {"data gpt label",
       "windows",
       "Windows Server 2016",
       {V("C:", "disk", "root", kGiB, 'b'),
        V("D:", "part", "data", kTiB2, 'c')},
       {{"$P -s $C mklabel", fail}},
       "mklabel gpt failed: Error: broken\n"},
      {"data mkpart",
       "windows",
       "Windows Server 2016",
       {V("C:", "disk", "root", kGiB, 'b'), V("D:", "part", "data", kGiB, 'c')},
       {{"$P -s $C mkpart", fail}},
       "$P $P -s $C mkpart primary ntfs 1MiB 1025MiB failed: Error: broken\n"},
      {"root mkpart",
       "linux",
       "",
       {linux_root},
       {{"$P -s $B mkpart", fail}},
       "$P $P -s $B mkpart primary 1MiB 10241MiB failed: Error: broken\n"},
      {"boot flag",
       "linux",
       "",
       {linux_root},
       {{"$P -s $B set 1 boot on", fail}},
       "$P $P -s $B set 1 boot on failed: Error: broken\n"},
      {"partx never succeeds",
       "linux",
       "",
       {linux_root},
       {{"partx -u $B", fail}},
       "/usr/bin/partx partx -u $B failed: Error: broken\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<proc::FakeRunner>();
    // Comes after the new runner is in place; scripts given to the previous one would have no
    // effect on this case.
    Apply(c.scripts);
    auto t = NewTask(c.os_type, c.os_name);
    auto st = t->SetupVolumes(c.volumes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), Expand(c.error));
  }
}

// Sizes are checked in bytes over all laid-out volumes before any command runs. The sum of root
// and boot has to be tested without overflowing: 1 + kMax does not fit in int64_t, while 1 + (kMax
// - 1) is exactly the limit and is accepted.
TEST_F(LayoutTest, ImpossibleCapacitiesAreRefusedBeforeAnyToolRuns) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A Windows data partition on vdc, apart from the root on vdb. Its disk would be relabelled at
  // its turn in the list, so its size has to be checked up front.
  auto win_data = [](int64_t capacity) {
    return V("D:", "part", "data", capacity, 'c');
  };
  // The cases cover the negative sizes, both sides of the limit, and two volumes that must not
  // count: a boot disk used whole, since it does not share the root's disk, and a swap volume,
  // whose size of -1 is ignored.
  struct Case {
    std::string name;
    std::string os_type;
    std::string os_name;
    std::vector<wire::VolumeInfo> volumes;
    std::string error;  // empty: the layout goes ahead
  } cases[] = {
      {"negative root",
       "linux",
       "CentOS 7",
       {V("/", "part", "root", -1, 'b')},
       "invalid Capacity -1 of root volume \"/\": a size cannot be negative"},
      {"negative boot",
       "linux",
       "CentOS 7",
       {V("/boot", "part", "boot", -kGiB, 'b'),
        V("/", "part", "root", kGiB, 'b')},
       "invalid Capacity -1073741824 of boot volume \"/boot\": a size cannot "
       "be negative"},
      {"negative data, checked before the root disk",
       "windows",
       "Windows Server 2016",
       {V("C:", "disk", "root", kGiB, 'b'), win_data(-5)},
       "invalid Capacity -5 of data volume \"D:\": a size cannot be negative"},
      {"root and boot past the largest disk",
       "linux",
       "CentOS 7",
       {V("/boot", "part", "boot", 1, 'b'), V("/", "part", "root", kMax, 'b')},
       "root and boot volumes on $B add up to more than 9223372036854775807 "
       "bytes, the largest disk size"},
      {"root and the synthesized boot past the largest disk",
       "windows",
       "Windows Server 2012",
       {V("C:", "part", "root", kMax - 100, 'b')},
       "root and boot volumes on $B add up to more than 9223372036854775807 "
       "bytes, the largest disk size"},
      {"root and boot exactly the largest disk",
       "linux",
       "CentOS 7",
       {V("/boot", "part", "boot", 1, 'b'),
        V("/", "part", "root", kMax - 1, 'b')},
       ""},
      {"a boot disk used whole is not added",
       "linux",
       "CentOS 7",
       {V("/boot", "disk", "boot", kMax, 'c'),
        V("/", "part", "root", kMax, 'b')},
       ""},
      {"volumes outside the layout are not checked",
       "linux",
       "CentOS 7",
       {V("swap", "part", "swap", -1, 'c'), V("/", "part", "root", kGiB, 'b')},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<proc::FakeRunner>();
    auto st = NewTask(c.os_type, c.os_name)->SetupVolumes(c.volumes);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
      // Shows that the layout really went ahead and was not quietly skipped.
      EXPECT_FALSE(runner_->Calls().empty());
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), Expand(c.error));
    // Callers can tell bad input from a failed tool by this code; a partx that keeps failing gives
    // Errc::kExitStatus instead.
    EXPECT_TRUE(st.error().Is(Errc::kInvalid));
    EXPECT_TRUE(runner_->Calls().empty());
  }
}

// Ten attempts have nine pauses between them: after the last failure the error is returned at
// once, with no further wait and no further "will retry" entry.
TEST_F(LayoutTest, PartxRetriesTenTimesOneSecondApart) {
  runner_->Script(Expand("partx -u $B"),
                  {{.output = "partx: busy\n", .exit_status = 1}});
  auto t = NewTask("linux", "CentOS 7");
  auto st = t->SetupVolumes({V("/", "part", "root", 10 * kGiB, 'b')});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Errc::kExitStatus));
  EXPECT_EQ(slept_,
            std::vector<std::chrono::seconds>(9, std::chrono::seconds(1)));
  auto retries = logs_.With("partedx error, will retry");
  ASSERT_EQ(retries.size(), 9u);
  // The loop counter starts at 0, so the ninth entry carries 8.
  EXPECT_EQ(retries[8]["loop"], 8);
  // Counted apart from the rest because Calls() also holds the partprobe and mklabel commands. The
  // prefix "partx" does not match "partprobe".
  size_t partx_calls = 0;
  for (const auto& call : runner_->Calls())
    partx_calls += call.starts_with("partx");
  EXPECT_EQ(partx_calls, 10u);
}

// A mkpart failure whose output says the device is busy is logged and the set-up goes on, since
// the partition has been written and only the kernel's view is stale. The partx that follows
// brings that view up to date, here on its third attempt.
TEST_F(LayoutTest, BusyDiskIsLoggedAndPartxSucceedsOnThirdAttempt) {
  const std::string busy =
      "Error: Partition(s) 1 on /dev/vdb have been written, but we have "
      "been unable to inform the kernel of the change, probably because "
      "it/they are in use. (Device or resource busy)\n";
  runner_->Script(Expand("$P -s $B mkpart"),
                  {{.output = busy, .exit_status = 1}});
  // Two failures and then a success, used in this order by the three attempts; the differing
  // outputs let the log check tell the attempts apart.
  runner_->Script(Expand("partx -u $B"),
                  {{.output = "partx: error 1\n", .exit_status = 1},
                   {.output = "partx: error 2\n", .exit_status = 1},
                   {.output = "", .exit_status = 0}});
  auto t = NewTask("linux", "CentOS 7");
  // Overwritten at each wait, so the check after the set-up sees the value of the last one.
  bool locked_while_waiting = false;
  // Replaces the sleeper from NewTask, so it has to record the waits itself for the count at the
  // end.
  t->set_sleeper([&](std::chrono::seconds d) {
    slept_.push_back(d);
    locked_while_waiting = !t->Mutex.try_lock();
    if (!locked_while_waiting) t->Mutex.unlock();
  });
  auto st = t->SetupVolumes({V("/", "part", "root", 10 * kGiB, 'b')});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(locked_while_waiting);
  EXPECT_EQ(t->VolumeMap.at("/"), tree_.Dev("vdb") + "1");

  // The busy mkpart is logged at level error even though the set-up succeeds. "error" holds the
  // exit status and "Error" the full command text with the tool's output.
  auto parted = logs_.With("parted error");
  ASSERT_EQ(parted.size(), 1u);
  EXPECT_EQ(parted[0]["level"], "error");
  EXPECT_EQ(parted[0]["error"], "exit status 1");
  EXPECT_EQ(parted[0]["TaskID"], "t1");
  EXPECT_EQ(parted[0]["Error"],
            Expand("$P $P -s $B mkpart primary 1MiB 10241MiB failed: ") + busy);

  auto retries = logs_.With("partedx error, will retry");
  // Three attempts give two retry entries, 0 and 1; the successful third one logs none.
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0]["loop"], 0);
  EXPECT_EQ(retries[1]["loop"], 1);
  EXPECT_EQ(retries[1]["Error"],
            Expand("/usr/bin/partx partx -u $B failed: partx: error 2\n"));
  EXPECT_EQ(slept_.size(), 2u);
}

// On a data disk partx is an extra step that appears only after a busy mkpart: the ordinary data
// partition case goes from mkpart straight to partprobe.
TEST_F(LayoutTest, BusyWindowsDataDiskIsReReadBeforeGoingOn) {
  runner_->Script(Expand("$P -s $C mkpart"),
                  {{.output = "Device or resource busy\n", .exit_status = 1}});
  auto t = NewTask("windows", "Windows Server 2016");
  ASSERT_TRUE(t->SetupVolumes({V("C:", "disk", "root", kGiB, 'b'),
                               V("D:", "part", "data", kGiB, 'c')}));
  EXPECT_THAT(runner_->Calls(),
              ElementsAreArray(Expand(std::vector<std::string>{
                  "partprobe $B", "udevadm settle", "$P -s $C mklabel msdos",
                  "$P -s $C mkpart primary ntfs 1MiB 1025MiB", "partx -u $C",
                  "partprobe $C", "udevadm settle"})));
  EXPECT_EQ(logs_.Count("parted error"), 1u);
}

// A volume without a serial is accepted by path only if that path lies inside the configured
// directory once links are followed.
TEST_F(LayoutTest, DeviceWithoutSerialOnlyFromUnmappedDirectory) {
  std::string inside = tmp_ / "unmapped/vdz";
  testing::WriteText(inside, "");
  // Inside the directory by name, but it points to the node of vdb outside it. create_symlink
  // makes no parent directories, so the directory has to exist by now.
  std::filesystem::create_symlink(tree_.Dev("vdb"), tmp_ / "unmapped/escape");
  // Set before NewTask passes the paths to the task. Without this setting the set-up refuses a
  // volume that has no serial.
  tree_.paths.unmapped_device_dir = tmp_ / "unmapped";

  auto ok_vol = V("/", "disk", "root", kGiB, 0);
  ok_vol.MappedDevice = inside;
  auto t = NewTask("linux", "CentOS 7");
  ASSERT_TRUE(t->SetupVolumes({ok_vol}));
  // The volume is used whole, so it maps to the given path with no partition number added.
  EXPECT_EQ(t->VolumeMap.at("/"), inside);
  auto entries =
      logs_.With("Vol No MappedUuid, this should only happend for test");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["MappedDevice"], inside);

  auto bad_vol = ok_vol;
  bad_vol.MappedDevice = tmp_ / "unmapped/escape";
  auto st = NewTask("linux", "CentOS 7")->SetupVolumes({bad_vol});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(),
              HasSubstr("is not inside the unmapped device directory"));
  // Still the one entry from the accepted volume: the refused one stops before this message is
  // logged.
  EXPECT_EQ(logs_.Count("Vol No MappedUuid, this should only happend for test"),
            1u);
}

TEST_F(LayoutTest, RefusedVolumeLeavesEarlierDisksUntouched) {
  // A Windows data partition would be partitioned at once; a later volume
  // whose device is refused must stop the set-up before any tool runs.
  auto data = V("D:", "part", "data", kGiB, 'b');
  // Listed second on purpose. With devices resolved one by one during the work, vdb would already
  // have been relabelled when this volume was refused.
  auto outside = V("C:", "part", "root", kGiB, 0);
  outside.MappedDevice = "/dev/vda";
  auto st = NewTask("windows", "Windows 2012")->SetupVolumes({data, outside});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(),
              HasSubstr("is not inside the unmapped device directory"));
  EXPECT_TRUE(runner_->Calls().empty());
}

// The runner only records commands, so no partition node appears after the layout. The set-up
// reports that as a warning and still succeeds.
TEST_F(LayoutTest, WarnsWhenFirstPartitionNodeIsMissing) {
  auto t = NewTask("linux", "CentOS 7");
  ASSERT_TRUE(t->SetupVolumes({V("/", "part", "root", kGiB, 'b')}));
  auto warn = logs_.With("part not exit");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_EQ(warn[0]["part"], tree_.Dev("vdb") + "1");

  // With the node in place a second task adds no warning, so the total over both tasks stays at
  // one.
  testing::WriteText(tree_.Dev("vdb") + "1", "");
  ASSERT_TRUE(NewTask("linux", "CentOS 7")
                  ->SetupVolumes({V("/", "part", "root", kGiB, 'b')}));
  EXPECT_EQ(logs_.Count("part not exit"), 1u);
}

// GetBootDevice prefers a boot volume and falls back to the root's device; FindRootDevice returns
// the root volumes and also requires their device nodes to exist.
TEST_F(LayoutTest, BootAndRootDeviceQueries) {
  auto t = NewTask("linux", "CentOS 7");
  // Before the set-up the volume list is empty, so both queries fail, each with its own text.
  EXPECT_EQ(t->GetBootDevice().error().text(), "root device not found");
  EXPECT_EQ(t->FindRootDevice().error().text(), "root devcie not found");

  ASSERT_TRUE(t->SetupVolumes({V("/boot", "part", "boot", kGiB, 'b'),
                               V("/", "part", "root", kGiB, 'b'),
                               V("/data", "disk", "data", kGiB, 'c')}));
  EXPECT_EQ(*t->GetBootDevice(), tree_.Dev("vdb"));
  auto roots = t->FindRootDevice();
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].Path, "/");

  // Entry 0 is /boot, in the order given above; changing its use type leaves the list without a
  // boot volume.
  t->VolumeInfos[0].UseType =
      "data";  // no boot volume: the root's device answers
  // Moves the root to vdc while the former boot volume stays on vdb, so the answer shows which of
  // the two was used.
  t->VolumeInfos[1].MappedDevice = tree_.Dev("vdc");
  EXPECT_EQ(*t->GetBootDevice(), tree_.Dev("vdc"));
  // vdn has no device node, which makes FindRootDevice fail although a root volume is present.
  t->VolumeInfos[1].MappedDevice = tree_.Dev("vdn");
  EXPECT_EQ(t->FindRootDevice().error().text(),
            "root mapeed device not exists: " + tree_.Dev("vdn"));
}

// Part of a MiB counts as a whole one: 1048576 bytes give 1 and 1048577 give 2. All these
// capacities are below 2^53, where a double holds integers exactly. The label uses the bytes, so 2
// TiB - 1 is still msdos although it rounds up to 2097152 MiB.
TEST(LayoutMathTest, SizesAndLabels) {
  static const struct {
    int64_t capacity;
    int64_t mib;
  } kSizes[] = {{0, 0},       {1, 1},           {1048576, 1},
                {1048577, 2}, {104857600, 100}, {kTiB2 - 1, 2097152}};
  for (const auto& c : kSizes)
    EXPECT_EQ(MiBSize(c.capacity), c.mib) << c.capacity;
  EXPECT_STREQ(LabelFor(kTiB2 - 1), "msdos");
  EXPECT_STREQ(LabelFor(kTiB2), "gpt");
}

// Names can contain several markers, so the table order matters: "windows server 2019 10.0.17763"
// holds "2019", "10" and "7". Taking "7" would give a 100 MiB boot partition in place of 549 MiB.
// The names are passed in lower case.
TEST(WindowsBootForTest, FirstMarkerInTableOrderWins) {
  static const struct {
    std::string_view name;
    std::string_view key;
    int64_t mib;
  } kCases[] = {
      {"windows server 2008 r2", "2008", 100},
      {"windows 7 professional", "7", 100},
      {"windows server 2012 r2 6.3.9600", "2012", 350},
      {"windows server 2016 10.0.14393", "2016", 500},
      {"windows server 2019 10.0.17763", "2019", 549},
      {"windows 10 pro", "10", 549},
  };
  for (const auto& c : kCases) {
    auto spec = WindowsBootFor(c.name);
    // Ends the test before an empty result is dereferenced below.
    ASSERT_TRUE(spec) << c.name;
    EXPECT_EQ(spec->key, c.key) << c.name;
    EXPECT_EQ(spec->size_mib, c.mib) << c.name;
  }
  // 549 * 1048576 = 575668224.
  EXPECT_EQ(WindowsBootFor("windows server 2019")->size_bytes(), 575668224);
  // No marker matches, so the result is empty; SetupVolumes turns that into "Host os not in gpt
  // boot support".
  EXPECT_FALSE(WindowsBootFor("windows 8.1"));
}

}  // namespace
}  // namespace kestrova::task
