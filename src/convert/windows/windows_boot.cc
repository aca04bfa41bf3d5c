#include "convert/windows/windows_boot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "common/fd.h"
#include "convert/disk/disk.h"
#include "log/logger.h"

namespace kestrova::convert {
namespace {

using log::F;

constexpr int64_t kMiB = int64_t{1} << 20;
// The boot code of a master boot record; the partition table follows it.
constexpr int64_t kBootCodeBytes = 446;
// Partition 1 normally exists long before the conversion; this covers a slow
// udev after the table was re-read, not a disk that never gets the node.
constexpr int kPartitionTries = 60;
constexpr std::chrono::seconds kPartitionPause{1};

constexpr off_t kSecsPerTrackOffset = 24;
constexpr off_t kHeadsOffset = 26;

std::string JoinDir(std::string dir, const std::string& name) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") return dir + name;
  return dir + "/" + name;
}

// Program and arguments joined by single spaces, as the "cmd" field shows.
std::string CommandLine(const proc::Command& cmd) {
  std::string line = cmd.program;
  for (const std::string& a : cmd.args) line += " " + a;
  return line;
}

proc::Command Dd(std::vector<std::string> args) {
  // C locale: the missing-partition case is told by dd's message.
  return proc::Command{
      .program = "dd", .args = std::move(args), .c_locale = true};
}

std::string CaptureHint(const BootImages& images) {
  return fmt::format(
      "make it with `kestrova-transport boot-image capture --version {} "
      "--disk /dev/vdX`",
      images.version);
}

// Checks that `path` is a regular file of at least `min_bytes`; returns its
// size, or the error naming the file and how to make it.
Result<int64_t> CheckImage(const BootImages& images, const std::string& path,
                           int64_t min_bytes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) {
      return Error(fmt::format("boot image {} is missing: {}", path,
                               CaptureHint(images)),
                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return SysError("stat", path, err).Wrap("boot image: %s");
  }
  if (!S_ISREG(st.st_mode)) {
    return Error(fmt::format("boot image {} is not a regular file: {}", path,
                             CaptureHint(images)),
                 std::make_error_code(std::errc::invalid_argument));
  }
  if (st.st_size < min_bytes) {
    return Error(
        fmt::format("boot image {} holds {} bytes, at least {} are needed: {}",
                    path, st.st_size, min_bytes, CaptureHint(images)),
        std::make_error_code(std::errc::invalid_argument));
  }
  return static_cast<int64_t>(st.st_size);
}

// Size of the block device `path`; nullopt when it is not an openable block
// device (a missing node is waited for later; anything else dd reports).
std::optional<int64_t> BlockDeviceSize(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  uint64_t size = 0;
  if (::ioctl(fd.get(), BLKGETSIZE64, &size) != 0) return std::nullopt;
  return static_cast<int64_t>(size);
}

// Both images must be there before the boot code is overwritten, so a
// machine without them fails cleanly instead of leaving a disk with new boot
// code and an empty boot partition. The set-up makes partition 1 from 1 MiB
// to <mib> + 1 MiB, so a full image of <mib> MiB fills it; an image captured
// a MiB short (as earlier captures cut them) is taken too, and dd stops at
// its end. An image larger than an existing partition 1 (a disk laid out
// before partition 1 held the whole volume) is refused here, since dd would
// fail on the last block with the disk half written.
Status CheckImages(const BootImages& images, const std::string& partition) {
  RETURN_IF_ERROR(CheckImage(images, images.mbr, kBootCodeBytes));
  ASSIGN_OR_RETURN(int64_t boot_size,
                   CheckImage(images, images.boot, (images.mib - 1) * kMiB));
  const int64_t copied = std::min(boot_size, images.mib * kMiB);
  if (std::optional<int64_t> part = BlockDeviceSize(partition);
      part && *part < copied) {
    return Error(
        fmt::format("boot image {} holds {} bytes to copy, partition {} only "
                    "{}: {}",
                    images.boot, copied, partition, *part, CaptureHint(images)),
        std::make_error_code(std::errc::no_space_on_device));
  }
  return Ok();
}

// Flushes the data written to `device` (opened without creating it).
Status SyncDevice(const Context& ctx, const std::string& device) {
  UniqueFd fd(::open(device.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    Error err = SysError("open", device, errno);
    ctx.logger.Error("open device failed", log::Err(err), F("device", device));
    return err;
  }
  if (::fdatasync(fd.get()) != 0) {
    Error err = SysError("fdatasync", device, errno);
    ctx.logger.Error("FdataSync device failed", log::Err(err),
                     F("device", device));
    return err;
  }
  return Ok();
}

// Reads the 16-bit little-endian field at `offset`. A file too short to hold
// it is an error ("EOF" when it ends before the field, "unexpected EOF"
// inside it).
Result<uint16_t> ReadField(int fd, const std::string& path, off_t offset) {
  unsigned char b[2];
  ssize_t n;
  do {
    n = ::pread(fd, b, sizeof b, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SysError("read", path, errno);
  if (n == 0) return Error("read " + path + ": EOF", Errc::kEof);
  if (n == 1) {
    return Error("read " + path + ": unexpected EOF", Errc::kUnexpectedEof);
  }
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

Status WriteField(int fd, const std::string& path, off_t offset,
                  uint16_t value) {
  const unsigned char b[2] = {static_cast<unsigned char>(value & 0xff),
                              static_cast<unsigned char>(value >> 8)};
  ssize_t n;
  do {
    n = ::pwrite(fd, b, sizeof b, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SysError("write", path, errno);
  if (n != static_cast<ssize_t>(sizeof b)) {
    return Error("write " + path + ": short write",
                 std::make_error_code(std::errc::io_error));
  }
  return Ok();
}

}  // namespace

std::string BootImageVersion(const task::WindowsBootSpec& spec) {
  // Server markers are four-digit years; the desktop ones are short.
  if (spec.key.size() == 4) return std::string(spec.key);
  return "win" + std::string(spec.key);
}

Result<BootImages> SelectBootImages(const std::string& image_dir,
                                    const std::string& host_os_name) {
  std::optional<task::WindowsBootSpec> spec =
      task::WindowsBootFor(AsciiLower(host_os_name));
  if (!spec) {
    return Error("Host os not in gpt boot support: " + host_os_name,
                 Errc::kInvalid);
  }
  BootImages images;
  images.version = BootImageVersion(*spec);
  images.mbr = JoinDir(image_dir, images.version + ".mbr");
  images.boot = JoinDir(image_dir, images.version + ".boot");
  images.mib = spec->size_mib;
  return images;
}

Status bootFill(const Context& ctx, const std::string& mappedDevice) {
  std::string host_os_name;
  {
    std::lock_guard<std::mutex> lock(ctx.task->Mutex);
    host_os_name = ctx.task->HostOsName;
  }
  ctx.logger.Info("Start to bootFill", F("TaskID", ctx.ID()),
                  F("mappedDevice", mappedDevice));
  ASSIGN_OR_RETURN(BootImages images,
                   SelectBootImages(ctx.paths.boot_image_dir, host_os_name));
  const std::string partition = PartitionPath(mappedDevice, 1);
  RETURN_IF_ERROR(CheckImages(images, partition));
  const std::string& v = images.version;

  proc::Command mbr =
      Dd({"if=" + images.mbr, "of=" + mappedDevice, "bs=446", "count=1"});
  proc::RunResult r = ctx.runner->Run(mbr);
  if (!r.ok()) {
    ctx.logger.Error(fmt::format("boot fill {} mbr failed", v),
                     log::Err(*r.error), F("cmd", CommandLine(mbr)),
                     F("stdout", r.output));
    return ToolError(*r.error, r.output);
  }
  ctx.logger.Info(fmt::format("boot fill {} mbr success", v),
                  F("cmd", CommandLine(mbr)));

  updateDiskPartition(ctx, mappedDevice);

  proc::Command boot =
      Dd({"conv=nocreat", "if=" + images.boot, "of=" + partition, "bs=1M",
          "count=" + std::to_string(images.mib)});
  for (int attempt = 1;; ++attempt) {
    r = ctx.runner->Run(boot);
    if (r.ok()) break;
    if (r.output.find("No such file") == std::string::npos) {
      ctx.logger.Error(fmt::format("boot fill {} boot failed", v),
                       log::Err(*r.error), F("cmd", CommandLine(boot)),
                       F("stdout", r.output));
      return ToolError(*r.error, r.output);
    }
    ctx.logger.Warn(
        fmt::format("boot fill {} boot failed due to device not exist", v),
        F("cmd", CommandLine(boot)), F("stdout", r.output));
    if (attempt == kPartitionTries) {
      return Error(
          fmt::format("boot fill {} boot failed: partition {} did not appear "
                      "within {} s\n{}",
                      v, partition, kPartitionTries * kPartitionPause.count(),
                      r.output),
          std::make_error_code(std::errc::timed_out));
    }
    ctx.sleep(kPartitionPause);
  }
  ctx.logger.Info(fmt::format("boot fill {} boot success", v),
                  F("cmd", CommandLine(boot)));

  RETURN_IF_ERROR(SyncDevice(ctx, mappedDevice));
  RETURN_IF_ERROR(SyncDevice(ctx, partition));
  return Ok();
}

Status CorrectBPB(const Context& ctx, const std::string& partition) {
  uint16_t secs_per_track = 0;
  uint16_t headers = 0;
  {
    std::lock_guard<std::mutex> lock(ctx.task->Mutex);
    secs_per_track = ctx.task->SecsPerTrack;
    headers = ctx.task->Headers;
  }
  auto fail = [&](const Error& err) -> Status {
    ctx.logger.Error("correct BPB failed", F("TaskID", ctx.ID()),
                     F("mappedDevice", partition), log::Err(err));
    return err;
  };

  UniqueFd fd(::open(partition.c_str(), O_RDWR | O_CLOEXEC));
  // An unopenable partition fails at the first read, with the open's reason.
  if (!fd.valid()) return fail(SysError("open", partition, errno));

  Result<uint16_t> bpb = ReadField(fd.get(), partition, kSecsPerTrackOffset);
  if (!bpb) return fail(bpb.error());
  if (*bpb != secs_per_track) {
    ctx.logger.Info("sector per track in bpb not equal with config",
                    F("SecsPerTrack in BPB", *bpb),
                    F("SecsPerTrack in config", secs_per_track));
    Status st =
        WriteField(fd.get(), partition, kSecsPerTrackOffset, secs_per_track);
    if (!st) return fail(st.error());
  }

  bpb = ReadField(fd.get(), partition, kHeadsOffset);
  if (!bpb) return fail(bpb.error());
  if (*bpb != headers) {
    ctx.logger.Info("headers in bpb not equal with config",
                    F("Headers in BPB", *bpb), F("Headers in config", headers));
    Status st = WriteField(fd.get(), partition, kHeadsOffset, headers);
    if (!st) return fail(st.error());
  }
  return Ok();
}

}  // namespace kestrova::convert
