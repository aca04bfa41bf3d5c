#include "convert/linux/grub_install.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <filesystem>

#include "common/fs.h"
#include "convert/disk/disk.h"
#include "convert/linux/grub_appliance.h"
#include "log/logger.h"

namespace kestrova::convert {
namespace {

using log::Err;
using log::F;

constexpr std::string_view kNoBiosDrive =
    "does not have any corresponding BIOS drive";
// Bound of a guest's own legacy installer and of the appliance's GRUB.
constexpr std::chrono::seconds kInstallLimit{600};

struct TaskFacts {
  std::string HostOsName;
  std::string KernelVer;
  bool LowRedHatVersion = false;
};

TaskFacts ReadTask(const Context& ctx) {
  std::lock_guard<std::mutex> lock(ctx.task->Mutex);
  return {ctx.task->HostOsName, ctx.task->KernelVer,
          ctx.task->LowRedHatVersion};
}

// strconv.Atoi's reading of a decimal int: optional sign, digits only.
Result<int64_t> Atoi(const std::string& text) {
  auto syntax = [&] {
    return Error("strconv.Atoi: parsing \"" + text + "\": invalid syntax",
                 Errc::kInvalid);
  };
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return syntax();
  const bool negative = text[0] == '-';
  uint64_t limit = negative ? uint64_t{1} << 63
                            : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t v = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return syntax();
    if (overflow) continue;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (limit - digit) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + digit;
  }
  if (overflow) {
    return Error("strconv.Atoi: parsing \"" + text + "\": value out of range",
                 std::make_error_code(std::errc::result_out_of_range));
  }
  // Two's complement conversion: well defined for the magnitude 2^63 too.
  return negative ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
}

// The first of `paths` that is a file in the guest, or "".
Result<std::string> FirstFile(Appliance& a,
                              std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    ASSIGN_OR_RETURN(bool file, a.IsFile(p));
    if (file) return std::string(p);
  }
  return std::string();
}

// The guest's own legacy installer, when it carries the whole of GRUB
// legacy (the grub shell, the installer and stage files) and no GRUB 2.
Result<std::string> LegacyInstaller(Appliance& a) {
  ASSIGN_OR_RETURN(std::string installer,
                   FirstFile(a, {"/sbin/grub-install", "/usr/sbin/grub-install"}));
  ASSIGN_OR_RETURN(std::string shell, FirstFile(a, {"/sbin/grub", "/usr/sbin/grub"}));
  if (installer.empty() || shell.empty()) return std::string();
  bool stage = false;
  for (const char* base : {"/usr/lib/grub", "/usr/share/grub", "/lib/grub"}) {
    ASSIGN_OR_RETURN(bool dir, a.IsDir(base));
    if (!dir) continue;
    ASSIGN_OR_RETURN(std::vector<std::string> arches, a.List(base));
    for (const std::string& arch : arches) {
      ASSIGN_OR_RETURN(bool f, a.IsFile(std::string(base) + "/" + arch + "/stage1"));
      stage = stage || f;
    }
  }
  // A GRUB 2 installer is no legacy one, whatever else lies around.
  ASSIGN_OR_RETURN(bool grub2, a.Exists("/usr/lib/grub/i386-pc/normal.mod"));
  if (!stage || grub2) return std::string();
  return installer;
}

// What the conversion's GRUB 2 boot code reads when the guest has no GRUB
// legacy of its own: the legacy menu, through GRUB 2's legacy support. Its
// kernel lines load through linux16 on BIOS, which nothing loads on demand.
constexpr std::string_view kLegacyBridge =
    "# The conversion put GRUB 2 boot code on this disk; it reads the legacy\n"
    "# menu (menu.lst, else grub.conf) of this directory.\n"
    "insmod legacycfg\n"
    "insmod linux16\n"
    "legacy_configfile $prefix/menu.lst\n"
    "legacy_configfile $prefix/grub.conf\n";

Status InstallLegacy(const Context& ctx, Appliance& a,
                     const std::string& mappedDevice, const std::string& disk) {
  ASSIGN_OR_RETURN(PartitionLayout layout, ReadPartitionLayout(a, disk));
  GuestUnmount unmount(a, ctx.logger);
  RETURN_IF_ERROR(MountGuestBoot(a, ctx.logger, layout));
  const std::string grubDir = "/boot";
  ctx.logger.Info("grub-install to", F("bootDevice", mappedDevice),
                  F("dir", grubDir));
  if (Status st = a.RemoveAll(grubDir + "/grub/device.map"); !st) {
    ctx.logger.Error("remove device.map failed", Err(st.error()),
                     F("grubdir", grubDir));
    return st;
  }

  ASSIGN_OR_RETURN(std::string installer, LegacyInstaller(a));
  auto install = [&]() -> Status {
    if (installer.empty()) return a.GrubInstall("/", disk, kInstallLimit);
    // The guest's own GRUB legacy, inside the guest, as its distribution
    // would run it, on a name of the disk the kernel's order cannot change.
    auto out = a.Command({installer, "--no-floppy", a.ProgramDevice(disk)},
                         kInstallLimit);
    if (!out) return out.error();
    return Ok();
  };
  Status installed = install();
  if (!installed &&
      installed.error().text().find(kNoBiosDrive) != std::string::npos) {
    ctx.logger.Warn(
        "grub install failed due to not find any corresponding BIOS drive, "
        "try again after modify device map.");
    installed = AddDiskToDeviceMapInAppliance(a, ctx.logger, disk);
    if (installed) installed = install();
  }
  if (!installed) {
    ctx.logger.Error("grub install failed", Err(installed.error()));
    return installed;
  }

  ctx.logger.Info("grub-mkconfig", F("bootDevice", mappedDevice),
                  F("dir", grubDir));
  if (Status st = buildGrub(ctx, grubDir, mappedDevice); !st) {
    ctx.logger.Error("config grub failed", F("bootDevice", mappedDevice),
                     F("dir", grubDir), Err(st.error()));
    return st;
  }
  if (installer.empty()) {
    if (Status st = a.WriteFile(grubDir + "/grub/grub.cfg", kLegacyBridge);
        !st) {
      ctx.logger.Error("config grub failed", F("bootDevice", mappedDevice),
                       F("dir", grubDir), Err(st.error()));
      return st;
    }
  }
  return Ok();
}

}  // namespace

Status installGrub(const Context& ctx, bool isgrub2, bool needmodifynic,
                   const std::string& mappedDevice, const std::string& bootDir,
                   const std::string& rootDir) {
  (void)bootDir;
  (void)rootDir;
  ASSIGN_OR_RETURN(std::string disk, GuestDevice(ctx, mappedDevice));
  Appliance& a = *ctx.appliance;
  // The GRUB steps work on the appliance's first drive, where the run puts
  // the root's disk.
  if (disk != a.Drive(0)) {
    return Error("install GRUB: " + mappedDevice +
                 " is not the first drive of the conversion appliance");
  }
  const bool uefi = ctx.firmware == kFirmwareUefi;
  if (!isgrub2 && uefi) {
    Error err("install GRUB: GRUB legacy cannot boot a UEFI target");
    ctx.logger.Error("grub install failed", Err(err));
    return err;
  }
  if (!isgrub2) return InstallLegacy(ctx, a, mappedDevice, disk);
  GrubApplianceOptions options;
  options.needmodifynic = needmodifynic;
  options.firmware = ctx.firmware;
  const std::string efi_dir = ctx.WorkPath("efi_" + ctx.ID());
  options.efi_image = [&] { return BuildEfiImage(ctx, efi_dir); };
  auto outcome = InstallGrub2InAppliance(a, ctx.logger, options);
  std::error_code ec;
  std::filesystem::remove_all(efi_dir, ec);
  if (!outcome) return outcome.error();
  return Ok();
}

Result<std::string> BuildEfiImage(const Context& ctx, const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!std::filesystem::create_directory(dir, ec)) {
    return Fail(Error("grub-mkstandalone: mkdir " + dir + ": " +
                      (ec ? ec.message() : std::string("exists"))));
  }
  const std::string cfg = dir + "/embedded.cfg";
  const std::string image = dir + "/BOOTX64.EFI";
  // The image carries every module in its memory disk; the configuration
  // beside it on the ESP says which file system holds the guest's own.
  RETURN_IF_ERROR(fs::WriteFile(cfg, "configfile $cmdpath/grub.cfg\n", 0644));
  proc::RunResult r = ctx.runner->Run(proc::Command{
      .program = "grub-mkstandalone",
      .args = {"-O", "x86_64-efi", "-o", image, "--locales=", "--fonts=",
               "--themes=", "boot/grub/grub.cfg=" + cfg},
      .c_locale = true});
  if (!r.ok()) return Fail(ToolError(*r.error, r.output));
  return image;
}

std::string FillGrubTemplate(std::string text, const GrubTemplateValues& v) {
  // One word after the other over the text so far, as the template has
  // always been filled.
  const std::pair<std::string_view, const std::string*> words[] = {
      {"OSNAME", &v.osname}, {"KERNELVER", &v.kernelver},
      {"VMLINUZ", &v.vmlinuz}, {"INITRD", &v.initrd}, {"ROOT", &v.root}};
  for (const auto& [word, value] : words) {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(word, pos)) != std::string::npos;
         pos = hit + word.size()) {
      out.append(text, pos, hit - pos);
      out.append(*value);
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

Status buildGrub(const Context& ctx, const std::string& grubDir,
                 const std::string& mappedDevice) {
  const TaskFacts t = ReadTask(ctx);
  ctx.logger.Info("start to build grub", F("TaskID", ctx.ID()),
                  F("osname", t.HostOsName), F("kernelver", t.KernelVer),
                  F("grubdir", grubDir), F("mappeddevice", mappedDevice));
  ASSIGN_OR_RETURN(std::string disk, GuestDevice(ctx, mappedDevice));
  Appliance& a = *ctx.appliance;

  const std::string dir = grubDir + "/grub";
  const std::string conf = dir + "/grub.conf";
  for (const char* name : {"/grub.cfg", "/grub.conf", "/menu.lst"}) {
    (void)a.RemoveAll(dir + name);
  }
  ASSIGN_OR_RETURN(PartitionLayout layout, ReadPartitionLayout(a, disk));
  const bool separateboot = layout.boot != 0;
  // Paths GRUB resolves on the file system it boots from: the boot partition
  // itself, or the root file system with its boot/ directory.
  const std::string prefix = separateboot ? "" : "boot/";
  GrubTemplateValues v;
  v.osname = t.HostOsName;
  v.kernelver = t.KernelVer;
  v.vmlinuz = prefix + "vmlinuz-" + t.KernelVer;
  if (t.LowRedHatVersion) {
    v.initrd = prefix + "initrd-" + t.KernelVer + ".img";
  } else {
    ASSIGN_OR_RETURN(bool initramfs,
                     a.Exists(grubDir + "/initramfs-" + t.KernelVer + ".img"));
    v.initrd = prefix + (initramfs ? "initramfs-" + t.KernelVer + ".img"
                                   : "initrd.img-" + t.KernelVer);
  }
  if (t.LowRedHatVersion) {
    v.root = separateboot ? "/dev/vda2" : "/dev/vda1";
  } else {
    const std::string part = PartitionPath(mappedDevice, layout.root);
    Result<std::string> uuid = getDevUuid(ctx, part);
    if (!uuid) {
      ctx.logger.Error("get root device uuid failed", F("rootDevice", part),
                       Err(uuid.error()));
      return uuid.error();
    }
    v.root = "UUID=" + *uuid;
  }

  // The template is this machine's own file; only its filled copy goes in.
  Result<std::string> text = fs::ReadFile(ctx.paths.grub_legacy_template);
  Status written = text ? a.WriteFile(conf, FillGrubTemplate(*text, v))
                        : Status(text.error());
  if (!written) {
    ctx.logger.Error("cp template grub.conf failed", F("TaskID", ctx.ID()),
                     F("grubdir", grubDir), Err(written.error()));
    return written;
  }
  if (Status st = a.Symlink("grub.conf", dir + "/menu.lst"); !st) {
    ctx.logger.Error("link menu.lst to grub.conf failed", F("TaskID", ctx.ID()),
                     F("grubdir", grubDir), Err(st.error()));
    return st;
  }
  return Ok();
}

DeviceMapScan ScanDeviceMap(std::string_view content,
                            std::string_view mappedDevice) {
  DeviceMapScan scan;
  size_t start = 0;
  for (size_t nl; (nl = content.find('\n', start)) != std::string_view::npos;
       start = nl + 1) {
    std::string_view line = content.substr(start, nl - start);
    if (line.find(mappedDevice) != std::string_view::npos) {
      scan.listed = true;
      return scan;
    }
    size_t hd = line.find("hd");
    size_t paren = line.find(')');
    if (hd == std::string_view::npos || paren == std::string_view::npos ||
        paren < hd + 2) {
      continue;
    }
    std::string text(line.substr(hd + 2, paren - hd - 2));
    Result<int64_t> n = Atoi(text);
    if (!n) {
      scan.bad_number = n.error();
      scan.bad_text = std::move(text);
      scan.bad_line = std::string(line);
      return scan;
    }
    scan.drive = *n;
  }
  return scan;
}

std::string DeviceMapEntry(int64_t last_drive, std::string_view mappedDevice) {
  // Wrapping add: a drive number at the type's limit must not be undefined.
  int64_t next = static_cast<int64_t>(static_cast<uint64_t>(last_drive) + 1);
  return "(hd" + std::to_string(next) + ")   " + std::string(mappedDevice) +
         "\n";
}

}  // namespace kestrova::convert
