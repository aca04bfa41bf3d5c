// The conversion request: starts one background conversion run per task and
// answers at once; the conductor learns the outcome from the run's own
// notifications.
#include <memory>
#include <mutex>

#include "server/handlers/handlers.h"
#include "task/task.h"

namespace kestrova::server {

using log::F;

Outcome<wire::AskTransportV2VResponse> processAskTransportV2VRequest(
    const Services& services, const Request& req) {
  wire::AskTransportV2VRequest in;
  if (auto st = in.Unmarshal(req.value); !st) return {{}, st.error()};
  services.logger.Info("AskTransportV2VReqeust recevied",
                       F("TaskID", in.TaskID));
  auto found = services.registry->GetTask(in.TaskID);
  if (!found) return {{}, found.error()};
  std::shared_ptr<task::Task> t = std::move(found).value();

  std::lock_guard<std::mutex> lock(t->Mutex);
  if (t->IsV2VRunning) {
    services.logger.Info("Task v2v is running, just return success",
                         F("TaskID", in.TaskID));
  } else {
    t->IsV2VRunning = true;
    // The mark is what `status` shows of a running conversion.
    t->MarshalToDisk(services.config.TasksDir);
    // The run takes the task's lock itself; starting it only spawns.
    services.start_conversion(t);
  }
  return Reply(wire::AskTransportV2VResponse{});
}

}  // namespace kestrova::server
