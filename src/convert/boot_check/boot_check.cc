#include "convert/boot_check/boot_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/fd.h"
#include "common/fs.h"
#include "convert/run/context.h"
#include "log/logger.h"
#include "proc/runner.h"

namespace kestrova::convert {
namespace {

using Clock = std::chrono::steady_clock;
using log::F;
namespace stdfs = std::filesystem;

constexpr auto kPoll = std::chrono::milliseconds(250);
// The KVM probe's bound: a kernel without a root file system panics within
// seconds where KVM works; where it cannot run a guest, nothing is printed.
constexpr int64_t kKvmProbeSeconds = 20;
// Console lines the 301 text carries after the reason.
constexpr size_t kTailLines = 15;
// Boot code prints within a second or two even under TCG ("GRUB loading.");
// a disk boot that stays silent after the firmware's "Booting from Hard
// Disk..." this long, its CPU not in a kernel, ran no boot code that works
// (zeroed boot code loops silently).
constexpr auto kSilentBootCode = std::chrono::seconds(30);

bool Stopping(const BootCheckSettings& s) {
  return s.stopping && s.stopping->load();
}

// --- Who holds the target ---------------------------------------------------

std::optional<std::string> Comm(const std::string& pid) {
  auto text = fs::ReadFile("/proc/" + pid + "/comm");
  if (!text) return std::nullopt;
  std::string c = *text;
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

// A process other than the check itself that has `disk` open for writing,
// or the kernel's exclusive claim (a mount) on a block device.
std::optional<std::string> TargetBusy(const std::string& disk) {
  struct stat target;
  if (::stat(disk.c_str(), &target) != 0) {
    return SysError("stat", disk, errno).text();
  }
  const bool block = S_ISBLK(target.st_mode);
  if (block) {
    UniqueFd fd(::open(disk.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    if (!fd.valid() && errno == EBUSY) {
      return disk +
             " is in use (a file system on it is mounted or another "
             "program claimed it)";
    }
  }
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::string> busy;
  while (dirent* p = ::readdir(proc)) {
    std::string pid = p->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat st;
      if (::stat((fd_dir + "/" + f->d_name).c_str(), &st) != 0) continue;
      bool same =
          block ? (S_ISBLK(st.st_mode) && st.st_rdev == target.st_rdev)
                : (st.st_dev == target.st_dev && st.st_ino == target.st_ino);
      if (!same) continue;
      auto info =
          fs::ReadFile("/proc/" + pid + "/fdinfo/" + std::string(f->d_name));
      if (!info) continue;
      size_t at = info->find("flags:");
      if (at == std::string::npos) continue;
      long flags = std::strtol(info->c_str() + at + 6, nullptr, 8);
      if ((flags & O_ACCMODE) != O_RDONLY) {
        busy = disk + " is open for writing by process " + pid + " (" +
               Comm(pid).value_or("?") + ")";
        break;
      }
    }
    ::closedir(fds);
    if (busy) break;
  }
  ::closedir(proc);
  return busy;
}

// --- Reading the boot entry -------------------------------------------------

struct FoundEntry {
  BootEntry entry;
  std::string partition;
  std::string kernel;  // copies in the work directory
  std::string initrd;
};

// The guest's default entry from `image` (the task's `disk`, or the run's
// overlay of it), its kernel and initramfs copied into `work`: for BIOS
// from the first of partitions 1 to 4 that holds a GRUB configuration, for
// UEFI as EntryReader::Uefi says. The guest's file systems are read by an
// appliance on a throwaway overlay of the image, never by this machine's
// kernel, and the guest's links resolve inside the guest.
Status MakeOverlay(const Context& ctx, const std::string& disk,
                   const std::string& format, const std::string& overlay);

// GRUB configurations a BIOS guest's partition may hold, by the path on
// that file system (a separate boot partition has no "boot/").
constexpr const char* kConfigs[] = {"boot/grub/grub.cfg",  "grub/grub.cfg",
                                    "boot/grub2/grub.cfg", "grub2/grub.cfg",
                                    "boot/grub/menu.lst",  "grub/menu.lst"};
// The GPT type of an EFI System Partition.
constexpr std::string_view kEspType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
// Vendor directories under an ESP's EFI/ looked at; a hostile file system
// may hold any number.
constexpr size_t kMaxEfiDirs = 32;

bool ReadableFs(const std::string& type) {
  return type == "ext2" || type == "ext3" || type == "ext4" || type == "xfs" ||
         type == "btrfs" || type == "vfat";
}

// Reads the entry through one launched appliance whose first drive is the
// disk. Only one file system is mounted at a time, at "/".
class EntryReader {
 public:
  EntryReader(Appliance& g, const std::string& disk, const std::string& work)
      : g_(g), disk_(disk), work_(work) {}

  // Partitions 1 to 4 (an msdos disk laid out by set-up), as always.
  Result<FoundEntry> Bios() {
    for (int n = 1; n <= 4; ++n) {
      const std::string dev = g_.Drive(0) + std::to_string(n);
      auto type = g_.VfsType(dev);
      if (!type) continue;  // no such partition
      if (!ReadableFs(*type)) continue;
      if (auto found = FromConfigs(dev)) return std::move(*found);
    }
    return NotFound();
  }

  // The ESP's configuration (the removable path's first, then each
  // vendor's), following a stub to the configuration it hands over to;
  // then the root's own, on any partition (whole-disk copies put the ESP
  // and the root anywhere).
  Result<FoundEntry> Uefi() {
    std::vector<std::string> parts = DiskPartitions();
    std::optional<GrubHandover> handover;
    for (const std::string& esp : parts) {
      // DiskPartitions keeps only the drive's name followed by digits.
      auto type = g_.PartGetGptType(
          g_.Drive(0), std::stoi(esp.substr(g_.Drive(0).size())));
      if (!type || AsciiLower(*type) != AsciiLower(std::string(kEspType)))
        continue;
      if (auto st = g_.Mount(esp, "/"); !st) {
        tried_ += "; " + st.error().text();
        continue;
      }
      std::vector<std::string> cfgs = {"/EFI/BOOT/grub.cfg"};
      if (auto dirs = g_.List("/EFI")) {
        for (size_t i = 0; i < dirs->size() && i < kMaxEfiDirs; ++i) {
          if (AsciiLower((*dirs)[i]) == "boot") continue;
          cfgs.push_back("/EFI/" + (*dirs)[i] + "/grub.cfg");
        }
      }
      for (const std::string& cfg : cfgs) {
        auto text = g_.ReadFile(cfg);
        if (!text) continue;
        auto entry = DefaultBootEntry(*text);
        if (entry) {
          RETURN_IF_ERROR(g_.UmountAll());
          return KernelOf(*entry, esp, parts);
        }
        if (!handover) handover = ConfigHandover(*text);
        if (!handover) {
          tried_ += "; " + Label(esp) + " " + cfg + ": " + entry.error().text();
        }
      }
      RETURN_IF_ERROR(g_.UmountAll());
    }
    if (handover) {
      for (const std::string& part : parts) {
        auto type = g_.VfsType(part);
        if (!type || !ReadableFs(*type)) continue;
        if (!handover->uuid.empty()) {
          auto uuid = g_.VfsUuid(part);
          if (!uuid || AsciiLower(*uuid) != AsciiLower(handover->uuid))
            continue;
        }
        if (auto found = FromConfigs(part, {handover->path})) {
          return std::move(*found);
        }
      }
    }
    for (const std::string& part : parts) {
      auto type = g_.VfsType(part);
      if (!type || !ReadableFs(*type)) continue;
      if (auto found = FromConfigs(part)) return std::move(*found);
    }
    return NotFound();
  }

 private:
  // The task's name of the appliance's partition `dev` ("/dev/sda2" is
  // partition 2 of the disk).
  std::string Label(const std::string& dev) const {
    return PartitionPath(disk_, std::atoi(dev.c_str() + g_.Drive(0).size()));
  }

  std::vector<std::string> DiskPartitions() {
    std::vector<std::string> out;
    const std::string drive = g_.Drive(0);
    if (auto all = g_.Partitions()) {
      for (const std::string& p : *all) {
        if (p.size() > drive.size() && p.starts_with(drive) &&
            p.find_first_not_of("0123456789", drive.size()) ==
                std::string::npos)
          out.push_back(p);
      }
    }
    return out;
  }

  // The first configuration of `cfgs` on `dev` that has an entry, with
  // its kernel from the same file system; nullopt when none has one (what
  // was wrong is kept for the final error).
  std::optional<Result<FoundEntry>> FromConfigs(
      const std::string& dev, const std::vector<std::string>& cfgs = {}) {
    if (auto st = g_.Mount(dev, "/"); !st) {
      tried_ += "; " + st.error().text();
      return std::nullopt;
    }
    std::vector<std::string> paths = cfgs;
    if (paths.empty()) {
      for (const char* cfg : kConfigs) paths.push_back(std::string("/") + cfg);
    }
    for (const std::string& cfg : paths) {
      auto text = g_.ReadFile(cfg);
      if (!text) continue;
      auto entry = DefaultBootEntry(*text);
      if (!entry) {
        tried_ += "; " + Label(dev) + " " + cfg.substr(1) + ": " +
                  entry.error().text();
        continue;
      }
      return Take(*entry, dev);
    }
    if (auto st = g_.UmountAll(); !st) return Result<FoundEntry>(st.error());
    return std::nullopt;
  }

  // The entry of an ESP's configuration: its kernel is on the file system
  // its search names, else on the ESP itself, else on the first partition
  // that has a file by that name.
  Result<FoundEntry> KernelOf(const BootEntry& entry, const std::string& esp,
                              const std::vector<std::string>& parts) {
    std::vector<std::string> order;
    if (!entry.root_uuid.empty()) {
      for (const std::string& p : parts) {
        auto uuid = g_.VfsUuid(p);
        if (uuid && AsciiLower(*uuid) == AsciiLower(entry.root_uuid))
          order.push_back(p);
      }
    }
    order.push_back(esp);
    for (const std::string& p : parts) {
      if (std::find(order.begin(), order.end(), p) == order.end())
        order.push_back(p);
    }
    for (const std::string& p : order) {
      auto type = g_.VfsType(p);
      if (!type || !ReadableFs(*type)) continue;
      if (auto st = g_.Mount(p, "/"); !st) continue;
      auto there = g_.IsFile(entry.kernel);
      if (there && *there) return Take(entry, p);
      RETURN_IF_ERROR(g_.UmountAll());
    }
    return Error(Label(esp) + ": the kernel " + entry.kernel +
                     " of its GRUB entry is on no partition of " + disk_,
                 Errc::kNotFound);
  }

  // Copies the entry's kernel and initramfs out of the file system of
  // `dev`, mounted at "/".
  Result<FoundEntry> Take(const BootEntry& entry, const std::string& dev) {
    const std::string part = Label(dev);
    FoundEntry found{entry, part, work_ + "/vmlinuz", ""};
    if (auto st = g_.Download(entry.kernel, found.kernel); !st) {
      return Error(part + ": " + st.error().text());
    }
    if (!entry.initrd.empty()) {
      found.initrd = work_ + "/initrd";
      if (auto st = g_.Download(entry.initrd, found.initrd); !st) {
        return Error(part + ": " + st.error().text());
      }
    }
    return found;
  }

  Error NotFound() const {
    return Error("no GRUB configuration with a boot entry on " + disk_ + tried_,
                 Errc::kNotFound);
  }

  Appliance& g_;
  const std::string& disk_;
  const std::string& work_;
  std::string tried_;
};

Result<FoundEntry> ReadBootEntry(const Context& ctx, const BootCheckSettings& s,
                                 const std::string& disk,
                                 const std::string& image,
                                 const std::string& format,
                                 const std::string& work) {
  // A throwaway overlay of the check's own (rather than libguestfs's
  // read-only one): nothing reaches the image, and a stop can find the
  // launching appliance by it.
  const std::string overlay = work + "/read.qcow2";
  RETURN_IF_ERROR(MakeOverlay(ctx, image, format, overlay));
  ApplianceOptions a;
  a.drives = {overlay};
  a.stopping = [&ctx, &s] {
    return ctx.control->stopping() || (s.stopping && s.stopping->load());
  };
  bool kvm = false;
  ASSIGN_OR_RETURN(std::unique_ptr<Appliance> g,
                   LaunchOnBestAccel(a, s.force_tcg, std::chrono::seconds(60),
                                     s.kvm_device, ctx.control.get(),
                                     ctx.logger, s.launch_appliance, &kvm));
  RunControl::Guard stoppable(ctx.control.get(), [&g] { g->Kill(); });
  // The service's stop flag ends the read as the control does.
  std::atomic<bool> read_done{false};
  std::thread watch([&] {
    while (!read_done.load()) {
      if (s.stopping && s.stopping->load()) {
        g->Kill();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  struct Joiner {
    std::atomic<bool>& done;
    std::thread& t;
    ~Joiner() {
      done.store(true);
      t.join();
    }
  } joiner{read_done, watch};
  EntryReader reader(*g, disk, work);
  return ctx.firmware == "uefi" ? reader.Uefi() : reader.Bios();
}

// --- qemu -------------------------------------------------------------------

// Asks the human monitor at `socket_path` for the CPU registers; "" when it
// cannot be reached within a second or two.
std::string QueryRegisters(const std::string& socket_path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) return "";
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) !=
      0)
    return "";
  auto read_prompt = [&](std::string* out) {
    auto until = Clock::now() + std::chrono::seconds(2);
    char buf[4096];
    while (out->find("(qemu) ") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::read(fd.get(), buf, sizeof(buf));
      if (n <= 0) return false;
      out->append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  std::string banner;
  if (!read_prompt(&banner)) return "";
  static constexpr std::string_view kCmd = "info registers\n";
  if (::send(fd.get(), kCmd.data(), kCmd.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kCmd.size()))
    return "";
  std::string answer;
  if (!read_prompt(&answer)) return "";
  return answer;
}

enum class PhaseEnd {
  kDecided,        // the console decided
  kKernelReached,  // the monitor saw the kernel run (disk boot)
  kExited,         // qemu ended by itself (guest reset, or qemu failed)
  kBound,          // the bound passed
  kStopped,        // the service stops
  kNotStarted,     // qemu could not start
};

struct Phase {
  PhaseEnd end = PhaseEnd::kBound;
  BootDecision decision;
  std::string console;
  std::string qemu_output;  // qemu's own messages (standard error)
  std::optional<Error> error;
  double seconds = 0;  // from qemu's start to the phase's end
};

Phase RunPhase(const Context& ctx, const BootCheckSettings& s,
               const QemuBoot& boot, Clock::time_point deadline,
               bool watch_kernel) {
  Phase ph;
  auto child = ctx.runner->StartStreaming(
      proc::Command{.program = s.qemu, .args = QemuArgs(boot)});
  if (!child) {
    ph.end = PhaseEnd::kNotStarted;
    ph.error = child.error();
    return ph;
  }
  std::unique_ptr<proc::Child> qemu = std::move(*child);
  const auto started = Clock::now();
  auto elapsed = [&]() {
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  auto drain = [&]() {
    std::string line;
    for (proc::Stream st : {proc::Stream::kStdout, proc::Stream::kStderr}) {
      while (true) {
        auto r = qemu->ReadLine(st, &line, std::chrono::milliseconds(0));
        if (!r || *r != proc::LineStatus::kLine) break;
        if (ph.qemu_output.size() < 64 * 1024) ph.qemu_output += line;
      }
    }
  };
  auto read_console = [&]() {
    auto text = fs::ReadFile(boot.console);
    if (text && text->size() != ph.console.size()) {
      ph.console = std::move(*text);
      return true;
    }
    return false;
  };
  auto next_probe = Clock::now() + std::chrono::seconds(1);
  auto last_output = Clock::now();
  while (true) {
    drain();
    if (read_console()) {
      last_output = Clock::now();
      ph.decision = DecideConsole(ph.console);
      if (ph.decision.verdict != BootVerdict::kUndecided) {
        ph.end = PhaseEnd::kDecided;
        break;
      }
    }
    if (watch_kernel && Clock::now() - last_output >= kSilentBootCode) {
      BootDecision d = DecideAtBound(ph.console, 0);
      if (d.verdict == BootVerdict::kNoBootCode) {
        ph.decision = d;
        ph.end = PhaseEnd::kDecided;
        break;
      }
    }
    Status exit_status = Ok();
    if (qemu->TryWait(&exit_status)) {
      drain();
      read_console();
      ph.decision = DecideConsole(ph.console);
      ph.end = ph.decision.verdict != BootVerdict::kUndecided
                   ? PhaseEnd::kDecided
                   : PhaseEnd::kExited;
      if (!exit_status) ph.error = exit_status.error();
      ph.seconds = elapsed();
      return ph;
    }
    if (Stopping(s)) {
      ph.end = PhaseEnd::kStopped;
      break;
    }
    if (Clock::now() >= deadline) {
      ph.end = PhaseEnd::kBound;
      break;
    }
    if (watch_kernel && Clock::now() >= next_probe) {
      next_probe = Clock::now() + std::chrono::seconds(1);
      if (KernelRunning(QueryRegisters(boot.monitor))) {
        ph.end = PhaseEnd::kKernelReached;
        break;
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  (void)qemu->Kill();
  (void)qemu->Wait();
  ph.seconds = elapsed();
  drain();
  read_console();
  return ph;
}

// Whether KVM really runs a guest kernel here: boots `kernel` with no root
// file system and waits for its panic. Remembered for the life of the
// service (the host does not change under it).
std::string ChooseAccel(const Context& ctx, const BootCheckSettings& s,
                        const std::string& kernel, const std::string& work) {
  static std::mutex mu;
  static std::optional<bool> kvm_works;
  if (s.force_tcg || kernel.empty()) return "tcg";
  {
    UniqueFd kvm(::open("/dev/kvm", O_RDWR | O_CLOEXEC));
    if (!kvm.valid()) return "tcg";
  }
  std::lock_guard<std::mutex> lock(mu);
  if (!kvm_works) {
    QemuBoot probe{.accel = "kvm",
                   .memory_mib = 256,
                   .console = work + "/kvm-probe.console",
                   .kernel = kernel,
                   .append = "console=ttyS0 panic=-1"};
    Phase ph =
        RunPhase(ctx, s, probe,
                 Clock::now() + std::chrono::seconds(kKvmProbeSeconds), false);
    if (ph.end == PhaseEnd::kStopped) return "tcg";
    kvm_works = ph.console.find("Kernel panic") != std::string::npos;
    ctx.logger.Info("boot check acceleration", F("kvm", *kvm_works),
                    F("TaskID", ctx.ID()));
  }
  return *kvm_works ? "kvm" : "tcg";
}

// A fresh throwaway overlay over `disk`; qemu opens the backing file
// read-only, so the guest's writes land in the overlay only.
Status MakeOverlay(const Context& ctx, const std::string& disk,
                   const std::string& format, const std::string& overlay) {
  std::error_code ec;
  stdfs::remove(overlay, ec);
  proc::RunResult r =
      ctx.runner->Run(proc::Command{.program = "qemu-img",
                                    .args = {"create", "-q", "-f", "qcow2",
                                             "-F", format, "-b", disk, overlay},
                                    .c_locale = true});
  if (!r.ok()) return ToolError(*r.error, r.output);
  return Ok();
}

// The work directory of one check, removed with everything in it unless a
// mount could not be undone.
class WorkDir {
 public:
  explicit WorkDir(std::string path) : path_(std::move(path)) {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
    ok_ = stdfs::create_directories(path_, ec);
  }
  ~WorkDir() {
    if (keep_) return;
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  bool ok() const { return ok_; }
  void Keep() { keep_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
  bool keep_ = false;
};

class Check {
 public:
  Check(const Context& ctx, const std::string& disk, const BootCheckSettings& s)
      : ctx_(ctx), disk_(disk), s_(s) {
    // Within a run the converted guest is still in the run's overlay.
    auto it = ctx.overlays.find(disk);
    if (it != ctx.overlays.end()) {
      image_ = it->second;
      format_ = "qcow2";
    }
  }

  BootCheckOutcome Run();

 private:
  BootCheckOutcome Finish(BootVerdict v, std::string reason) {
    out_.verdict = v;
    out_.reason = std::move(reason);
    return out_;
  }
  void Append(std::string_view title, const Phase& ph) {
    char secs[32];
    std::snprintf(secs, sizeof(secs), ", %.1f s", ph.seconds);
    out_.transcript += "== " + std::string(title) + secs + "\n" + ph.console;
    if (!ph.console.empty() && ph.console.back() != '\n')
      out_.transcript += '\n';
    if (!ph.qemu_output.empty())
      out_.transcript += "== qemu\n" + ph.qemu_output;
  }
  // For a UEFI target, OVMF with a fresh copy of its variable store at
  // `vars`: each boot starts as a new VM does, without the entries an
  // earlier boot or the guest may have written.
  Status UseFirmware(QemuBoot* boot, const std::string& vars) const {
    if (ctx_.firmware != "uefi") return Ok();
    std::error_code ec;
    stdfs::copy_file(s_.ovmf_vars, vars,
                     stdfs::copy_options::overwrite_existing, ec);
    if (ec) return SysError("copy " + s_.ovmf_vars + " to", vars, ec.value());
    boot->firmware_code = s_.ovmf_code;
    boot->firmware_vars = vars;
    return Ok();
  }
  static void DropVars(const QemuBoot& boot) {
    if (boot.firmware_vars.empty()) return;
    std::error_code ec;
    stdfs::remove(boot.firmware_vars, ec);
  }
  // The outcome of a phase that ended without a console decision.
  BootCheckOutcome Undecided(const Phase& ph, const std::string& what) {
    switch (ph.end) {
      case PhaseEnd::kStopped:
        return Finish(BootVerdict::kNotChecked,
                      "not checked: the service is stopping");
      case PhaseEnd::kNotStarted:
        return Finish(BootVerdict::kNotChecked,
                      "not checked: " + ph.error->text());
      case PhaseEnd::kExited: {
        std::string why = ph.error ? "qemu failed (" + ph.error->text() + ")"
                                   : "the guest reset or powered off";
        std::string q = LastConsoleLines(ph.qemu_output, 1);
        if (ph.error && !q.empty()) why += ": " + q;
        if (ph.error)
          return Finish(BootVerdict::kNotChecked, "not checked: " + why);
        return Finish(BootVerdict::kTimedOut,
                      "no decision: " + why + " during the " + what);
      }
      default: {
        BootDecision d = DecideAtBound(ph.console, s_.seconds);
        if (d.verdict == BootVerdict::kTimedOut)
          d.reason += " during the " + what;
        return Finish(d.verdict, d.reason);
      }
    }
  }

  const Context& ctx_;
  const std::string& disk_;
  const BootCheckSettings& s_;
  std::string image_ = disk_;  // what is booted: the disk or its overlay
  std::string format_ = "raw";
  BootCheckOutcome out_;
};

BootCheckOutcome Check::Run() {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(s_.seconds);
  if (auto busy = image_ == disk_ ? TargetBusy(disk_) : std::nullopt) {
    return Finish(BootVerdict::kNotChecked, "not checked: " + *busy);
  }
  const bool uefi = ctx_.firmware == "uefi";
  if (uefi) {
    for (const std::string* f : {&s_.ovmf_code, &s_.ovmf_vars}) {
      if (!fs::Exists(*f)) {
        return Finish(BootVerdict::kNotChecked,
                      "not checked: the UEFI firmware file " + *f +
                          " does not exist (package ovmf)");
      }
    }
  }
  WorkDir work(ctx_.WorkPath("bootcheck_" + ctx_.ID()));
  if (!work.ok()) {
    return Finish(BootVerdict::kNotChecked,
                  "not checked: cannot make " + work.path());
  }
  // An entry that cannot be read (its kernel missing, say) still gets the
  // disk boot: the boot loader then shows what is wrong.
  auto found = ReadBootEntry(ctx_, s_, disk_, image_, format_, work.path());
  if (ctx_.control->stopping()) {
    return Finish(BootVerdict::kNotChecked,
                  "not checked: the service is stopping");
  }
  if (found) {
    ctx_.logger.Info(
        "boot check entry", F("TaskID", ctx_.ID()),
        F("partition", found->partition), F("title", found->entry.title),
        F("kernel", found->entry.kernel), F("initrd", found->entry.initrd),
        F("cmdline", found->entry.cmdline));
  }
  const std::string accel =
      ChooseAccel(ctx_, s_, found ? found->kernel : "", work.path());

  // Disk boot: firmware and boot loader, until the kernel runs. OVMF
  // prints on the serial port by itself; SeaBIOS is told to.
  const std::string sercon = uefi ? "" : work.path() + "/sercon";
  if (!uefi) {
    if (auto st = fs::WriteFile(sercon, std::string("\xf8\x03", 2), 0644); !st)
      return Finish(BootVerdict::kNotChecked,
                    "not checked: " + st.error().text());
  }
  const std::string overlay = work.path() + "/overlay.qcow2";
  if (auto st = MakeOverlay(ctx_, image_, format_, overlay); !st)
    return Finish(BootVerdict::kNotChecked,
                  "not checked: " + st.error().text());
  QemuBoot disk_boot{.accel = accel,
                     .memory_mib = s_.memory_mib,
                     .overlay = overlay,
                     .console = work.path() + "/disk.console",
                     .monitor = work.path() + "/monitor",
                     .sercon = sercon};
  if (auto st = UseFirmware(&disk_boot, work.path() + "/disk.vars"); !st)
    return Finish(BootVerdict::kNotChecked,
                  "not checked: " + st.error().text());
  Phase a = RunPhase(ctx_, s_, disk_boot, deadline, true);
  DropVars(disk_boot);
  Append("disk boot (firmware, boot loader)", a);
  if (a.end == PhaseEnd::kDecided) {
    return Finish(a.decision.verdict, a.decision.reason);
  }
  if (a.end != PhaseEnd::kKernelReached) {
    return Undecided(a, "disk boot (the boot loader did not start a kernel)");
  }
  if (!found) {
    return Finish(BootVerdict::kNotChecked,
                  "not checked: the boot loader started a kernel, but the "
                  "guest's boot entry cannot be read: " +
                      found.error().text());
  }

  // Kernel boot: the guest's kernel, initramfs and command line.
  if (auto st = MakeOverlay(ctx_, image_, format_, overlay); !st)
    return Finish(BootVerdict::kNotChecked,
                  "not checked: " + st.error().text());
  QemuBoot kernel_boot{.accel = accel,
                       .memory_mib = s_.memory_mib,
                       .overlay = overlay,
                       .console = work.path() + "/kernel.console",
                       .kernel = found->kernel,
                       .initrd = found->initrd,
                       .append = CheckCmdline(found->entry.cmdline)};
  if (auto st = UseFirmware(&kernel_boot, work.path() + "/kernel.vars"); !st)
    return Finish(BootVerdict::kNotChecked,
                  "not checked: " + st.error().text());
  Phase b = RunPhase(ctx_, s_, kernel_boot, deadline, false);
  DropVars(kernel_boot);
  Append("kernel boot (" + found->entry.kernel + " " + kernel_boot.append + ")",
         b);
  if (b.end == PhaseEnd::kDecided) {
    return Finish(b.decision.verdict, b.decision.reason);
  }
  return Undecided(b, "kernel boot");
}

void KeepTranscript(const Context& ctx, BootCheckOutcome* out) {
  if (out->transcript.empty()) return;
  std::error_code ec;
  stdfs::create_directories(ctx.paths.v2v_log_dir, ec);
  std::string path =
      (stdfs::path(ctx.paths.v2v_log_dir) / ("v2v_" + ctx.ID() + ".console"))
          .string();
  if (auto st = fs::WriteFile(path, out->transcript, 0644); !st) {
    ctx.logger.Warn("boot check transcript not kept", log::Err(st.error()),
                    F("TaskID", ctx.ID()));
    return;
  }
  out->transcript_path = path;
}

}  // namespace

std::vector<std::string> QemuArgs(const QemuBoot& b) {
  std::vector<std::string> a = {"-nodefaults", "-no-user-config", "-accel",
                                b.accel, "-m", std::to_string(b.memory_mib),
                                "-smp", "1", "-display", "none",
                                // A graphics card as on the target: GRUB's
                                // default configuration switches to gfxterm,
                                // and without a card it stops at the error
                                // waiting for a key.
                                "-vga", "std", "-nic", "none", "-no-reboot",
                                "-serial", "file:" + b.console};
  a.insert(a.end(),
           {"-monitor", b.monitor.empty()
                            ? std::string("none")
                            : "unix:" + b.monitor + ",server=on,wait=off"});
  if (!b.overlay.empty()) {
    a.insert(a.end(), {"-drive", "file=" + b.overlay +
                                     ",format=qcow2,if=virtio,cache=unsafe"});
  }
  if (!b.firmware_code.empty()) {
    a.insert(a.end(),
             {"-drive",
              "if=pflash,format=raw,unit=0,readonly=on,file=" + b.firmware_code,
              "-drive", "if=pflash,format=raw,unit=1,file=" + b.firmware_vars});
  }
  if (!b.sercon.empty()) {
    a.insert(a.end(), {"-fw_cfg", "name=etc/sercon-port,file=" + b.sercon});
  }
  if (!b.kernel.empty()) {
    a.insert(a.end(), {"-kernel", b.kernel});
    if (!b.initrd.empty()) a.insert(a.end(), {"-initrd", b.initrd});
    a.insert(a.end(), {"-append", b.append});
  }
  return a;
}

BootCheckOutcome RunBootCheck(const Context& ctx, const std::string& disk,
                              const BootCheckSettings& settings) {
  const auto start = Clock::now();
  BootCheckOutcome out;
  try {
    out = Check(ctx, disk, settings).Run();
  } catch (const std::exception& e) {
    out.verdict = BootVerdict::kNotChecked;
    out.reason = std::string("not checked: ") + e.what();
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  KeepTranscript(ctx, &out);
  return out;
}

Status BootCheckStep(const Context& ctx, const std::string& disk,
                     const std::string& osType,
                     const BootCheckSettings& settings) {
  if (settings.mode == BootCheckMode::kOff) return Ok();
  if (osType != "linux") {
    ctx.logger.Info("boot check skipped", F("TaskID", ctx.ID()),
                    F("reason",
                      "only Linux guests are checked: a Windows guest "
                      "prints nothing on a serial console to decide from"));
    return Ok();
  }
  BootCheckOutcome out = RunBootCheck(ctx, disk, settings);
  const double secs = static_cast<int64_t>(out.seconds * 10) / 10.0;
  if (out.verdict == BootVerdict::kCameUp) {
    ctx.logger.Info("boot check", F("TaskID", ctx.ID()),
                    F("verdict", std::string(VerdictName(out.verdict))),
                    F("reason", out.reason), F("seconds", secs),
                    F("console", out.transcript_path));
    return Ok();
  }
  ctx.logger.Error("boot check", F("TaskID", ctx.ID()),
                   F("verdict", std::string(VerdictName(out.verdict))),
                   F("reason", out.reason), F("seconds", secs),
                   F("console", out.transcript_path));
  if (settings.mode != BootCheckMode::kRequire) return Ok();
  std::string text = "boot check failed: " + out.reason;
  std::string tail = LastConsoleLines(out.transcript, kTailLines);
  if (!tail.empty()) text += "\n" + tail;
  return Error(text, Errc::kInvalid);
}

}  // namespace kestrova::convert
