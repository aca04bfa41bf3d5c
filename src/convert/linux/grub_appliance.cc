#include "convert/linux/grub_appliance.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "convert/linux/grub_install.h"

namespace kestrova::convert {
namespace {

using log::Err;
using log::F;

constexpr std::string_view kNoBiosDrive =
    "does not have any corresponding BIOS drive";
constexpr const char* kBootDir = "/boot";
constexpr const char* kCfg = "/boot/grub2/grub.cfg";
constexpr const char* kToolPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Suffixes of the guest files moved aside for grub-mkconfig's run; neither
// ends in ".cfg", which grub-mkconfig would read from /etc/default/grub.d.
constexpr std::string_view kSavedSuffix = ".kestrova-saved";
constexpr std::string_view kOffSuffix = ".kestrova-off";

std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first of `candidates` that is a file inside the guest; "" when none.
Result<std::string> FirstFile(Appliance& a,
                              std::initializer_list<const char*> candidates) {
  for (const char* c : candidates) {
    Result<bool> is = a.IsFile(c);
    if (!is) return Fail(is.error());
    if (*is) return std::string(c);
  }
  return std::string();
}

// A name beside `path` that the guest does not use.
Result<std::string> FreeName(Appliance& a, const std::string& path,
                             std::string_view suffix) {
  for (int i = 0; i < 100; ++i) {
    std::string name = path + std::string(suffix);
    if (i > 0) name += "." + std::to_string(i);
    Result<bool> exists = a.Exists(name);
    if (!exists) return Fail(exists.error());
    Result<bool> link = a.IsSymlink(name);
    if (!link) return Fail(link.error());
    if (!*exists && !*link) return name;
  }
  return Fail(Error("no free name beside " + path));
}

// The guest files changed for grub-mkconfig's run only, and how to put each
// back: a saved copy renamed over the changed file, or a moved file moved
// back.
class MkconfigView {
 public:
  MkconfigView(Appliance& a, const log::Logger& logger)
      : a_(a), logger_(logger) {}
  MkconfigView(const MkconfigView&) = delete;
  MkconfigView& operator=(const MkconfigView&) = delete;
  // A view left without Restore (an error on the way) is put back here.
  ~MkconfigView() { (void)Restore(); }

  Status Prepare() {
    std::vector<std::string> files = {"/etc/default/grub"};
    Result<bool> dir = a_.IsDir("/etc/default/grub.d");
    if (!dir) return dir.error();
    if (*dir) {
      Result<std::vector<std::string>> names = a_.List("/etc/default/grub.d");
      if (!names) return names.error();
      std::sort(names->begin(), names->end());
      for (const std::string& n : *names) {
        if (n.size() > 4 && n.ends_with(".cfg")) {
          files.push_back("/etc/default/grub.d/" + n);
        }
      }
    }
    for (const std::string& f : files) {
      // A link is skipped: writing through it would change the file it
      // names, which the restore (of the link) would not put back. The
      // moved-aside os-probers cover what its settings may say.
      Result<bool> link = a_.IsSymlink(f);
      if (!link) return link.error();
      Result<bool> file = a_.IsFile(f);
      if (!file) return file.error();
      if (*link || !*file) continue;
      Result<std::string> content = a_.ReadFile(f);
      if (!content) return content.error();
      Result<std::string> saved = FreeName(a_, f, kSavedSuffix);
      if (!saved) return saved.error();
      RETURN_IF_ERROR(a_.Copy(f, *saved));
      undo_.push_back({*saved, f});
      RETURN_IF_ERROR(a_.WriteFile(f, DefaultsForMkconfig(*content)));
    }
    std::string path = kToolPath;
    for (size_t start = 0; start < path.size();) {
      size_t colon = path.find(':', start);
      if (colon == std::string::npos) colon = path.size();
      const std::string prober =
          path.substr(start, colon - start) + "/os-prober";
      start = colon + 1;
      // /sbin may lead to /usr/sbin: one already moved is gone here.
      Result<bool> link = a_.IsSymlink(prober);
      if (!link) return link.error();
      Result<bool> file = a_.IsFile(prober);
      if (!file) return file.error();
      if (!*link && !*file) continue;
      Result<std::string> off = FreeName(a_, prober, kOffSuffix);
      if (!off) return off.error();
      RETURN_IF_ERROR(a_.Rename(prober, *off));
      undo_.push_back({*off, prober});
    }
    return Ok();
  }

  // Puts back every file, latest change first; reports the first failure
  // (and logs each).
  Status Restore() {
    std::optional<Error> first;
    while (!undo_.empty()) {
      auto [from, to] = undo_.back();
      undo_.pop_back();
      if (Status st = a_.Rename(from, to); !st) {
        logger_.Error("restore grub file failed", F("file", to),
                      F("saved", from), Err(st.error()));
        if (!first) first = st.error();
      }
    }
    if (first) return *first;
    return Ok();
  }

 private:
  Appliance& a_;
  const log::Logger& logger_;
  std::vector<std::pair<std::string, std::string>> undo_;
};

}  // namespace

// The device.map retry of the installer: "(hd<n+1>)   <disk>" appended to
// the first device.map of the boot directory unless it names the disk.
Status AddDiskToDeviceMapInAppliance(Appliance& a, const log::Logger& logger,
                                     const std::string& disk) {
  Result<std::string> file =
      FirstFile(a, {"/boot/grub/device.map", "/boot/grub2/device.map"});
  if (!file) return file.error();
  if (file->empty()) {
    return Error("Can not find device.map file!", Errc::kNotFound);
  }
  Result<std::string> content = a.ReadFile(*file);
  if (!content) {
    logger.Error("Reading device.map file failed!", F("file", *file),
                 Err(content.error()));
    return content.error();
  }
  DeviceMapScan scan = ScanDeviceMap(*content, disk);
  if (scan.listed) {
    logger.Info("root device is already in device.map.");
    return Ok();
  }
  if (scan.bad_number) {
    logger.Error("convert string %s to int failed!", F("string", scan.bad_text),
                 F("line", scan.bad_line), Err(*scan.bad_number));
    return *scan.bad_number;
  }
  std::string text = *content;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += DeviceMapEntry(scan.drive, disk);
  if (Status st = a.WriteFile(*file, text); !st) {
    logger.Error("write root device to device.map failed!", F("file", *file),
                 Err(st.error()));
    return st.error();
  }
  return Ok();
}


GuestUnmount::~GuestUnmount() {
  if (Status st = a_.UmountAll(); !st) {
    logger_.Error("v2v umount boot dir failed", Err(st.error()));
  }
}

Status MountGuestBoot(Appliance& a, const log::Logger& logger,
                      bool separateboot) {
  const std::string disk = a.Drive(0);
  const std::string boot_part = disk + "1";
  const std::string root_part = separateboot ? disk + "2" : boot_part;
  if (separateboot) {
    if (Status st = a.Mount(root_part, "/"); !st) {
      logger.Error("mount root dir failed", Err(st.error()),
                   F("device", root_part));
      return st.error();
    }
    Result<bool> has_boot = a.IsDir(kBootDir);
    if (!has_boot) return has_boot.error();
    if (!*has_boot) {
      return Error("install GRUB: the root file system on " + root_part +
                   " has no /boot");
    }
    if (Status st = a.Mount(boot_part, kBootDir); !st) {
      logger.Error("mount boot dir failed", Err(st.error()),
                   F("device", boot_part), F("dir", kBootDir));
      return st.error();
    }
  } else if (Status st = a.Mount(boot_part, "/"); !st) {
    logger.Error("mount boot dir failed", Err(st.error()),
                 F("device", boot_part), F("dir", "/"));
    return st.error();
  }

  return Ok();
}

std::string ReplaceRootParameter(std::string_view cfg, std::string_view from,
                                 std::string_view to) {
  if (from.empty()) return std::string(cfg);
  std::string out;
  out.reserve(cfg.size());
  size_t pos = 0;
  for (size_t hit; (hit = cfg.find(from, pos)) != std::string_view::npos;) {
    const size_t end = hit + from.size();
    const bool bounded = end == cfg.size() || cfg[end] == ' ' ||
                         cfg[end] == '\t' || cfg[end] == '\n' ||
                         cfg[end] == '\r' || cfg[end] == '"' ||
                         cfg[end] == '\'';
    out.append(cfg.substr(pos, hit - pos));
    out.append(bounded ? to : from);
    pos = end;
  }
  out.append(cfg.substr(pos));
  return out;
}

std::string DefaultsForMkconfig(std::string_view content) {
  std::string out(content);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out +=
      "# The conversion keeps os-prober off and names the root by device.\n"
      "GRUB_DISABLE_OS_PROBER=true\n"
      "GRUB_DISABLE_LINUX_UUID=true\n"
      "GRUB_DISABLE_LINUX_PARTUUID=true\n";
  return out;
}

Result<GrubApplianceOutcome> InstallGrub2InAppliance(
    Appliance& a, const log::Logger& logger,
    const GrubApplianceOptions& options) {
  GrubApplianceOutcome outcome;
  const std::string disk = a.Drive(0);
  const std::string boot_part = disk + "1";
  Result<std::vector<std::string>> parts = a.Partitions();
  if (!parts) return Fail(parts.error());
  auto has = [&](const std::string& p) {
    return std::find(parts->begin(), parts->end(), p) != parts->end();
  };
  if (!has(boot_part)) {
    return Fail(Error("install GRUB: " + disk + " has no partition 1",
                      Errc::kNotFound));
  }
  const bool separateboot = has(disk + "2");
  const std::string root_part = separateboot ? disk + "2" : boot_part;

  GuestUnmount unmount(a, logger);
  if (Status st = MountGuestBoot(a, logger, separateboot); !st) {
    return Fail(st.error());
  }

  // The guest's own installer when the guest has GRUB 2 for BIOS: its boot
  // code then matches the modules and the grub-mkconfig it ships.
  Result<std::string> modules = FirstFile(
      a, {"/usr/lib/grub/i386-pc/boot.img", "/usr/lib/grub2/i386-pc/boot.img"});
  if (!modules) return Fail(modules.error());
  std::string installer;
  if (!modules->empty()) {
    Result<std::string> tool =
        FirstFile(a, {"/usr/sbin/grub2-install", "/sbin/grub2-install",
                      "/usr/sbin/grub-install", "/sbin/grub-install"});
    if (!tool) return Fail(tool.error());
    installer = *tool;
  }
  outcome.installer = installer.empty() ? "appliance" : installer;
  logger.Info("grub2-install to", F("bootDevice", disk), F("dir", kBootDir),
              F("installer", outcome.installer));

  for (const char* dir : {"/boot/grub", "/boot/grub2"}) {
    if (Status st = a.RemoveAll(dir); !st) {
      logger.Error(
          Base(dir) == "grub" ? "remove grub failed" : "remove grub2 failed",
          Err(st.error()), F("grubdir", kBootDir));
      return Fail(st.error());
    }
  }

  auto install = [&]() -> Status {
    if (installer.empty()) {
      return a.GrubInstall("/", disk, options.install_limit);
    }
    Result<std::string> out = a.Command(
        {installer, "--target=i386-pc", "--boot-directory=/boot", disk},
        options.install_limit);
    if (!out) return out.error();
    return Ok();
  };
  Status installed = install();
  if (!installed &&
      installed.error().text().find(kNoBiosDrive) != std::string::npos) {
    logger.Warn(
        "grub install failed due to not find any corresponding BIOS drive, "
        "try again after modify device map.");
    if (Status st = AddDiskToDeviceMapInAppliance(a, logger, disk); !st) {
      installed = st;
    } else {
      installed = install();
    }
  }
  if (!installed) {
    logger.Error("grub install failed", Err(installed.error()));
    return Fail(installed.error());
  }

  // An installer that names its directory grub2 is read there by the
  // system's own tools; one that used grub gets grub2 as a link to it.
  Result<bool> grub2_link = a.IsSymlink("/boot/grub2");
  if (!grub2_link) return Fail(grub2_link.error());
  Result<bool> grub2_dir = a.IsDir("/boot/grub2");
  if (!grub2_dir) return Fail(grub2_dir.error());
  if (*grub2_link || !*grub2_dir) {
    Result<bool> grub_dir = a.IsDir("/boot/grub");
    if (!grub_dir) return Fail(grub_dir.error());
    if (!*grub_dir) {
      Error err(
          "grub install: the installer left no /boot/grub or "
          "/boot/grub2");
      logger.Error("grub install failed", Err(err));
      return Fail(err);
    }
    if (*grub2_link) RETURN_IF_ERROR(a.RemoveAll("/boot/grub2"));
    RETURN_IF_ERROR(a.Symlink("grub", "/boot/grub2"));
  }

  Result<std::string> mkconfig =
      FirstFile(a, {"/usr/sbin/grub2-mkconfig", "/sbin/grub2-mkconfig",
                    "/usr/sbin/grub-mkconfig", "/sbin/grub-mkconfig"});
  if (!mkconfig) return Fail(mkconfig.error());
  if (mkconfig->empty()) {
    Error err(
        "grub2-mkconfig: the system has no grub2-mkconfig or "
        "grub-mkconfig");
    logger.Error("config grub2 failed", F("bootDevice", disk), F("dir", kCfg),
                 Err(err));
    return Fail(err);
  }
  outcome.mkconfig = *mkconfig;
  Result<std::string> env = FirstFile(a, {"/usr/bin/env", "/bin/env"});
  if (!env) return Fail(env.error());
  if (env->empty()) {
    Error err("grub2-mkconfig: the system has no env program");
    logger.Error("config grub2 failed", F("bootDevice", disk), F("dir", kCfg),
                 Err(err));
    return Fail(err);
  }

  logger.Info("grub2-mkconfig", F("bootDevice", disk), F("dir", kCfg),
              F("tool", *mkconfig));
  {
    MkconfigView view(a, logger);
    Status made = view.Prepare();
    if (made) {
      Result<std::string> out =
          a.Command({*env, "-i", std::string("PATH=") + kToolPath, "LC_ALL=C",
                     "GRUB_DISABLE_OS_PROBER=true", *mkconfig, "-o", kCfg},
                    options.mkconfig_limit);
      if (!out) made = out.error();
    }
    Status restored = view.Restore();
    if (!made) {
      logger.Error("config grub2 failed", F("bootDevice", disk), F("dir", kCfg),
                   Err(made.error()));
      return Fail(made.error());
    }
    if (!restored) return Fail(restored.error());
  }
  Result<bool> written = a.IsFile(kCfg);
  if (!written) return Fail(written.error());
  if (!*written) {
    Error err("grub2-mkconfig: " + *mkconfig + " wrote no " + kCfg);
    logger.Error("config grub2 failed", F("bootDevice", disk), F("dir", kCfg),
                 Err(err));
    return Fail(err);
  }

  const std::string md = Base(root_part);
  Result<std::string> uuid = a.VfsUuid(root_part);
  if (uuid && uuid->empty()) {
    uuid = Error("vfs-uuid " + root_part + ": the file system has no UUID",
                 Errc::kNotFound);
  }
  if (!uuid) {
    logger.Error("get root device uuid failed", F("rootDevice", md),
                 Err(uuid.error()));
    return Fail(uuid.error());
  }
  outcome.root_uuid = *uuid;

  Result<std::string> cfg = a.ReadFile(kCfg);
  if (!cfg) {
    logger.Error("replace vda failed", F("bootDevice", disk), F("dir", kCfg),
                 Err(cfg.error()));
    return Fail(cfg.error());
  }
  const std::string by_device = "root=/dev/" + md;
  // A guest whose tool named the root by UUID despite the settings: the same
  // rules apply to it as to one that named the device.
  std::string text =
      ReplaceRootParameter(*cfg, "root=UUID=" + *uuid, by_device);
  if (options.needmodifynic) {
    text = ReplaceRootParameter(text, by_device,
                                by_device + " net.ifnames=0 biosdevname=0");
  }
  text = ReplaceRootParameter(text, by_device, "root=UUID=" + *uuid);
  if (Status st = a.WriteFile(kCfg, text); !st) {
    logger.Error("replace vda failed", F("bootDevice", disk), F("dir", kCfg),
                 Err(st.error()));
    return Fail(st.error());
  }

  const std::string etc_cfg = "/etc/grub2.cfg";
  Result<bool> etc_exists = a.Exists(etc_cfg);
  if (!etc_exists) return Fail(etc_exists.error());
  Result<bool> etc_link = a.IsSymlink(etc_cfg);
  if (!etc_link) return Fail(etc_link.error());
  if (!*etc_exists && !*etc_link) {
    // cp -a: the copy keeps grub.cfg's permission bits (it may hold
    // password hashes).
    if (Status st = a.Copy(kCfg, etc_cfg); !st) {
      logger.Error("copy grub2.cfg file failed", F("source", kCfg),
                   F("destination", etc_cfg), Err(st.error()));
      return Fail(st.error());
    }
  }
  return outcome;
}

}  // namespace kestrova::convert
