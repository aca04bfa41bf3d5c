/*
 * Turns a reference disk into a pair of boot image files. The requested version is resolved to
 * file names and a partition size first; then the first sector, its first partition entry and the
 * first sector of that partition are checked in turn, and the first failure ends the capture. Only
 * after these checks is the output directory touched. Both images are written in full to temporary
 * files before the first of them is renamed, and a temporary file that is not renamed is deleted
 * when its owner goes out of scope.
 */
#include "convert/windows/boot_image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/fd.h"
#include "common/fs.h"
#include "convert/run/context.h"
#include "convert/windows/windows_boot.h"

namespace kestrova::convert {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr size_t kBootCodeBytes = 446;
constexpr size_t kSignatureOffset = 510;
constexpr size_t kPartitionEntry1 = 446;
constexpr unsigned char kGptProtectiveType = 0xee;
// Where the set-up places the target's partition 1; the boot sector of the
// copied partition records its start, so the reference must agree.
constexpr int64_t kTargetPartitionStart = kMiB;
constexpr size_t kCopyChunk = 4 * kMiB;

Error Invalid(std::string text) {
  return Error(std::move(text),
               std::make_error_code(std::errc::invalid_argument));
}

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of `p`
// matters. Bytes 00 08 00 00 give 8 << 8 = 2048. The casts come before the shifts because a
// promoted signed int could not hold a high byte shifted by 24.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// The size test must come first, as it keeps both index reads in bounds. The mark sits at bytes
// 510 and 511 even when the sector is 4096 bytes long. The casts matter where char is signed: 0xaa
// would otherwise compare as a negative number.
bool HasBootSignature(const std::string& sector) {
  return sector.size() >= 512 &&
         static_cast<unsigned char>(sector[kSignatureOffset]) == 0x55 &&
         static_cast<unsigned char>(sector[kSignatureOffset + 1]) == 0xaa;
}

// Whole sizes print without decimals, others are rounded to two: 98 MiB gives "98 MiB", while 100
// MiB plus 512 bytes gives "100.00 MiB".
std::string MiBText(int64_t bytes) {
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{:.2f} MiB", static_cast<double>(bytes) / kMiB);
}

// Reads exactly `size` bytes at `offset` into `buf`; a short read is
// "unexpected EOF".
Status ReadInto(int fd, int64_t offset, char* buf, size_t size,
                const std::string& path) {
  size_t got = 0;
  while (got < size) {
    // pread may return fewer bytes than asked, so each pass asks for the remainder at the advanced
    // offset.
    ssize_t n =
        ::pread(fd, buf + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) {
      return Error("read " + path + ": unexpected EOF", Errc::kUnexpectedEof);
    }
    got += static_cast<size_t>(n);
  }
  return Ok();
}

Result<std::string> ReadExact(int fd, int64_t offset, size_t size,
                              const std::string& path) {
  std::string buf(size, '\0');
  RETURN_IF_ERROR(ReadInto(fd, offset, buf.data(), size, path));
  return buf;
}

// A file created next to its final name and renamed over it once complete;
// removed when never committed.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    fd_.Reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status Create(const std::string& final_path) {
    final_ = final_path;
    const auto p = std::filesystem::path(final_path);
    // The temporary file shares the final file's directory because rename cannot cross file
    // systems. For "boot/2008.boot" the template is "boot/.2008.boot.XXXXXX"; mkostemp replaces
    // the X's in place, so `tmpl` then holds the real name.
    std::string tmpl =
        (p.parent_path() / ("." + p.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return SysError("open", tmpl, errno);
    fd_.Reset(fd);
    // Set only once the file exists, and before fchmod, so the destructor removes the file if a
    // later step fails and unlinks nothing if creation failed.
    path_ = tmpl;
    // mkostemp creates the file with mode 0600, which would keep other users from reading the
    // installed image.
    if (::fchmod(fd, 0644) != 0) return SysError("chmod", path_, errno);
    return Ok();
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  Status Sync() {
    if (::fsync(fd_.get()) != 0) return SysError("fsync", path_, errno);
    return Ok();
  }

  Status Commit() {
    // Data is synced before the rename, so that a crash cannot leave the final name on a file
    // whose contents never reached the disk.
    RETURN_IF_ERROR(Sync());
    if (::rename(path_.c_str(), final_.c_str()) != 0) {
      return SysError("rename", path_, errno);
    }
    // An empty path disarms the destructor's unlink; the temporary name no longer belongs to this
    // object.
    path_.clear();
    return Ok();
  }

 private:
  UniqueFd fd_;
  std::string path_;
  std::string final_;
};

// Copies `size` bytes of `src` from `offset` to the start of `dst`, leaving
// holes where the source reads as zeros.
Status CopyRange(int src, const std::string& src_path, int64_t offset,
                 int64_t size, PendingFile& dst) {
  const std::vector<char> zeros(kCopyChunk, 0);
  std::vector<char> chunk(kCopyChunk);
  for (int64_t done = 0; done < size;) {
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(size - done, kCopyChunk));
    RETURN_IF_ERROR(ReadInto(src, offset + done, chunk.data(), n, src_path));
    // The test covers a whole chunk, so a single non-zero byte gets all of it written. A 99 MiB
    // partition is handled as 24 chunks of 4 MiB and one of 3 MiB.
    if (std::memcmp(chunk.data(), zeros.data(), n) != 0) {
      size_t put = 0;
      while (put < n) {
        ssize_t w = ::pwrite(dst.fd(), chunk.data() + put, n - put,
                             static_cast<off_t>(done + put));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return SysError("write", dst.path(), errno);
        put += static_cast<size_t>(w);
      }
    }
    done += static_cast<int64_t>(n);
  }
  // Sets the exact length even when the last chunks were skipped as zeros; without it the image
  // would end at the last chunk written.
  if (::ftruncate(dst.fd(), static_cast<off_t>(size)) != 0) {
    return SysError("truncate", dst.path(), errno);
  }
  return Ok();
}

struct Disk {
  UniqueFd fd;
  int64_t size = 0;
  int64_t sector_size = 512;
};

Result<Disk> OpenDisk(const std::string& path) {
  Disk disk;
  disk.fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!disk.fd.valid()) return SysError("open", path, errno);
  struct stat st;
  if (::fstat(disk.fd.get(), &st) != 0) return SysError("stat", path, errno);
  // fstat reports no usable st_size for a block device, so size and logical sector size come from
  // the kernel. An image file keeps the default of 512 bytes per sector.
  if (S_ISBLK(st.st_mode)) {
    uint64_t size = 0;
    if (::ioctl(disk.fd.get(), BLKGETSIZE64, &size) != 0) {
      return SysError("ioctl BLKGETSIZE64", path, errno);
    }
    int sector = 0;
    if (::ioctl(disk.fd.get(), BLKSSZGET, &sector) != 0) {
      return SysError("ioctl BLKSSZGET", path, errno);
    }
    disk.size = static_cast<int64_t>(size);
    disk.sector_size = sector;
  } else if (S_ISREG(st.st_mode)) {
    disk.size = st.st_size;
  } else {
    return Invalid(path + " is neither a block device nor a disk image file");
  }
  return disk;
}

std::string KnownVersions() {
  std::string names;
  for (const char* key : {"2008", "2012", "2016", "2019", "7", "10"}) {
    auto spec = task::WindowsBootFor(key);
    if (!spec) continue;
    if (!names.empty()) names += ", ";
    names += BootImageVersion(*spec);
  }
  return names;
}

}  // namespace

Result<CapturedImages> CaptureBootImages(const CaptureRequest& req) {
  // Resolved before the disk is opened, so an unknown version is reported even if the disk path is
  // bad too.
  Result<BootImages> selected = SelectBootImages(req.out_dir, req.version);
  if (!selected) {
    return Error(
        selected.error().text() + " (known versions: " + KnownVersions() + ")",
        selected.error().code());
  }
  const BootImages& images = *selected;
  const std::string& disk_path = req.disk;
  // The target's partition 1 holds the version's full size. A reference
  // partition one MiB shorter (laid out from 1 MiB to <MiB> MiB, as earlier
  // set-ups did) is taken too: its file system fits with room to spare.
  const int64_t min_bytes = (images.mib - 1) * kMiB;
  const int64_t max_bytes = images.mib * kMiB;

  ASSIGN_OR_RETURN(Disk disk, OpenDisk(disk_path));
  const size_t sector_size = static_cast<size_t>(disk.sector_size);
  ASSIGN_OR_RETURN(std::string mbr,
                   ReadExact(disk.fd.get(), 0, sector_size, disk_path));
  if (!HasBootSignature(mbr)) {
    return Invalid(fmt::format(
        "{} has no master boot record: its first sector does not end with "
        "55 AA",
        disk_path));
  }
  // In the 16-byte entry, byte 4 is the type, bytes 8 to 11 the first sector and bytes 12 to 15
  // the sector count.
  const auto* entry =
      reinterpret_cast<const unsigned char*>(mbr.data()) + kPartitionEntry1;
  const unsigned char type = entry[4];
  // Widened to 64 bits before multiplying, since a 32-bit sector number times the sector size can
  // exceed 32 bits. With 512-byte sectors, start 2048 gives 1048576, exactly 1 MiB.
  const int64_t start =
      static_cast<int64_t>(Le32(entry + 8)) * disk.sector_size;
  const int64_t bytes =
      static_cast<int64_t>(Le32(entry + 12)) * disk.sector_size;
  // Tested ahead of the place and size checks, so a GPT disk gets this message and not one about
  // its protective entry's start or size.
  if (type == kGptProtectiveType) {
    return Invalid(fmt::format(
        "{} has a GPT partition table: BIOS boot code comes from a disk with "
        "an MBR partition table",
        disk_path));
  }
  if (type == 0 || bytes == 0) {
    return Invalid(
        fmt::format("{} has no partition 1 in its partition table", disk_path));
  }
  if (start + bytes > disk.size) {
    return Invalid(fmt::format(
        "partition 1 of {} ends at byte {}, beyond the end of the disk ({} "
        "bytes)",
        disk_path, start + bytes, disk.size));
  }
  if (start != kTargetPartitionStart) {
    return Invalid(fmt::format(
        "partition 1 of {} starts at byte {}, not at 1 MiB where the target's "
        "partition 1 starts (its boot sector records that place)",
        disk_path, start));
  }
  // Both bounds are inclusive. For a version of 100 MiB, 99 MiB and 100 MiB pass, while 100 MiB
  // plus one sector is refused.
  if (bytes < min_bytes || bytes > max_bytes) {
    return Invalid(fmt::format(
        "partition 1 of {} is {}; a {} boot partition must be {} to {} MiB",
        disk_path, MiBText(bytes), images.version, images.mib - 1, images.mib));
  }
  ASSIGN_OR_RETURN(std::string boot_sector,
                   ReadExact(disk.fd.get(), start, sector_size, disk_path));
  if (!HasBootSignature(boot_sector)) {
    return Invalid(fmt::format(
        "partition 1 of {} does not start with a boot sector (no 55 AA at "
        "byte 510): is it the system reserved partition of a {} machine?",
        disk_path, images.version));
  }

  std::error_code ec;
  std::filesystem::create_directories(req.out_dir, ec);
  if (ec) return SysError("mkdir", req.out_dir, ec.value());

  CapturedImages out;
  out.version = images.version;
  out.mbr = images.mbr;
  out.boot = images.boot;
  out.partition_bytes = bytes;

  PendingFile boot;
  RETURN_IF_ERROR(boot.Create(images.boot));
  RETURN_IF_ERROR(CopyRange(disk.fd.get(), disk_path, start, bytes, boot));
  struct stat st;
  if (::fstat(boot.fd(), &st) != 0) return SysError("stat", boot.path(), errno);
  out.boot_bytes = st.st_size;

  PendingFile code;
  RETURN_IF_ERROR(code.Create(images.mbr));
  // Stops short of the partition table, so the reference disk's own layout never enters the .mbr
  // image.
  RETURN_IF_ERROR(fs::WriteAll(
      code.fd(), std::string_view(mbr).substr(0, kBootCodeBytes), code.path()));
  RETURN_IF_ERROR(boot.Commit());
  RETURN_IF_ERROR(code.Commit());
  // A rename is recorded in the directory, so the directory needs its own fsync for the new names
  // to survive a crash.
  UniqueFd dir(::open(req.out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) {
    return SysError("fsync", req.out_dir, errno);
  }
  return out;
}

}  // namespace kestrova::convert
