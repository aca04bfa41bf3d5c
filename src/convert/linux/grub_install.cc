#include "convert/linux/grub_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "convert/disk/disk.h"
#include "log/logger.h"
#include "platform/copy_file.h"

namespace kestrova::convert {
namespace {

using log::Err;
using log::F;

constexpr std::string_view kNoBiosDrive =
    "does not have any corresponding BIOS drive";

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// `path` cut before its last '/' (itself when it has none).
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

proc::RunResult Run(const Context& ctx, std::string program,
                    std::vector<std::string> args,
                    std::vector<std::string> env = {}, std::string dir = {}) {
  return ctx.runner->Run(proc::Command{.program = std::move(program),
                                       .args = std::move(args),
                                       .env = std::move(env),
                                       .dir = std::move(dir)});
}

// A failed removal and the entry it failed on.
struct RemoveFailure {
  Error error;
  std::string path;
};

// Removes `path` and everything under it; symbolic links are removed, never
// followed. A missing path is no failure. Reports the first entry that could
// not be removed ("unlinkat <path>: <message>"); a directory's own failure
// only when all its entries went, since its leftovers are what kept it.
std::optional<RemoveFailure> RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return RemoveFailure{SysError("lstat", path, errno), path};
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return RemoveFailure{SysError("unlinkat", path, errno), path};
  }
  std::optional<RemoveFailure> first;
  int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    first = RemoveFailure{SysError("open", path, errno), path};
  } else if (DIR* d = ::fdopendir(fd); d == nullptr) {
    first = RemoveFailure{SysError("open", path, errno), path};
    ::close(fd);
  } else {
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
        continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
      auto failed = RemoveTree(path + "/" + name);
      if (failed && !first) first = std::move(failed);
    }
  }
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  if (first) return first;
  return RemoveFailure{SysError("unlinkat", path, errno), path};
}

// The UEFI module directory of an old GRUB 2 tree may sit on a file system
// that refuses its removal; the BIOS install does not need it gone.
bool IsEfiModuleDirRefusal(const RemoveFailure& f) {
  return f.error.Is(EPERM) && Base(f.path) == "x86_64-efi";
}

// A guest file system mounted on a directory for the length of a scope, then
// unmounted by that directory; on success the listed directories are removed
// when empty, on failure `failure_msg` is logged and they stay.
class DirMount {
 public:
  DirMount(const Context& ctx, std::string dir, std::string failure_msg,
           std::vector<std::string> remove_after)
      : ctx_(ctx),
        dir_(std::move(dir)),
        failure_msg_(std::move(failure_msg)),
        remove_after_(std::move(remove_after)) {}
  DirMount(const DirMount&) = delete;
  DirMount& operator=(const DirMount&) = delete;
  ~DirMount() {
    proc::RunResult r = Run(ctx_, "umount", {dir_});
    if (!r.ok()) {
      ctx_.logger.Error(failure_msg_, Err(*r.error), F("dir", dir_),
                        F("stdout", r.output));
      return;
    }
    // Not empty (the guest's tree was left behind) or already gone: either
    // way nothing to do here.
    for (const std::string& d : remove_after_) (void)::rmdir(d.c_str());
  }

 private:
  const Context& ctx_;
  std::string dir_;
  std::string failure_msg_;
  std::vector<std::string> remove_after_;
};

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

// Writes all of `data` at the end of `fd`; the errno on failure.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

std::string SedReplacement(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '&' || c == '/' || c == '\n') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string SedPattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (std::strchr("\\/.*[]^$", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  return out;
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

Status addBootDevToDevMap(const Context& ctx, const std::string& mappedDevice,
                          const std::string& grubDir) {
  std::string file;
  for (const char* rel : {"/boot/grub/device.map", "/grub/device.map",
                          "/boot/grub2/device.map", "/grub2/device.map"}) {
    if (Exists(grubDir + rel)) {
      file = grubDir + rel;
      break;
    }
  }
  if (file.empty())
    return Error("Can not find device.map file!", Errc::kNotFound);

  UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    Error err = SysError("open", file, errno);
    ctx.logger.Error("Open devMapFile failed!", F("file", file), Err(err));
    return err;
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = SysError("read", file, errno);
      ctx.logger.Error("Reading device.map file failed!", F("file", file),
                       Err(err));
      return err;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }

  DeviceMapScan scan = ScanDeviceMap(content, mappedDevice);
  if (scan.listed) {
    ctx.logger.Info("root device is already in device.map.");
    return Ok();
  }
  if (scan.bad_number) {
    ctx.logger.Error("convert string %s to int failed!",
                     F("string", scan.bad_text), F("line", scan.bad_line),
                     Err(*scan.bad_number));
    return *scan.bad_number;
  }
  std::string entry = DeviceMapEntry(scan.drive, mappedDevice);
  // A last line without its line feed would run into the new entry and
  // leave GRUB a garbled line.
  if (!content.empty() && content.back() != '\n') entry.insert(0, "\n");
  if (int e = WriteAll(fd.get(), entry); e != 0) {
    Error err = SysError("write", file, e);
    ctx.logger.Error("write root device to device.map failed!", F("file", file),
                     Err(err));
    return err;
  }
  return Ok();
}

Status buildGrub(const Context& ctx, const std::string& grubDir,
                 const std::string& mappedDevice) {
  const TaskFacts t = ReadTask(ctx);
  ctx.logger.Info("start to build grub", F("TaskID", ctx.ID()),
                  F("osname", t.HostOsName), F("kernelver", t.KernelVer),
                  F("grubdir", grubDir), F("mappeddevice", mappedDevice));

  const std::string dir = grubDir + "/grub";
  const std::string conf = dir + "/grub.conf";
  for (const char* name : {"/grub.cfg", "/grub.conf", "/menu.lst"})
    (void)::unlink((dir + name).c_str());

  auto failed = [&](const char* msg, const proc::RunResult& r) {
    ctx.logger.Error(msg, F("TaskID", ctx.ID()), F("grubdir", grubDir),
                     Err(*r.error), F("stdout", r.output));
    return ToolError(*r.error, r.output);
  };

  proc::RunResult cp = Run(ctx, "cp", {ctx.paths.grub_legacy_template, dir});
  if (!cp.ok()) return failed("cp template grub.conf failed", cp);
  proc::RunResult ln = Run(ctx, "ln", {"-s", "grub.conf", "menu.lst"}, {}, dir);
  if (!ln.ok()) return failed("link menu.lst to grub.conf failed", ln);

  auto substitute = [&](const char* word, const std::string& value,
                        const char* msg) -> Status {
    std::string script =
        std::string("s/") + word + "/" + SedReplacement(value) + "/g";
    proc::RunResult r = Run(ctx, "sed", {"-i", std::move(script), conf});
    if (!r.ok()) return failed(msg, r);
    return Ok();
  };

  RETURN_IF_ERROR(
      substitute("OSNAME", t.HostOsName, "modify grub OSNAME failed"));
  RETURN_IF_ERROR(
      substitute("KERNELVER", t.KernelVer, "modify grub KERNELVER failed"));

  const bool separateboot = separateBoot(ctx, mappedDevice);
  // Paths GRUB resolves on the file system it boots from: the boot partition
  // itself, or the root file system with its boot/ directory.
  const std::string prefix = separateboot ? "" : "boot/";
  RETURN_IF_ERROR(substitute("VMLINUZ", prefix + "vmlinuz-" + t.KernelVer,
                             "modify grub VMLINUZ failed"));

  std::string initrd;
  if (t.LowRedHatVersion) {
    initrd = "initrd-" + t.KernelVer + ".img";
  } else if (!Exists(grubDir + "/initramfs-" + t.KernelVer + ".img")) {
    initrd = "initrd.img-" + t.KernelVer;
  } else {
    initrd = "initramfs-" + t.KernelVer + ".img";
  }
  RETURN_IF_ERROR(
      substitute("INITRD", prefix + initrd, "mpdify grub INITRD failed"));

  std::string root;
  if (t.LowRedHatVersion) {
    root = separateboot ? "/dev/vda2" : "/dev/vda1";
  } else {
    const std::string part = PartitionPath(mappedDevice, separateboot ? 2 : 1);
    Result<std::string> uuid = getDevUuid(ctx, part);
    if (!uuid) {
      ctx.logger.Error("get root device uuid failed", F("rootDevice", part),
                       Err(uuid.error()));
      return uuid.error();
    }
    root = "UUID=" + *uuid;
  }
  return substitute("ROOT", root, "modify grub ROOT failed");
}

Status installGrub(const Context& ctx, bool isgrub2, bool needmodifynic,
                   const std::string& mappedDevice, const std::string& bootDir,
                   const std::string& rootDir) {
  const std::string boot_part = PartitionPath(mappedDevice, 1);
  MountOutcome mounted = mountDevice(ctx, boot_part, bootDir);
  if (!mounted.ok()) {
    ctx.logger.Error("mount boot dir failed", Err(*mounted.error),
                     F("device", boot_part), F("dir", bootDir),
                     F("stdout", mounted.output));
    return ToolError(*mounted.error, mounted.output);
  }
  std::vector<std::string> boot_dirs = {bootDir};
  // GRUB legacy mounts on <work>/grub_<ID>/boot; both levels are ours.
  if (!isgrub2) boot_dirs.push_back(Parent(bootDir));
  DirMount boot_mount(ctx, bootDir, "v2v umount boot dir failed",
                      std::move(boot_dirs));

  const bool separateboot = separateBoot(ctx, mappedDevice);
  std::string RootDir = bootDir;
  // Declared after boot_mount, so the root file system (mounted inside the
  // conversion's view of the guest) is unmounted first.
  std::optional<DirMount> root_mount;
  if (separateboot) {
    const std::string root_part = PartitionPath(mappedDevice, 2);
    mounted = mountDevice(ctx, root_part, rootDir);
    if (!mounted.ok()) {
      ctx.logger.Error("mount root dir failed", Err(*mounted.error),
                       F("device", root_part), F("dir", rootDir),
                       F("stdout", mounted.output));
      return *mounted.error;
    }
    root_mount.emplace(ctx, rootDir, "v2v umount root dir failed",
                       std::vector<std::string>{rootDir});
    RootDir = rootDir;
  }

  const std::string grubDir =
      Exists(bootDir + "/boot") ? bootDir + "/boot" : bootDir;

  proc::Command install;
  if (isgrub2) {
    ctx.logger.Info("grub2-install to", F("bootDevice", mappedDevice),
                    F("dir", grubDir));
    if (auto f = RemoveTree(grubDir + "/grub")) {
      ctx.logger.Error("remove grub failed", Err(f->error),
                       F("grubdir", grubDir), F("stdout", mounted.output));
      return f->error;
    }
    if (auto f = RemoveTree(grubDir + "/grub2");
        f && !IsEfiModuleDirRefusal(*f)) {
      ctx.logger.Error("remove grub2 failed", Err(f->error),
                       F("grubdir", grubDir), F("stdout", mounted.output));
      return f->error;
    }
    install =
        proc::Command{.program = "grub2-install",
                      .args = {"--boot-directory", grubDir, mappedDevice}};
  } else {
    const std::string pgrubDir = Parent(grubDir);
    ctx.logger.Info("grub-install to", F("bootDevice", mappedDevice),
                    F("dir", pgrubDir));
    const std::string device_map = grubDir + "/grub/device.map";
    if (::unlink(device_map.c_str()) != 0 && errno != ENOENT) {
      Error err = SysError("remove", device_map, errno);
      ctx.logger.Error("remove device.map failed", Err(err),
                       F("grubdir", grubDir), F("stdout", mounted.output));
      return err;
    }
    install = proc::Command{
        .program = "grub-install",
        .args = {"--root-directory=" + pgrubDir, mappedDevice},
        // The tool directory's installer runs the system's
        // own legacy GRUB from its root file system.
        .env = {"KESTROVADEVICE=" + mappedDevice, "KESTROVAROOT=" + RootDir}};
  }

  proc::RunResult installed = ctx.runner->Run(install);
  std::optional<Error> install_error = installed.error;
  std::string install_output = installed.output;
  if (install_error && install_output.find(kNoBiosDrive) != std::string::npos) {
    ctx.logger.Warn(
        "grub install failed due to not find any corresponding BIOS drive, "
        "try again after modify device map.");
    if (Status st = addBootDevToDevMap(ctx, mappedDevice, grubDir); !st) {
      install_error = st.error();
    } else {
      installed = ctx.runner->Run(install);
      install_error = installed.error;
      install_output = installed.output;
    }
  }
  if (install_error) {
    ctx.logger.Error("grub install failed", Err(*install_error),
                     F("stdout", install_output));
    return ToolError(*install_error, install_output);
  }

  if (!isgrub2) {
    ctx.logger.Info("grub-mkconfig", F("bootDevice", mappedDevice),
                    F("dir", grubDir));
    if (Status st = buildGrub(ctx, grubDir, mappedDevice); !st) {
      ctx.logger.Error("config grub failed", F("bootDevice", mappedDevice),
                       F("dir", grubDir), Err(st.error()),
                       F("stdout", install_output));
      return st.error();
    }
    return Ok();
  }

  const std::string cfg = grubDir + "/grub2/grub.cfg";
  ctx.logger.Info("grub2-mkconfig", F("bootDevice", mappedDevice),
                  F("dir", cfg));
  proc::RunResult mk = Run(ctx, "grub2-mkconfig", {"-o", cfg},
                           {"KESTROVADEVICE=" + mappedDevice});
  if (!mk.ok()) {
    ctx.logger.Error("config grub2 failed", F("bootDevice", mappedDevice),
                     F("dir", cfg), Err(*mk.error), F("stdout", mk.output));
    return ToolError(*mk.error, mk.output);
  }

  const int root_num = separateboot ? 2 : 1;
  const std::string md = Base(mappedDevice) + std::to_string(root_num);
  // The partition itself: /dev/<md> for the service's /dev/<name> disks.
  Result<std::string> uuid =
      getDevUuid(ctx, PartitionPath(mappedDevice, root_num));
  if (!uuid) {
    ctx.logger.Error("get root device uuid failed", F("rootDevice", md),
                     Err(uuid.error()));
    return uuid.error();
  }

  auto rewrite = [&](std::string script, const char* msg) -> Status {
    proc::RunResult r = Run(ctx, "sed", {"-i", std::move(script), cfg});
    if (!r.ok()) {
      ctx.logger.Error(msg, F("bootDevice", mappedDevice), F("dir", cfg),
                       Err(*r.error), F("stdout", r.output));
      return ToolError(*r.error, r.output);
    }
    return Ok();
  };
  // Both values come from outside (device name, the guest's file system):
  // escaped so they can only ever be text in the script.
  const std::string from = "root=\\/dev\\/" + SedPattern(md);
  if (needmodifynic) {
    RETURN_IF_ERROR(rewrite("s/" + from + "/root=\\/dev\\/" +
                                SedReplacement(md) +
                                " net.ifnames=0 biosdevname=0/g",
                            "replace nic failed"));
  }
  RETURN_IF_ERROR(
      rewrite("s/" + from + "/root=UUID=" + SedReplacement(*uuid) + "/g",
              "replace vda failed"));

  const std::string etc_cfg = RootDir + "/etc/grub2.cfg";
  if (Exists(etc_cfg) || IsSymlink(etc_cfg)) return Ok();
  // grub-mkconfig keeps grub.cfg private (it may hold password hashes); the
  // copy takes the same permission bits.
  struct stat st;
  mode_t mode = ::stat(cfg.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  if (Status copied = platform::CopyFile(cfg, etc_cfg, mode); !copied) {
    ctx.logger.Error("copy grub2.cfg file failed", F("source", cfg),
                     F("destination", etc_cfg), F("TaskID", ctx.ID()),
                     Err(copied.error()));
    return copied.error();
  }
  return Ok();
}

}  // namespace kestrova::convert
