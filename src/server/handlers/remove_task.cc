// Removal of a task: the source side drops it first, then it leaves the
// registry and its file moves to deleted/.
#include <memory>
#include <mutex>

#include "server/handlers/handlers.h"
#include "task/task.h"

namespace kestrova::server {

using log::F;

Outcome<wire::RemoveTaskTransportResponse> processRemoveTaskTransportRequest(
    const Services& services, const Request& req) {
  wire::RemoveTaskTransportRequest in;
  if (auto st = in.Unmarshal(req.value); !st) return {{}, st.error()};
  services.logger.Info("RemoveTaskTransportReqeust received",
                       F("TaskID", in.TaskID));
  auto found = services.registry->GetTask(in.TaskID);
  if (!found) return {{}, found.error()};
  std::shared_ptr<task::Task> t = std::move(found).value();

  std::string host_addr;
  {
    std::lock_guard<std::mutex> lock(t->Mutex);
    host_addr = t->HostAddr;
  }
  // Only a task whose snapshot was requested through this transport is known
  // to the source side.
  if (!host_addr.empty()) {
    wire::RemoveTaskHostRequest out;
    out.TaskID = in.TaskID;
    out.Vcenter = in.Vcenter;
    out.UserName = in.UserName;
    out.Passwd = in.Passwd;
    out.VMName = in.VMName;
    out.Uuid = in.Uuid;
    auto answer =
        services.client->CallRemoveTaskHostRequest(host_addr, in.Agent, out);
    if (!answer) return {{}, answer.error()};
    if (answer->ErrCode != 0) return {{}, Error(answer->ErrMsg)};
  }
  services.registry->Remove(*t, services.config.TasksDir);
  // Requests still writing keep theirs until they end.
  t->targets().CloseAll();
  return Reply(wire::RemoveTaskTransportResponse{});
}

}  // namespace kestrova::server
