// The guests of one integration test binary and the one conversion
// appliance they share: target disks built as image files (partitioned with
// sfdisk, file systems made through loop devices the binary attaches
// itself), one qcow2 overlay per disk and one appliance launched on them
// (TCG: this machine kind's KVM cannot run a guest). A launch costs seconds,
// so the binary's tests share it, each on disks of its own.
//
// The "machine files" a hostile guest's links aim at live on a scratch ext4
// file system the binary mounts below its own directory, never on this
// machine's disk; Close checks they are as they were.
//
// Test-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs.h"
#include "convert/appliance/guestfs_appliance.h"
#include "convert/appliance/kernel_testing.h"
#include "convert/appliance/overlays.h"
#include "convert/run/context.h"
#include "convert/run/guest_disks.h"
#include "proc/runner.h"
#include "proc/testing.h"

namespace kestrova::convert::testing {

// Why the appliance cannot run here; empty when it can. supermin boots a
// kernel of this machine's; a machine without one in /boot uses the one
// dev.sh unpacked into its cache (named to supermin through SUPERMIN_*).
inline std::string ApplianceUnavailable() {
  if (::geteuid() != 0) return "needs root (loop devices, mount)";
  return ApplianceKernelMissing();
}

class SharedGuests {
 public:
  explicit SharedGuests(const std::string& pattern)
      : scratch_(runner_, pattern) {
    dir_ = scratch_.dir();
    machine_ = dir_ + "/machine";
    std::filesystem::create_directories(machine_);
    std::string img = scratch_.NewImage("machine.img", 16 << 20);
    if (!scratch_.Run("mkfs.ext4", {"-q", "-F", img}).ok()) return;
    std::string loop = scratch_.Attach(img, 0);
    if (loop.empty() || !scratch_.Run("mount", {loop, machine_}).ok()) return;
    machine_mounted_ = true;
    for (const char* d : {"default", "boot/grub", "etc"})
      std::filesystem::create_directories(machine_ + "/" + d);
    std::ofstream(machine_ + "/default/grub") << "GRUB_TIMEOUT=5 # machine\n";
    std::ofstream(machine_ + "/boot/grub/grub.cfg") << "machine grub.cfg\n";
    std::ofstream(machine_ + "/boot/grub/stage1") << "machine stage1\n";
    std::ofstream(machine_ + "/etc/fstab.old") << "machine fstab.old\n";
    std::ofstream(machine_ + "/flag") << "machine flag\n";
    machine_before_ = TreeText(machine_);
  }

  ~SharedGuests() { Close(); }

  const std::string& dir() const { return dir_; }
  // The scratch directory a hostile guest's links aim at.
  const std::string& machine() const { return machine_; }
  proc::testing::LoopScratch& scratch() { return scratch_; }

  proc::RunResult Run(const std::string& program,
                      std::vector<std::string> args) {
    return scratch_.Run(program, std::move(args));
  }

  // A disk named `task_name` to the steps, of `size` bytes with msdos
  // partitions of the given MiB (0: the rest), attached for building.
  // Returns the loop device ("" with a test failure).
  std::string AddDisk(const std::string& task_name, int64_t size,
                      const std::vector<int>& mib) {
    std::string image = scratch_.NewImage(
        "disk" + std::to_string(images_.size()) + ".img", size);
    std::string script = "label: dos\n";
    for (int m : mib) script += m ? ",+" + std::to_string(m) + "M\n" : ",\n";
    scratch_.Partition(image, script);
    images_.push_back(image);
    names_.push_back(task_name);
    return scratch_.Attach(image, static_cast<int>(mib.size()));
  }

  // A file tree for mkfs.ext4 -d: paths ending in "/" are directories,
  // values starting with "->" symbolic links (their target after it).
  std::string Tree(const std::string& name,
                   const std::map<std::string, std::string>& files) {
    std::string dir = dir_ + "/trees/" + name;
    std::filesystem::create_directories(dir);
    for (const auto& [rel, content] : files) {
      std::filesystem::path p = dir + "/" + rel;
      std::filesystem::create_directories(p.parent_path());
      if (rel.ends_with("/")) continue;
      if (content.starts_with("->")) {
        std::filesystem::create_symlink(content.substr(2), p);
      } else {
        EXPECT_TRUE(fs::WriteFile(p, content, 0644));
      }
    }
    return dir;
  }

  void Mkfs(const std::string& dev, const std::string& type,
            const std::string& tree = "", const std::string& uuid = "") {
    std::vector<std::string> args;
    std::string program = "mkfs." + type;
    if (type == "ext4") {
      args = {"-q", "-F"};
      if (!uuid.empty()) args.insert(args.end(), {"-U", uuid});
      if (!tree.empty()) args.insert(args.end(), {"-d", tree});
    } else if (type == "xfs") {
      args = {"-q", "-f"};
      if (!uuid.empty()) args.insert(args.end(), {"-m", "uuid=" + uuid});
    } else if (type == "swap") {
      program = "mkswap";
    }
    args.push_back(dev);
    proc::RunResult r = Run(program, args);
    EXPECT_TRUE(r.ok()) << program << " " << dev << ": " << r.output;
    // Regular files only, written into the test's own fresh file system;
    // nouuid, as another test binary may have its twin mounted just now.
    if (type == "xfs" && !tree.empty()) {
      const std::string mnt = dir_ + "/populate";
      std::filesystem::create_directories(mnt);
      proc::RunResult m = Run("mount", {"-o", "nouuid", dev, mnt});
      ASSERT_TRUE(m.ok()) << "mount " << dev << ": " << m.output;
      proc::RunResult cp = Run("cp", {"-a", tree + "/.", mnt});
      EXPECT_TRUE(cp.ok()) << cp.output;
      EXPECT_TRUE(Run("umount", {mnt}).ok());
    }
  }

  // Makes the overlays and launches the appliance on them; "" or why not.
  std::string Launch() {
    auto overlays = Overlays::Create(runner_, dir_ + "/overlays", images_);
    if (!overlays) return overlays.error().text();
    overlays_.emplace(std::move(*overlays));
    ApplianceOptions options;
    options.drives = overlays_->paths();
    options.force_tcg = true;
    auto a = LaunchGuestfsAppliance(options);
    if (!a) return a.error().text();
    appliance_ = std::move(*a);
    std::vector<std::string> drives;
    for (size_t i = 0; i < names_.size(); ++i)
      drives.push_back(appliance_->Drive(i));
    disks_ = GuestDisks(names_, drives);
    return "";
  }

  Appliance& appliance() { return *appliance_; }
  void Attach(Context& ctx) {
    ctx.appliance = appliance_.get();
    ctx.guest_disks = &disks_;
  }

  // The guest file `path` on the task's device `device`, read through the
  // appliance; "<missing>" when it cannot be read.
  std::string Read(const std::string& device, const std::string& path) {
    auto got = Inspect(device, [&](Appliance& a) { return a.ReadFile(path); });
    return got ? *got : "<missing>";
  }
  // The names in the guest directory `path` of `device`, sorted.
  std::vector<std::string> List(const std::string& device,
                                const std::string& path) {
    auto got = Inspect(device, [&](Appliance& a) { return a.List(path); });
    std::vector<std::string> names = got ? *got : std::vector<std::string>{};
    std::sort(names.begin(), names.end());
    return names;
  }
  // The regular files directly in the guest directory `dir` of `device`
  // (links followed inside the guest), name -> content.
  std::map<std::string, std::string> Files(const std::string& device,
                                           const std::string& dir) {
    std::map<std::string, std::string> out;
    (void)Inspect(device, [&](Appliance& a) -> Status {
      auto names = a.List(dir);
      if (!names) return names.error();
      for (const std::string& name : *names) {
        const std::string path = dir + "/" + name;
        auto is_file = a.IsFile(path);
        if (!is_file || !*is_file) continue;
        out[name] = a.ReadFile(path).value_or("<unreadable>");
      }
      return Ok();
    });
    return out;
  }

  // Nothing of the guests is mounted in the appliance: a path is then
  // refused for want of a root file system.
  bool NothingMounted() { return !appliance_->Exists("/").has_value(); }

  // Ends the appliance, drops the overlays, checks the machine files and
  // cleans up; the scratch's own checks follow when it goes.
  void Close() {
    if (appliance_) {
      EXPECT_TRUE(appliance_->Shutdown());
      appliance_.reset();
    }
    overlays_.reset();
    if (machine_mounted_) {
      EXPECT_EQ(TreeText(machine_), machine_before_)
          << "a guest reached a machine file";
      EXPECT_TRUE(Run("umount", {machine_}).ok());
      machine_mounted_ = false;
    }
  }

 private:
  template <typename F>
  auto Inspect(const std::string& device, F fn)
      -> decltype(fn(std::declval<Appliance&>())) {
    auto guest = disks_.Map(device);
    if (!guest) return Fail(guest.error());
    if (Status m = appliance_->Mount(*guest, "/"); !m) return Fail(m.error());
    auto out = fn(*appliance_);
    (void)appliance_->UmountAll();
    return out;
  }

  static std::string TreeText(const std::string& dir) {
    std::ostringstream out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      out << e.path().string();
      if (e.is_regular_file())
        out << "=" << fs::ReadFile(e.path().string()).value_or("?");
      out << "\n";
    }
    return out.str();
  }

  std::shared_ptr<proc::Runner> runner_ = proc::NewRealRunner();
  proc::testing::LoopScratch scratch_;
  std::string dir_, machine_, machine_before_;
  bool machine_mounted_ = false;
  std::vector<std::string> images_, names_;
  std::optional<Overlays> overlays_;
  std::unique_ptr<Appliance> appliance_;
  GuestDisks disks_;
};

}  // namespace kestrova::convert::testing
