#include "server/conversion.h"

#include <exception>
#include <mutex>
#include <thread>

#include "convert/driver.h"
#include "convert/steps.h"
#include "convert/tool_dir.h"
#include "peers/push_msg.h"

namespace kestrova::server {

convert::Context ConversionContext(const Services& services,
                                   std::shared_ptr<task::Task> t) {
  convert::Context ctx;
  ctx.paths = services.paths;
  ctx.runner = std::make_shared<convert::ToolDirRunner>(
      services.runner, services.paths.tool_dir);
  ctx.logger = t->Logger;
  ctx.V2VDebugLog = services.settings.V2VDebugLog;
  if (services.config.V2VForceTcg) {
    ctx.v2v_env.push_back("LIBGUESTFS_BACKEND_SETTINGS=force_tcg");
  }
  if (auto mode = convert::ParseBootCheckMode(services.config.BootCheck)) {
    ctx.boot_check.mode = *mode;
  }
  ctx.boot_check.seconds = services.config.BootCheckSeconds;
  ctx.boot_check.force_tcg = services.config.V2VForceTcg;
  ctx.boot_check.stopping = services.stopping;
  ctx.task = std::move(t);
  return ctx;
}

void StartConversion(const Services& services, std::shared_ptr<task::Task> t) {
  convert::Context ctx = ConversionContext(services, std::move(t));
  std::shared_ptr<peers::Client> client = services.client;
  std::shared_ptr<std::atomic<bool>> stopping = services.stopping;
  std::thread([ctx = std::move(ctx), client, stopping]() {
    const std::shared_ptr<task::Task>& task = ctx.task;
    auto notify = [&](int32_t code, const std::optional<Error>& err) {
      std::string addr;
      {
        std::lock_guard<std::mutex> lock(task->Mutex);
        addr = task->ConductorAddr;
      }
      peers::RetryOptions retry;
      retry.stop = stopping.get();
      return peers::pushMsg(*client, task->ID, addr, code, "", err, ctx.logger,
                            retry);
    };
    auto steps = convert::NewRealSteps(ctx, notify);
    convert::DoV2V(ctx, *steps);
  }).detach();
}

}  // namespace kestrova::server
