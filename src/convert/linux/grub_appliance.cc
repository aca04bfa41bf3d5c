/*
 * Makes a converted Linux guest's disk bootable with GRUB 2, working on the guest's file systems
 * through the Appliance interface. InstallGrub2InAppliance drives the work: it reads the partition
 * layout, mounts the guest, puts in a BIOS or UEFI boot loader, makes /boot/grub2 usable, runs the
 * guest's own grub-mkconfig and rewrites the root parameter in the resulting grub.cfg. The order
 * matters, because the configuration is written into a directory that the loader step leaves, and
 * the UEFI stub points at that directory. Guest files altered just for the grub-mkconfig run are
 * put back by MkconfigView, and GuestUnmount unmounts on return. Expected failures travel back as
 * Status or Result values.
 */
#include "convert/linux/grub_appliance.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "convert/linux/grub_install.h"

namespace kestrova::convert {
namespace {

using log::Err;
using log::F;

// Looked up as a substring of the installer's error text; a match is what leads
// InstallBiosBootCode to amend device.map and try once more.
constexpr std::string_view kNoBiosDrive =
    "does not have any corresponding BIOS drive";
constexpr const char* kBootDir = "/boot";
constexpr const char* kCfg = "/boot/grub2/grub.cfg";
// Serves twice: as the PATH handed to grub-mkconfig and as the list of directories searched for
// os-prober. Keeping one string for both means a prober that the tool could find by PATH is also
// one that Prepare looks for.
constexpr const char* kToolPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Suffixes of the guest files moved aside for grub-mkconfig's run; neither
// ends in ".cfg", which grub-mkconfig would read from /etc/default/grub.d.
constexpr std::string_view kSavedSuffix = ".kestrova-saved";
constexpr std::string_view kOffSuffix = ".kestrova-off";

// The part after the last slash, so "/dev/sda2" gives "sda2"; a path with no slash comes back
// whole.
std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first of `candidates` that is a file inside the guest; "" when none.
Result<std::string> FirstFile(Appliance& a,
                              std::initializer_list<const char*> candidates) {
  // The order of the candidates is the order of preference. A failed check ends the search with an
  // error instead of moving on, so callers can tell "none there" (an empty string) from "could not
  // look".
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
  // For "/etc/default/grub" the names tried are "/etc/default/grub.kestrova-saved", then the same
  // with ".1", ".2" and so on to ".99". After these 100 names it gives up.
  for (int i = 0; i < 100; ++i) {
    std::string name = path + std::string(suffix);
    if (i > 0) name += "." + std::to_string(i);
    Result<bool> exists = a.Exists(name);
    if (!exists) return Fail(exists.error());
    // Links are checked separately so that a link whose target is missing still counts as taken;
    // using its name would destroy the link.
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
  // Not copyable: a second view with the same undo list would rename the same files again, after
  // they had already been put back.
  MkconfigView(const MkconfigView&) = delete;
  MkconfigView& operator=(const MkconfigView&) = delete;
  // A view left without Restore (an error on the way) is put back here.
  ~MkconfigView() { (void)Restore(); }

  // Makes the temporary changes in two steps: first the settings files get the lines of
  // DefaultsForMkconfig, then each os-prober on kToolPath is renamed. It can fail halfway; the
  // undo list then holds just what was done so far, and Restore puts that back.
  Status Prepare() {
    std::vector<std::string> files = {"/etc/default/grub"};
    Result<bool> dir = a_.IsDir("/etc/default/grub.d");
    if (!dir) return dir.error();
    if (*dir) {
      Result<std::vector<std::string>> names = a_.List("/etc/default/grub.d");
      if (!names) return names.error();
      std::sort(names->begin(), names->end());
      for (const std::string& n : *names) {
        // The length test leaves out a file named just ".cfg". Each drop-in gets the settings as
        // well as the main file, since one read later could otherwise set them back.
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
      // Missing files are passed over too, so no settings file is created that would then have to
      // be deleted afterwards.
      if (*link || !*file) continue;
      Result<std::string> content = a_.ReadFile(f);
      if (!content) return content.error();
      Result<std::string> saved = FreeName(a_, f, kSavedSuffix);
      if (!saved) return saved.error();
      RETURN_IF_ERROR(a_.Copy(f, *saved));
      // Recorded between the copy and the write: if the write fails halfway, the original is
      // already on the list and comes back. Recorded before the copy, a failed copy would leave an
      // entry with no file to rename.
      undo_.push_back({*saved, f});
      RETURN_IF_ERROR(a_.WriteFile(f, DefaultsForMkconfig(*content)));
    }
    std::string path = kToolPath;
    for (size_t start = 0; start < path.size();) {
      size_t colon = path.find(':', start);
      // The last directory has no colon after it, so the end of the string stands in. The next
      // start is then one past the size, which ends the loop.
      if (colon == std::string::npos) colon = path.size();
      const std::string prober =
          path.substr(start, colon - start) + "/os-prober";
      start = colon + 1;
      // /sbin may lead to /usr/sbin: one already moved is gone here.
      Result<bool> link = a_.IsSymlink(prober);
      if (!link) return link.error();
      Result<bool> file = a_.IsFile(prober);
      if (!file) return file.error();
      // A link named os-prober is moved aside as well, even when its target is missing. Renaming
      // changes the link itself and not the file it leads to, so unlike the settings files it
      // needs no exception.
      if (!*link && !*file) continue;
      Result<std::string> off = FreeName(a_, prober, kOffSuffix);
      if (!off) return off.error();
      RETURN_IF_ERROR(a_.Rename(prober, *off));
      // Added after the rename has succeeded, since the entry names the new place of the file and
      // Restore would find nothing there otherwise.
      undo_.push_back({*off, prober});
    }
    return Ok();
  }

  // Puts back every file, latest change first; reports the first failure
  // (and logs each).
  Status Restore() {
    std::optional<Error> first;
    while (!undo_.empty()) {
      // The pair is copied out before pop_back destroys the entry. Popping first also means that
      // an entry is tried once: after an explicit call, the destructor's call finds an empty list
      // and does nothing.
      auto [from, to] = undo_.back();
      undo_.pop_back();
      if (Status st = a_.Rename(from, to); !st) {
        logger_.Error("restore grub file failed", F("file", to),
                      F("saved", from), Err(st.error()));
        // Keeps the first error but carries on with the rest, so one file that can't be renamed
        // does not leave the others in their changed state.
        if (!first) first = st.error();
      }
    }
    if (first) return *first;
    return Ok();
  }

 private:
  Appliance& a_;
  const log::Logger& logger_;
  // Pairs of {name now, name to return to}. For a settings file the first is the saved copy, for
  // an os-prober the moved file itself; a single rename from first to second undoes either.
  std::vector<std::pair<std::string, std::string>> undo_;
};

}  // namespace

// The device.map retry of the installer: "(hd<n+1>)   <disk>" appended to
// the first device.map of the boot directory unless it names the disk.
Status AddDiskToDeviceMapInAppliance(Appliance& a, const log::Logger& logger,
                                     const std::string& disk) {
  // InstallBiosBootCode removes both directories before its first attempt, so when it calls this,
  // a map found here was written since then. With no map at all there is nothing to extend, and
  // the retry is given up with kNotFound.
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
  // The guest's installer reads the map with the kernel's view of /dev.
  const std::string device = a.ProgramDevice(disk);
  DeviceMapScan scan = ScanDeviceMap(*content, device);
  // Tested before bad_number, so a map that already names the disk is accepted without looking at
  // a number the scan could not convert. The caller still runs the installer again after this Ok.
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
  // Without this, a map whose last line lacks its newline would have the new entry glued to that
  // line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += DeviceMapEntry(scan.drive, device);
  if (Status st = a.WriteFile(*file, text); !st) {
    logger.Error("write root device to device.map failed!", F("file", *file),
                 Err(st.error()));
    return st.error();
  }
  return Ok();
}


// A destructor has no way to return an error, so a failed unmount is logged and does not change
// the result of the installation.
GuestUnmount::~GuestUnmount() {
  if (Status st = a_.UmountAll(); !st) {
    logger_.Error("v2v umount boot dir failed", Err(st.error()));
  }
}

// Mounts from the top down: root, then /boot, then the ESP at /boot/efi, because each mount point
// lies in the file system mounted before it. On failure the earlier mounts stay in place; the
// caller must hold a GuestUnmount to undo them.
Status MountGuestBoot(Appliance& a, const log::Logger& logger,
                      const PartitionLayout& layout, bool esp) {
  const std::string disk = a.Drive(0);
  // Partition names are the disk name with the number put straight after it: "/dev/sda" and 3 give
  // "/dev/sda3".
  const std::string root_part = disk + std::to_string(layout.root);
  const std::string boot_part = disk + std::to_string(layout.BootHolder());
  // A boot number of 0 means that the guest has no separate /boot partition; one mount at / then
  // serves for both.
  if (layout.boot != 0) {
    if (Status st = a.Mount(root_part, "/"); !st) {
      logger.Error("mount root dir failed", Err(st.error()),
                   F("device", root_part));
      return st.error();
    }
    // Checked first so that a root file system without a /boot directory gives an error naming the
    // partition, not just a failed mount. The directory is not created, unlike /boot/efi below.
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
  if (esp) {
    const std::string esp_part = disk + std::to_string(layout.esp);
    constexpr char kEspDir[] = "/boot/efi";
    Result<bool> dir = a.IsDir(kEspDir);
    if (!dir) return dir.error();
    // Runs after /boot is mounted, so with a separate boot partition the new directory is made
    // there and not hidden beneath the mount.
    if (!*dir) RETURN_IF_ERROR(a.MkdirP(kEspDir));
    if (Status st = a.Mount(esp_part, kEspDir); !st) {
      logger.Error("mount boot dir failed", Err(st.error()),
                   F("device", esp_part), F("dir", kEspDir));
      return st.error();
    }
  }
  return Ok();
}

// With uuid "1234-ABCD" and dir "/grub2" the commands are: search.fs_uuid 1234-ABCD root, set
// prefix=($root)'/grub2', configfile $prefix/grub.cfg. The search stores the device it finds in
// root, so dir has to be an absolute path within that file system, not within the mounted guest.
std::string EfiStubConfig(std::string_view uuid, std::string_view dir) {
  std::string out =
      "# The conversion put this loader on the removable path; it reads the\n"
      "# system's own configuration.\n"
      "search.fs_uuid ";
  out += uuid;
  out += " root\nset prefix=($root)'";
  out += dir;
  out += "'\nconfigfile $prefix/grub.cfg\n";
  return out;
}

// Replaces from where it ends at a blank, a line end, a quote or the end of the text. For from
// "root=/dev/sda1", the text "root=/dev/sda1 ro" changes while "root=/dev/sda12 ro" is kept.
// Inserted text is not searched again, so to may contain from; the net.ifnames step depends on
// that.
std::string ReplaceRootParameter(std::string_view cfg, std::string_view from,
                                 std::string_view to) {
  // An empty pattern is found at every position without moving forward, so the loop below would
  // never end.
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
    // A match that runs on into a longer word is copied as it was, and the search goes on behind
    // it.
    out.append(bounded ? to : from);
    pos = end;
  }
  out.append(cfg.substr(pos));
  return out;
}

// Replaces root=/dev/sd<letters><partition> whatever the letters are, as the disk may have another
// letter where grub.cfg was made than it has as drive 0 here. For partition 2, both
// "root=/dev/sda2" and "root=/dev/sdb2" become to, while "root=/dev/sda3" and "root=/dev/sda21"
// stay.
std::string RootByKernelName(std::string_view cfg, int partition,
                             std::string_view to) {
  constexpr std::string_view kFrom = "root=/dev/sd";
  const std::string number = std::to_string(partition);
  std::string out;
  out.reserve(cfg.size());
  size_t pos = 0;
  for (size_t hit; (hit = cfg.find(kFrom, pos)) != std::string_view::npos;) {
    size_t end = hit + kFrom.size();
    const size_t letters = end;
    while (end < cfg.size() && cfg[end] >= 'a' && cfg[end] <= 'z') ++end;
    // At least one letter must come before the number. The comparison looks at just as many
    // characters as the number has, so "21" passes for partition 2 here and is turned down by the
    // bounded test.
    const bool named = end > letters &&
                       cfg.substr(end, number.size()) == number;
    if (named) end += number.size();
    const bool bounded =
        named && (end == cfg.size() || cfg[end] == ' ' || cfg[end] == '\t' ||
                  cfg[end] == '\n' || cfg[end] == '\r' || cfg[end] == '"' ||
                  cfg[end] == '\'');
    out.append(cfg.substr(pos, hit - pos));
    if (bounded) {
      out.append(to);
      pos = end;
    } else {
      // Just the fixed prefix is copied, and the search resumes right after it; the letters and
      // digits follow with the next copied piece, so text that is not replaced comes through
      // unchanged.
      out.append(kFrom);
      pos = hit + kFrom.size();
    }
  }
  out.append(cfg.substr(pos));
  return out;
}

// The file is read as shell assignments, where the last one wins, so the lines go at the end to
// override what the guest set earlier. An unfinished last line is closed first, or the first added
// line would become part of it.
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

namespace {

// The package that keeps the guest's boot loader for `what` ("bios",
// "uefi") up to date, by the guest's family.
Result<std::string> BootPackage(Appliance& a, std::string_view what) {
  // Debian's marker file is tested before Red Hat's. With neither present the result names both
  // families' packages, which suits its use as a hint in a log message and not as a package to
  // install.
  const bool bios = what == kFirmwareBios;
  Result<bool> debian = a.IsFile("/etc/debian_version");
  if (!debian) return Fail(debian.error());
  if (*debian) return std::string(bios ? "grub-pc" : "grub-efi-amd64");
  Result<bool> redhat = a.IsFile("/etc/redhat-release");
  if (!redhat) return Fail(redhat.error());
  if (*redhat) return std::string(bios ? "grub2-pc" : "grub2-efi-x64");
  return std::string(bios ? "grub-pc or grub2-pc"
                          : "grub-efi-amd64 or grub2-efi-x64");
}

// Boot code for BIOS on drive 0, from the guest's installer when it has GRUB
// 2's BIOS modules, else from the appliance's.
Status InstallBiosBootCode(Appliance& a, const log::Logger& logger,
                           const GrubApplianceOptions& options,
                           GrubApplianceOutcome& outcome) {
  const std::string disk = a.Drive(0);
  // The guest's own installer when the guest has GRUB 2 for BIOS: its boot
  // code then matches the modules and the grub-mkconfig it ships.
  ASSIGN_OR_RETURN(std::string modules,
                   FirstFile(a, {"/usr/lib/grub/i386-pc/boot.img",
                                 "/usr/lib/grub2/i386-pc/boot.img"}));
  // Stays empty when the guest has no BIOS modules or has modules but no installer program. Empty
  // is the sign, here and in the install step, to use the appliance's GRUB.
  std::string installer;
  if (!modules.empty()) {
    ASSIGN_OR_RETURN(installer,
                     FirstFile(a, {"/usr/sbin/grub2-install", "/sbin/grub2-install",
                                   "/usr/sbin/grub-install", "/sbin/grub-install"}));
  }
  outcome.installer = installer.empty() ? "appliance" : installer;
  logger.Info("grub2-install to", F("bootDevice", disk), F("dir", kBootDir),
              F("installer", outcome.installer));
  if (installer.empty()) {
    // A UEFI source converted for BIOS, typically: it boots, but nothing
    // of the guest's renews this boot code.
    ASSIGN_OR_RETURN(std::string package, BootPackage(a, kFirmwareBios));
    logger.Warn(
        "the guest has no GRUB for BIOS of its own: its updates will not "
        "maintain the boot code the conversion installed",
        F("bootDevice", disk), F("package", package));
  }

  // Clears the old GRUB trees so that modules and settings from the source system don't mix with
  // the new boot code. The installer was looked up before this, and lies outside /boot.
  for (const char* dir : {"/boot/grub", "/boot/grub2"}) {
    if (Status st = a.RemoveAll(dir); !st) {
      logger.Error(
          Base(dir) == "grub" ? "remove grub failed" : "remove grub2 failed",
          Err(st.error()), F("grubdir", kBootDir));
      return st;
    }
  }

  // Kept as a function because it may run twice, and the second attempt has to use the same
  // installer, target and limit as the first.
  auto install = [&]() -> Status {
    if (installer.empty()) {
      return a.GrubInstall("/", disk, options.install_limit);
    }
    Result<std::string> out =
        a.Command({installer, "--target=i386-pc", "--boot-directory=/boot",
                   a.ProgramDevice(disk)},
                  options.install_limit);
    if (!out) return out.error();
    return Ok();
  };
  Status installed = install();
  // One retry at most, and just for this error. If device.map can't be amended, that error
  // replaces the installer's and is the one returned.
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
    return installed;
  }
  return Ok();
}

// Guest paths of a shim and a GRUB found in the same place. They are used as a pair, since the
// shim starts only a GRUB whose signature it accepts.
struct SignedPair {
  std::string shim, grub;
};

// The guest's signed shim and GRUB: its packages' files, else a pair in an
// EFI/<name>/ directory of its ESP (the one its installer used); none when
// it has neither.
Result<std::optional<SignedPair>> GuestSignedLoaders(Appliance& a) {
  ASSIGN_OR_RETURN(std::string shim,
                   FirstFile(a, {"/usr/lib/shim/shimx64.efi.signed"}));
  ASSIGN_OR_RETURN(
      std::string grub,
      FirstFile(a, {"/usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed"}));
  // Both package files are needed: a shim without its GRUB is dropped, and the search of the ESP
  // starts afresh for a full pair.
  if (!shim.empty() && !grub.empty()) {
    return std::optional<SignedPair>(SignedPair{shim, grub});
  }
  constexpr char kEfi[] = "/boot/efi/EFI";
  ASSIGN_OR_RETURN(bool dir, a.IsDir(kEfi));
  if (!dir) return std::optional<SignedPair>();
  ASSIGN_OR_RETURN(std::vector<std::string> names, a.List(kEfi));
  // Sorting makes the choice independent of the directory's order: with full pairs in both
  // "debian" and "ubuntu", "debian" is taken.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string upper = n;
    // Names on the ESP's FAT file system ignore case, so "boot" and "Boot" must be recognised too.
    // The cast matters because toupper is undefined for negative char values, which bytes outside
    // ASCII can have.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "BOOT") continue;
    const std::string base = std::string(kEfi) + "/" + n;
    ASSIGN_OR_RETURN(bool s, a.IsFile(base + "/shimx64.efi"));
    ASSIGN_OR_RETURN(bool g, a.IsFile(base + "/grubx64.efi"));
    if (s && g) {
      return std::optional<SignedPair>(
          SignedPair{base + "/shimx64.efi", base + "/grubx64.efi"});
    }
  }
  return std::optional<SignedPair>();
}

}  // namespace

// Tries three sources in turn: the guest's signed shim and GRUB, its own grub-install for UEFI,
// then an image supplied by the caller. The result says which was used: the shim's path, the
// installer's path or "appliance". The ESP must already be mounted at /boot/efi.
Result<std::string> InstallEfiLoader(Appliance& a, const log::Logger& logger,
                                     const GrubApplianceOptions& options) {
  auto failed = [&](Error err) -> Result<std::string> {
    logger.Error("grub install failed", Err(err));
    return Fail(std::move(err));
  };
  const std::string disk = a.Drive(0);
  const std::string loader = kEfiRemovableLoader;
  ASSIGN_OR_RETURN(std::optional<SignedPair> pair, GuestSignedLoaders(a));
  if (pair) {
    // Secure Boot keeps working: the firmware starts the shim, the shim the
    // GRUB signed for it, beside it.
    logger.Info("grub2-install to", F("bootDevice", disk),
                F("dir", kEfiBootDir), F("installer", pair->shim),
                F("grub", pair->grub));
    if (Status st = a.MkdirP(kEfiBootDir); !st) return failed(st.error());
    if (Status st = a.CopyContent(pair->shim, loader); !st) {
      return failed(st.error());
    }
    // The name is fixed whatever the source file was called, because the shim looks for
    // grubx64.efi in its own directory.
    if (Status st = a.CopyContent(pair->grub,
                                  std::string(kEfiBootDir) + "/grubx64.efi");
        !st) {
      return failed(st.error());
    }
    return pair->shim;
  }

  ASSIGN_OR_RETURN(std::string modules,
                   FirstFile(a, {"/usr/lib/grub/x86_64-efi/normal.mod",
                                 "/usr/lib/grub2/x86_64-efi/normal.mod"}));
  std::string installer;
  if (!modules.empty()) {
    ASSIGN_OR_RETURN(installer,
                     FirstFile(a, {"/usr/sbin/grub2-install", "/sbin/grub2-install",
                                   "/usr/sbin/grub-install", "/sbin/grub-install"}));
  }
  if (!installer.empty()) {
    logger.Info("grub2-install to", F("bootDevice", disk), F("dir", kEfiBootDir),
                F("installer", installer));
    // --removable puts the loader on the fallback path that firmware tries without a boot entry,
    // and --no-nvram keeps the installer from writing boot entries to firmware variables, which
    // would not be those of the machine the guest will run on.
    Result<std::string> out = a.Command(
        {installer, "--target=x86_64-efi", "--efi-directory=/boot/efi",
         "--boot-directory=/boot", "--removable", "--no-nvram"},
        options.install_limit);
    if (!out) return failed(out.error());
  } else {
    logger.Info("grub2-install to", F("bootDevice", disk), F("dir", kEfiBootDir),
                F("installer", "appliance"));
    ASSIGN_OR_RETURN(std::string package, BootPackage(a, kFirmwareUefi));
    logger.Warn(
        "the guest has no GRUB for UEFI of its own: its updates will not "
        "maintain the boot loader the conversion installed",
        F("bootDevice", disk), F("package", package));
    // efi_image is a function that may be unset. It is called on this branch alone, so the image
    // is not asked for when the guest can supply a loader itself.
    if (!options.efi_image) {
      return failed(Error("grub install: the guest has no GRUB for UEFI and "
                          "the conversion brought none"));
    }
    Result<std::string> image = options.efi_image();
    if (!image) return failed(image.error());
    if (Status st = a.MkdirP(kEfiBootDir); !st) return failed(st.error());
    if (Status st = a.Upload(*image, loader); !st) return failed(st.error());
    installer = "appliance";
  }
  // Success of the installer or the upload is not taken as proof: the file has to exist at the
  // removable path before the installation goes on.
  Result<bool> there = a.IsFile(loader);
  if (!there) return failed(there.error());
  if (!*there) {
    return failed(Error("grub install: " + installer + " left no " + loader));
  }
  return installer;
}

// Writes the small grub.cfg beside the loader that leads on to the real one. It has to run after
// /boot/grub2 is settled, because it reads whether that is a directory or a link.
Status WriteEfiStub(Appliance& a, const log::Logger& logger,
                    const std::string& disk, const PartitionLayout& layout,
                    const std::string& root_uuid) {
  std::string uuid = root_uuid;
  if (layout.boot != 0) {
    const std::string boot_part = disk + std::to_string(layout.boot);
    Result<std::string> got = a.VfsUuid(boot_part);
    // An empty UUID is turned into an error so that the block below handles both cases; a stub
    // with no UUID could not find its file system.
    if (got && got->empty()) {
      got = Error("vfs-uuid " + boot_part + ": the file system has no UUID",
                  Errc::kNotFound);
    }
    if (!got) {
      logger.Error("get root device uuid failed", F("rootDevice", Base(boot_part)),
                   Err(got.error()));
      return got.error();
    }
    uuid = *got;
  }
  // The configuration's real directory: grub2 where it is one, else grub
  // (which grub2 links to).
  Result<bool> link = a.IsSymlink("/boot/grub2");
  if (!link) return link.error();
  Result<bool> dir = a.IsDir("/boot/grub2");
  if (!dir) return dir.error();
  const std::string name = (*dir && !*link) ? "grub2" : "grub";
  // The path as seen from the file system that holds it: with a separate boot partition "/grub2",
  // without one "/boot/grub2". The UUID chosen above has to belong to that same file system.
  const std::string prefix = (layout.boot != 0 ? "/" : "/boot/") + name;
  const std::string stub = std::string(kEfiBootDir) + "/grub.cfg";
  if (Status st = a.WriteFile(stub, EfiStubConfig(uuid, prefix)); !st) {
    logger.Error("config grub2 failed", F("bootDevice", disk), F("dir", stub),
                 Err(st.error()));
    return st;
  }
  return Ok();
}

// Runs the steps in order and stops at the first error, without undoing what was already written
// to the guest's disk. On success the outcome names the installer and the grub-mkconfig used and
// gives the root file system's UUID.
Result<GrubApplianceOutcome> InstallGrub2InAppliance(
    Appliance& a, const log::Logger& logger,
    const GrubApplianceOptions& options) {
  GrubApplianceOutcome outcome;
  const std::string disk = a.Drive(0);
  const bool uefi = options.firmware == kFirmwareUefi;
  Result<PartitionLayout> layout = ReadPartitionLayout(a, disk);
  if (!layout) return Fail(layout.error());
  Result<std::vector<std::string>> parts = a.Partitions();
  if (!parts) return Fail(parts.error());
  auto has = [&](const std::string& p) {
    return std::find(parts->begin(), parts->end(), p) != parts->end();
  };
  const std::string root_part = disk + std::to_string(layout->root);
  // The layout's root number is compared with the partitions the appliance lists, so a wrong
  // number fails here, before anything is mounted or changed.
  if (!has(root_part)) {
    return Fail(Error("install GRUB: " + disk + " has no partition " +
                          std::to_string(layout->root),
                      Errc::kNotFound));
  }
  if (uefi && layout->esp == 0) {
    Error err("install GRUB: " + disk + " has no EFI System Partition",
              Errc::kNotFound);
    logger.Error("grub install failed", Err(err));
    return Fail(err);
  }

  // Declared before the mounts so that a mount sequence that fails halfway is unmounted too. The
  // MkconfigView below lives in an inner block and so puts its files back while the guest is still
  // mounted.
  GuestUnmount unmount(a, logger);
  if (Status st = MountGuestBoot(a, logger, *layout, uefi); !st) {
    return Fail(st.error());
  }

  if (uefi) {
    Result<std::string> installer = InstallEfiLoader(a, logger, options);
    if (!installer) return Fail(installer.error());
    outcome.installer = *installer;
    // A loader copied in needs the guest's GRUB tree only for grub.cfg.
    Result<bool> grub = a.IsDir("/boot/grub");
    if (!grub) return Fail(grub.error());
    Result<bool> grub2 = a.IsDir("/boot/grub2");
    if (!grub2) return Fail(grub2.error());
    if (!*grub && !*grub2) RETURN_IF_ERROR(a.MkdirP("/boot/grub"));
  } else if (Status st = InstallBiosBootCode(a, logger, options, outcome);
             !st) {
    return Fail(st.error());
  }

  // An installer that names its directory grub2 is read there by the
  // system's own tools; one that used grub gets grub2 as a link to it.
  Result<bool> grub2_link = a.IsSymlink("/boot/grub2");
  if (!grub2_link) return Fail(grub2_link.error());
  Result<bool> grub2_dir = a.IsDir("/boot/grub2");
  if (!grub2_dir) return Fail(grub2_dir.error());
  // A real /boot/grub2 directory is left alone. An existing link is replaced even if it was right,
  // and a missing grub2 is created as a link, so kCfg leads to an existing directory in each case.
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
    // The target is relative, so the link works both here and when the boot partition is read on
    // its own, where there is no /boot above it.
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
      // env -i drops the inherited environment, so the tool sees just the three variables given
      // here and none of the settings of the process that starts it.
      Result<std::string> out =
          a.Command({*env, "-i", std::string("PATH=") + kToolPath, "LC_ALL=C",
                     "GRUB_DISABLE_OS_PROBER=true", *mkconfig, "-o", kCfg},
                    options.mkconfig_limit);
      if (!out) made = out.error();
    }
    // Called here and not left to the destructor, which discards the status. If both fail, the
    // grub-mkconfig error is returned, and the failed restore is in the log from Restore itself.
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
  std::string text = RootByKernelName(*cfg, layout->root, by_device);
  text = ReplaceRootParameter(text, "root=UUID=" + *uuid, by_device);
  // Has to come before the last replacement, since it finds its place by the device name. The
  // example line becomes "root=/dev/sda2 net.ifnames=0 biosdevname=0 ro".
  if (options.needmodifynic) {
    text = ReplaceRootParameter(text, by_device,
                                by_device + " net.ifnames=0 biosdevname=0");
  }
  // The final form is the UUID, which does not depend on the name the disk gets on the new
  // machine: "root=UUID=U net.ifnames=0 biosdevname=0 ro".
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
  // An existing file or link is kept, including a link whose target is missing. The copy is made
  // after the root parameter is rewritten, so it has the final text.
  if (!*etc_exists && !*etc_link) {
    // cp -a: the copy keeps grub.cfg's permission bits (it may hold
    // password hashes).
    if (Status st = a.Copy(kCfg, etc_cfg); !st) {
      logger.Error("copy grub2.cfg file failed", F("source", kCfg),
                   F("destination", etc_cfg), Err(st.error()));
      return Fail(st.error());
    }
  }
  if (uefi) {
    RETURN_IF_ERROR(WriteEfiStub(a, logger, disk, *layout, *uuid));
  }
  return outcome;
}

}  // namespace kestrova::convert
