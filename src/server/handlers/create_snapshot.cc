// A snapshot request: relays the command to the source side and starts a new
// transfer cycle; on a relay transport it first creates the relay task.
#include <fmt/format.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "net/tls.h"
#include "server/handlers/handlers.h"
#include "server/handlers/relay_target.h"
#include "server/handlers/task_id.h"
#include "task/task.h"

namespace kestrova::server {
namespace {

// The fields a new snapshot cycle sets.
struct Cycle {
  int32_t SnapshotTimes;
  bool Compressed;
  int64_t SnapshotSize, Progress, LastReceivedSize, LastPredictDoneRecordTime,
      MaxAlreadySend;
  uint16_t SecsPerTrack, Headers;

  bool operator==(const Cycle&) const = default;
};

Cycle CycleOf(const task::Task& t) {
  return {t.SnapshotTimes,  t.Compressed,       t.SnapshotSize,
          t.Progress,       t.LastReceivedSize, t.LastPredictDoneRecordTime,
          t.MaxAlreadySend, t.SecsPerTrack,     t.Headers};
}

void SetCycle(task::Task& t, const Cycle& c) {
  t.SnapshotTimes = c.SnapshotTimes;
  t.Compressed = c.Compressed;
  t.SnapshotSize = c.SnapshotSize;
  t.Progress = c.Progress;
  t.LastReceivedSize = c.LastReceivedSize;
  t.LastPredictDoneRecordTime = c.LastPredictDoneRecordTime;
  t.MaxAlreadySend = c.MaxAlreadySend;
  t.SecsPerTrack = c.SecsPerTrack;
  t.Headers = c.Headers;
}

using log::F;

// The address this service listens on: the listener's own once it is open,
// else the configured one.
std::string ListenAddr(const Services& services) {
  if (!services.listen_addr.empty()) return services.listen_addr;
  const std::string& bind = services.config.BindAddress;
  return HostPort(bind.empty() || bind == ":" ? "::" : bind,
                  services.config.RpcPort);
}

// Refuses a next transport that is this transport itself: every block would
// loop back into this service, and a stored relay task would start the loop
// again after each restart.
Status CheckNotSelf(const Services& services,
                    const wire::CreateTransportSnapshotRequest& in) {
  auto addrs = net::InterfaceAddrs();
  if (!addrs) return addrs.error();
  for (const auto& a : *addrs) {
    if (a == in.TransportAddr) return Error("Wrong TransportAddr");
  }
  const std::string listen = ListenAddr(services);
  if (auto self = AddressOfSelf(in.TransportAddr, services.config.RpcPort,
                                listen, *addrs)) {
    return Error(fmt::format("Wrong TransportAddr: {} resolves to {}, where "
                             "this transport listens ({})",
                             in.TransportAddr, *self, listen),
                 Errc::kInvalid);
  }
  return Ok();
}

// Creates and registers the task of a transport that only forwards the data
// to `in.TransportAddr`. It stays Provisional (no task file) until the
// source side accepts the snapshot. Returns the task when this request
// registered it, nullptr when a task with that ID was registered already.
Result<std::shared_ptr<task::Task>> CreateRelayTask(
    const Services& services, const Request& req,
    const wire::CreateTransportSnapshotRequest& in) {
  RETURN_IF_ERROR(CheckTaskID(in.TaskID));
  const config::Config& cfg = services.config;
  auto t = std::make_shared<task::Task>(services.paths, services.runner,
                                        services.logger);
  t->ID = in.TaskID;
  t->ConductorAddr = req.remote_host + ":" + cfg.ConductorPort;
  t->TransportAddr = HostPort(in.TransportAddr, cfg.RpcPort);
  t->SecsPerTrack = cfg.SecsPerTrack;
  t->Headers = cfg.Headers;
  t->Provisional = true;
  if (!services.registry->AddTask(t)) return std::shared_ptr<task::Task>();
  return t;
}

}  // namespace

Outcome<wire::CreateTransportSnapshotResponse>
processCreateTransportSnapshotRequest(const Services& services,
                                      const Request& req) {
  wire::CreateTransportSnapshotRequest in;
  if (auto st = in.Unmarshal(req.value); !st) return {{}, st.error()};
  const config::Config& cfg = services.config;
  const log::Logger& logger = services.logger;
  // The vCenter password travels on to the source side only; it is never a
  // field.
  logger.Info("CreateTransportSnapshotReqeust received", F("TaskID", in.TaskID),
              F("HostAddr", in.HostAddr), F("SnapshotTimes", in.SnapshotTimes),
              F("QosBW", in.QosBW), F("Compressed", in.Compressed),
              F("TransportAddr", in.TransportAddr), F("Agent", in.Agent),
              F("Vcenter", in.Vcenter), F("UserName", in.UserName),
              F("VMName", in.VMName), F("Uuid", in.Uuid),
              F("TransportIP", cfg.TransportIP));
  if (in.SrcVolumePaths.empty())
    return {{}, Error("no src volume paths recevied")};
  for (const auto& path : in.SrcVolumePaths) {
    logger.Info("CreateTransportSnapshotReqeust src vol",
                F("TaskID", in.TaskID), F("path", path));
  }

  std::shared_ptr<task::Task> created;
  if (!in.TransportAddr.empty()) {
    if (auto st = CheckNotSelf(services, in); !st) return {{}, st.error()};
    // An empty ID is left to GetTask below, which refuses it without a task
    // file ever being written for it.
    if (in.SnapshotTimes == 0 && !in.TaskID.empty()) {
      auto made = CreateRelayTask(services, req, in);
      if (!made) return {{}, made.error()};
      created = std::move(made).value();
    }
  }

  auto found = services.registry->GetTask(in.TaskID);
  if (!found) return {{}, found.error()};
  std::shared_ptr<task::Task> t = std::move(found).value();

  std::string host_addr = in.Agent ? HostPort(in.HostAddr, cfg.PackerPort)
                                   : "127.0.0.1:" + cfg.VmwarePort;
  {
    std::lock_guard<std::mutex> lock(t->Mutex);
    t->HostAddr = host_addr;
  }

  wire::CreateHostSnapshotRequest out;
  out.TaskID = in.TaskID;
  out.SnapshotTimes = in.SnapshotTimes;
  out.Compressed = in.Compressed;
  out.QosBW = in.QosBW;
  out.SrcVolumePaths = in.SrcVolumePaths;
  out.Vcenter = in.Vcenter;
  out.UserName = in.UserName;
  out.Passwd = in.Passwd;
  out.VMName = in.VMName;
  out.Uuid = in.Uuid;
  out.TransportIP = cfg.TransportIP;
  // The new cycle is started before the source side is told: a source that
  // reports its snapshot size quickly would otherwise have that size wiped
  // by the reset, and the transfer would never reach 100 %.
  // A refusal puts the previous cycle back, but only while the new one is
  // exactly as set here. Once anything moved it on (a size report or data
  // of the new cycle, or another snapshot request) the source side did start
  // it, or another request owns it now, and it is kept whole: putting back
  // single fields would mix two cycles (an old Progress would hide the new
  // cycle's progress until it passed the old value).
  Cycle before{};
  Cycle started{};
  bool retry;
  {
    std::lock_guard<std::mutex> lock(t->Mutex);
    retry = in.SnapshotTimes == t->SnapshotTimes && t->SnapshotSize != 0;
    if (!retry) {
      before = CycleOf(*t);
      started = {
          .SnapshotTimes = in.SnapshotTimes,
          .Compressed = in.Compressed,
          .SnapshotSize = 0,
          .Progress = 0,
          .LastReceivedSize = 0,
          .LastPredictDoneRecordTime = static_cast<int64_t>(std::time(nullptr)),
          .MaxAlreadySend = 0,
          .SecsPerTrack = cfg.SecsPerTrack,
          .Headers = cfg.Headers};
      SetCycle(*t, started);
      t->MarshalToDisk(cfg.TasksDir);
    }
  }
  auto answer =
      services.client->CallCreateHostSnapshotRequest(host_addr, in.Agent, out);
  if (!answer || answer->ErrCode != 0) {
    if (!retry) {
      std::lock_guard<std::mutex> lock(t->Mutex);
      if (CycleOf(*t) == started) {
        SetCycle(*t, before);
        t->MarshalToDisk(cfg.TasksDir);
      }
    }
    // A relay task this request created goes again unless another request's
    // snapshot was accepted meanwhile; it never had a file.
    if (created) {
      std::lock_guard<std::mutex> lock(created->Mutex);
      if (created->Provisional) {
        created->Removed = true;
        services.registry->Unregister(*created);
      }
    }
    if (!answer) return {{}, answer.error()};
    return {{}, Error(answer->ErrMsg)};
  }
  {
    std::lock_guard<std::mutex> lock(t->Mutex);
    if (t->Provisional) {
      t->Provisional = false;
      t->MarshalToDisk(cfg.TasksDir);
    }
  }
  if (retry) {
    // The conductor retries a cycle whose size has already arrived; the
    // source side was told again above, the cycle's progress is kept.
    logger.Info(
        "conductor retry snapshot, we have received snapshot size, just retrun",
        F("TaskID", in.TaskID));
  }
  return Reply(wire::CreateTransportSnapshotResponse{});
}

}  // namespace kestrova::server
