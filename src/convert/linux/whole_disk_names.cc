/*
 * Turns the device names a copied Linux disk still uses for its own partitions into file-system
 * UUIDs, in the fstab and in GRUB's root= parameters. The text functions work on strings and get
 * UUIDs through a callback; nameWholeDiskByUuid supplies that callback and does the mounting,
 * reading and writing. Two names of the disk are in play: the appliance's, used for mounts and
 * lookups, and the guest's own, learnt from its root line and used to match text. The partition
 * number links them. Reading comes before writing, because a GRUB file may be what reveals the
 * guest's disk name.
 */
#include "convert/linux/whole_disk_names.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "convert/disk/layout.h"
#include "convert/linux/grub_appliance.h"
#include "convert/linux/grub_install.h"

namespace kestrova::convert {
namespace {

using log::Err;
using log::F;

constexpr char kFstab[] = "/etc/fstab";
constexpr char kFstabOld[] = "/etc/fstab.old";
constexpr char kFstab1[] = "/etc/fstab1";
constexpr char kEspDir[] = "/boot/efi";
constexpr char kEfiDir[] = "/boot/efi/EFI";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Where the first field of `line` starts and ends; both npos for a blank
// line or a comment.
std::pair<size_t, size_t> FirstField(std::string_view line) {
  size_t b = 0;
  while (b < line.size() && IsSpace(line[b])) ++b;
  if (b == line.size() || line[b] == '#') {
    return {std::string_view::npos, std::string_view::npos};
  }
  size_t e = b;
  while (e < line.size() && !IsSpace(line[e])) ++e;
  return {b, e};
}

// The second field of `line` (after FirstField's end `e`).
std::string_view SecondField(std::string_view line, size_t e) {
  // A line with a single field leaves b at line.size(); substr accepts that position and yields an
  // empty view, which matches neither / nor /boot.
  size_t b = e;
  while (b < line.size() && IsSpace(line[b])) ++b;
  size_t end = b;
  while (end < line.size() && !IsSpace(line[end])) ++end;
  return line.substr(b, end - b);
}

// Calls `fn(line)` for each line of `text`, without its newline.
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  size_t pos = 0;
  // The <= lets a text that ends in a newline give one last empty line: "a\n" gives "a" and "".
  // RenameFstabDevices joins the lines with newlines again and needs this to keep the final one.
  // An empty text gives one empty line.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      fn(text.substr(pos));
      return;
    }
    fn(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// The end of the text counts as a bound and is tested before cfg[end] is read, so callers can step
// `end` forward without a check of their own and are sure to stop.
bool BoundsParameter(std::string_view cfg, size_t end) {
  return end == cfg.size() || cfg[end] == ' ' || cfg[end] == '\t' ||
         cfg[end] == '\n' || cfg[end] == '\r' || cfg[end] == '"' ||
         cfg[end] == '\'';
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (IsSpace(s[b]) || s[b] == '\n')) ++b;
  while (e > b && (IsSpace(s[e - 1]) || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// "UUID=x" or "UUID=\"x\"" -> x; "" for anything else.
std::string UuidOfField(std::string_view field) {
  if (!field.starts_with("UUID=")) return "";
  field.remove_prefix(5);
  if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
    field = field.substr(1, field.size() - 2);
  }
  return std::string(field);
}

}  // namespace

std::optional<DeviceName> ParseDeviceName(std::string_view name) {
  constexpr std::string_view kDev = "/dev/";
  if (!name.starts_with(kDev)) return std::nullopt;
  std::string_view rest = name.substr(kDev.size());
  size_t family = 0;
  for (std::string_view f : {"xvd", "sd", "hd", "vd"}) {
    if (rest.starts_with(f)) {
      family = f.size();
      break;
    }
  }
  if (family == 0) return std::nullopt;
  size_t i = family;
  while (i < rest.size() && rest[i] >= 'a' && rest[i] <= 'z') ++i;
  if (i == family) return std::nullopt;
  const size_t digits = i;
  int n = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
    n = n * 10 + (rest[i] - '0');
    ++i;
  }
  const size_t count = i - digits;
  // Nothing may follow the number, and it has one to three digits without a leading zero, so
  // accepted partitions run from 1 to 999. Since 02 is refused, std::to_string(n) gives back the
  // digits as written; RenameGrubRoots depends on that to rebuild the name it searches for.
  if (i != rest.size() || count == 0 || count > 3 || rest[digits] == '0') {
    return std::nullopt;
  }
  // For /dev/sda2 digits is 3, so the disk is the first 5 + 3 characters, /dev/sda.
  return DeviceName{std::string(name.substr(0, kDev.size() + digits)), n};
}

std::string FstabDeviceOf(std::string_view fstab, std::string_view mountpoint) {
  std::string out;
  bool found = false;
  ForEachLine(fstab, [&](std::string_view line) {
    if (found) return;
    auto [b, e] = FirstField(line);
    if (b == std::string_view::npos) return;
    if (SecondField(line, e) != mountpoint) return;
    out = std::string(line.substr(b, e - b));
    found = true;
  });
  return out;
}

std::string FstabRootDisk(std::string_view fstab, int root_partition) {
  std::optional<DeviceName> d = ParseDeviceName(FstabDeviceOf(fstab, "/"));
  if (!d || d->partition != root_partition) return "";
  return d->disk;
}

std::string GrubRootDisk(std::string_view cfg, int root_partition) {
  constexpr std::string_view kRoot = "root=/dev/";
  for (size_t hit = cfg.find(kRoot); hit != std::string_view::npos;
       hit = cfg.find(kRoot, hit + 1)) {
    size_t b = hit + 5, e = b;
    while (!BoundsParameter(cfg, e)) ++e;
    std::optional<DeviceName> d = ParseDeviceName(cfg.substr(b, e - b));
    // A name that does not parse, such as /dev/mapper/r, is passed over. The first one that parses
    // decides, even when its partition is another one and the answer is "".
    if (!d) continue;
    return d->partition == root_partition ? d->disk : "";
  }
  return "";
}

Result<Renamed> RenameFstabDevices(std::string_view fstab,
                                   std::string_view disk,
                                   const PartitionUuid& uuid_of) {
  Renamed out;
  std::optional<Error> failed;
  bool first = true;
  ForEachLine(fstab, [&](std::string_view line) {
    // The newline goes before each line but the first, which restores the text exactly whether or
    // not it ended in one.
    if (!first) out.text += '\n';
    first = false;
    auto [b, e] = FirstField(line);
    std::optional<DeviceName> d;
    // After a failed lookup the remaining lines are copied without asking again; the text is
    // dropped at the end and the first error returned.
    if (b != std::string_view::npos && !failed) {
      d = ParseDeviceName(line.substr(b, e - b));
    }
    if (!d || d->disk != disk) {
      out.text += line;
      return;
    }
    Result<std::string> uuid = uuid_of(d->partition);
    if (!uuid) {
      failed = uuid.error();
      out.text += line;
      return;
    }
    if (uuid->empty()) {
      out.left.emplace_back(line.substr(b, e - b));
      out.text += line;
      return;
    }
    out.text += line.substr(0, b);
    out.text += "UUID=" + *uuid;
    out.text += line.substr(e);
    out.changed = true;
  });
  if (failed) return Fail(*failed);
  return out;
}

// Works in two passes: the first collects the partition numbers in use, the second looks up each
// UUID once and replaces that partition's parameters throughout the text.
Result<Renamed> RenameGrubRoots(std::string_view cfg, std::string_view disk,
                                const PartitionUuid& uuid_of) {
  Renamed out;
  const std::string prefix = "root=" + std::string(disk);
  std::set<int> partitions;
  for (size_t hit = cfg.find(prefix); hit != std::string_view::npos;
       hit = cfg.find(prefix, hit + 1)) {
    size_t b = hit + 5, e = b;
    while (!BoundsParameter(cfg, e)) ++e;
    std::optional<DeviceName> d = ParseDeviceName(cfg.substr(b, e - b));
    // The prefix root=/dev/sda is also found in root=/dev/sdaa1, so the parsed disk has to be
    // equal.
    if (d && d->disk == disk) partitions.insert(d->partition);
  }
  out.text = std::string(cfg);
  for (int n : partitions) {
    ASSIGN_OR_RETURN(std::string uuid, uuid_of(n));
    const std::string from = prefix + std::to_string(n);
    if (uuid.empty()) {
      out.left.push_back(from.substr(5));
      continue;
    }
    out.text = ReplaceRootParameter(out.text, from, "root=UUID=" + uuid);
  }
  out.changed = out.text != cfg;
  return out;
}

// The steps build on each other: check the partitions, mount, learn the guest's name for the disk,
// rewrite the files, and last, on UEFI, add the loader. Changes already written stay when a later
// step fails.
Status nameWholeDiskByUuid(const Context& ctx, const std::string& mappedDevice,
                           int rootPartition) {
  ctx.logger.Info("start to rename whole disk devices", F("TaskID", ctx.ID()),
                  F("mappedDevice", mappedDevice),
                  F("rootPartition", rootPartition));
  // Logs the failure and adds the common prefix while keeping the error's code, so a kNotFound
  // stays one for the caller. `file` is empty while no file or partition is involved yet.
  auto failed = [&](const std::string& file, const Error& err) {
    ctx.logger.Error("rename whole disk devices failed", F("TaskID", ctx.ID()),
                     F("mappedDevice", mappedDevice), F("file", file),
                     Err(err));
    return Error("rename whole disk devices: " + err.text(), err.code());
  };
  auto done = [&](const std::string& file) {
    ctx.logger.Info("rename whole disk devices", F("TaskID", ctx.ID()),
                    F("mappedDevice", mappedDevice), F("file", file));
  };

  // The drive's name inside the appliance; the tests attach /dev/vdb and see it there as /dev/sda.
  // It is not `disk` below, which is the guest's name.
  Result<std::string> drive = GuestDevice(ctx, mappedDevice);
  if (!drive) return failed("", drive.error());
  Appliance& a = *ctx.appliance;
  const bool uefi = ctx.firmware == kFirmwareUefi;

  Result<std::vector<int>> numbers = PartitionNumbers(a, *drive);
  if (!numbers) return failed("", numbers.error());
  auto exists = [&](int n) {
    return std::find(numbers->begin(), numbers->end(), n) != numbers->end();
  };
  std::map<int, std::string> uuids;
  // A name of a partition the disk does not have has no UUID to become.
  PartitionUuid uuid_of = [&](int n) -> Result<std::string> {
    if (!exists(n)) return std::string();
    if (auto it = uuids.find(n); it != uuids.end()) return it->second;
    ASSIGN_OR_RETURN(std::string uuid,
                     a.VfsUuid(*drive + std::to_string(n)));
    return uuids[n] = Trim(uuid);
  };

  // 0 stands for no ESP. A BIOS run keeps it at 0 and thereby skips the later ESP steps; a UEFI
  // run gets past this block only with a real number.
  int esp = 0;
  if (uefi) {
    Result<int> found = FindEsp(a, *drive);
    if (!found) return failed("", found.error());
    esp = *found;
    if (esp == 0) {
      return failed("", Error(*drive + " has no EFI System Partition",
                              Errc::kNotFound));
    }
  }

  const std::string root_part = *drive + std::to_string(rootPartition);
  // A root inside LVM or RAID is named by the volume, never by a partition
  // of the disk: nothing here to rename, and nothing to mount directly.
  Result<std::string> root_type = a.VfsType(root_part);
  if (!root_type) return failed(root_part, root_type.error());
  // LVM2_member is one such type. This return comes before the first mount, and on UEFI it leaves
  // out the loader as well.
  if (root_type->empty() || root_type->ends_with("_member")) {
    ctx.logger.Warn("whole disk root partition holds no file system, names kept",
                    F("TaskID", ctx.ID()), F("device", root_part),
                    F("type", *root_type));
    return Ok();
  }

  // Declared before the first mount so that the returns below, failures included, all pass through
  // its clean-up.
  GuestUnmount unmount(a, ctx.logger);
  if (Status st = a.Mount(root_part, "/"); !st) {
    return failed(root_part, st.error());
  }

  std::string fstab;
  Result<bool> has_fstab = a.IsFile(kFstab);
  if (!has_fstab) return failed(kFstab, has_fstab.error());
  if (*has_fstab) {
    Result<std::string> read = a.ReadFile(kFstab);
    if (!read) return failed(kFstab, read.error());
    fstab = std::move(*read);
  } else {
    ctx.logger.Warn("whole disk root has no fstab", F("TaskID", ctx.ID()),
                    F("fstab", kFstab));
  }
  std::string disk = FstabRootDisk(fstab, rootPartition);

  // A separate /boot is found the way the guest itself finds it at boot.
  int boot = 0;
  // False when the fstab names a /boot that cannot be located on this disk. The GRUB files under
  // /boot are then left unread, and a missing UEFI loader becomes an error.
  bool boot_known = true;
  if (const std::string dev = FstabDeviceOf(fstab, "/boot"); !dev.empty()) {
    std::optional<DeviceName> d = ParseDeviceName(dev);
    const std::string want = UuidOfField(dev);
    // A /boot given by device name is accepted only if the root line gave the same disk: with root
    // on /dev/hda2, /dev/hda1 means partition 1. With a root given by UUID, `disk` is empty and
    // the name proves nothing.
    if (d && !disk.empty() && d->disk == disk && exists(d->partition)) {
      boot = d->partition;
    } else if (!want.empty()) {
      for (int n : *numbers) {
        Result<std::string> uuid = uuid_of(n);
        if (!uuid) return failed(kFstab, uuid.error());
        if (*uuid == want) boot = n;
      }
    }
    if (boot == rootPartition || boot == esp) boot = 0;
    if (boot == 0) {
      boot_known = false;
      ctx.logger.Warn("whole disk /boot is no partition of the disk",
                      F("TaskID", ctx.ID()), F("device", dev));
    }
  }
  // /boot has to be mounted before the ESP, because /boot/efi lies inside it and a later /boot
  // mount would hide it.
  if (boot != 0) {
    const std::string part = *drive + std::to_string(boot);
    Result<bool> dir = a.IsDir("/boot");
    if (!dir) return failed(part, dir.error());
    if (!*dir) {
      return failed(part, Error("the root file system on " + root_part +
                                " has no /boot"));
    }
    if (Status st = a.Mount(part, "/boot"); !st) {
      return failed(part, st.error());
    }
  }
  if (esp != 0) {
    const std::string part = *drive + std::to_string(esp);
    Result<bool> dir = a.IsDir(kEspDir);
    if (!dir) return failed(part, dir.error());
    if (!*dir) {
      if (Status st = a.MkdirP(kEspDir); !st) return failed(part, st.error());
    }
    if (Status st = a.Mount(part, kEspDir); !st) {
      return failed(part, st.error());
    }
  }

  std::vector<std::string> cfgs;
  if (boot_known) cfgs = {"/boot/grub/grub.cfg", "/boot/grub2/grub.cfg"};
  if (esp != 0) {
    Result<bool> efi = a.IsDir(kEfiDir);
    if (!efi) return failed(kEfiDir, efi.error());
    if (*efi) {
      Result<std::vector<std::string>> names = a.List(kEfiDir);
      if (!names) return failed(kEfiDir, names.error());
      std::sort(names->begin(), names->end());
      for (const std::string& n : *names) {
        cfgs.push_back(std::string(kEfiDir) + "/" + n + "/grub.cfg");
      }
    }
  }
  // A link (grub2 -> grub) reaches a file already read: only real files,
  // each once, by the path the guest reads first.
  std::map<std::string, std::string> texts;
  std::vector<std::string> order;
  for (const std::string& cfg : cfgs) {
    Result<bool> file = a.IsFile(cfg);
    if (!file) return failed(cfg, file.error());
    if (!*file) continue;
    Result<std::string> text = a.ReadFile(cfg);
    if (!text) return failed(cfg, text.error());
    texts[cfg] = std::move(*text);
    order.push_back(cfg);
    // The fstab's answer has priority; without one, the first file with a fitting root= decides
    // for all files, the fstab included.
    if (disk.empty()) disk = GrubRootDisk(texts[cfg], rootPartition);
  }
  // No return here: a UEFI disk may still need the removable loader.
  if (disk.empty()) {
    ctx.logger.Info("whole disk names its root by no device of the disk",
                    F("TaskID", ctx.ID()), F("mappedDevice", mappedDevice));
  }

  auto keep_left = [&](const std::string& file, const Renamed& r) {
    for (const std::string& name : r.left) {
      ctx.logger.Warn("whole disk device has no uuid, its name is kept",
                      F("TaskID", ctx.ID()), F("file", file),
                      F("device", name));
    }
  };
  // `disk` may have come from a GRUB file, so an fstab whose root is a UUID can still have its
  // other lines renamed.
  if (!disk.empty() && *has_fstab) {
    Result<Renamed> r = RenameFstabDevices(fstab, disk, uuid_of);
    if (!r) return failed(kFstab, r.error());
    keep_left(kFstab, *r);
    if (r->changed) {
      // A failed backup is only logged, while failures of the working copy end the step: the
      // rename goes ahead without /etc/fstab.old.
      if (Status cp = a.Copy(kFstab, kFstabOld); !cp) {
        ctx.logger.Warn("backup old fstab failed", F("TaskID", ctx.ID()),
                        Err(cp.error()), F("stdout", ""));
      }
      // A copy first, so the new file keeps the old one's owner and mode.
      if (Status st = a.Copy(kFstab, kFstab1); !st) {
        return failed(kFstab1, st.error());
      }
      if (Status st = a.WriteFile(kFstab1, r->text); !st) {
        return failed(kFstab1, st.error());
      }
      // The new text replaces the fstab in one rename, so a failed copy or write before this point
      // leaves the old fstab in place.
      if (Status st = a.Rename(kFstab1, kFstab); !st) {
        return failed(kFstab, st.error());
      }
      done(kFstab);
    }
  }
  for (const std::string& cfg : order) {
    if (disk.empty()) break;
    // Read again: a file reached by two paths was rewritten already.
    Result<std::string> text = a.ReadFile(cfg);
    if (!text) return failed(cfg, text.error());
    Result<Renamed> r = RenameGrubRoots(*text, disk, uuid_of);
    if (!r) return failed(cfg, r.error());
    keep_left(cfg, *r);
    if (!r->changed) continue;
    if (Status st = a.WriteFile(cfg, r->text); !st) {
      return failed(cfg, st.error());
    }
    done(cfg);
  }

  if (!uefi) return Ok();
  Result<bool> loader = a.IsFile(kEfiRemovableLoader);
  if (!loader) return failed(kEfiRemovableLoader, loader.error());
  // An existing loader is kept, and EFI/BOOT/grub.cfg is then not checked either.
  if (*loader) return Ok();
  // Tested only now, when a loader is really needed: a guest that has one passes with an unknown
  // /boot. The renames above are already written and stay.
  if (!boot_known) {
    return failed(kEfiRemovableLoader,
                  Error("the guest's /boot (" + FstabDeviceOf(fstab, "/boot") +
                        ") is no partition of " + *drive +
                        ": no loader can be pointed at it"));
  }
  GrubApplianceOptions options;
  options.firmware = std::string(kFirmwareUefi);
  const std::string efi_dir = ctx.WorkPath("efi_" + ctx.ID());
  options.efi_image = [&] { return BuildEfiImage(ctx, efi_dir); };
  Result<std::string> installer = InstallEfiLoader(a, ctx.logger, options);
  std::error_code ec;
  std::filesystem::remove_all(efi_dir, ec);
  if (!installer) return failed(kEfiRemovableLoader, installer.error());
  ctx.logger.Info("rename whole disk devices", F("TaskID", ctx.ID()),
                  F("mappedDevice", mappedDevice),
                  F("file", kEfiRemovableLoader), F("installer", *installer));

  const std::string stub = std::string(kEfiBootDir) + "/grub.cfg";
  Result<bool> has_stub = a.IsFile(stub);
  if (!has_stub) return failed(stub, has_stub.error());
  if (*has_stub) return Ok();
  Result<std::string> root_uuid = uuid_of(rootPartition);
  // For a rename an empty UUID means that the name is kept, but the stub is given the root by its
  // UUID, so here it becomes an error.
  if (root_uuid && root_uuid->empty()) {
    root_uuid = Error("vfs-uuid " + root_part + ": the file system has no UUID",
                      Errc::kNotFound);
  }
  if (!root_uuid) return failed(stub, root_uuid.error());
  // boot is 0 here only if the fstab names no separate /boot, since an unknown one has returned
  // above.
  PartitionLayout layout{.esp = esp, .boot = boot, .root = rootPartition};
  if (Status st = WriteEfiStub(a, ctx.logger, *drive, layout, *root_uuid); !st) {
    return failed(stub, st.error());
  }
  done(stub);
  return Ok();
}

}  // namespace kestrova::convert
