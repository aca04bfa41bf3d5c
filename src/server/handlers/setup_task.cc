// Set-up of a task: the conductor's description of the source volumes
// becomes a registered task with mapped, partitioned target disks.
#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "server/handlers/handlers.h"
#include "server/handlers/task_id.h"
#include "task/firmware.h"
#include "task/task.h"

namespace kestrova::server {

using log::F;

namespace {

// A set-up re-partitions the task's disks, so it must wait until nothing
// writes them. Caller holds t.Mutex.
Status CheckIdle(const task::Task& t) {
  const std::error_code busy(EBUSY, std::generic_category());
  if (t.IsV2VRunning) {
    return Error(fmt::format("task {} is being converted: set-up refused "
                             "until the conversion has ended",
                             t.ID),
                 busy);
  }
  if (t.WritesInFlight > 0) {
    return Error(fmt::format("task {} has data writes under way: set-up "
                             "refused until they have ended",
                             t.ID),
                 busy);
  }
  return Ok();
}

}  // namespace

Outcome<wire::SetupTaskTransportResponse> processSetupTaskTransportRequest(
    const Services& services, const Request& req) {
  wire::SetupTaskTransportRequest in;
  if (auto st = in.Unmarshal(req.value); !st) return {{}, st.error()};
  const log::Logger& logger = services.logger;
  logger.Info("SetupTaskTransportRequest received", F("TaskID", in.TaskID));
  if (auto st = CheckTaskID(in.TaskID); !st) return {{}, st.error()};

  for (const auto& v : in.VolumeInfos) {
    logger.Info("SetupTaskTransportRequest: ", F("Path", v.Path),
                F("Type", v.Type), F("DiskGroup", v.DiskGroup),
                F("FileSystem", v.FileSystem), F("Capacity", v.Capacity),
                F("UseType", v.UseType), F("MountPoint", v.MountPoint),
                F("MappedDevice", v.MappedDevice),
                F("MappedUuid", v.MappedUuid));
  }

  const config::Config& cfg = services.config;
  auto t =
      std::make_shared<task::Task>(services.paths, services.runner, logger);
  t->ID = in.TaskID;
  t->ConductorAddr = req.remote_host + ":" + cfg.ConductorPort;
  t->HostOsType = in.HostOsType;
  t->HostOsName = in.HostOsName;
  t->KernelVer = in.KernelVer;
  t->NeedV2V = in.NeedV2V;
  t->Agent = in.Agent;
  t->SecsPerTrack = cfg.SecsPerTrack;
  t->Headers = cfg.Headers;
  logger.Info(
      "SetupTaskTransportRequest: ", F("ConductorAddr", t->ConductorAddr),
      F("HostOsType", t->HostOsType), F("HostOsName", t->HostOsName),
      F("KernelVer", t->KernelVer), F("SecsPerTrack", t->SecsPerTrack),
      F("NeedV2V", t->NeedV2V), F("Agent", t->Agent), F("Headers", t->Headers));

  // Decided before the layout, which depends on it, and kept with the task
  // so that a restart before the conversion converts for the same firmware.
  task::FirmwareDecision fw =
      task::DecideFirmware(in.VolumeInfos, cfg.TargetFirmware);
  t->SourceFirmware = fw.source;
  t->TargetFirmware = fw.target;
  logger.Info("Task firmware", F("TaskID", t->ID),
              F("SourceFirmware", fw.source), F("TargetFirmware", fw.target),
              F("reason", fw.reason));
  if (fw.overridden) {
    logger.Warn("target-firmware not applied to this task", F("TaskID", t->ID),
                F("reason", fw.reason));
  }

  // A task already registered under this ID keeps its lock for the whole
  // set-up: the set-up re-partitions that task's disks, so no write of it may
  // land and no conversion of it may start meanwhile.
  std::shared_ptr<task::Task> registered;
  if (auto found = services.registry->GetTask(in.TaskID))
    registered = std::move(found).value();
  std::unique_lock<std::mutex> registered_lock;
  if (registered) {
    registered_lock = std::unique_lock<std::mutex>(registered->Mutex);
    if (auto st = CheckIdle(*registered); !st) return {{}, st.error()};
  }

  std::optional<task::TargetClaim> claim;
  auto claim_targets = [&]() -> Status {
    ASSIGN_OR_RETURN(auto c,
                     services.registry->ClaimTargets(
                         in.TaskID, task::MappedTargets(t->VolumeInfos)));
    claim.emplace(std::move(c));
    return Ok();
  };
  if (auto st = t->SetupVolumes(std::move(in.VolumeInfos), claim_targets); !st)
    return {{}, st.error()};

  // A task already registered under this ID stays registered; the file is
  // still written from the new task, as the conductor asked for it last.
  services.registry->AddTask(t);
  claim.reset();
  {
    std::lock_guard<std::mutex> lock(t->Mutex);
    t->MarshalToDisk(cfg.TasksDir);
  }
  return Reply(wire::SetupTaskTransportResponse{});
}

}  // namespace kestrova::server
