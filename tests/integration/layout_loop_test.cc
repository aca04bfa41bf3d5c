// Volume layouts on real loop devices with the real partition tools.
//
// Each test attaches sparse image files as loop devices, presents them
// through a private /sys/block and /dev tree (<tmp>/dev/vdb -> /dev/loopN,
// <tmp>/dev/vdb1 -> /dev/loopNp1) so the "disk + partition number" naming
// holds, runs SetupVolumes and reads the partition table back with sfdisk.
// Needs root, losetup and parted; skipped otherwise. Loop devices are detached
// and files removed on every exit.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "common/fs.h"
#include "proc/runner.h"
#include "proc/testing.h"
#include "task/task.h"
#include "task/testing.h"

namespace kestrova::task {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempDir;
using testing::Uuid;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kSector = 512;
constexpr const char* kParted = "/usr/sbin/parted";

using proc::testing::LoopDevice;

struct Partition {
  int64_t start = 0;  // sectors
  int64_t size = 0;   // sectors
  std::string type;
  bool bootable = false;
};

struct Table {
  std::string label;  // "dos", "gpt", or "" without a partition table
  std::vector<Partition> partitions;
};

class LayoutLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach loop devices";
    if (!fs::Exists(kParted))
      GTEST_SKIP() << "parted not installed at " << kParted;
    paths_.sys_block = tmp_ / "sys/block/";
    paths_.dev_prefix = tmp_ / "dev/";
    paths_.partition_tool = kParted;
    std::filesystem::create_directories(paths_.sys_block);
    std::filesystem::create_directories(paths_.dev_prefix);
  }

  // Attaches a sparse image of `size` bytes as disk vd<letter> whose serial
  // matches Uuid(letter). Fails with the losetup error.
  Result<std::string> Attach(char letter, int64_t size) {
    std::string name = std::string("vd") + letter;
    std::string image = tmp_ / (name + ".img");
    testing::WriteText(image, "");
    if (::truncate(image.c_str(), size) != 0)
      return SysError("truncate", image, errno);
    auto res =
        runner_->Run({.program = "losetup",
                      .args = {"--find", "--show", "--partscan", image}});
    if (!res.ok())
      return Error("losetup: " + res.error->text() + ": " + res.output);
    std::string loop = res.output.substr(0, res.output.find('\n'));
    if (!loop.starts_with("/dev/loop"))
      return Error("losetup printed " + res.output);
    loops_.push_back(std::make_unique<LoopDevice>(runner_, loop));

    testing::WriteText(paths_.sys_block + name + "/serial",
                       testing::Serial(letter));
    std::filesystem::create_symlink(loop, paths_.dev_prefix + name);
    for (int p = 1; p <= 4; ++p) {
      std::filesystem::create_symlink(
          loop + "p" + std::to_string(p),
          paths_.dev_prefix + name + std::to_string(p));
    }
    return paths_.dev_prefix + name;
  }

  Table ReadTable(const std::string& dev) {
    Table table;
    auto res = runner_->Run(
        {.program = "sfdisk", .args = {"--json", dev}, .c_locale = true});
    if (!res.ok()) return table;
    auto j = nlohmann::json::parse(res.output, nullptr, false);
    if (j.is_discarded() || !j.contains("partitiontable")) return table;
    const auto& pt = j["partitiontable"];
    table.label = pt.value("label", "");
    for (const auto& p : pt.value("partitions", nlohmann::json::array())) {
      table.partitions.push_back(
          {p.value("start", int64_t{0}), p.value("size", int64_t{0}),
           p.value("type", ""), p.value("bootable", false)});
    }
    return table;
  }

  std::shared_ptr<Task> NewTask(const std::string& os_type,
                                const std::string& os_name) {
    auto t = std::make_shared<Task>(paths_, runner_, logs_.logger);
    t->ID = "it";
    t->HostOsType = os_type;
    t->HostOsName = os_name;
    return t;
  }

  static bool IsBlockDevice(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
  }

  // Declared before loops_, so the loop devices are detached before the
  // directory holding their images is removed.
  TempDir tmp_;
  Paths paths_;
  std::shared_ptr<proc::Runner> runner_ = proc::NewRealRunner();
  LogCapture logs_;
  std::vector<std::unique_ptr<LoopDevice>> loops_;
};

#define ATTACH_OR_SKIP(var, letter, size)                         \
  auto var##_result = Attach(letter, size);                       \
  if (!var##_result) GTEST_SKIP() << var##_result.error().text(); \
  const std::string var = *var##_result

wire::VolumeInfo V(std::string path, std::string type, std::string use,
                   int64_t capacity, char disk) {
  wire::VolumeInfo v;
  v.Path = std::move(path);
  v.Type = std::move(type);
  v.UseType = std::move(use);
  v.Capacity = capacity;
  v.MappedUuid = Uuid(disk);
  return v;
}

int64_t Sectors(int64_t bytes) { return bytes / kSector; }

TEST_F(LayoutLoopTest, LinuxRootAloneAndSetUpAgain) {
  ATTACH_OR_SKIP(vdb, 'b', 300 * kMiB);
  for (int round = 0; round < 2;
       ++round) {  // a repeated setup labels the disk again
    SCOPED_TRACE(round);
    auto t = NewTask("linux", "CentOS Linux 7");
    auto st = t->SetupVolumes({V("/", "part", "root", 256 * kMiB, 'b')});
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(t->VolumeMap.at("/"), vdb + "1");
    Table table = ReadTable(vdb);
    EXPECT_EQ(table.label, "dos");
    ASSERT_EQ(table.partitions.size(), 1u);
    EXPECT_EQ(table.partitions[0].start, Sectors(kMiB));
    EXPECT_EQ(table.partitions[0].size, Sectors(256 * kMiB));
    EXPECT_TRUE(table.partitions[0].bootable);
    EXPECT_TRUE(IsBlockDevice(vdb + "1"))
        << "partition node missing after partx";
  }
  EXPECT_EQ(logs_.Count("part not exit"), 0u);
}

TEST_F(LayoutLoopTest, LinuxBootAndRootOnOneDisk) {
  ATTACH_OR_SKIP(vdb, 'b', 300 * kMiB);
  auto t = NewTask("linux", "Ubuntu 22.04");
  auto st = t->SetupVolumes({V("/boot", "part", "boot", 64 * kMiB, 'b'),
                             V("/", "part", "root", 192 * kMiB, 'b')});
  ASSERT_TRUE(st) << st.error().text();
  Table table = ReadTable(vdb);
  EXPECT_EQ(table.label, "dos");
  ASSERT_EQ(table.partitions.size(), 2u);
  // Partition 1 holds the whole boot volume: 1 MiB in, 64 MiB long.
  EXPECT_EQ(table.partitions[0].start, Sectors(kMiB));
  EXPECT_EQ(table.partitions[0].size, Sectors(64 * kMiB));
  EXPECT_TRUE(table.partitions[0].bootable);
  EXPECT_EQ(table.partitions[1].start, Sectors(65 * kMiB));
  EXPECT_EQ(table.partitions[1].size, Sectors(192 * kMiB));
  EXPECT_FALSE(table.partitions[1].bootable);
  EXPECT_EQ(t->VolumeMap.at("/boot"), vdb + "1");
  EXPECT_EQ(t->VolumeMap.at("/"), vdb + "2");
  EXPECT_TRUE(IsBlockDevice(vdb + "2"));
}

// A disk with room for both volumes but not for the boot loader's MiB in
// front of them fails at set-up, with the partitioning command's error, so no
// data is ever sent towards a partition too small for its volume.
TEST_F(LayoutLoopTest, DiskWithoutRoomForTheGapFailsAtSetUp) {
  ATTACH_OR_SKIP(vdb, 'b', 256 * kMiB);
  auto t = NewTask("linux", "Ubuntu 22.04");
  auto st = t->SetupVolumes({V("/boot", "part", "boot", 64 * kMiB, 'b'),
                             V("/", "part", "root", 192 * kMiB, 'b')});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(),
              HasSubstr(std::string(kParted) + " -s " + vdb +
                        " mkpart primary 65MiB 257MiB failed: "));
}

TEST_F(LayoutLoopTest, Windows2012GetsBootPartitionOf350MiB) {
  ATTACH_OR_SKIP(vdb, 'b', 1024 * kMiB);
  auto t = NewTask("Windows", "Windows Server 2012 R2");
  auto st = t->SetupVolumes({V("C:", "part", "root", 512 * kMiB, 'b')});
  ASSERT_TRUE(st) << st.error().text();
  Table table = ReadTable(vdb);
  EXPECT_EQ(table.label, "dos");
  ASSERT_EQ(table.partitions.size(), 2u);
  EXPECT_EQ(table.partitions[0].start, Sectors(kMiB));
  EXPECT_EQ(table.partitions[0].size, Sectors(350 * kMiB));
  EXPECT_EQ(table.partitions[0].type, "7");
  EXPECT_TRUE(table.partitions[0].bootable);
  EXPECT_EQ(table.partitions[1].start, Sectors(351 * kMiB));
  EXPECT_EQ(table.partitions[1].size, Sectors(512 * kMiB));
  EXPECT_EQ(table.partitions[1].type, "7");
  EXPECT_TRUE(t->NeedBootFill);
  EXPECT_EQ(t->VolumeMap.at(""), vdb + "1");
  EXPECT_EQ(t->VolumeMap.at("C:"), vdb + "2");
}

TEST_F(LayoutLoopTest, Windows2003RootFrom16KiB) {
  ATTACH_OR_SKIP(vdb, 'b', 600 * kMiB);
  auto t = NewTask("windows", "Windows Server 2003 Enterprise");
  auto st = t->SetupVolumes({V("C:", "part", "root", 512 * kMiB, 'b')});
  ASSERT_TRUE(st) << st.error().text();
  Table table = ReadTable(vdb);
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].start, 32);
  EXPECT_EQ(table.partitions[0].size, Sectors(512 * kMiB) - 32);
  EXPECT_EQ(table.partitions[0].type, "7");
  EXPECT_TRUE(table.partitions[0].bootable);
  EXPECT_FALSE(t->NeedBootFill);
}

TEST_F(LayoutLoopTest, WindowsDataPartitionOnItsOwnDiskRootDiskUntouched) {
  ATTACH_OR_SKIP(vdb, 'b', 64 * kMiB);
  ATTACH_OR_SKIP(vdc, 'c', 300 * kMiB);
  auto t = NewTask("windows", "Windows Server 2016");
  auto st = t->SetupVolumes({V("C:", "disk", "root", 64 * kMiB, 'b'),
                             V("D:", "part", "data", 256 * kMiB, 'c')});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(ReadTable(vdb).label, "");
  Table data = ReadTable(vdc);
  EXPECT_EQ(data.label, "dos");
  ASSERT_EQ(data.partitions.size(), 1u);
  EXPECT_EQ(data.partitions[0].start, Sectors(kMiB));
  EXPECT_EQ(data.partitions[0].size, Sectors(256 * kMiB));
  EXPECT_EQ(data.partitions[0].type, "7");
  EXPECT_EQ(t->VolumeMap.at("C:"), vdb);
  EXPECT_EQ(t->VolumeMap.at("D:"), vdc + "1");
}

TEST_F(LayoutLoopTest, RootOf2TiBGetsGpt) {
  constexpr int64_t k2TiB = int64_t{1} << 41;
  ATTACH_OR_SKIP(vdb, 'b', k2TiB + 4 * kMiB);
  auto t = NewTask("linux", "CentOS Linux 7");
  auto st = t->SetupVolumes({V("/", "part", "root", k2TiB, 'b')});
  ASSERT_TRUE(st) << st.error().text();
  Table table = ReadTable(vdb);
  EXPECT_EQ(table.label, "gpt");
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].start, Sectors(kMiB));
  EXPECT_EQ(table.partitions[0].size, Sectors(k2TiB));
}

// A mount made by the test, taken off however the test ends.
class TestMount {
 public:
  TestMount(std::shared_ptr<proc::Runner> runner, std::string dir)
      : runner_(std::move(runner)), dir_(std::move(dir)) {}
  ~TestMount() {
    if (!mounted_) return;
    auto r = runner_->Run({.program = "umount", .args = {dir_}});
    if (!r.ok()) ADD_FAILURE() << "umount " << dir_ << ": " << r.output;
  }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  Status Mount(std::vector<std::string> args) {
    std::filesystem::create_directories(dir_);
    args.push_back(dir_);
    auto r = runner_->Run({.program = "mount", .args = std::move(args)});
    if (!r.ok()) return Error("mount: " + r.output);
    mounted_ = true;
    return Ok();
  }

 private:
  std::shared_ptr<proc::Runner> runner_;
  std::string dir_;
  bool mounted_ = false;
};

// Copies `image` onto `dev` with a pwrite loop, as the data path lands
// blocks: a partition shorter than the image fails with ENOSPC.
Status Land(const std::string& image, const std::string& dev) {
  auto data = fs::ReadFile(image);
  if (!data) return data.error();
  UniqueFd fd(::open(dev.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", dev, errno);
  for (size_t off = 0; off < data->size(); off += kMiB) {
    const size_t n = std::min<size_t>(kMiB, data->size() - off);
    ssize_t w =
        ::pwrite(fd.get(), data->data() + off, n, static_cast<off_t>(off));
    if (w < 0) return SysError("write", dev, errno);
    if (static_cast<size_t>(w) != n) return Error("short write to " + dev);
  }
  if (::fsync(fd.get()) != 0) return SysError("fsync", dev, errno);
  return Ok();
}

// A Linux source with /boot on its own volume whose ext4 file system fills
// it to the last MiB, and / on a second volume: both land whole on the
// partitions the set-up makes, check clean and mount.
TEST_F(LayoutLoopTest, BootVolumeFilledToItsLastMiBLandsWhole) {
  for (const char* tool : {"mkfs.ext4", "e2fsck", "mount", "umount"}) {
    if (runner_->LookPath(tool).empty())
      GTEST_SKIP() << tool << " is not installed";
  }
  constexpr int64_t kBoot = 64 * kMiB, kRoot = 96 * kMiB;
  const std::string boot_img = tmp_ / "boot.img", root_img = tmp_ / "root.img";
  const std::string content = tmp_ / "content";
  testing::WriteText(content + "/grub/grub.cfg", "set default=0\n");
  testing::WriteText(tmp_ / "rootfs/etc/hostname", "source\n");
  auto mkfs = [&](const std::string& img, int64_t size,
                  const std::string& dir) {
    testing::WriteText(img, "");
    ASSERT_EQ(::truncate(img.c_str(), size), 0);
    auto r = runner_->Run({.program = "mkfs.ext4",
                           .args = {"-q", "-F", "-m", "0", "-d", dir, img},
                           .c_locale = true});
    ASSERT_TRUE(r.ok()) << r.output;
  };
  mkfs(boot_img, kBoot, content);
  mkfs(root_img, kRoot, tmp_ / "rootfs");
  {
    // Fill the boot file system until it is full, so its last MiB carries
    // data, as a boot volume's end does for real (NTFS keeps its backup boot
    // sector in the last sector).
    TestMount m(runner_, tmp_ / "fill");
    ASSERT_TRUE(m.Mount({"-o", "loop", boot_img}));
    (void)runner_->Run(
        {.program = "dd",
         .args = {"if=/dev/urandom", "of=" + (tmp_ / "fill/fill"), "bs=1M"}});
  }
  EXPECT_THAT(proc::testing::MountsUnder(tmp_ / "fill"), ::testing::IsEmpty());
  {
    UniqueFd fd(::open(boot_img.c_str(), O_RDONLY | O_CLOEXEC));
    std::string last(kMiB, '\0');
    ASSERT_EQ(::pread(fd.get(), last.data(), kMiB, kBoot - kMiB), kMiB);
    ASSERT_NE(last, std::string(kMiB, '\0'))
        << "the boot volume's last MiB should carry data";
  }

  ATTACH_OR_SKIP(vdb, 'b', 2 * kMiB + kBoot + kRoot);
  auto t = NewTask("linux", "Debian GNU/Linux 12 (bookworm)");
  auto st = t->SetupVolumes({V("/boot", "part", "boot", kBoot, 'b'),
                             V("/", "part", "root", kRoot, 'b')});
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(Land(boot_img, t->VolumeMap.at("/boot")));
  ASSERT_TRUE(Land(root_img, t->VolumeMap.at("/")));
  for (const std::string& part : {vdb + "1", vdb + "2"}) {
    auto check = runner_->Run(
        {.program = "e2fsck", .args = {"-fn", part}, .c_locale = true});
    EXPECT_TRUE(check.ok()) << part << ": " << check.output;
  }
  {
    TestMount m(runner_, tmp_ / "mnt");
    ASSERT_TRUE(m.Mount({"-o", "ro", vdb + "1"}));
    EXPECT_EQ(testing::ReadText(tmp_ / "mnt/grub/grub.cfg"), "set default=0\n");
  }
  EXPECT_THAT(proc::testing::MountsUnder(tmp_ / "mnt"), ::testing::IsEmpty());
}

constexpr const char* kEspType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

// The source's EFI System Partition: FAT at /boot/efi, sent as data.
wire::VolumeInfo Esp(int64_t capacity, char disk) {
  auto v = V("/boot/efi", "part", "data", capacity, disk);
  v.FileSystem = "vfat";
  v.MountPoint = "/boot/efi";
  return v;
}

// A UEFI target: a GPT label whose partition 1 is the ESP with its volume's
// size, the other volumes after it, and the backup header in the disk's
// last sector, where the firmware looks for it.
TEST_F(LayoutLoopTest, UefiTargetGetsGptWithTheEspFirst) {
  constexpr int64_t kDisk = 300 * kMiB, kEsp = 32 * kMiB;
  struct Case {
    std::string name;
    std::vector<wire::VolumeInfo> volumes;
    std::vector<std::pair<int64_t, int64_t>> after_esp;  // start, size (MiB)
  } cases[] = {
      {"root alone",
       {Esp(kEsp, 'b'), V("/", "part", "root", 200 * kMiB, 'b')},
       {{33, 200}}},
      {"boot and root",
       {Esp(kEsp, 'b'), V("/boot", "part", "boot", 64 * kMiB, 'b'),
        V("/", "part", "root", 160 * kMiB, 'b')},
       {{33, 64}, {97, 160}}},
  };
  ATTACH_OR_SKIP(vdb, 'b', kDisk);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewTask("linux", "Debian GNU/Linux 12 (bookworm)");
    t->TargetFirmware = "uefi";
    auto st = t->SetupVolumes(c.volumes);
    ASSERT_TRUE(st) << st.error().text();
    Table table = ReadTable(vdb);
    EXPECT_EQ(table.label, "gpt");
    ASSERT_EQ(table.partitions.size(), 1 + c.after_esp.size());
    EXPECT_EQ(table.partitions[0].start, Sectors(kMiB));
    EXPECT_EQ(table.partitions[0].size, Sectors(kEsp));
    EXPECT_EQ(table.partitions[0].type, kEspType);
    for (size_t i = 0; i < c.after_esp.size(); ++i) {
      const Partition& p = table.partitions[i + 1];
      EXPECT_EQ(p.start, Sectors(c.after_esp[i].first * kMiB)) << i;
      EXPECT_EQ(p.size, Sectors(c.after_esp[i].second * kMiB)) << i;
      EXPECT_NE(p.type, kEspType) << i;
    }
    const std::string last = std::to_string(1 + c.after_esp.size());
    EXPECT_EQ(t->VolumeMap.at("/boot/efi"), vdb + "1");
    EXPECT_EQ(t->VolumeMap.at("/"), vdb + last);
    EXPECT_TRUE(IsBlockDevice(vdb + last));

    auto tail = fs::ReadFile(vdb);  // small enough to read whole
    ASSERT_TRUE(tail) << tail.error().text();
    ASSERT_EQ(static_cast<int64_t>(tail->size()), kDisk);
    EXPECT_EQ(tail->substr(kDisk - kSector, 8), "EFI PART")
        << "the backup GPT header is not in the disk's last sector";
    if (!runner_->LookPath("sgdisk").empty()) {
      auto v = runner_->Run(
          {.program = "sgdisk", .args = {"-v", vdb}, .c_locale = true});
      EXPECT_TRUE(v.ok()) << v.output;
      EXPECT_THAT(v.output, HasSubstr("No problems found")) << v.output;
    }
  }

  // The source's FAT file system lands whole on partition 1 and checks clean.
  for (const char* tool : {"mkfs.vfat", "fsck.vfat"}) {
    if (runner_->LookPath(tool).empty())
      GTEST_SKIP() << tool << " is not installed";
  }
  const std::string esp_img = tmp_ / "esp.img";
  auto mk = runner_->Run({.program = "mkfs.vfat",
                          .args = {"-C", esp_img, std::to_string(kEsp / 1024)},
                          .c_locale = true});
  ASSERT_TRUE(mk.ok()) << mk.output;
  ASSERT_TRUE(Land(esp_img, vdb + "1"));
  auto ck = runner_->Run(
      {.program = "fsck.vfat", .args = {"-n", vdb + "1"}, .c_locale = true});
  EXPECT_TRUE(ck.ok()) << ck.output;
}

}  // namespace
}  // namespace kestrova::task
