/*
 * Builds the answer in one pass over the host's queries: a value is stored after its error check,
 * and an early return hands back the partly filled struct with that query's error.
 */
#include "platform/host_info.h"

namespace kestrova::platform {

TransportInfoAnswer GetTransportInfo(HostInfo& host, int32_t processors) {
  TransportInfoAnswer a;
  a.info.Processors = processors;
  Result<int32_t> logic = host.GetLogicProcessors();
  if (!logic) {
    a.status = logic.error();
    return a;
  }
  a.info.LogicProcessors = *logic;
  Result<std::string> os = host.GetOsName();
  if (!os) {
    a.status = os.error();
    return a;
  }
  a.info.OsName = *os;
  Result<int32_t> memory = host.GetPhysicalMemory();
  if (!memory) {
    a.status = memory.error();
    return a;
  }
  a.info.PhysicalMemory = *memory;
  return a;
}

}  // namespace kestrova::platform
