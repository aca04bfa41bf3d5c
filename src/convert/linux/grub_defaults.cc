#include "convert/linux/grub_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/fd.h"
#include "common/fs.h"
#include "convert/disk/disk.h"

namespace kestrova::convert {
namespace {

using log::Err;
using log::F;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

proc::RunResult RunTool(const Context& ctx, std::string program,
                        std::vector<std::string> args) {
  return ctx.runner->Run(proc::Command{.program = std::move(program),
                                       .args = std::move(args),
                                       .c_locale = true});
}

// Root partition of the disk: 2 behind a separate boot partition, else 1.
std::string RootPartition(const Context& ctx, const std::string& disk) {
  return disk + (separateBoot(ctx, disk) ? "2" : "1");
}

// Mounts `part` on `dir`; on failure logs "mount failed" with the mount
// point under `dir_key` and returns "<error>\n<output>".
Status Mount(const Context& ctx, const std::string& part,
             const std::string& dir, const char* dir_key) {
  MountOutcome m = mountDevice(ctx, part, dir);
  if (m.ok()) return Ok();
  ctx.logger.Error("mount failed", F("TaskID", ctx.ID()),
                   F("mappedDevice", part), F(dir_key, dir), Err(*m.error),
                   F("stdout", m.output));
  return ToolError(*m.error, m.output);
}

// Like MountGuard, but the mount point is logged under "bootDir".
class BootDirMount {
 public:
  BootDirMount(const Context& ctx, std::string part, std::string dir)
      : ctx_(ctx), part_(std::move(part)), dir_(std::move(dir)) {}
  BootDirMount(const BootDirMount&) = delete;
  BootDirMount& operator=(const BootDirMount&) = delete;
  ~BootDirMount() {
    proc::RunResult r = RunTool(ctx_, "umount", {part_});
    if (!r.ok()) {
      ctx_.logger.Error("umount failed", F("TaskID", ctx_.ID()),
                        F("mappedDevice", part_), F("bootDir", dir_),
                        Err(*r.error), F("stdout", r.output));
    }
  }

 private:
  const Context& ctx_;
  std::string part_;
  std::string dir_;
};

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

  const std::string grub = rootDir + "/etc/default/grub";
  const std::string grub1 = rootDir + "/etc/default/grub1";
  const std::string grub_old = rootDir + "/etc/default/grub.old";
  auto file_error = [&](const char* msg, const std::string& path,
                        const Error& err) {
    ctx.logger.Error(msg, F("TaskID", ctx.ID()), F("mappedDevice", part),
                     F("rootDir", rootDir), F("grub", path), Err(err));
    return err;
  };

  struct stat st;
  if (::stat(grub.c_str(), &st) != 0) {
    // A GRUB legacy system has no defaults file; nothing to change.
    if (errno == ENOENT) return Ok();
    return file_error("stat grub failed", grub, SysError("stat", grub, errno));
  }
  UniqueFd old_fd(::open(grub.c_str(), O_RDONLY | O_CLOEXEC));
  if (!old_fd.valid())
    return file_error("open grub failed", grub, SysError("open", grub, errno));
  UniqueFd new_fd(::open(grub1.c_str(),
                         O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                         0644));
  if (!new_fd.valid()) {
    return file_error("open grub failed", grub1,
                      SysError("open", grub1, errno));
  }
  (void)::fchmod(new_fd.get(), 0644);
  Result<std::string> content =
      fs::ReadUpTo(old_fd.get(), static_cast<size_t>(st.st_size), grub);
  if (!content) return file_error("read grub failed", grub, content.error());

  if (Status w = fs::WriteAllAndSync(new_fd.get(), RebuildDefaultGrub(*content),
                                     grub1);
      !w) {
    return file_error("write grub failed", grub1, w.error());
  }
  old_fd.Reset();
  new_fd.Reset();

  proc::RunResult aside = RunTool(ctx, "mv", {grub, grub_old});
  if (!aside.ok()) {
    ctx.logger.Warn("copy old default grub failed", F("TaskID", ctx.ID()),
                    Err(*aside.error), F("stdout", aside.output));
  }
  proc::RunResult mv = RunTool(ctx, "mv", {grub1, grub});
  if (!mv.ok()) {
    ctx.logger.Error("rename grub failed", F("TaskID", ctx.ID()),
                     F("mappedDevice", part), Err(*mv.error),
                     F("stdout", mv.output));
    return ToolError(*mv.error, mv.output);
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

  // Only grep's standard output counts: cat's complaint about a missing
  // file must not read as a match.
  proc::RunResult r = ctx.runner->RunPipeline(
      proc::Command{.program = "cat", .args = {rootDir + "/etc/default/grub"}},
      proc::Command{.program = "grep",
                    .args = {"biosdevname=0"},
                    .separate_stderr = true});
  return !r.output.empty();
}

Result<bool> isGrub2(const Context& ctx, const std::string& bootDir,
                     const std::string& mappedDevice) {
  const bool separateboot = separateBoot(ctx, mappedDevice);
  const std::string part = mappedDevice + "1";
  RETURN_IF_ERROR(Mount(ctx, part, bootDir, "bootDir"));
  BootDirMount mount(ctx, part, bootDir);

  const std::string stage1 =
      bootDir + (separateboot ? "/grub/stage1" : "/boot/grub/stage1");
  struct stat st;
  const bool isgrub2 = ::stat(stage1.c_str(), &st) != 0 && errno == ENOENT;
  ctx.logger.Info("is grub2", F("TaskID", ctx.ID()),
                  F("mappedDevice", mappedDevice), F("bootDir", bootDir),
                  F("grub2", isgrub2));
  return isgrub2;
}

}  // namespace kestrova::convert
