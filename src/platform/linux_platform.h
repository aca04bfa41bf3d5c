// Platform: the Linux HostInfo.
//
// Holds the logger of the query and the Env of the service; make one per
// query (cheap). When the offline flag file exists, host name, OS name,
// kernel version, the virtio check and the rc.local autostart answer from
// the installed system on the machine's disks (see offline.h).
//
// Thread-safety: one thread per Platform.
#pragma once

#include "log/logger.h"
#include "platform/env.h"
#include "platform/host_info.h"

namespace kestrova::platform {

class Platform : public HostInfo {
 public:
  Platform(log::Logger logger, Env env);

  // The kernel's host name. Fails with "uname: ...".
  Result<std::string> GetHostName() override;
  // Fails with the kernel-version error (after "Get kernel version failed!").
  Result<bool> GetHostNeedV2V() override;
  // Product Name of the "System Information" record, "UnknownHostType" when
  // there is none. Fails with the dmidecode or search error.
  Result<std::string> GetHostType() override;
  // `uname -r` without line breaks. Fails with the run error.
  Result<std::string> GetKernelVer() override;
  // Processors available times the Core Count of one processor record (the
  // processors available when dmidecode lists no usable record). Fails with
  // "Unable to find the 'dmidecode' binary", dmidecode's run error or "unable
  // to parse 'dmidecode' output".
  Result<int32_t> GetLogicProcessors() override;
  // The release file (system_release, else issue) cleaned by CleanOsName.
  // Fails with the cat error or "Os name is empty!".
  Result<std::string> GetOsName() override;
  // sysinfo total RAM in MiB. Fails with "sysinfo: ...".
  Result<int32_t> GetPhysicalMemory() override;
  bool IsOfflineMigration() override;
  Status SetPostProcessScriptAutoStart() override;
  // Nothing to do on Linux.
  Status SetSystemVolume(bool offline) override;

 private:
  log::Logger logger_;
  Env env_;
};

}  // namespace kestrova::platform
