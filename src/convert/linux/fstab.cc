#include "convert/linux/fstab.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "convert/disk/disk.h"

namespace kestrova::convert {
namespace {

using log::Err;
using log::F;

constexpr std::string_view kOldRootSeparator =
    "                /                       ";
constexpr std::string_view kOldRootTail = "    defaults        1 1\n";
constexpr std::string_view kOldBootHead =
    "/dev/vda1             /boot                   ";
constexpr std::string_view kOldBootTail = "    defaults        1 2\n";
constexpr std::string_view kByUuid = "/dev/disk/by-uuid/";
// The guest's files, with its root file system at "/".
constexpr char kFstab[] = "/etc/fstab";
constexpr char kFstabOld[] = "/etc/fstab.old";
constexpr char kFstab1[] = "/etc/fstab1";
constexpr char kRedHatRelease[] = "/etc/redhat-release";
constexpr int kFstabMode = 0755;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Words separated by runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Every occurrence of `from` replaced by `to`. An empty `from` replaces
// nothing: a volume without a source path must not smear its UUID through
// the line.
std::string ReplaceAll(std::string_view s, std::string_view from,
                       std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// Pieces between newlines; a trailing newline yields a last, empty piece.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (size_t nl; (nl = s.find('\n', pos)) != std::string_view::npos;
       pos = nl + 1) {
    out.push_back(s.substr(pos, nl - pos));
  }
  out.push_back(s.substr(pos));
  return out;
}

std::string Normalised(std::string_view line) {
  std::string out(line);
  for (char& c : out) {
    if (c == '\t') c = ' ';
  }
  return out;
}

// The new line for `v` (which has a UUID) from the first old line that names
// it; nullopt when none does.
std::optional<std::string> MatchVolume(
    const std::vector<std::string_view>& lines, const FstabVolume& v) {
  const std::string uuid1 = "UUID=" + v.uuid;
  const std::string uuid2 = "UUID=\"" + v.uuid + "\"";
  for (std::string_view line : lines) {
    if (Contains(line, "#") || Contains(line, "/boot/efi")) continue;
    const std::string norm = Normalised(line);
    // Rule A: the line names the volume by its source path or its UUID.
    if ((!v.Path.empty() && Contains(norm, v.Path + " ")) ||
        Contains(norm, uuid1 + " ") || Contains(norm, uuid2 + " ")) {
      return ReplaceAll(line, v.Path, uuid1);
    }
    std::vector<std::string_view> fields = Fields(norm);
    if (fields.empty()) continue;
    // Rule B: already a by-uuid path of this file system.
    if (Contains(fields[0], kByUuid) && Contains(fields[0], v.uuid)) {
      return std::string(line);
    }
    // Rule C: the root file system named by its LVM device-mapper id.
    if (fields.size() >= 2 && fields[1] == "/" &&
        Contains(fields[0], "dm-uuid-LVM") && v.UseType == "root") {
      return ReplaceAll(line, fields[0], std::string(kByUuid) + v.uuid);
    }
  }
  return std::nullopt;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string RebuildFstab(std::string_view old_content,
                         const std::vector<FstabVolume>& volumes,
                         bool low_release, bool separate_boot,
                         std::string_view esp_uuid) {
  const std::vector<std::string_view> lines = SplitLines(old_content);
  std::string out;
  for (const FstabVolume& v : volumes) {
    if (low_release && v.UseType == "root") {
      out += separate_boot ? "/dev/vda2" : "/dev/vda1";
      out += kOldRootSeparator;
      out += v.FileSystem;
      out += kOldRootTail;
      continue;
    }
    if (low_release && v.UseType == "boot") {
      out += kOldBootHead;
      out += v.FileSystem;
      out += kOldBootTail;
      continue;
    }
    if (v.uuid.empty()) continue;
    if (std::optional<std::string> line = MatchVolume(lines, v)) {
      out += *line;
      out += '\n';
    }
  }
  if (!esp_uuid.empty()) {
    // After root and /boot, which it is mounted below.
    for (std::string_view line : lines) {
      if (Contains(line, "#")) continue;
      const std::string norm = Normalised(line);
      std::vector<std::string_view> fields = Fields(norm);
      if (fields.size() < 2 || fields[1] != "/boot/efi") continue;
      const size_t at = line.find(fields[0]);
      out += line.substr(0, at);
      out += "UUID=";
      out += esp_uuid;
      out += line.substr(at + fields[0].size());
      out += '\n';
      break;
    }
  }
  if (low_release) {
    // Old releases do not mount the kernel's pseudo file systems by
    // themselves; their lines are carried over after the volumes.
    for (std::string_view line : lines) {
      if (Contains(line, "#")) continue;
      const std::string norm = Normalised(line);
      if (Contains(norm, "/dev/pts") || Contains(norm, "/dev/shm") ||
          Contains(norm, "/proc") || Contains(norm, "/sys")) {
        out += line;
        out += '\n';
      }
    }
  }
  return out;
}

bool IsLowRedHatRelease(std::string_view content) {
  bool low = false;
  size_t pos = 0;
  for (size_t nl; (nl = content.find('\n', pos)) != std::string_view::npos;
       pos = nl + 1) {
    std::vector<std::string_view> words = Fields(content.substr(pos, nl - pos));
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "release") continue;
      char c = words[i + 1][0];
      if (c >= '0' && c <= '5') low = true;
    }
  }
  return low;
}

bool isLowRedHatVersion(const Context& ctx, const std::string& rootDir) {
  const std::string shown = rootDir + "/etc/redhat-release";
  if (ctx.appliance == nullptr) {
    ctx.logger.Warn("Open redhat-release file failed!",
                    Err(Error("no conversion appliance for " + shown)));
    return false;
  }
  // Every guest but a Red Hat-family one lacks the file: not worth a
  // warning.
  Result<bool> exists = ctx.appliance->Exists(kRedHatRelease);
  if (exists && !*exists) {
    ctx.logger.Debug("Open redhat-release file failed!",
                     Err(SysError("open", shown, ENOENT)));
    return false;
  }
  Result<std::string> content = exists ? ctx.appliance->ReadFile(kRedHatRelease)
                                       : Result<std::string>(exists.error());
  if (!content) {
    ctx.logger.Warn("Open redhat-release file failed!", Err(content.error()));
    return false;
  }
  return IsLowRedHatRelease(*content);
}

Status buildFstab(const Context& ctx, const std::string& rootDir,
                  const std::string& mappedDevice) {
  ctx.logger.Info("start to build fstab", F("TaskID", ctx.ID()),
                  F("rootDir", rootDir), F("mappedDevice", mappedDevice));
  const PartitionLayout layout = partitionLayout(ctx, mappedDevice);
  const bool separateboot = layout.boot != 0;
  const std::string part = PartitionPath(mappedDevice, layout.root);

  MountOutcome mounted = mountGuestDevice(ctx, part, "/");
  if (!mounted.ok()) {
    ctx.logger.Error("mount failed", F("TaskID", ctx.ID()),
                     F("mappedDevice", part), F("rootDir", rootDir),
                     Err(*mounted.error), F("stdout", mounted.output));
    return ToolError(*mounted.error, mounted.output);
  }
  MountGuard mount(&ctx, part, rootDir);
  Appliance& guest = *ctx.appliance;

  // The names the step's texts give the files.
  const std::string fstab = rootDir + "/etc/fstab";
  const std::string fstab1 = rootDir + "/etc/fstab1";

  if (Status cp = guest.Copy(kFstab, kFstabOld); !cp) {
    ctx.logger.Warn("backup old fstab failed", F("TaskID", ctx.ID()),
                    Err(cp.error()), F("stdout", ""));
  }

  auto file_error = [&](const char* msg, const std::string& path,
                        const Error& err) {
    ctx.logger.Error(msg, F("TaskID", ctx.ID()), F("mappedDevice", part),
                     F("rootDir", rootDir), F("fstab", path), Err(err));
    return err;
  };

  Result<std::string> old_content = guest.ReadFile(kFstab);
  if (!old_content) {
    return file_error("open fstab failed", fstab, old_content.error());
  }
  // Created (or emptied) before anything is decided: the file a failed run
  // leaves behind.
  if (Status w = guest.WriteFile(kFstab1, ""); !w) {
    return file_error("open fstab failed", fstab1, w.error());
  }

  const bool low = isLowRedHatVersion(ctx, rootDir);
  std::lock_guard<std::mutex> lock(ctx.task->Mutex);
  ctx.task->LowRedHatVersion = low;

  // A UEFI target boots from the ESP laid out on the root's disk, so the
  // guest mounts it where it always did; on a BIOS target there is none and
  // its line goes, so boot does not wait for it.
  const bool keep_esp = ctx.firmware == kFirmwareUefi && layout.esp != 0;
  const std::string esp_part =
      layout.esp != 0 ? PartitionPath(mappedDevice, layout.esp) : "";
  std::string esp_uuid;
  std::vector<FstabVolume> volumes;
  for (const wire::VolumeInfo& v : ctx.task->VolumeInfos) {
    std::string dev = v.MappedDevice;
    if (IsEspVolume(v)) {
      // Whatever its UseType: the ESP is neither root nor /boot, and it has
      // a line of its own below (or none).
      ctx.logger.Info("rebuild fstab", F("TaskID", ctx.ID()), F("path", v.Path),
                      F("usetype", v.UseType), F("mappeddevice", esp_part));
      continue;
    }
    if (v.UseType == "root") {
      dev = PartitionPath(dev, layout.root);
    } else if (v.UseType == "boot" && separateboot) {
      dev = PartitionPath(dev, layout.boot);
    }
    ctx.logger.Info("rebuild fstab", F("TaskID", ctx.ID()), F("path", v.Path),
                    F("usetype", v.UseType), F("mappeddevice", dev));
    FstabVolume fv{
        .Path = v.Path, .UseType = v.UseType, .FileSystem = v.FileSystem};
    if (low && (v.UseType == "root" || v.UseType == "boot")) {
      volumes.push_back(std::move(fv));
      continue;
    }
    Result<std::string> uuid = GuestDevice(ctx, dev);
    if (uuid) uuid = guest.VfsUuid(*uuid);
    if (!uuid) {
      // Only a data volume may be left out: without its root or boot
      // line the guest would not come up.
      const bool fatal = v.UseType != "data";
      ctx.logger.Log(
          fatal ? log::Level::kError : log::Level::kWarn, "get vol uuid failed",
          {F("TaskID", ctx.ID()), F("Path", v.Path), F("mappeddevice", dev),
           Err(uuid.error()), F("stdout", "")});
      if (fatal) return uuid.error();
      continue;
    }
    fv.uuid = Trim(*uuid);
    if (fv.uuid.empty()) continue;
    ctx.logger.Info("rebuild fstab", F("TaskID", ctx.ID()), F("path", v.Path),
                    F("mappeddevice", dev), F("uuid", fv.uuid));
    volumes.push_back(std::move(fv));
  }

  if (keep_esp) {
    Result<std::string> uuid = GuestDevice(ctx, esp_part);
    if (uuid) uuid = guest.VfsUuid(*uuid);
    if (uuid && Trim(*uuid).empty()) {
      uuid = Error("vfs-uuid " + esp_part + ": the file system has no UUID",
                   Errc::kNotFound);
    }
    if (!uuid) {
      ctx.logger.Error("get vol uuid failed", F("TaskID", ctx.ID()),
                       F("Path", "/boot/efi"), F("mappeddevice", esp_part),
                       Err(uuid.error()), F("stdout", ""));
      return uuid.error();
    }
    esp_uuid = Trim(*uuid);
    ctx.logger.Info("rebuild fstab", F("TaskID", ctx.ID()),
                    F("path", "/boot/efi"), F("mappeddevice", esp_part),
                    F("uuid", esp_uuid));
  }
  const std::string content =
      RebuildFstab(*old_content, volumes, low, separateboot, esp_uuid);
  if (Status w = guest.WriteFile(kFstab1, content); !w) {
    return file_error("write fstab failed", fstab1, w.error());
  }
  // The installed fstab carries these bits whatever an older fstab1 had.
  (void)guest.Chmod(kFstabMode, kFstab1);
  if (Status mv = guest.Rename(kFstab1, kFstab); !mv) {
    ctx.logger.Error("rename fstab failed", F("TaskID", ctx.ID()),
                     F("mappedDevice", part), Err(mv.error()), F("stdout", ""));
    return ToolError(mv.error(), "");
  }
  return Ok();
}

}  // namespace kestrova::convert
