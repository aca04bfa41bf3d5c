// The queries the conductor sends before a task exists: this machine's facts
// and the two relays to the source side.
#include "platform/env.h"
#include "platform/linux_platform.h"
#include "server/handlers/handlers.h"
#include "server/handlers/task_id.h"

namespace kestrova::server {

using log::F;

// The facts are copied before the status is looked at, so when gathering them fails the reply
// still carries whatever a.info holds, next to the error. The host is a parameter, so this mapping
// does not depend on how the platform object was built.
Outcome<wire::GetTransportInfoResponse> DescribeTransport(
    platform::HostInfo& host, int32_t processors) {
  platform::TransportInfoAnswer a =
      platform::GetTransportInfo(host, processors);
  wire::GetTransportInfoResponse resp;
  resp.Processors = a.info.Processors;
  resp.LogicProcessors = a.info.LogicProcessors;
  resp.OsName = a.info.OsName;
  resp.PhysicalMemory = a.info.PhysicalMemory;
  resp.Manufacturer.clear();  // this service never reports a manufacturer
  if (!a.status) return Reply(std::move(resp), a.status.error());
  return Reply(std::move(resp));
}

Outcome<wire::GetTransportInfoResponse> processGetTransportInfoRequest(
    const Services& services, const Request&) {
  services.logger.Info("GetTransportInfoRequest Received");
  // The environment is built anew for each request, and its processor count is handed on
  // separately from the host.
  platform::Env env = platform::NewEnv(services.paths, services.runner);
  platform::Platform host(services.logger, env);
  return DescribeTransport(host, env.processors);
}

Outcome<wire::GetHostInfoResponse> processGetTransportHostInfoRequest(
    const Services& services, const Request& req) {
  wire::GetTransportHostInfoRequest in;
  if (auto st = in.Unmarshal(req.value); !st) return {{}, st.error()};
  // The vCenter password travels on to the source side only; it is never a
  // field.
  services.logger.Info("GetTransportHostInfoRequest received",
                       F("Vcenter", in.Vcenter), F("UserName", in.UserName),
                       F("HostAddr", in.HostAddr), F("Agent", in.Agent),
                       F("VMName", in.VMName), F("Uuid", in.Uuid));
  // HostAddr and Agent are not copied: they only choose where the request goes and how the client
  // makes the call.
  wire::GetHostInfoRequest out;
  out.Vcenter = in.Vcenter;
  out.UserName = in.UserName;
  out.Passwd = in.Passwd;
  out.VMName = in.VMName;
  out.Uuid = in.Uuid;
  // With Agent set, the source machine itself is asked, and HostPort brackets an IPv6 literal, so
  // "::1" becomes "[::1]:" plus PackerPort. Without it the local service on VmwarePort is asked
  // and HostAddr has no effect on the route.
  std::string addr = in.Agent
                         ? HostPort(in.HostAddr, services.config.PackerPort)
                         : "127.0.0.1:" + services.config.VmwarePort;
  services.logger.Info("GetTransportHostInfoRequest received",
                       F("HostAddr", addr));
  auto answer = services.client->CallGetHostInfoRequest(addr, in.Agent, out);
  // Only a failed call becomes an error here; an answer that arrived is passed on without looking
  // inside it.
  if (!answer) return {{}, answer.error()};
  return Reply(std::move(answer).value());
}

// Unlike the host query there is no agent route: the decoded request goes unchanged to the local
// service on VmwarePort.
Outcome<wire::ListVMResponse> processListTransportVMRequest(
    const Services& services, const Request& req) {
  wire::ListVMRequest in;
  if (auto st = in.Unmarshal(req.value); !st) return {{}, st.error()};
  std::string addr = "127.0.0.1:" + services.config.VmwarePort;
  services.logger.Info("ListTransportVMRequest received",
                       F("Vcenter", in.Vcenter), F("UserName", in.UserName),
                       F("addr", addr));
  auto answer = services.client->CallListVMRequest(addr, in);
  if (!answer) return {{}, answer.error()};
  return Reply(std::move(answer).value());
}

}  // namespace kestrova::server
