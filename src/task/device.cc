/*
 * Finds the block device that belongs to a volume and refuses targets that cannot be shown to be
 * the right one. With a uuid, FindDeviceFromUuid scans the serial files for a path, and OpenTarget
 * checks the serial again on the descriptor it opened, both through SerialMatches. Without one,
 * CheckUnmappedDevice accepts only a path that resolves to a place inside the configured
 * directory. Nothing is remembered between calls.
 */
#include "task/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/fs.h"

namespace kestrova::task {
namespace {

// Stops at one character so that the root survives: "/dev//" becomes "/dev" and "///" becomes "/".
std::string TrimTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string BaseName(const std::string& path) {
  std::string p = TrimTrailingSlashes(path);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The directory itself, then each entry in name order; entries are links to
// the devices and are not descended into.
std::vector<std::string> BlockEntries(const std::string& root) {
  std::vector<std::string> out;
  std::string dir = TrimTrailingSlashes(root);
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return out;
  out.push_back(dir);
  // If the directory cannot be opened, the result holds just the directory itself; a root that
  // does not exist gives an empty list, which the caller reports as not found.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(root.c_str()), ::closedir);
  if (!d) return out;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (auto& name : names)
    out.push_back(dir == "/" ? "/" + name : dir + "/" + name);
  return out;
}

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    return SysError("realpath", path, errno);
  return std::string(buf);
}

}  // namespace

Result<std::string> FindDeviceFromUuid(const Paths& paths,
                                       const std::string& uuid) {
  std::string not_found = "device not found for uuid: " + uuid;
  if (uuid.size() < kSerialLength) return Error(not_found, Errc::kNotFound);
  std::string found;
  for (const auto& path : BlockEntries(paths.sys_block)) {
    std::string serial_path = path + "/serial";
    if (!fs::Exists(serial_path)) continue;
    // An unreadable serial counts as no match and the scan goes on, so one bad entry does not hide
    // the wanted disk.
    auto serial = fs::ReadFile(serial_path);
    if (!serial || !SerialMatches(*serial, uuid)) continue;
    // The scan continues past the first match to notice a second one. Picking either would risk
    // writing to the wrong disk.
    if (!found.empty())
      return Error("device found more than once", Errc::kInvalid);
    found = paths.dev_prefix + BaseName(path);
  }
  if (found.empty()) return Error(not_found, Errc::kNotFound);
  return found;
}

bool SerialMatches(std::string_view serial, std::string_view uuid) {
  // The length test keeps a short uuid from matching an equally short serial, or an empty one from
  // matching an empty file. For "0a1b2c3d-1111-2222-3333-444455556666" the serial must be
  // "0a1b2c3d-1111-2222-3"; a trailing newline makes it 21 bytes and fails.
  return uuid.size() >= kSerialLength &&
         serial == uuid.substr(0, kSerialLength);
}

Status CheckDeviceSerial(const Paths& paths, int fd, const std::string& path,
                         const std::string& uuid) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError("fstat", path, errno);
  if (!S_ISBLK(st.st_mode)) {
    return Error(fmt::format("target {} is not a block device, so its serial "
                             "cannot be checked against MappedUuid {}",
                             path, uuid),
                 std::error_code(ENOTBLK, std::generic_category()));
  }
  // st_rdev is the number of the device the node stands for; st_dev would name the file system
  // that holds the node.
  const std::string number =
      fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev));
  const std::string dir =
      TrimTrailingSlashes(paths.sys_dev_block) + "/" + number;
  // A partition has no serial of its own; through the link to its directory,
  // ".." is its disk.
  std::string serial_path = dir + "/serial";
  // The kernel follows the link before it applies "..", so for a partition vdb1 this reaches
  // vdb/serial. Do not normalise the path as text: that would drop the link and look for a serial
  // beside it.
  if (!fs::Exists(serial_path) && fs::Exists(dir + "/partition"))
    serial_path = dir + "/../serial";
  if (!fs::Exists(serial_path)) {
    return Error(fmt::format("target {} ({}) has no serial, so it is not the "
                             "disk of MappedUuid {}",
                             path, number, uuid),
                 std::error_code(ENXIO, std::generic_category()));
  }
  ASSIGN_OR_RETURN(std::string serial, fs::ReadFile(serial_path));
  if (!SerialMatches(serial, uuid)) {
    return Error(fmt::format("target {} is the disk with serial {}, not the "
                             "disk of MappedUuid {}: refusing to write to it",
                             path, serial, uuid),
                 std::error_code(ENXIO, std::generic_category()));
  }
  return Ok();
}

Result<UniqueFd> OpenTarget(const Paths& paths, const std::string& path,
                            const std::string& uuid) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path, errno);
  // Checked after the open, so the descriptor tested is the very one returned.
  if (!uuid.empty())
    RETURN_IF_ERROR(CheckDeviceSerial(paths, fd.get(), path, uuid));
  return fd;
}

Result<std::string> CheckUnmappedDevice(const Paths& paths,
                                        const std::string& volume_path,
                                        const std::string& device) {
  // Built once so that each refusal below reads the same; the text does not say which condition
  // failed.
  Error refused(
      fmt::format(
          "volume {}: no MappedUuid and device {} is not inside the unmapped "
          "device directory",
          volume_path, device),
      std::make_error_code(std::errc::permission_denied));
  if (paths.unmapped_device_dir.empty() || device.empty()) return refused;
  auto dir = RealPath(paths.unmapped_device_dir);
  auto dev = RealPath(device);
  if (!dir || !dev) return refused;
  // The closing slash makes the comparison stop at a directory boundary. With "/srv/test", the
  // prefix "/srv/test/" rejects "/srv/test2/a", and the size test rejects the directory itself.
  std::string prefix = *dir == "/" ? "/" : *dir + "/";
  if (dev->size() <= prefix.size() ||
      dev->compare(0, prefix.size(), prefix) != 0)
    return refused;
  // Callers should use this resolved path rather than the requested one, since it is the path that
  // was compared.
  return *dev;
}

}  // namespace kestrova::task
