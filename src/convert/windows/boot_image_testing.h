// Synthetic reference disks for the boot image capture tests: an MBR with
// one partition entry, and a partition whose first and last MiB carry a
// recognisable pattern. Test-only; stateless.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace kestrova::convert::testing {

inline constexpr int64_t kMiB = int64_t{1} << 20;

struct ReferenceDisk {
  int64_t disk_bytes = 128 * kMiB;
  int64_t start = kMiB;            // partition 1's first byte
  int64_t part_bytes = 99 * kMiB;  // partition 1's size
  unsigned char type = 0x07;       // partition 1's type in the MBR
  bool mbr_signature = true;       // 55 AA at the end of sector 0
  bool boot_signature = true;      // 55 AA at the end of partition 1's sector 0
  // Boot sector label at byte 3 ("NTFS    ") or at byte 54 ("FAT16   ").
  std::string oem = "NTFS    ";
  // Bytes the file system spans (for NTFS with its backup boot sector),
  // written into the boot sector; 0: the whole partition.
  int64_t fs_bytes = 0;
};

// One MiB of partition data, stamped with its index.
inline std::string PatternMiB(int64_t index) {
  std::string b(kMiB, '\0');
  for (size_t i = 0; i < b.size(); i += 512) {
    b[i] = static_cast<char>(0x5a ^ index);
    b[i + 1] = static_cast<char>(i >> 9);
  }
  std::string stamp = "kestrova MiB " + std::to_string(index);
  b.replace(16, stamp.size(), stamp);
  return b;
}

// The boot code bytes of the synthetic MBR.
inline std::string BootCode() {
  std::string code(446, '\0');
  for (size_t i = 0; i < code.size(); ++i)
    code[i] = static_cast<char>(i * 7 + 3);
  return code;
}

inline void PutLe(std::string& s, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i)
    s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Writes the disk described by `d` to `path` (created sparse); false on
// failure.
inline bool WriteReferenceDisk(const std::string& path,
                               const ReferenceDisk& d) {
  UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid() || ::ftruncate(fd.get(), d.disk_bytes) != 0) return false;
  std::string mbr(512, '\0');
  mbr.replace(0, 446, BootCode());
  if (d.type != 0) {
    mbr[446] = static_cast<char>(0x80);
    mbr[446 + 4] = static_cast<char>(d.type);
    PutLe(mbr, 446 + 8, static_cast<uint64_t>(d.start / 512), 4);
    PutLe(mbr, 446 + 12, static_cast<uint64_t>(d.part_bytes / 512), 4);
  }
  if (d.mbr_signature) mbr.replace(510, 2, "\x55\xaa");
  auto put = [&](const std::string& data, int64_t at) {
    return ::pwrite(fd.get(), data.data(), data.size(), at) ==
           static_cast<ssize_t>(data.size());
  };
  if (!put(mbr, 0)) return false;
  const int64_t mibs = d.part_bytes / kMiB;
  for (int64_t i : {int64_t{0}, mibs / 2, mibs - 1}) {
    if (i >= 0 && (i + 1) * kMiB <= d.part_bytes &&
        !put(PatternMiB(i), d.start + i * kMiB))
      return false;
  }
  std::string boot(512, '\0');
  boot.replace(0, 3, "\xeb\x52\x90");
  PutLe(boot, 11, 512, 2);
  if (d.oem == "NTFS    ") {
    boot.replace(3, 8, d.oem);
    int64_t fs = d.fs_bytes ? d.fs_bytes : d.part_bytes;
    PutLe(boot, 40, static_cast<uint64_t>(fs / 512 - 1), 8);
  } else if (!d.oem.empty()) {
    boot.replace(54, d.oem.size(), d.oem);
    int64_t fs = d.fs_bytes ? d.fs_bytes : d.part_bytes;
    PutLe(boot, 32, static_cast<uint64_t>(fs / 512), 4);
  }
  if (d.boot_signature) boot.replace(510, 2, "\x55\xaa");
  // A partition said to reach past the disk's end must not extend the file.
  return put(boot, d.start) && ::ftruncate(fd.get(), d.disk_bytes) == 0;
}

// True when `a` from `a_offset` and `b` from `b_offset` hold the same `size`
// bytes; `why` tells the first difference. Compares a MiB at a time, so
// large images need no large buffers.
inline bool SameBytes(const std::string& a, int64_t a_offset,
                      const std::string& b, int64_t b_offset, int64_t size,
                      std::string* why) {
  UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa.valid() || !fb.valid()) {
    *why = "cannot open " + a + " or " + b;
    return false;
  }
  std::string ba(kMiB, '\0'), bb(kMiB, '\0');
  for (int64_t done = 0; done < size; done += kMiB) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kMiB, size - done));
    if (::pread(fa.get(), ba.data(), n, a_offset + done) !=
            static_cast<ssize_t>(n) ||
        ::pread(fb.get(), bb.data(), n, b_offset + done) !=
            static_cast<ssize_t>(n)) {
      *why = "short read at MiB " + std::to_string(done / kMiB);
      return false;
    }
    if (ba.compare(0, n, bb, 0, n) != 0) {
      *why = "differ in MiB " + std::to_string(done / kMiB);
      return false;
    }
  }
  return true;
}

// A digest of the whole file (its size and a hash per MiB), to show that it
// did not change.
inline std::string Digest(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "<open failed>";
  std::string out, buf(kMiB, '\0');
  for (int64_t off = 0;; off += kMiB) {
    ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), off);
    if (n <= 0) break;
    out += std::to_string(std::hash<std::string_view>{}(
               std::string_view(buf.data(), static_cast<size_t>(n)))) +
           ",";
  }
  return out;
}

}  // namespace kestrova::convert::testing
