// HostInfo: facts about the machine the service runs on (or, in an offline
// migration, about the installed system on its disks), and the answer to the
// conductor's "describe the transport machine" query built from them.
//
// Thread-safety: a HostInfo is made per query and used by one thread;
// GetTransportInfo is as thread-safe as the HostInfo it is given.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace kestrova::platform {

class HostInfo {
 public:
  virtual ~HostInfo() = default;

  virtual Result<std::string> GetHostName() = 0;
  // True when the system's initial RAM disk lacks virtio drivers. A failure
  // means "needs them" to every caller.
  virtual Result<bool> GetHostNeedV2V() = 0;
  virtual Result<std::string> GetHostType() = 0;
  virtual Result<std::string> GetKernelVer() = 0;
  virtual Result<int32_t> GetLogicProcessors() = 0;
  virtual Result<std::string> GetOsName() = 0;
  // Total RAM in MiB.
  virtual Result<int32_t> GetPhysicalMemory() = 0;
  // True when the offline flag file exists. Never fails.
  virtual bool IsOfflineMigration() = 0;
  virtual Status SetPostProcessScriptAutoStart() = 0;
  virtual Status SetSystemVolume(bool offline) = 0;
};

// The fields of a GetTransportInfoResponse.
struct TransportInfo {
  int32_t Processors = 0;
  int32_t LogicProcessors = 0;
  std::string OsName;
  int32_t PhysicalMemory = 0;
  std::string Manufacturer;  // always empty: this service reports none
};

struct TransportInfoAnswer {
  TransportInfo
      info;       // the fields filled before a failure; the rest zero/empty
  Status status;  // the first failing query's error, or Ok()
};

// Describes this machine: Processors = `processors`, then LogicProcessors,
// OsName and PhysicalMemory from `host`, stopping at the first failure.
TransportInfoAnswer GetTransportInfo(HostInfo& host, int32_t processors);

}  // namespace kestrova::platform
