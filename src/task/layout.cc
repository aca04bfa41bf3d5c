// Task::SetupVolumes, GetBootDevice and FindRootDevice: mapping source volumes
// onto the attached target disks and partitioning those disks.

#include "task/layout.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <utility>

#include "common/fs.h"
#include "task/device.h"
#include "task/firmware.h"
#include "task/target.h"
#include "task/task.h"
#include "task/windows_version.h"

namespace kestrova::task {

int64_t MiBSize(int64_t capacity) {
  double mib = static_cast<double>(capacity) * 0.0009765625 * 0.0009765625;
  return static_cast<int64_t>(std::ceil(mib));
}

const char* LabelFor(int64_t size) {
  return size < kLabelLimit ? "msdos" : "gpt";
}

std::string MiB(int64_t n) { return fmt::format("{}MiB", n); }

std::vector<std::string> MklabelArgs(const std::string& dev, int64_t size) {
  return {"-s", dev, "mklabel", LabelFor(size)};
}

std::vector<std::string> MkpartArgs(const std::string& dev,
                                    const std::string& fs_type,
                                    const std::string& start,
                                    const std::string& end) {
  std::vector<std::string> args = {"-s", dev, "mkpart", "primary"};
  if (!fs_type.empty()) args.push_back(fs_type);
  args.push_back(start);
  args.push_back(end);
  return args;
}

std::vector<std::string> SetBootArgs(const std::string& dev) {
  return {"-s", dev, "set", "1", "boot", "on"};
}

namespace {

constexpr int kPartxAttempts = 10;
constexpr std::string_view kBusy = "Device or resource busy";

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool IsOldWindows(const std::string& os_name_lower) {
  return Contains(os_name_lower, "2003") || Contains(os_name_lower, "2000");
}

// Whether SetupVolumes puts a boot partition in front of `root` when the
// request brings no boot volume.
bool SynthesizesBoot(const wire::VolumeInfo& root, bool windows,
                     const std::string& os_name_lower) {
  return root.Type != "disk" && !IsOldWindows(os_name_lower) && windows;
}

// Refuses capacities no target disk can have, before any tool runs: a
// negative one would become a partition end that parted counts back from the
// end of the disk, and the root disk's sum must not overflow. Volumes of other
// use types take no part in the layout and are not checked. A missing root
// volume is left to the layout's own error.
Status CheckCapacities(const std::vector<wire::VolumeInfo>& vols, bool windows,
                       const std::string& os_name_lower, EspLayout esp_layout) {
  const wire::VolumeInfo* esp_part = esp_layout == EspLayout::kPartition
                                         ? FindEfiSystemPartition(vols)
                                         : nullptr;
  const wire::VolumeInfo* root = nullptr;
  const wire::VolumeInfo* boot = nullptr;
  for (const auto& v : vols) {
    if (&v == esp_part) {
      if (v.Capacity < 0) {
        return Errorf(Errc::kInvalid,
                      "invalid Capacity {} of EFI System Partition {:?}: a "
                      "size cannot be negative",
                      v.Capacity, v.Path);
      }
      continue;
    }
    if (esp_layout != EspLayout::kAsAnyVolume && IsEfiSystemPartition(v))
      continue;  // dropped, or laid out above
    if (v.UseType != "root" && v.UseType != "boot" && v.UseType != "data")
      continue;
    if (v.Capacity < 0) {
      return Errorf(Errc::kInvalid,
                    "invalid Capacity {} of {} volume {:?}: a size cannot be "
                    "negative",
                    v.Capacity, v.UseType, v.Path);
    }
    if (v.UseType == "root") root = &v;
    if (v.UseType == "boot") boot = &v;
  }
  if (root == nullptr) return Ok();
  int64_t beside = 0;  // the boot partition sharing the root disk
  if (boot != nullptr) {
    if (boot->Type != "disk") beside = boot->Capacity;
  } else if (SynthesizesBoot(*root, windows, os_name_lower)) {
    if (auto spec = WindowsBootFor(os_name_lower)) beside = spec->size_bytes();
  }
  int64_t total;
  if (__builtin_add_overflow(root->Capacity, beside, &total) ||
      (esp_part != nullptr &&
       __builtin_add_overflow(total, esp_part->Capacity, &total))) {
    return Errorf(Errc::kInvalid,
                  "root and boot volumes on {} add up to more than {} bytes, "
                  "the largest disk size",
                  root->MappedDevice, kMaxDiskSize);
  }
  return Ok();
}

// Runs the tools of one SetupVolumes call on behalf of `task`, whose Mutex
// the caller holds.
class Layout {
 public:
  Layout(Task& task, const Sleeper& sleep) : task_(task), sleep_(sleep) {}

  proc::RunResult Run(const proc::Command& cmd) {
    return task_.runner().Run(cmd);
  }

  proc::Command Parted(std::vector<std::string> args) const {
    // The busy check reads the tool's message, so it must not be translated.
    return proc::Command{.program = task_.paths().partition_tool,
                         .args = std::move(args),
                         .c_locale = true};
  }

  // "<resolved path> <program as named> <args...> failed: <output>".
  static std::string CommandErrorText(const proc::Command& cmd,
                                      const proc::RunResult& res) {
    std::string text = res.path.empty() ? cmd.program : res.path;
    text += " " + cmd.program;
    for (const auto& a : cmd.args) text += " " + a;
    return text + " failed: " + res.output;
  }

  static Error CommandError(const proc::Command& cmd,
                            const proc::RunResult& res) {
    return Error(CommandErrorText(cmd, res), res.error->code());
  }

  // mklabel never retries; its error carries only the tool's output.
  Status Label(const std::string& dev, int64_t size,
               std::string_view gpt_prefix) {
    return Label(dev, LabelFor(size), gpt_prefix);
  }
  Status Label(const std::string& dev, std::string_view label,
               std::string_view gpt_prefix) {
    auto res = Run(Parted({"-s", dev, "mklabel", std::string(label)}));
    if (res.ok()) return Ok();
    std::string_view prefix =
        label == "msdos" ? "mklabel msdos failed: " : gpt_prefix;
    return Error(std::string(prefix) + res.output, res.error->code());
  }

  // A partitioning command that failed only because the kernel still holds
  // the old table is not fatal: the table on disk is written and the later
  // partx re-read brings the kernel up to date. Returns whether it was busy.
  Result<bool> PartedAllowBusy(const proc::Command& cmd) {
    auto res = Run(cmd);
    if (res.ok()) return false;
    if (!Contains(res.output, kBusy)) return CommandError(cmd, res);
    task_.Logger.Error("parted error", log::Err(*res.error),
                       log::F("TaskID", task_.ID),
                       log::F("Error", CommandErrorText(cmd, res)));
    return true;
  }

  Status PartxRetry(const std::string& dev) {
    proc::Command cmd{
        .program = "partx", .args = {"-u", dev}, .c_locale = true};
    for (int loop = 0; loop < kPartxAttempts; ++loop) {
      auto res = Run(cmd);
      if (res.ok()) return Ok();
      if (loop == kPartxAttempts - 1) return CommandError(cmd, res);
      task_.Logger.Error("partedx error, will retry", log::Err(*res.error),
                         log::F("loop", loop), log::F("TaskID", task_.ID),
                         log::F("Error", CommandErrorText(cmd, res)));
      sleep_(std::chrono::seconds(1));
    }
    return Ok();
  }

  // Outcome ignored: the re-read is best effort and a missing udevadm (no
  // udev on the machine) must not fail the setup.
  void Refresh(const std::string& dev) {
    (void)Run(proc::Command{.program = "partprobe", .args = {dev}});
    (void)Run(proc::Command{.program = "udevadm", .args = {"settle"}});
  }

 private:
  Task& task_;
  const Sleeper& sleep_;
};

// The root volume the layout uses (the last one), or nullptr.
const wire::VolumeInfo* LastRoot(const std::vector<wire::VolumeInfo>& vols) {
  const wire::VolumeInfo* root = nullptr;
  for (const auto& v : vols) {
    if (v.UseType == "root") root = &v;
  }
  return root;
}

// How this task's EFI System Partition is laid out. Caller holds Mutex.
EspLayout EspLayoutOf(const std::vector<wire::VolumeInfo>& vols,
                      const std::string& target_firmware) {
  const wire::VolumeInfo* root = LastRoot(vols);
  if (root == nullptr) return EspLayout::kAsAnyVolume;
  return EspLayoutFor(target_firmware, root->Type);
}

// Refuses what the layout of an EFI System Partition cannot honour, before
// any tool runs: the firmware looks for it on the disk it boots, the root's,
// and that disk gets one.
Status CheckEspLayout(const std::vector<wire::VolumeInfo>& vols,
                      EspLayout esp_layout) {
  if (esp_layout != EspLayout::kPartition) return Ok();
  const wire::VolumeInfo* esp = nullptr;
  for (const auto& v : vols) {
    if (!IsEfiSystemPartition(v)) continue;
    if (esp != nullptr) {
      return Errorf(Errc::kInvalid,
                    "volumes {:?} and {:?} are both EFI System Partitions: "
                    "the target disk gets one",
                    esp->Path, v.Path);
    }
    esp = &v;
  }
  const wire::VolumeInfo* root = LastRoot(vols);
  if (esp != nullptr && root != nullptr &&
      esp->MappedDevice != root->MappedDevice) {
    return Errorf(Errc::kInvalid,
                  "EFI System Partition {:?} is mapped to {}, not to the "
                  "root's disk {}: the firmware boots from the root's disk",
                  esp->Path, esp->MappedDevice, root->MappedDevice);
  }
  return Ok();
}

}  // namespace

Status Task::SetupVolumes(std::vector<wire::VolumeInfo> volume_infos,
                          const std::function<Status()>& before_layout) {
  std::lock_guard<std::mutex> lock(Mutex);
  if (volume_infos.empty()) return Error("no volume infos", Errc::kInvalid);
  VolumeInfos = std::move(volume_infos);

  Layout layout(*this, sleep_);
  const bool windows = Lower(HostOsType) == "windows";
  const std::string ntfs = windows ? "ntfs" : "";
  std::optional<wire::VolumeInfo> root;
  std::optional<wire::VolumeInfo> boot;
  std::optional<wire::VolumeInfo> esp;

  // Every volume's device is resolved and checked before any tool runs, so a
  // request refused for one volume has partitioned nothing for another.
  for (auto& vol : VolumeInfos) {
    if (!vol.MappedUuid.empty()) {
      ASSIGN_OR_RETURN(std::string dev,
                       FindDeviceFromUuid(paths_, vol.MappedUuid));
      Logger.Info("Found device from uuid", log::F("TaskID", ID),
                  log::F("UUID", vol.MappedUuid), log::F("Device", dev));
      vol.MappedDevice = dev;
    } else {
      // A device named by the request must be a test device under the
      // configured directory; anything else could aim the partitioner and the
      // block writer at a disk of this machine.
      RETURN_IF_ERROR(CheckUnmappedDevice(paths_, vol.Path, vol.MappedDevice));
      Logger.Info("Vol No MappedUuid, this should only happend for test",
                  log::F("TaskID", ID),
                  log::F("MappedDevice", vol.MappedDevice));
    }
    if (!fs::Exists(vol.MappedDevice))
      return Error("mapeed device not exists: " + vol.MappedDevice, Errc::kNotFound);
  }
  const std::string os_name = Lower(HostOsName);
  // A partition root decides what becomes of the source's EFI System
  // Partition: never a /boot (BIOS GRUB on FAT cannot work) nor a data
  // volume used whole (it would land over the root's partition table).
  const EspLayout esp_layout = EspLayoutOf(VolumeInfos, TargetFirmware);
  RETURN_IF_ERROR(CheckCapacities(VolumeInfos, windows, os_name, esp_layout));
  RETURN_IF_ERROR(CheckEspLayout(VolumeInfos, esp_layout));
  RETURN_IF_ERROR(CheckTargetsOfTask(VolumeInfos, windows, esp_layout));
  if (before_layout) RETURN_IF_ERROR(before_layout());

  for (auto& vol : VolumeInfos) {
    const std::string& dev = vol.MappedDevice;
    if (esp_layout != EspLayout::kAsAnyVolume && IsEfiSystemPartition(vol)) {
      if (esp_layout == EspLayout::kPartition) {
        esp = vol;
      } else {
        Logger.Info("EFI System Partition not written: the target boots BIOS",
                    log::F("TaskID", ID), log::F("Path", vol.Path));
      }
      layout.Refresh(dev);
      continue;
    }
    if (vol.UseType == "root") root = vol;
    if (vol.UseType == "boot") boot = vol;

    if (vol.UseType == "data") {
      VolumeMap[vol.Path] = dev;
      if (windows && vol.Type != "disk") {
        RETURN_IF_ERROR(
            layout.Label(dev, vol.Capacity, "mklabel gpt failed: "));
        ASSIGN_OR_RETURN(
            bool busy,
            layout.PartedAllowBusy(layout.Parted(MkpartArgs(
                dev, "ntfs", "1MiB", MiB(MiBSize(vol.Capacity) + 1)))));
        if (busy) RETURN_IF_ERROR(layout.PartxRetry(dev));
        VolumeMap[vol.Path] = dev + "1";
      }
    }
    layout.Refresh(dev);
  }

  if (!root) return Error("root device not found", Errc::kNotFound);
  int64_t total_size = root->Capacity;
  const bool old_windows = IsOldWindows(os_name);

  if (!boot && SynthesizesBoot(*root, windows, os_name)) {
    wire::VolumeInfo synth;
    synth.Type = "part";
    synth.FileSystem = "NTFS";
    synth.UseType = "boot";
    synth.MappedDevice = root->MappedDevice;
    synth.MappedUuid = root->MappedUuid;
    NeedBootFill = true;
    auto spec = WindowsBootFor(os_name);
    if (!spec)
      return Error("Host os not in gpt boot support: " + HostOsName,
                   Errc::kInvalid);
    synth.Capacity = spec->size_bytes();
    VolumeInfos.insert(VolumeInfos.begin(), synth);
    boot = std::move(synth);
  }

  // Only a boot volume that is a partition shares the root disk; a boot disk
  // used whole leaves the root disk with the root partition alone.
  const bool boot_part = boot && boot->Type != "disk";
  if (boot) {
    if (boot_part) {
      if (boot->MappedDevice != root->MappedDevice) {
        return Error("root and boot device shoud use same volume",
                     Errc::kInvalid);
      }
      total_size += boot->Capacity;  // CheckCapacities: cannot overflow
    } else {
      VolumeMap[boot->Path] = boot->MappedDevice;
    }
  }

  const std::string& root_dev = root->MappedDevice;
  if (root->Type != "disk" && esp_layout == EspLayout::kPartition) {
    // UEFI firmware reads a GPT label whatever the disk's size. The EFI
    // System Partition comes first, then /boot and the root as on BIOS.
    // No other partition gets the boot flag: on a GPT label it makes the
    // partition an EFI System Partition.
    RETURN_IF_ERROR(layout.Label(root_dev, "gpt", "mklabel gpt part failed: "));
    int64_t end = 1;
    int number = 0;
    auto add = [&](const wire::VolumeInfo& vol,
                   const std::string& fs_type) -> Status {
      const int64_t start = end;
      end = start + MiBSize(vol.Capacity);
      ++number;
      RETURN_IF_ERROR(layout.PartedAllowBusy(
          layout.Parted(MkpartArgs(root_dev, fs_type, MiB(start), MiB(end)))));
      VolumeMap[vol.Path] = root_dev + std::to_string(number);
      return Ok();
    };
    if (esp) {
      RETURN_IF_ERROR(add(*esp, "fat32"));
      RETURN_IF_ERROR(
          layout.PartedAllowBusy(layout.Parted(SetBootArgs(root_dev))));
    }
    if (boot_part) RETURN_IF_ERROR(add(*boot, ntfs));
    RETURN_IF_ERROR(add(*root, ntfs));
    RETURN_IF_ERROR(layout.PartxRetry(root_dev));
    layout.Refresh(root_dev);
  } else if (root->Type != "disk") {
    RETURN_IF_ERROR(
        layout.Label(root_dev, total_size, "mklabel gpt part failed: "));
  }

  // Partition 1 starts one MiB in (the boot loader's gap), so it ends one
  // MiB later than the boot volume's size: a partition ending at <B>MiB
  // would hold one MiB less than the volume copied into it, and the boot
  // file system's last MiB (NTFS keeps its backup boot sector there) would
  // not fit. `end` is where the boot partition stops and the root begins.
  int64_t end = 0;
  if (boot_part && esp_layout != EspLayout::kPartition) {
    const std::string& boot_dev = boot->MappedDevice;
    end = MiBSize(boot->Capacity) + 1;
    RETURN_IF_ERROR(layout.PartedAllowBusy(
        layout.Parted(MkpartArgs(boot_dev, ntfs, "1MiB", MiB(end)))));
    VolumeMap[boot->Path] = boot_dev + "1";
    RETURN_IF_ERROR(
        layout.PartedAllowBusy(layout.Parted(SetBootArgs(boot_dev))));
  }

  if (root->Type == "disk") {
    VolumeMap[root->Path] = root_dev;
  } else if (esp_layout != EspLayout::kPartition) {
    const int64_t r = MiBSize(root->Capacity);
    std::vector<std::string> args;
    if (boot_part) {
      args = MkpartArgs(root_dev, ntfs, MiB(end), MiB(end + r));
    } else if (windows && old_windows) {
      args = MkpartArgs(root_dev, "ntfs", "16KiB", MiB(r));
    } else {
      // A lone root partition starts at 1MiB: current parted refuses a start
      // at 0MiB in script mode, and the gap leaves room for the boot loader's
      // core image. The end moves by the same MiB so the partition keeps the
      // source volume's full size.
      args = MkpartArgs(root_dev, ntfs, "1MiB", MiB(r + 1));
    }
    RETURN_IF_ERROR(layout.PartedAllowBusy(layout.Parted(std::move(args))));
    if (boot_part) {
      VolumeMap[root->Path] = root_dev + "2";
    } else {
      VolumeMap[root->Path] = root_dev + "1";
      RETURN_IF_ERROR(
          layout.PartedAllowBusy(layout.Parted(SetBootArgs(root_dev))));
    }
    RETURN_IF_ERROR(layout.PartxRetry(root_dev));
    layout.Refresh(root_dev);
  }

  if (std::string part = root_dev + "1"; !fs::Exists(part)) {
    Logger.Warn("part not exit", log::F("TaskID", ID), log::F("part", part));
  }
  return Ok();
}

Result<std::string> Task::GetBootDevice() {
  std::lock_guard<std::mutex> lock(Mutex);
  // The EFI System Partition of a partition root is no boot volume, even
  // sent as one: boot data belongs on the disk the firmware starts.
  const bool esp_apart =
      EspLayoutOf(VolumeInfos, TargetFirmware) != EspLayout::kAsAnyVolume;
  const wire::VolumeInfo* boot = nullptr;
  const wire::VolumeInfo* root = nullptr;
  for (const auto& v : VolumeInfos) {
    if (esp_apart && IsEfiSystemPartition(v)) continue;
    if (v.UseType == "boot") boot = &v;
    if (v.UseType == "root") root = &v;
  }
  if (boot) return boot->MappedDevice;
  if (root) return root->MappedDevice;
  return Error("root device not found", Errc::kNotFound);
}

Result<std::vector<wire::VolumeInfo>> Task::FindRootDevice() {
  std::lock_guard<std::mutex> lock(Mutex);
  std::vector<wire::VolumeInfo> roots;
  for (const auto& v : VolumeInfos) {
    if (v.UseType != "root") continue;
    if (!fs::Exists(v.MappedDevice)) {
      return Error("root mapeed device not exists: " + v.MappedDevice,
                   Errc::kNotFound);
    }
    roots.push_back(v);
  }
  if (roots.empty()) return Error("root devcie not found", Errc::kNotFound);
  return roots;
}

}  // namespace kestrova::task
