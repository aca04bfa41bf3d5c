#include "server/conversion.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "convert/run/driver.h"
#include "convert/run/run_control.h"
#include "convert/run/steps.h"
#include "convert/run/tool_dir.h"
#include "peers/push_msg.h"

namespace kestrova::server {

using log::F;

convert::Context ConversionContext(const Services& services,
                                   std::shared_ptr<task::Task> t) {
  convert::Context ctx;
  ctx.paths = services.paths;
  ctx.runner = std::make_shared<convert::ToolDirRunner>(
      services.runner, services.paths.tool_dir);
  ctx.logger = t->Logger;
  ctx.tasks_dir = services.config.TasksDir;
  ctx.V2VDebugLog = services.settings.V2VDebugLog;
  if (services.config.V2VForceTcg) {
    ctx.v2v_env.push_back("LIBGUESTFS_BACKEND_SETTINGS=force_tcg");
  }
  if (auto mode = convert::ParseBootCheckMode(services.config.BootCheck)) {
    ctx.boot_check.mode = *mode;
  }
  ctx.boot_check.seconds = services.config.BootCheckSeconds;
  ctx.boot_check.force_tcg = services.config.V2VForceTcg;
  ctx.appliance_force_tcg = services.config.V2VForceTcg;
  ctx.boot_check.stopping = services.stopping;
  ctx.task = std::move(t);
  return ctx;
}

int MaxConversions(int32_t configured, uint64_t physical_bytes) {
  if (configured > 0) return configured;
  // The virtio step's appliance (LIBGUESTFS_MEMSIZE=285 MiB), its qemu and
  // the tool's own processes stay within a GiB; a quarter of the memory is
  // the data path's in-flight budget.
  constexpr uint64_t kPerRun = uint64_t{1} << 30;
  const uint64_t usable = physical_bytes / 4 * 3;
  return static_cast<int>(
      std::clamp<uint64_t>(usable / kPerRun, 1, uint64_t{1} << 16));
}

uint64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

namespace {

// One submitted run: everything its thread needs, owned by value.
struct Pending {
  convert::Context ctx;
  std::shared_ptr<peers::Client> client;
  std::shared_ptr<std::atomic<bool>> stopping;
  std::shared_ptr<Metrics> metrics;
};

// Sends the run's notice; once the service stops, one attempt only.
Status Notify(const Pending& p, int32_t code, const std::optional<Error>& err) {
  const std::shared_ptr<task::Task>& task = p.ctx.task;
  std::string addr;
  {
    std::lock_guard<std::mutex> lock(task->Mutex);
    addr = task->ConductorAddr;
  }
  peers::RetryOptions retry;
  retry.stop = p.stopping.get();
  return peers::pushMsg(*p.client, task->ID, addr, code, "", err, p.ctx.logger,
                        retry);
}

}  // namespace

namespace internal {

struct SupervisorState {
  explicit SupervisorState(int max) : max_runs(max) {}

  const int max_runs;
  std::mutex mu;
  std::condition_variable ended;
  bool stopped = false;                                     // guarded by mu
  std::list<std::shared_ptr<convert::RunControl>> running;  // guarded by mu
  std::deque<Pending> queued;                               // guarded by mu
};

}  // namespace internal

namespace {

using internal::SupervisorState;

// Registers a run with the state; called with state.mu held. A run
// registered after the stop is stopped before it starts.
std::shared_ptr<convert::RunControl> RegisterLocked(SupervisorState& state) {
  auto control = std::make_shared<convert::RunControl>();
  state.running.push_back(control);
  if (state.stopped) control->Stop();
  return control;
}

// Runs `p` (registered as `control`) on a thread of its own. The thread
// holds the state, never the supervisor; when the run has ended (its 301
// sent) it starts the next queued run.
void Launch(std::shared_ptr<SupervisorState> state, Pending p,
            std::shared_ptr<convert::RunControl> control) {
  p.ctx.control = control;
  std::thread([state = std::move(state), p = std::move(p),
               control = std::move(control)]() {
    {
      if (p.metrics) p.metrics->ConversionStarted();
      const auto started = std::chrono::steady_clock::now();
      // The run's outcome, as the driver reports it to the conductor; a run
      // that ends without reporting one counts as failed.
      bool succeeded = false;
      auto steps = convert::NewRealSteps(
          p.ctx,
          [&p, &succeeded](int32_t code, const std::optional<Error>& err) {
            if (code == peers::kCodeV2VFinished) succeeded = !err;
            return Notify(p, code, err);
          });
      // A write admitted just before IsV2VRunning was set may still be
      // landing; the run must not touch the target under it, nor while the
      // data path keeps it open.
      p.ctx.task->WaitForWrites();
      p.ctx.task->targets().CloseAll();
      convert::DoV2V(p.ctx, *steps);
      if (p.metrics) {
        p.metrics->ConversionEnded(
            succeeded, std::chrono::duration<double>(
                           std::chrono::steady_clock::now() - started)
                           .count());
      }
    }
    std::optional<Pending> next;
    std::shared_ptr<convert::RunControl> next_control;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->running.remove(control);
      if (!state->stopped && !state->queued.empty()) {
        next.emplace(std::move(state->queued.front()));
        state->queued.pop_front();
        next_control = RegisterLocked(*state);
      }
      state->ended.notify_all();
    }
    if (next) {
      next->ctx.logger.Info("queued conversion starting",
                            F("TaskID", next->ctx.ID()));
      Launch(state, std::move(*next), std::move(next_control));
    }
  }).detach();
}

}  // namespace

ConversionSupervisor::ConversionSupervisor(const Services* services,
                                           int max_runs)
    : services_(services),
      state_(std::make_shared<SupervisorState>(std::max(1, max_runs))) {}

ConversionSupervisor::~ConversionSupervisor() = default;

int ConversionSupervisor::max_runs() const { return state_->max_runs; }

void ConversionSupervisor::Submit(std::shared_ptr<task::Task> t) {
  Pending p{ConversionContext(*services_, std::move(t)), services_->client,
            services_->stopping, services_->metrics};
  std::shared_ptr<convert::RunControl> control;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->stopped &&
        static_cast<int>(state_->running.size()) >= state_->max_runs) {
      p.ctx.logger.Info(
          "conversion queued", F("TaskID", p.ctx.ID()),
          F("running", static_cast<int64_t>(state_->running.size())),
          F("waiting", static_cast<int64_t>(state_->queued.size() + 1)),
          F("max-conversions", state_->max_runs));
      state_->queued.push_back(std::move(p));
      return;
    }
    control = RegisterLocked(*state_);
  }
  Launch(state_, std::move(p), std::move(control));
}

int ConversionSupervisor::CommitsUnderWay() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  int n = 0;
  for (const auto& control : state_->running) n += control->committing();
  return n;
}

bool ConversionSupervisor::Stop(
    std::chrono::steady_clock::time_point deadline) {
  std::deque<Pending> queued;
  std::vector<std::shared_ptr<convert::RunControl>> running;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopped = true;
    queued.swap(state_->queued);
    running.assign(state_->running.begin(), state_->running.end());
  }
  for (auto& control : running) control->Stop();
  for (Pending& p : queued) {
    {
      std::lock_guard<std::mutex> lock(p.ctx.task->Mutex);
      p.ctx.task->IsV2VRunning = false;
      if (!p.ctx.tasks_dir.empty()) p.ctx.task->MarshalToDisk(p.ctx.tasks_dir);
    }
    Error err = convert::Interrupted();
    p.ctx.logger.Error("v2v failed", F("task", p.ctx.ID()), log::Err(err));
    (void)Notify(p, peers::kCodeV2VFinished, err);
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->ended.wait_until(lock, deadline,
                                  [&] { return state_->running.empty(); });
}

}  // namespace kestrova::server
