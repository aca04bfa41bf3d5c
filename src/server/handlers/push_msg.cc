// A message from the source side: passed on to the conductor (and, for
// snapshot sizes, to the next transport), and a snapshot report starts the
// cycle's progress.
#include "peers/push_msg.h"

#include <fmt/format.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "server/handlers/handlers.h"
#include "server/handlers/number.h"
#include "server/ingest/push_data.h"
#include "task/task.h"

namespace kestrova::server {
namespace {

using log::F;

// What one relay of the request to a peer came to: nothing (accepted), or
// the error to answer with and whether the peer itself refused (ErrCode -1).
struct RelayOutcome {
  std::optional<Error> error;
  bool peer_refused = false;
};

RelayOutcome Relay(const Services& services, const task::Task& t,
                   const std::string& addr, const wire::PushMsgRequest& in) {
  auto answer = services.client->CallPushMsgRequest(addr, in);
  if (!answer) return {answer.error(), false};
  if (answer->ErrCode != 0) {
    t.Logger.Info("push msg resp error", F("respmsg", answer->ErrMsg));
    return {Error(answer->ErrMsg), true};
  }
  return {};
}

Outcome<wire::PushMsgResponse> Answer(RelayOutcome r) {
  wire::PushMsgResponse resp;
  if (r.peer_refused) resp.ErrCode = -1;
  return {std::move(resp), std::move(r.error)};
}

}  // namespace

Outcome<wire::PushMsgResponse> processPushMsgRequest(const Services& services,
                                                     const Request& req) {
  wire::PushMsgRequest in;
  if (auto st = in.Unmarshal(req.value); !st) return {{}, st.error()};
  auto found = services.registry->GetTask(in.TaskID);
  if (!found) {
    wire::PushMsgResponse resp;
    resp.ErrCode = -1;
    return Reply(std::move(resp), found.error());
  }
  std::shared_ptr<task::Task> t = std::move(found).value();
  const log::Logger& logger = services.logger;
  logger.Info("PushMsgRequest received", F("TaskID", in.TaskID),
              F("Code", in.Code), F("CodeValue", in.CodeValue),
              F("ErrorCode", in.ErrorCode), F("Msg", in.Msg));
  if (in.Code != peers::kCodeSnapshotSize &&
      in.Code != peers::kCodeSourceMessage) {
    return {{}, Errorf(Errc::kInvalid, "unhandlered code: {}", in.Code)};
  }

  std::string conductor_addr, transport_addr;
  {
    std::lock_guard<std::mutex> lock(t->Mutex);
    conductor_addr = t->ConductorAddr;
    transport_addr = t->TransportAddr;
  }

  if (auto r = Relay(services, *t, conductor_addr, in); r.error)
    return Answer(std::move(r));

  if (in.Code == peers::kCodeSnapshotSize && in.ErrorCode == 0) {
    ParsedInt size = ParseInt64(in.CodeValue);
    bool empty_snapshot = false;
    {
      std::lock_guard<std::mutex> lock(t->Mutex);
      t->SnapshotSize = size.value;
      t->LastPredictDoneRecordTime = static_cast<int64_t>(std::time(nullptr));
      t->LastReceivedSize = 0;
      t->Progress = 0;
      if (size.error) return {{}, *size.error};
      empty_snapshot = t->SnapshotSize == 0 && transport_addr.empty();
      if (empty_snapshot) t->Progress = 100;
    }
    if (empty_snapshot) {
      // Nothing will be sent for an empty snapshot, so no data request would
      // ever report completion; the outcome is the conductor's to log.
      // Through the data path's queue, so it cannot overtake a report still
      // queued from an earlier cycle.
      if (auto ticket = ingest::ReportProgress(
              services, {in.TaskID, conductor_addr, "100,0,0"}))
        services.notifier->WaitSent(*ticket);
    }
    std::lock_guard<std::mutex> lock(t->Mutex);
    t->MarshalToDisk(services.config.TasksDir);
  }

  if (!transport_addr.empty() && in.Code == peers::kCodeSnapshotSize) {
    RelayOutcome r = Relay(services, *t, transport_addr, in);
    if (services.metrics) services.metrics->RelayCall(!r.error);
    if (r.error) return Answer(std::move(r));
  }
  return Reply(wire::PushMsgResponse{});
}

}  // namespace kestrova::server
