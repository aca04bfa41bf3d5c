/*
 * Mounts guest partitions, waits for partition nodes, moves backup GPTs, reads UUIDs and works out
 * which partition holds root, /boot and the ESP. The helpers branch on ctx.appliance: when it is
 * set, task device names pass through GuestDevice and the appliance does the work; when it is
 * null, some run local tools through RunTool and others fail with GuestDevice's error. mountDevice
 * may call updateDiskPartition first, so that a missing node has a chance to appear before blkid
 * and mount use it. The partition name helpers and separateBoot all derive their answer from
 * partitionLayout.
 */
#include "convert/disk/disk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "log/logger.h"

namespace kestrova::convert {
namespace {

using log::F;

constexpr int kPartitionRounds = 30;
// With 30 rounds and a pause after each, giving up takes at least 60 seconds.
constexpr std::chrono::milliseconds kPartitionPause{2000};

// stat(2) errno of `path`; 0 when it exists. Only ENOENT means "missing":
// any other failure (a permission problem, an I/O error) says nothing about
// whether the node is there.
int StatErrno(const std::string& path) {
  struct stat st;
  // errno is read directly after the failed call, before anything else can overwrite it.
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

proc::RunResult RunTool(const Context& ctx, std::string program,
                        std::vector<std::string> args, bool c_locale) {
  return ctx.runner->Run(proc::Command{.program = std::move(program),
                                       .args = std::move(args),
                                       .c_locale = c_locale});
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A decimal integer with an optional sign, nothing else.
bool IsDecimal(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Rejects the empty string and a lone sign: for "+" i is 1, which equals the size.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The piece of `text` before the first line feed.
std::string FirstLine(const std::string& text) {
  // Without a line feed find gives npos and substr returns the whole text.
  return text.substr(0, text.find('\n'));
}

}  // namespace

MountOutcome mountGuestDevice(const Context& ctx, const std::string& device,
                              const std::string& mountpoint) {
  if (device.empty()) {
    return {.output = "",
            .error = Error("mount: empty device path",
                           std::make_error_code(std::errc::invalid_argument))};
  }
  Result<std::string> guest = GuestDevice(ctx, device);
  // Also the exit when no appliance is open: GuestDevice fails then, so the null pointer is not
  // dereferenced below.
  if (!guest) return {.output = "", .error = guest.error()};
  if (Status st = ctx.appliance->Mount(*guest, mountpoint); !st) {
    return {.output = "", .error = st.error()};
  }
  return {};
}

MountOutcome mountDevice(const Context& ctx, const std::string& device,
                         const std::string& mountpoint) {
  // An empty device goes this way even without an appliance, to get the "empty device path" error
  // before any tool runs.
  if (ctx.appliance != nullptr || device.empty()) {
    return mountGuestDevice(ctx, device, mountpoint);
  }
  if (EndsInDigit(device) && StatErrno(device) == ENOENT) {
    ctx.logger.Warn("disk partition not online, do update!",
                    F("diskPart", device), F("TaskID", ctx.ID()));
    // Strips the one trailing digit to get the disk, "/dev/vdb1" to "/dev/vdb". The mount is tried
    // afterwards whether or not the node appeared.
    updateDiskPartition(ctx, device.substr(0, device.size() - 1));
  }
  proc::RunResult type = RunTool(
      ctx, "blkid", {"-o", "value", "-s", "TYPE", device}, /*c_locale=*/true);
  if (!type.ok()) return {.output = type.output, .error = type.error};

  std::vector<std::string> args;
  // XFS refuses a file system whose UUID is already mounted, as with a copy of a mounted disk;
  // nouuid lifts that check. The whole first line must match, so "xfs_external" is mounted without
  // options.
  if (FirstLine(type.output) == "xfs") args = {"-o", "nouuid"};
  args.push_back(device);
  args.push_back(mountpoint);
  // C locale: callers look for file-system names in mount's complaint.
  proc::RunResult m = RunTool(ctx, "mount", std::move(args), true);
  return {.output = m.output, .error = m.error};
}

MountGuard::MountGuard(const Context* ctx, std::string device, std::string dir,
                       std::string dir_key)
    : ctx_(ctx),
      device_(std::move(device)),
      dir_(std::move(dir)),
      dir_key_(std::move(dir_key)) {}

// Clearing the source's ctx_ hands over the duty to unmount; the moved-from guard's destructor
// then does nothing.
MountGuard::MountGuard(MountGuard&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)),
      device_(std::move(o.device_)),
      dir_(std::move(o.dir_)),
      dir_key_(std::move(o.dir_key_)) {}

MountGuard& MountGuard::operator=(MountGuard&& o) noexcept {
  if (this != &o) {
    // Runs before the fields are overwritten, because a failure is logged with the old device and
    // directory.
    Unmount();
    ctx_ = std::exchange(o.ctx_, nullptr);
    device_ = std::move(o.device_);
    dir_ = std::move(o.dir_);
    dir_key_ = std::move(o.dir_key_);
  }
  return *this;
}

MountGuard::~MountGuard() { Unmount(); }

MountOutcome MountGuard::Unmount() {
  if (ctx_ == nullptr) return {};
  // ctx_ is cleared before the attempt, so a failed unmount is not tried again by a later call or
  // the destructor.
  const Context& ctx = *std::exchange(ctx_, nullptr);
  Status st = ctx.appliance != nullptr
                  ? ctx.appliance->UmountAll()
                  : Status(Error("no conversion appliance for " + device_));
  if (!st) {
    ctx.logger.Error("umount failed", F("TaskID", ctx.ID()),
                     F("mappedDevice", device_), F(dir_key_, dir_),
                     log::Err(st.error()), F("stdout", ""));
    return {.output = "", .error = st.error()};
  }
  return {};
}

void updateDiskPartition(const Context& ctx, const std::string& disk) {
  if (ctx.appliance != nullptr) return;
  // Kept across rounds: a round whose listing fails still waits for the
  // partition an earlier round saw.
  std::string fisrtPart;
  for (int round = 0; round < kPartitionRounds; ++round) {
    (void)RunTool(ctx, "partx", {"-u", disk}, false);
    proc::RunResult list = RunTool(ctx, "partx", {"-s", disk}, true);
    std::string settle_arg;
    if (list.ok()) {
      size_t nl = list.output.find('\n');
      if (nl != std::string::npos) {
        // Cuts out the line after the header. In "NR START END\n 2 2048 4095\n" nl is 12 and the
        // next line feed is at 25, so 12 characters are taken and trimmed, and the first word is
        // "2". Without a second line feed the count is huge and substr stops at the end of the
        // text.
        std::string second = Trim(list.output.substr(
            nl + 1, list.output.find('\n', nl + 1) - nl - 1));
        // A listing with only a header sets this back to empty, and the check below then looks at
        // the disk itself.
        fisrtPart = second.substr(0, second.find(' '));
        // A word that is not a number forms no settle argument, but it is still appended to the
        // disk name for the node check.
        if (IsDecimal(fisrtPart))
          settle_arg = "--exit-if-exists=" + disk + fisrtPart;
      }
    }
    (void)RunTool(ctx, "partprobe", {disk}, false);
    if (!settle_arg.empty())
      (void)RunTool(ctx, "udevadm", {"settle", settle_arg}, false);
    (void)RunTool(ctx, "udevadm", {"settle"}, false);
    // Ends the wait on success and also on errors other than ENOENT, since those do not show that
    // the node is missing.
    if (StatErrno(disk + fisrtPart) != ENOENT) return;
    ctx.sleep(kPartitionPause);
  }
  ctx.logger.Warn("disk partition not online", F("diskPart", disk + fisrtPart),
                  F("TaskID", ctx.ID()));
}

void fixGptHeaderNotAtEndOfDisk(const Context& ctx) {
  std::lock_guard<std::mutex> lock(ctx.task->Mutex);
  // Whole copied disks too: a GPT written for a smaller source disk has its
  // backup in the middle of the target, which the guest's tools and its
  // firmware report as a damaged table.
  for (const wire::VolumeInfo& v : ctx.task->VolumeInfos) {
    Result<std::string> dev = GuestDevice(ctx, v.MappedDevice);
    // PartType is called only for a name that GuestDevice could map. Otherwise, also when no
    // appliance is open, the mapping error takes its place and is logged below.
    Result<std::string> type =
        dev ? ctx.appliance->PartType(*dev) : Result<std::string>(dev.error());
    if (!type) {
      ctx.logger.Warn("fdisk failed", F("disk", v.MappedDevice),
                      F("TaskID", ctx.ID()), log::Err(type.error()));
      continue;
    }
    // Dereferencing dev is valid here because a type can only have been read from a mapped device.
    if (*type == "gpt") (void)ctx.appliance->PartExpandGpt(*dev);
  }
}

Result<std::string> getDevUuid(const Context& ctx, const std::string& dev) {
  std::string uuid;
  if (ctx.appliance != nullptr) {
    Result<std::string> got = GuestDevice(ctx, dev);
    // got first holds the appliance's device name and is then replaced by the UUID, so one error
    // check covers both lookups.
    if (got) got = ctx.appliance->VfsUuid(*got);
    if (!got) {
      ctx.logger.Error("get device uuid failed", F("TaskID", ctx.ID()),
                       F("dev", dev), log::Err(got.error()), F("stdout", ""));
      return got.error();
    }
    uuid = Trim(*got);
  } else {
    proc::RunResult r = RunTool(ctx, "blkid", {"-s", "UUID", dev}, true);
    if (!r.ok()) {
      ctx.logger.Error("get device uuid failed", F("TaskID", ctx.ID()),
                       F("dev", dev), log::Err(*r.error),
                       F("stdout", r.output));
      return *r.error;
    }
    size_t first = r.output.find('"');
    size_t last = r.output.rfind('"');
    // For /dev/vdb1: UUID="0a1b-2c3d" the quotes are at 16 and 26, giving 9 characters. No quote,
    // a single quote or a quote at position 0 leaves uuid empty, which is reported as an error
    // below.
    if (first != std::string::npos && first > 0 && first < last)
      uuid = r.output.substr(first + 1, last - first - 1);
  }
  if (!uuid.empty()) return uuid;
  ctx.logger.Error("device uuid is empty", F("TaskID", ctx.ID()),
                   F("dev", dev));
  return Error("device uuid is empty" + ctx.ID(), Errc::kNotFound);
}

PartitionLayout partitionLayout(const Context& ctx,
                                const std::string& mappedDevice) {
  if (ctx.appliance == nullptr) {
    PartitionLayout l;
    const std::string part = mappedDevice + "2";
    int err = StatErrno(part);
    if (err == 0) {
      l.boot = 1;
      // A second partition is taken to mean /boot in 1 and root in 2. If it is missing, the
      // default layout is returned without a warning.
      l.root = 2;
    } else if (err != ENOENT) {
      ctx.logger.Warn("separateBoot", log::Err(SysError("stat", part, err)));
    }
    return l;
  }
  Result<std::string> disk = GuestDevice(ctx, mappedDevice);
  Result<PartitionLayout> l =
      disk ? ReadPartitionLayout(*ctx.appliance, *disk)
           : Result<PartitionLayout>(Fail(disk.error()));
  if (!l) {
    ctx.logger.Warn("separateBoot", log::Err(l.error()));
    return PartitionLayout{};
  }
  return *l;
}

bool separateBoot(const Context& ctx, const std::string& mappedDevice) {
  // A boot number of 0 stands for no separate /boot.
  return partitionLayout(ctx, mappedDevice).boot != 0;
}

std::string rootPartition(const Context& ctx, const std::string& mappedDevice) {
  // The layout is looked up anew on each call, so a failed lookup logs its warning each time and
  // yields the default root.
  return PartitionPath(mappedDevice, partitionLayout(ctx, mappedDevice).root);
}

std::string bootPartition(const Context& ctx, const std::string& mappedDevice) {
  return PartitionPath(mappedDevice,
                       partitionLayout(ctx, mappedDevice).BootHolder());
}

std::string espPartition(const Context& ctx, const std::string& mappedDevice) {
  const int esp = partitionLayout(ctx, mappedDevice).esp;
  // 0 means no ESP and must not reach PartitionPath as a partition number.
  return esp == 0 ? "" : PartitionPath(mappedDevice, esp);
}

}  // namespace kestrova::convert
