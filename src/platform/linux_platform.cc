/*
 * Answers host queries on Linux from system calls, shell commands and dmidecode reports. Host
 * name, OS name, kernel version, the virtio check and the autostart step first test for the
 * offline flag and, when it exists, hand over to a short-lived Offline object built from the same
 * Env and logger. Memory, processor and host type queries read the running machine in either mode.
 */
#include "platform/linux_platform.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cerrno>
#include <charconv>

#include "common/fs.h"
#include "platform/dmidecode.h"
#include "platform/exec.h"
#include "platform/initrd.h"
#include "platform/offline.h"
#include "platform/rc_local.h"
#include "platform/text.h"

namespace kestrova::platform {
namespace {

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is dropped first:
  // "+4" gives 4.
  if (s.starts_with("+")) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing text: for "4 cores" parsing stops at the space, which is not
  // the end, so there is no value.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty())
    return std::nullopt;
  return v;
}

}  // namespace

Platform::Platform(log::Logger logger, Env env)
    : logger_(std::move(logger)), env_(std::move(env)) {}

bool Platform::IsOfflineMigration() {
  struct stat st;
  // A stat failure of whatever kind, not just a missing file, counts as "not offline".
  return ::stat(env_.paths.offline_flag.c_str(), &st) == 0;
}

Result<std::string> Platform::GetHostName() {
  if (IsOfflineMigration()) return Offline(env_, logger_).GetOfflineHostName();
  struct utsname u;
  if (::uname(&u) != 0) return SysError("uname", errno);
  return std::string(u.nodename);
}

Result<std::string> Platform::GetOsName() {
  if (IsOfflineMigration()) return Offline(env_, logger_).GetOfflineOsName();
  const std::string& file = fs::Exists(env_.paths.system_release)
                                ? env_.paths.system_release
                                : env_.paths.issue;
  ExecResult r = ExecWithOutput(*env_.runner, "cat " + ShellQuote(file));
  logger_.Debug("get os name", log::F("output", r.output));
  if (!r.status) {
    logger_.Error("get os name failed", log::Err(r.status.error()));
    return r.status.error();
  }
  std::string name = CleanOsName(r.output);
  if (name.empty()) return Error("Os name is empty!", Errc::kNotFound);
  return name;
}

Result<std::string> Platform::GetKernelVer() {
  if (IsOfflineMigration()) {
    ASSIGN_OR_RETURN(
        RootAndKernel rk,
        Offline(env_, logger_).GetOfflineRootdevAndKernelVersion());
    return rk.kernel;
  }
  ExecResult r = ExecWithOutput(*env_.runner, "uname -r");
  logger_.Debug("get kernel version", log::F("output", r.output));
  if (!r.status) {
    logger_.Error("get kernel version failed", log::Err(r.status.error()));
    return r.status.error();
  }
  // The line break must go because the result becomes part of the image file names in the virtio
  // check.
  return ReplaceAll(r.output, "\n", "");
}

Result<int32_t> Platform::GetPhysicalMemory() {
  struct sysinfo info;
  if (::sysinfo(&info) != 0) {
    Error err = SysError("sysinfo", errno);
    logger_.Error("get pyhsical memory failed", log::Err(err));
    return err;
  }
  // Widening before the multiplication keeps the product from wrapping where totalram is 32 bits
  // wide. The shift by 20 divides by 1048576: 8589934592 bytes give 8192.
  uint64_t bytes = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  auto mib = static_cast<int32_t>(bytes >> 20);
  logger_.Debug("get pyhsical memory", log::F("physical memory", mib));
  return mib;
}

Result<int32_t> Platform::GetLogicProcessors() {
  const int32_t n = env_.processors;
  DMI dmi(env_.runner, env_.paths.dmidecode_dirs);
  // An error from Run ends the query, while the lookup problems further down fall back to the
  // plain processor count.
  RETURN_IF_ERROR(dmi.Run());
  Result<std::vector<Record>> records =
      dmi.SearchByName("Processor Information");
  if (!records) {
    logger_.Warn("get logic processors ", log::Err(records.error()));
    return n;
  }
  if (records->empty()) return n;
  // Just the first processor record is used, whatever the number of sockets: with 8 processors and
  // a Core Count of 4 the result is 32.
  const Record& r = records->front();
  auto it = r.find("Core Count");
  std::string text = it == r.end() ? std::string() : it->second;
  std::optional<int64_t> cores = ParseDecimal(text);
  if (!cores) {
    logger_.Warn("get logic processors ", log::F("str", text));
    return n;
  }
  return static_cast<int32_t>(n * *cores);
}

Result<std::string> Platform::GetHostType() {
  DMI dmi(env_.runner, env_.paths.dmidecode_dirs);
  RETURN_IF_ERROR(dmi.Run());
  Result<std::vector<Record>> records = dmi.SearchByName("System Information");
  if (!records) {
    logger_.Error("get host type failed ", log::Err(records.error()));
    return records.error();
  }
  if (!records->empty()) {
    auto it = records->front().find("Product Name");
    if (it != records->front().end() && !it->second.empty()) return it->second;
  }
  return std::string("UnknownHostType");
}

Result<bool> Platform::GetHostNeedV2V() {
  // GetKernelVer also logs its own run error, so a failing `uname -r` leaves two error messages in
  // the log. In offline mode this call also completes the staged files before the virtio check
  // starts.
  Result<std::string> kernel = GetKernelVer();
  if (!kernel) {
    logger_.Error("Get kernel version failed!", log::Err(kernel.error()));
    return kernel.error();
  }
  if (IsOfflineMigration())
    return Offline(env_, logger_).GetOfflineHostNeedV2V(*kernel);
  return InitrdNeedsV2V(*env_.runner, logger_, env_.paths.boot_dir, *kernel);
}

Status Platform::SetPostProcessScriptAutoStart() {
  if (IsOfflineMigration())
    return Offline(env_, logger_).SetOfflinePostProcessScriptAutoStart();
  return SetRcLocalAutoStart(*env_.runner, logger_, env_.paths.rc_local_root);
}

Status Platform::SetSystemVolume(bool /*offline*/) { return Ok(); }

}  // namespace kestrova::platform
