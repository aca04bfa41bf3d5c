#include "convert/linux/grub_defaults.h"

#include <utility>

#include "convert/disk/disk.h"

namespace kestrova::convert {
namespace {

using log::Err;
using log::F;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The guest's files, with its root file system at "/".
constexpr char kGrub[] = "/etc/default/grub";
constexpr char kGrub1[] = "/etc/default/grub1";
constexpr char kGrubOld[] = "/etc/default/grub.old";
constexpr int kGrubMode = 0644;

std::string RootPartition(const Context& ctx, const std::string& disk) {
  return rootPartition(ctx, disk);
}

// Mounts `part` at the guest's "/"; on failure logs "mount failed" with the
// mount point's name `dir` under `dir_key` and returns "<error>\n<output>".
Status Mount(const Context& ctx, const std::string& part,
             const std::string& dir, const char* dir_key) {
  MountOutcome m = mountGuestDevice(ctx, part, "/");
  if (m.ok()) return Ok();
  ctx.logger.Error("mount failed", F("TaskID", ctx.ID()),
                   F("mappedDevice", part), F(dir_key, dir), Err(*m.error),
                   F("stdout", m.output));
  return ToolError(*m.error, m.output);
}

}  // namespace

std::string RebuildLvmLine(const std::string& line) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t sp = line.find(' ', pos);
    std::string_view word = std::string_view(line).substr(
        pos, sp == std::string::npos ? std::string::npos : sp - pos);
    if (!Contains(word, "lvm")) {
      out += word;
      out += ' ';
    } else if (Contains(word, "GRUB")) {
      // The assignment itself: keep its name and reopen the quote.
      out += word.substr(0, word.find('='));
      out += "=\"";
    } else if (Contains(word, "\"")) {
      // The last word closed the quote.
      out += '"';
    }
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  return out;
}

std::string RebuildDefaultGrub(std::string_view content) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t nl = content.find('\n', pos);
    std::string piece(content.substr(
        pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    out += Contains(piece, "lvm") ? RebuildLvmLine(piece) : piece;
    out += '\n';
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

Status checkDefaultGrub(const Context& ctx, const std::string& rootDir,
                        const std::string& mappedDevice) {
  ctx.logger.Info("start to check default grub", F("TaskID", ctx.ID()),
                  F("rootDir", rootDir), F("mappedDevice", mappedDevice));
  const std::string part = RootPartition(ctx, mappedDevice);
  RETURN_IF_ERROR(Mount(ctx, part, rootDir, "rootDir"));
  MountGuard mount(&ctx, part, rootDir);
  Appliance& guest = *ctx.appliance;

  // The names the step's texts give the files.
  const std::string grub = rootDir + kGrub;
  const std::string grub1 = rootDir + kGrub1;
  auto file_error = [&](const char* msg, const std::string& path,
                        const Error& err) {
    ctx.logger.Error(msg, F("TaskID", ctx.ID()), F("mappedDevice", part),
                     F("rootDir", rootDir), F("grub", path), Err(err));
    return err;
  };

  Result<bool> exists = guest.Exists(kGrub);
  if (!exists) return file_error("stat grub failed", grub, exists.error());
  // A GRUB legacy system has no defaults file; nothing to change.
  if (!*exists) return Ok();
  Result<std::string> content = guest.ReadFile(kGrub);
  if (!content) return file_error("read grub failed", grub, content.error());

  if (Status w = guest.WriteFile(kGrub1, RebuildDefaultGrub(*content)); !w) {
    return file_error("write grub failed", grub1, w.error());
  }
  // The bits of the installed file, whatever an older grub1 had.
  (void)guest.Chmod(kGrubMode, kGrub1);

  if (Status aside = guest.Rename(kGrub, kGrubOld); !aside) {
    ctx.logger.Warn("copy old default grub failed", F("TaskID", ctx.ID()),
                    Err(aside.error()), F("stdout", ""));
  }
  if (Status mv = guest.Rename(kGrub1, kGrub); !mv) {
    ctx.logger.Error("rename grub failed", F("TaskID", ctx.ID()),
                     F("mappedDevice", part), Err(mv.error()), F("stdout", ""));
    return ToolError(mv.error(), "");
  }
  return Ok();
}

Result<bool> needModifyNic(const Context& ctx, const std::string& rootDir,
                           const std::string& mappedDevice) {
  ctx.logger.Info("check whether need nodify nic", F("TaskID", ctx.ID()),
                  F("rootDir", rootDir), F("mappedDevice", mappedDevice));
  const std::string part = RootPartition(ctx, mappedDevice);
  RETURN_IF_ERROR(Mount(ctx, part, rootDir, "rootDir"));
  MountGuard mount(&ctx, part, rootDir);

  // A missing or unreadable file has no such word.
  Result<std::string> content = ctx.appliance->ReadFile(kGrub);
  return content && Contains(*content, "biosdevname=0");
}

Result<bool> isGrub2(const Context& ctx, const std::string& bootDir,
                     const std::string& mappedDevice) {
  const PartitionLayout layout = partitionLayout(ctx, mappedDevice);
  const bool separateboot = layout.boot != 0;
  const std::string part = PartitionPath(mappedDevice, layout.BootHolder());
  RETURN_IF_ERROR(Mount(ctx, part, bootDir, "bootDir"));
  MountGuard mount(&ctx, part, bootDir, "bootDir");

  const std::string stage1 =
      separateboot ? "/grub/stage1" : "/boot/grub/stage1";
  // Only a stage1 known to be missing means GRUB 2; a lookup that fails
  // says nothing.
  Result<bool> exists = ctx.appliance->Exists(stage1);
  const bool isgrub2 = exists && !*exists;
  ctx.logger.Info("is grub2", F("TaskID", ctx.ID()),
                  F("mappedDevice", mappedDevice), F("bootDir", bootDir),
                  F("grub2", isgrub2));
  return isgrub2;
}

}  // namespace kestrova::convert
