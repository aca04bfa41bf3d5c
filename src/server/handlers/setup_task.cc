// Set-up of a task: the conductor's description of the source volumes
// becomes a registered task with mapped, partitioned target disks.
#include <memory>
#include <mutex>

#include "server/handlers/handlers.h"
#include "server/handlers/task_id.h"
#include "task/task.h"

namespace kestrova::server {

using log::F;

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

  if (auto st = t->SetupVolumes(std::move(in.VolumeInfos)); !st)
    return {{}, st.error()};

  // A task already registered under this ID stays registered; the file is
  // still written from the new task, as the conductor asked for it last.
  services.registry->AddTask(t);
  {
    std::lock_guard<std::mutex> lock(t->Mutex);
    t->MarshalToDisk(cfg.TasksDir);
  }
  return Reply(wire::SetupTaskTransportResponse{});
}

}  // namespace kestrova::server
