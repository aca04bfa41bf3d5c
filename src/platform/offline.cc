/*
 * Answers queries about a system that is installed on the machine's disks but not running. It
 * locates the boot device, mounts it and then the root file system, and copies the GRUB, release
 * and host name files into a staging directory; the name and kernel queries read those copies. The
 * offline flag file doubles as the lock around the copying. env_.offline_state carries the EFI
 * partition from the device search to the copy step, so the search has to come first. The mount
 * points are shared between steps, which is why unmounting in the right order matters throughout.
 */
#include "platform/offline.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "common/fd.h"
#include "common/fs.h"
#include "platform/blkid.h"
#include "platform/copy_file.h"
#include "platform/exec.h"
#include "platform/fdisk_scan.h"
#include "platform/grub.h"
#include "platform/initrd.h"
#include "platform/rc_local.h"
#include "platform/text.h"

namespace kestrova::platform {
namespace {

// Release files of an installed system, relative to its root, in order.
constexpr const char* kOSVersionFiles[] = {"/etc/system-release",
                                           "/etc/redhat-release",
                                           "/etc/SUSE-brand", "/etc/issue"};

// Counts passes through the lock loop, interrupted ones included. The tenth failure returns
// without sleeping, so a caller waits at most nine retry intervals.
constexpr int kLockAttempts = 10;

// Unmounts `dir` when the scope ends unless Dismiss() was called.
class UnmountGuard {
 public:
  UnmountGuard(Offline* offline, std::string dir)
      : offline_(offline), dir_(std::move(dir)) {}
  // The unmount result is dropped, as a destructor cannot return it. The Offline object must
  // outlive the guard.
  ~UnmountGuard() {
    if (offline_) (void)offline_->UmountDev(dir_);
  }
  // Call this before an explicit unmount whose failure is to be reported; otherwise the scope end
  // would unmount a second time.
  void Dismiss() { offline_ = nullptr; }
  UnmountGuard(const UnmountGuard&) = delete;
  UnmountGuard& operator=(const UnmountGuard&) = delete;

 private:
  Offline* offline_;
  std::string dir_;
};

// mkdir -p with the given mode; failures are left to the mount that follows.
void MakeDirs(const std::string& path, mode_t mode) {
  // For "/mnt/a" this creates "/mnt" at i = 4 and "/mnt/a" at i = 6; starting at 1 skips the
  // leading slash. A directory that already exists just makes mkdir fail, which is ignored.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (!part.empty()) ::mkdir(part.c_str(), mode);
    }
  }
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// open_failed is set on both outcomes of the open, so a caller can choose between an "open" and a
// "read" message without inspecting the error.
Result<std::string> ReadWhole(const std::string& path, bool* open_failed) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *open_failed = true;
    return SysError("open", path, errno);
  }
  *open_failed = false;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before data arrives; that is not a failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string Lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return s;
}

}  // namespace

Offline::Offline(Env env, log::Logger logger)
    : env_(std::move(env)), logger_(std::move(logger)) {}

// The fields go to the log alone; the returned error has just the message and the code. The text
// of the underlying cause therefore has to be passed as a field or it is lost.
Error Offline::LogFail(log::Msg msg, std::error_code code,
                       std::vector<log::Field> fields) {
  logger_.Log(log::Level::kError, msg, std::move(fields));
  return Error(std::string(msg.text), code);
}

void Offline::Print(std::string_view text) const {
  if (env_.print) env_.print(text);
}

std::string Offline::StagedFile(std::string_view name) const {
  std::string dir = env_.paths.offline_staging_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + std::string(name);
}

// The host name may come from either of two files, and one is enough. grubenv is left out of the
// test because copying carries on without one.
bool Offline::StagingSetComplete() const {
  return fs::Exists(StagedFile("osname")) &&
         fs::Exists(StagedFile("grub.cfg")) &&
         (fs::Exists(StagedFile("hostname")) ||
          fs::Exists(StagedFile("network")));
}

// ---- mount helpers and device lookups ----

namespace {

// Appends the command's output to the error, giving texts such as "exit status 1:" followed by
// what mount printed, and keeps the original code.
Status RunMountLine(proc::Runner& runner, const std::string& line) {
  ExecResult r = ExecWithOutput(runner, line);
  if (r.status) return Ok();
  return Error(fmt::format("{}:{}", r.status.error().text(), r.output),
               r.status.error().code());
}

}  // namespace

// Searching and copying need no write access, so they mount read-only; the autostart step, which
// edits the installed system, uses MountDevRW.
Status Offline::MountDev(const std::string& dev, const std::string& dir) {
  return RunMountLine(*env_.runner,
                      "mount -o ro " + ShellQuote(dev) + " " + ShellQuote(dir));
}

Status Offline::MountDevRW(const std::string& dev, const std::string& dir) {
  return RunMountLine(*env_.runner,
                      "mount " + ShellQuote(dev) + " " + ShellQuote(dir));
}

Status Offline::UmountDev(const std::string& dir) {
  return RunMountLine(*env_.runner, "umount " + ShellQuote(dir));
}

Result<std::string> Offline::Blkid() {
  ASSIGN_OR_RETURN(std::string listing, Exec(*env_.runner, "blkid"));
  if (env_.paths.offline_scan_disks.empty()) return listing;
  return FilterBlkidListing(listing, env_.paths.offline_scan_disks);
}

Result<std::string> Offline::FdiskList() {
  // With no disks configured, fdisk lists what it finds itself, matching Blkid, which then leaves
  // its listing unfiltered.
  std::string line = "fdisk -l";
  for (const std::string& disk : env_.paths.offline_scan_disks)
    line += " " + ShellQuote(disk);
  return Exec(*env_.runner, line);
}

Result<std::string> Offline::GetDevByUuid(const std::string& uuid) {
  ASSIGN_OR_RETURN(std::string listing, Blkid());
  std::optional<std::string> dev = FirstDeviceWith(listing, uuid);
  if (!dev) return Error("Cannt find device with the uuid", Errc::kNotFound);
  return *dev;
}

Result<std::string> Offline::GetDevByLabel(const std::string& label) {
  ASSIGN_OR_RETURN(std::string listing, Blkid());
  // The search text is the complete blkid field: the label root is looked up as LABEL="root", not
  // as the bare word.
  std::optional<std::string> dev =
      FirstDeviceWith(listing, fmt::format("LABEL=\"{}\"", label));
  if (!dev) return Error("Cannt find device with the label", Errc::kNotFound);
  return *dev;
}

Result<std::string> Offline::GetUsbDevice() {
  ASSIGN_OR_RETURN(std::string listing, Blkid());
  return UsbDiskFromBlkid(listing);
}

Result<std::string> Offline::FindFirst(const std::string& dir,
                                       const std::string& name) {
  ASSIGN_OR_RETURN(std::string out,
                   Exec(*env_.runner, "find " + ShellQuote(dir) + "/* -name " +
                                          ShellQuote(name)));
  std::vector<std::string_view> lines = Lines(out);
  return lines.empty() ? std::string() : std::string(lines.front());
}

// ---- boot device ----

Result<bool> Offline::ProbeBootCandidate(const std::string& dev) {
  const std::string& mnt = env_.paths.boot_mount;
  MakeDirs(mnt, 0666);
  // A partition that cannot be mounted is simply not the boot device, so this is a "no" and not an
  // error.
  if (!MountDev(dev, mnt)) return false;
  bool found = false;
  std::vector<std::string> dirs;
  // When the candidate is a root file system, its /boot directory is searched before the whole
  // tree.
  if (fs::Exists(mnt + "/boot")) dirs.push_back(mnt + "/boot");
  dirs.push_back(mnt);
  for (const std::string& dir : dirs) {
    for (const char* name : {"grub.cfg", "grub.conf"}) {
      Result<std::string> file = FindFirst(dir, name);
      if (file && !file->empty()) {
        found = true;
        break;
      }
    }
    if (found) break;
  }
  // This failure is an error even if a file was found, because the next mount would use the same
  // mount point.
  if (!UmountDev(mnt)) {
    Error err(fmt::format("umount device {} from {} failed", dev, mnt));
    Print(err.text() + "\n");
    return err;
  }
  return found;
}

// Narrows the choice in stages. The fdisk scan proposes a device by probing candidates, an EFI
// partition in the blkid listing replaces it, and a grub.cfg on that partition may point to
// another file system by UUID. The configured openSUSE volume is tried last, when no device has
// been found.
Result<BootDevice> Offline::GetOfflineBootDevice() {
  ASSIGN_OR_RETURN(std::string usb, GetUsbDevice());
  ASSIGN_OR_RETURN(std::string listing, FdiskList());
  ASSIGN_OR_RETURN(
      FdiskScan scan,
      ScanFdiskListing(listing, usb, [this](const std::string& dev) {
        return ProbeBootCandidate(dev);
      }));
  BootDevice boot{scan.boot_dev, scan.boot_type};

  ASSIGN_OR_RETURN(std::string blkid, Blkid());
  if (std::optional<std::string> efi = EfiPartitionFromBlkid(blkid)) {
    boot.dev = *efi;
    boot.type = "UEFI";
  }

  std::optional<UnmountGuard> efi_mounted;
  if (boot.type == "UEFI") {
    const std::string& mnt = env_.paths.boot_mount;
    MakeDirs(mnt, 0666);
    if (!MountDev(boot.dev, mnt)) {
      Error err(fmt::format("mount boot dev({}) failed.", boot.dev));
      Print(err.text() + "\n");
      return err;
    }
    // From here on, each return unmounts the partition. That includes success: callers mount the
    // resulting device on this same mount point.
    efi_mounted.emplace(this, mnt);
    Result<std::string> cfg = FindFirst(mnt, "grub.cfg");
    if (!cfg) {
      Error err(fmt::format("find grub.cfg from uefi boot device failed: {}\n",
                            cfg.error().text()),
                cfg.error().code());
      Print(err.text() + "\n");
      return err;
    }
    if (!cfg->empty()) {
      Result<std::string> content = fs::ReadFile(*cfg);
      if (!content) {
        Error err(
            fmt::format("search grub.cfg from uefi boot device failed: {}\n",
                        content.error().text()),
            content.error().code());
        Print(err.text() + "\n");
        return err;
      }
      UefiGrubSearch search = ParseUefiGrubCfg(*content);
      // Recorded before boot.dev can be replaced below. CopyOfflineSysConfFile reads it back to
      // search the EFI partition as well as the boot device.
      if (search.plain_search)
        env_.offline_state->SetGrubInEfiBootDev(boot.dev);
      // A grub.cfg that names no boot file system is itself the configuration:
      // the EFI system partition stays the boot device.
      if (!search.uuid.empty()) {
        // A UUID that matches no listed device leaves the EFI partition as the boot device.
        if (std::optional<std::string> dev =
                FirstDeviceWith(blkid, search.uuid)) {
          boot.dev = *dev;
        }
      }
    } else {
      Print(fmt::format("grub.cfg not in efi boot device({})\n", boot.dev));
      if (boot.dev.empty() || boot.dev.back() != '1') {
        Error err(
            fmt::format("unsupported system boot device({})!!", boot.dev));
        Print(err.text() + "\n");
        return err;
      }
      // Without a grub.cfg on the first partition, the second one is assumed to hold it:
      // "/dev/sda1" becomes "/dev/sda2". A device name not ending in 1 was rejected above.
      boot.dev.back() = '2';
      Print(fmt::format("treat {} as boot device\n", boot.dev));
    }
  }

  // Applies when the scan flagged this layout and neither the scan nor the EFI lookup gave a
  // device; the volume is accepted if its path exists.
  if (scan.bios_gpt_boot_for_opensuse && boot.dev.empty()) {
    const std::string& lv = env_.paths.opensuse_root_dev;
    struct stat st;
    bool exists = ::stat(lv.c_str(), &st) == 0;
    Print(fmt::format("err is {}\n",
                      exists ? "<nil>" : SysError("stat", lv, errno).text()));
    if (exists) boot.dev = lv;
  }

  if (boot.dev.empty())
    return Error("Can not find offline system boot device!!", Errc::kNotFound);
  Print(fmt::format("find boot device: {}({})\n", boot.dev, boot.type));
  return boot;
}

// ---- staging set ----

Result<bool> Offline::CheckOfflineSysConfFile() {
  // Once the files are staged, queries return here without taking the lock or mounting anything.
  if (StagingSetComplete()) return true;
  const std::string& flag = env_.paths.offline_flag;
  // There is no O_CREAT: the flag file must already exist. flock locks belong to the open file, so
  // opening it anew in each call makes threads of one process exclude each other too.
  UniqueFd fd(::open(flag.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    Error err = SysError("open", flag, errno);
    return LogFail("Open offline flag file failed!", err.code(),
                   {log::F("file", flag), log::Err(err)});
  }
  for (int attempt = 1;; ++attempt) {
    // The non-blocking form lets the loop look at the staged files between attempts and give up
    // after a bounded number of them.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      Result<bool> copied = CopyOfflineSysConfFile();
      ::flock(fd.get(), LOCK_UN);
      return copied;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      Error err = SysError("flock", flag, e);
      return LogFail("Lock offline flag file failed", err.code(),
                     {log::F("file", flag), log::Err(err)});
    }
    // The holder of the lock may have finished the set in the meantime, in which case there is
    // nothing left to wait for.
    if (StagingSetComplete()) return true;
    if (attempt >= kLockAttempts) {
      return LogFail("File has already been locked by other thread!",
                     std::error_code(EWOULDBLOCK, std::generic_category()),
                     {log::F("file", flag)});
    }
    std::this_thread::sleep_for(env_.lock_retry_interval);
  }
}

// The order is forced by the data: the boot device yields the GRUB files, the staged GRUB files
// name the root device, and the root device yields the release and host name files. Failures are
// logged here with their details, and the mounts made along the way are released by guards.
Result<bool> Offline::CopyOfflineSysConfFile() {
  const PlatformPaths& p = env_.paths;
  MakeDirs(p.offline_staging_dir, 0666);
  // Clears mounts that may remain at these points. The unmount normally fails when nothing is
  // mounted, so its result is ignored.
  for (const std::string* mnt : {&p.efi_mount, &p.boot_mount, &p.root_mount}) {
    MakeDirs(*mnt, 0666);
    (void)UmountDev(*mnt);
  }

  Result<BootDevice> boot = GetOfflineBootDevice();
  if (!boot) {
    return LogFail("get offline system boot device failed", boot.error().code(),
                   {log::Err(boot.error())});
  }
  if (Status st = MountDev(boot->dev, p.boot_mount); !st) {
    return LogFail("mount boot dev failed.", st.error().code(),
                   {log::F("dev", boot->dev),
                    log::F("mountpoint", p.boot_mount), log::Err(st.error())});
  }
  UnmountGuard boot_mounted(this, p.boot_mount);

  // The two lists differ in order: grubenv is sought on the boot device first, the configuration
  // on a separately mounted EFI partition first.
  std::vector<std::string> env_dirs = {p.boot_mount};
  std::vector<std::string> cfg_dirs;
  std::optional<UnmountGuard> efi_mounted;
  std::string efi_dev = env_.offline_state->GrubInEfiBootDev();
  // If both are the same device, it is already mounted at boot_mount and needs no second mount.
  if (!efi_dev.empty() && efi_dev != boot->dev) {
    if (Status st = MountDev(efi_dev, p.efi_mount); !st) {
      return LogFail("mount efi boot dev failed.", st.error().code(),
                     {log::F("dev", efi_dev), log::F("mountpoint", p.efi_mount),
                      log::Err(st.error())});
    }
    efi_mounted.emplace(this, p.efi_mount);
    env_dirs.push_back(p.efi_mount);
    cfg_dirs.push_back(p.efi_mount);
  }

  const std::string staged_env = StagedFile("grubenv");
  // The first grubenv that can be examined is staged and ends the search. Finding none is
  // acceptable, since it is needed only when grub.cfg lacks the kernel or root; a failed copy,
  // however, ends the whole operation.
  for (const std::string& dir : env_dirs) {
    Result<std::string> found = FindFirst(dir, "grubenv");
    if (!found) {
      logger_.Warn(fmt::format("find grubenv from {} failed\n", dir));
      continue;
    }
    if (found->empty()) continue;
    struct stat st;
    if (::stat(found->c_str(), &st) != 0) {
      logger_.Warn("state grubenv failed!",
                   log::Err(SysError("stat", *found, errno)));
      continue;
    }
    if (Status c = CopyFile(*found, staged_env); !c) {
      return LogFail("Copy grub2 grubenv file failed.", c.error().code(),
                     {log::F("src", *found), log::F("dest", staged_env),
                      log::Err(c.error())});
    }
    break;
  }

  if (IsDir(p.boot_mount + "/boot")) cfg_dirs.push_back(p.boot_mount + "/boot");
  cfg_dirs.push_back(p.boot_mount);
  std::string grub_file;
  for (const std::string& dir : cfg_dirs) {
    for (const char* name : {"grub.cfg", "grub.conf"}) {
      Result<std::string> found = FindFirst(dir, name);
      if (!found) {
        logger_.Warn(fmt::format("find {} from {} failed\n", name, dir));
        continue;
      }
      if (!found->empty()) {
        grub_file = *found;
        break;
      }
    }
    if (!grub_file.empty()) break;
  }
  if (grub_file.empty()) {
    return LogFail("Can not find grub file!", make_error_code(Errc::kNotFound),
                   {});
  }
  logger_.Info("find grub file", log::F("file", grub_file));
  // A grub.conf is staged under this name too, so the reader has a single path to open.
  const std::string staged_cfg = StagedFile("grub.cfg");
  if (Status c = CopyFile(grub_file, staged_cfg); !c) {
    return LogFail("Copy grub file failed.", c.error().code(),
                   {log::F("src", grub_file), log::F("dest", staged_cfg),
                    log::Err(c.error())});
  }

  (void)UmountDev(p.efi_mount);
  // The guards are released first because the unmount is done explicitly here, where a failure on
  // the boot mount can be reported.
  if (efi_mounted) efi_mounted->Dismiss();
  boot_mounted.Dismiss();
  if (Status st = UmountDev(p.boot_mount); !st) {
    return LogFail("umount boot dev failed", st.error().code(),
                   {log::F("dir", p.boot_mount), log::Err(st.error())});
  }

  // Reads the grub.cfg and grubenv staged above, so it cannot be moved ahead of those copies.
  Result<RootAndKernel> root = RootdevAndKernelFromStaged();
  if (!root) {
    return LogFail("Get offline system root dev failed", root.error().code(),
                   {log::Err(root.error())});
  }
  if (Status st = MountDev(root->root_dev, p.root_mount); !st) {
    return LogFail("mount root dev failed.", st.error().code(),
                   {log::F("dev", root->root_dev),
                    log::F("mountpoint", p.root_mount), log::Err(st.error())});
  }
  UnmountGuard root_mounted(this, p.root_mount);

  std::string release;
  // The first existing file wins, so /etc/issue is used only when the three files listed before it
  // are missing.
  for (const char* name : kOSVersionFiles) {
    if (fs::Exists(p.root_mount + name)) {
      release = p.root_mount + name;
      break;
    }
  }
  if (release.empty()) {
    return LogFail("Can not find os name file!",
                   make_error_code(Errc::kNotFound), {});
  }
  logger_.Info("find os version file", log::F("file", release));
  const std::string staged_os = StagedFile("osname");
  if (Status c = CopyFile(release, staged_os); !c) {
    return LogFail("Copy os name file failed.", c.error().code(),
                   {log::F("src", release), log::F("dest", staged_os),
                    log::Err(c.error())});
  }

  std::string host_src = p.root_mount + "/etc/hostname";
  std::string host_dst = StagedFile("hostname");
  // The staged name records which source was used, because GetOfflineHostName parses the two
  // formats differently. If the network file is missing as well, the copy below fails and is
  // reported.
  if (!fs::Exists(host_src)) {
    host_src = p.root_mount + "/etc/sysconfig/network";
    host_dst = StagedFile("network");
  }
  logger_.Info("find hostname file", log::F("file", host_src));
  if (Status c = CopyFile(host_src, host_dst); !c) {
    return LogFail("Copy hostname file failed.", c.error().code(),
                   {log::F("src", host_src), log::F("dest", host_dst),
                    log::Err(c.error())});
  }

  root_mounted.Dismiss();
  if (Status st = UmountDev(p.root_mount); !st) {
    return LogFail("umount root dev failed", st.error().code(),
                   {log::F("dir", p.root_mount), log::Err(st.error())});
  }
  return true;
}

// ---- answers from the staged files ----

Result<RootAndKernel> Offline::RootdevAndKernelFromStaged() {
  const std::string cfg_path = StagedFile("grub.cfg");
  bool open_failed = false;
  Result<std::string> cfg = ReadWhole(cfg_path, &open_failed);
  if (!cfg) {
    logger_.Error(
        open_failed ? "Open grub file failed!" : "Reading grub file failed!",
        log::F("file", cfg_path), log::Err(cfg.error()));
    return cfg.error();
  }
  GrubBootEntry entry;
  ParseGrubCfgBootLine(*cfg, &entry);

  // grubenv is consulted only when the boot line left the kernel or the root open; it adds to the
  // same entry.
  if (!entry.complete()) {
    const std::string env_path = StagedFile("grubenv");
    if (!fs::Exists(env_path)) {
      // Not an immediate return: the entry is still incomplete, so the check below reports the
      // failure with what was found.
      logger_.Error("Not find grub2 grubenv file!", log::F("file", env_path));
    } else {
      Result<std::string> env = ReadWhole(env_path, &open_failed);
      if (!env) {
        logger_.Error(open_failed ? "Open grubenv file failed!"
                                  : "Reading grubenv file failed!",
                      log::F("file", env_path), log::Err(env.error()));
        return env.error();
      }
      ParseGrubEnv(*env, &entry);
    }
  }

  if (!entry.complete()) {
    return LogFail("Get kernel version or root device from grub failed!",
                   make_error_code(Errc::kNotFound),
                   {log::F("file", cfg_path), log::F("kernelVer", entry.kernel),
                    log::F("rootDev", entry.root)});
  }
  // entry.root excludes the prefix. For root=UUID=1234-ABCD it is 1234-ABCD, which has to be
  // looked up in the blkid listing; with a prefix other than the two below it is used as the
  // device unchanged.
  RootAndKernel out{entry.root, entry.kernel};
  if (entry.root_prefix == "root=UUID=") {
    Result<std::string> dev = GetDevByUuid(entry.root);
    if (!dev) {
      return LogFail("Get root dev by uuid failed!", dev.error().code(),
                     {log::F("uuid", entry.root), log::F("file", cfg_path),
                      log::Err(dev.error())});
    }
    out.root_dev = *dev;
  } else if (entry.root_prefix == "root=LABEL=") {
    Result<std::string> dev = GetDevByLabel(entry.root);
    if (!dev) {
      return LogFail("Get root dev by label failed!", dev.error().code(),
                     {log::F("lable", entry.root), log::F("file", cfg_path),
                      log::Err(dev.error())});
    }
    out.root_dev = *dev;
  }
  return out;
}

namespace {

// A check that came back false without an error has no code to pass on, so kNotFound takes its
// place.
Error ConfigFilesFailed(const Result<bool>& check) {
  return Error("Get offline system config files failed!",
               check ? make_error_code(Errc::kNotFound) : check.error().code());
}

}  // namespace

Result<RootAndKernel> Offline::GetOfflineRootdevAndKernelVersion() {
  Result<bool> check = CheckOfflineSysConfFile();
  if (!check || !*check) return ConfigFilesFailed(check);
  return RootdevAndKernelFromStaged();
}

Result<std::string> Offline::GetOfflineOsName() {
  Result<bool> check = CheckOfflineSysConfFile();
  if (!check || !*check) return ConfigFilesFailed(check);
  const std::string staged = StagedFile("osname");
  Result<std::string> out = Exec(*env_.runner, "cat " + ShellQuote(staged));
  if (!out) {
    Print("cat os name file failed");
    return out.error();
  }
  std::string name = CleanOfflineOsName(*out);
  // Removing the staged file makes the set incomplete, so the next query copies it again instead
  // of reading the same unusable one.
  if (name.empty()) {
    ::unlink(staged.c_str());
    return Error("Os name is empty!", Errc::kNotFound);
  }
  return name;
}

Result<std::string> Offline::GetOfflineHostName() {
  Result<bool> check = CheckOfflineSysConfFile();
  if (!check || !*check) return ConfigFilesFailed(check);
  const std::string hostname = StagedFile("hostname");
  const bool from_hostname = fs::Exists(hostname);
  const std::string file = from_hostname ? hostname : StagedFile("network");
  Result<std::string> out = Exec(*env_.runner, "cat " + ShellQuote(file));
  if (!out) {
    Print("get os name failed");
    return out.error();
  }
  // The hostname file holds the bare name, whereas the network file has to be parsed for it, so
  // the parser follows the file chosen above.
  return from_hostname ? CleanOsName(*out) : NetworkFileHostName(*out);
}

Result<bool> Offline::GetOfflineHostNeedV2V(const std::string& kernel) {
  const std::string& mnt = env_.paths.boot_mount;
  // The OS name comes first: completing the staging set remounts the boot
  // mount point, which must not happen while the initial RAM disk is read.
  Result<std::string> os_name = GetOfflineOsName();

  MakeDirs(mnt, 0666);
  (void)UmountDev(mnt);
  // The search is repeated because staging keeps copies of files, not the boot device's name.
  Result<BootDevice> boot = GetOfflineBootDevice();
  if (!boot) {
    logger_.Error("get offline system boot device failed",
                  log::Err(boot.error()));
    return boot.error();
  }
  if (Status st = MountDev(boot->dev, mnt); !st) {
    logger_.Error("mount boot dev failed.", log::F("dev", boot->dev),
                  log::F("mountpoint", mnt), log::Err(st.error()));
    return st.error();
  }
  UnmountGuard mounted(this, mnt);

  // If the boot device is the root file system, the images lie in its /boot directory; a separate
  // boot partition has them at its top.
  std::string boot_path = IsDir(mnt + "/boot") ? mnt + "/boot/" : mnt;
  if (!InitrdNeedsV2V(*env_.runner, logger_, boot_path, kernel)) return false;
  // A failed OS name query is tolerated: the name matters only for this refusal, and the answer is
  // then a plain true. Lower-casing lets "openSUSE" match.
  if (os_name && Contains(Lower(*os_name), "opensuse")) {
    return Error(
        "virtio drivers must to be installed to initramfs in host first for "
        "openSuse system!");
  }
  return true;
}

Status Offline::SetOfflinePostProcessScriptAutoStart() {
  const std::string& mnt = env_.paths.root_mount;
  MakeDirs(mnt, 0666);
  (void)UmountDev(mnt);
  // This may run the staging copy, which mounts and unmounts the same mount point, so it has to
  // finish before the writable mount below.
  Result<RootAndKernel> root = GetOfflineRootdevAndKernelVersion();
  if (!root) {
    return LogFail("get offline system root device failed", root.error().code(),
                   {log::Err(root.error())});
  }
  if (Status st = MountDevRW(root->root_dev, mnt); !st) {
    return LogFail("mount root dev failed.", st.error().code(),
                   {log::F("dev", root->root_dev), log::F("mountpoint", mnt),
                    log::Err(st.error())});
  }
  // The result is held until after the unmount, so the root file system is released even if the
  // edit failed. An unmount failure takes precedence over this result.
  Status result = SetRcLocalAutoStart(*env_.runner, logger_, mnt);
  if (Status st = UmountDev(mnt); !st) {
    return LogFail("umount root dev failed", st.error().code(),
                   {log::F("dir", mnt), log::Err(st.error())});
  }
  return result;
}

}  // namespace kestrova::platform
