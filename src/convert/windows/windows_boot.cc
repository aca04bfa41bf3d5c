#include "convert/windows/windows_boot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "common/fd.h"
#include "convert/disk/disk.h"
#include "log/logger.h"

namespace kestrova::convert {
namespace {

using log::F;

constexpr int64_t kMiB = int64_t{1} << 20;
// The boot code of a master boot record; the partition table follows it.
constexpr int64_t kBootCodeBytes = 446;
// Partition 1 exists long before the conversion; this covers its node
// coming back late after the table was re-read, not a disk that never gets
// it.
constexpr int kPartitionTries = 60;
constexpr std::chrono::seconds kPartitionPause{1};

constexpr int64_t kSecsPerTrackOffset = 24;
constexpr int64_t kHeadsOffset = 26;

std::string JoinDir(std::string dir, const std::string& name) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") return dir + name;
  return dir + "/" + name;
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

// Both images must be there before the boot code is overwritten, so a
// machine without them fails cleanly instead of leaving a disk with new boot
// code and an empty boot partition. Returns the bytes of the boot partition
// image, all of which are written. The set-up makes partition 1 from 1 MiB
// to <mib> + 1 MiB, so a full image of <mib> MiB fills it; an image captured
// a MiB short (as earlier captures cut them) is taken too. A larger image is
// refused: it is the image of a larger partition, and the part of it that
// fits would be a file system reaching past its partition's end.
Result<int64_t> CheckImages(const BootImages& images) {
  RETURN_IF_ERROR(CheckImage(images, images.mbr, kBootCodeBytes));
  ASSIGN_OR_RETURN(int64_t boot_size,
                   CheckImage(images, images.boot, (images.mib - 1) * kMiB));
  if (boot_size > images.mib * kMiB) {
    return Error(fmt::format("boot image {} holds {} bytes, more than the {} "
                             "MiB of the {} boot partition: {}",
                             images.boot, boot_size, images.mib, images.version,
                             CaptureHint(images)),
                 std::make_error_code(std::errc::invalid_argument));
  }
  return boot_size;
}

// An image larger than an existing partition 1 (a disk laid out before
// partition 1 held the whole volume) is refused, since its copy would fail
// at the partition's end with the disk half written.
Status CheckFits(const BootImages& images, int64_t boot_bytes,
                 const std::string& partition, int64_t partition_bytes) {
  if (partition_bytes >= boot_bytes) return Ok();
  return Error(
      fmt::format("boot image {} holds {} bytes to copy, partition {} only "
                  "{}: {}",
                  images.boot, boot_bytes, partition, partition_bytes,
                  CaptureHint(images)),
      std::make_error_code(std::errc::no_space_on_device));
}

// `err` with "<subject>: " in front, its code kept.
Error Prefixed(const std::string& subject, const Error& err) {
  return Error(subject + ": " + err.text(), err.code());
}

// The appliance has no such device (yet): its partition nodes come and go
// while it re-reads a table.
bool NoDevice(const Error& err) { return err.Is(ENOENT); }

// The first `size` bytes of the conversion machine's file `path`.
Result<std::string> ReadHead(const std::string& path, size_t size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path, errno);
  std::string buf(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd.get(), buf.data() + got, size - got,
                        static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) {
      return Error("read " + path + ": unexpected EOF", Errc::kUnexpectedEof);
    }
    got += static_cast<size_t>(n);
  }
  return buf;
}

// Reads the 16-bit little-endian field at `offset` of the appliance's
// `device` (the task's `partition`). A partition too short to hold it is an
// error ("EOF" when it ends before the field, "unexpected EOF" inside it).
Result<uint16_t> ReadField(Appliance& g, const std::string& device,
                           const std::string& partition, int64_t offset) {
  Result<std::string> b = g.PreadDevice(device, 2, offset);
  if (!b) return Prefixed("read " + partition, b.error());
  if (b->empty()) return Error("read " + partition + ": EOF", Errc::kEof);
  if (b->size() == 1) {
    return Error("read " + partition + ": unexpected EOF",
                 Errc::kUnexpectedEof);
  }
  return static_cast<uint16_t>(static_cast<unsigned char>((*b)[0]) |
                               (static_cast<unsigned char>((*b)[1]) << 8));
}

Status WriteField(Appliance& g, const std::string& device,
                  const std::string& partition, int64_t offset,
                  uint16_t value) {
  const char b[2] = {static_cast<char>(value & 0xff),
                     static_cast<char>(value >> 8)};
  Status st = g.PwriteDevice(device, std::string_view(b, sizeof b), offset);
  if (!st) return Prefixed("write " + partition, st.error());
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
  ASSIGN_OR_RETURN(int64_t boot_bytes, CheckImages(images));
  ASSIGN_OR_RETURN(std::string disk_dev, GuestDevice(ctx, mappedDevice));
  ASSIGN_OR_RETURN(std::string part_dev, GuestDevice(ctx, partition));
  Appliance& g = *ctx.appliance;
  const std::string& v = images.version;

  // A partition 1 too small is refused before the boot code is written; one
  // the appliance does not show yet is waited for below.
  if (Result<int64_t> size = g.DeviceSize(part_dev); size) {
    RETURN_IF_ERROR(CheckFits(images, boot_bytes, partition, *size));
  } else if (!NoDevice(size.error())) {
    return Prefixed("size of " + partition, size.error());
  }

  const std::string mbr = fmt::format("copy {} bytes of {} to {}",
                                      kBootCodeBytes, images.mbr, mappedDevice);
  Status st = [&]() -> Status {
    ASSIGN_OR_RETURN(std::string code, ReadHead(images.mbr, kBootCodeBytes));
    return g.PwriteDevice(disk_dev, code, 0);
  }();
  if (!st) {
    Error err = Prefixed(mbr, st.error());
    ctx.logger.Error(fmt::format("boot fill {} mbr failed", v), log::Err(err),
                     F("cmd", mbr));
    return err;
  }
  ctx.logger.Info(fmt::format("boot fill {} mbr success", v), F("cmd", mbr));

  updateDiskPartition(ctx, mappedDevice);

  const std::string boot = fmt::format("copy {} ({} bytes) to {}", images.boot,
                                       boot_bytes, partition);
  for (int attempt = 1;; ++attempt) {
    Result<int64_t> size = g.DeviceSize(part_dev);
    if (!size && NoDevice(size.error())) {
      ctx.logger.Warn(
          fmt::format("boot fill {} boot failed due to device not exist", v),
          F("cmd", boot), log::Err(size.error()));
      if (attempt == kPartitionTries) {
        return Error(
            fmt::format("boot fill {} boot failed: partition {} did not "
                        "appear within {} s\n{}",
                        v, partition, kPartitionTries * kPartitionPause.count(),
                        size.error().text()),
            std::make_error_code(std::errc::timed_out));
      }
      ctx.sleep(kPartitionPause);
      continue;
    }
    // Upload writes the whole image, which CheckImages bounded to the
    // version's partition size.
    st = size ? CheckFits(images, boot_bytes, partition, *size)
              : Status(Prefixed("size of " + partition, size.error()));
    if (st) {
      st = g.Upload(images.boot, part_dev);
      if (!st) st = Prefixed(boot, st.error());
    }
    if (!st) {
      ctx.logger.Error(fmt::format("boot fill {} boot failed", v),
                       log::Err(st.error()), F("cmd", boot));
      return st.error();
    }
    break;
  }
  ctx.logger.Info(fmt::format("boot fill {} boot success", v), F("cmd", boot));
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

  Result<std::string> dev = GuestDevice(ctx, partition);
  if (!dev) return fail(dev.error());
  Appliance& g = *ctx.appliance;

  Result<uint16_t> bpb = ReadField(g, *dev, partition, kSecsPerTrackOffset);
  if (!bpb) return fail(bpb.error());
  if (*bpb != secs_per_track) {
    ctx.logger.Info("sector per track in bpb not equal with config",
                    F("SecsPerTrack in BPB", *bpb),
                    F("SecsPerTrack in config", secs_per_track));
    Status st =
        WriteField(g, *dev, partition, kSecsPerTrackOffset, secs_per_track);
    if (!st) return fail(st.error());
  }

  bpb = ReadField(g, *dev, partition, kHeadsOffset);
  if (!bpb) return fail(bpb.error());
  if (*bpb != headers) {
    ctx.logger.Info("headers in bpb not equal with config",
                    F("Headers in BPB", *bpb), F("Headers in config", headers));
    Status st = WriteField(g, *dev, partition, kHeadsOffset, headers);
    if (!st) return fail(st.error());
  }
  return Ok();
}

proc::RunResult ntfsfix(const Context& ctx, const std::string& partition) {
  proc::RunResult r;
  Result<std::string> dev = GuestDevice(ctx, partition);
  if (!dev) {
    r.error = dev.error();
    return r;
  }
  if (Status st = ctx.appliance->Ntfsfix(*dev); !st) r.error = st.error();
  return r;
}

}  // namespace kestrova::convert
