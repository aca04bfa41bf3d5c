/*
 * Builds the state that request handlers share, maps each request type to its handler and response
 * writer, and runs the start and stop sequences around the accept loop. The constructor fills what
 * is known from the configuration, and Open adds the peer client, notifier and task registry to
 * the same services_ before it starts the loop as its last step. Routes, the notifier callback and
 * the conversion supervisor are all given the address of services_, so it must outlive them. Close
 * goes the other way: metrics scrapes end first, then connections, then conversion runs.
 */
#include "server/server.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "convert/run/leftovers.h"
#include "net/tls.h"
#include "server/conversion.h"
#include "task/loader.h"
#include "server/free_attach.h"
#include "server/handlers/handlers.h"
#include "server/ingest/push_data.h"
#include "server/writers.h"

namespace kestrova::server {

using log::F;

namespace {

// A limit in seconds from the configuration; 0 or less is no limit, and a
// huge value is capped so the arithmetic on it cannot overflow.
std::chrono::milliseconds LimitFromSeconds(int64_t seconds) {
  // The cap is ten years, 315,360,000 seconds, which still fits in 64 bits once converted to
  // milliseconds. A setting of 30 gives 30,000 ms and -5 gives 0.
  return std::chrono::seconds(
      std::clamp<int64_t>(seconds, 0, int64_t{10} * 365 * 86400));
}

}  // namespace

// Members of Paths not assigned here keep what its default construction gives them. A key that is
// assigned is copied even when empty, and some users rely on that: Open skips the rename when
// setfiles is empty, and CheckUnmappedDevice refuses every device when unmapped_device_dir is.
Paths PathsFromConfig(const config::Config& cfg) {
  Paths p;
  p.partition_tool = cfg.PartitionTool;
  p.setfiles = cfg.SetfilesPath;
  p.unmapped_device_dir = cfg.UnmappedDeviceDir;
  p.v2v_work_dir = cfg.WorkDir;
  p.v2v_log_dir = cfg.V2VLogDir;
  p.boot_image_dir = cfg.BootImageDir;
  p.post_process_dir = cfg.PostProcessDir;
  p.grub_legacy_template = cfg.GrubTemplate;
  p.tool_dir = cfg.ToolDir;
  return p;
}

Server::Server(const config::Config& config, Settings settings, std::shared_ptr<proc::Runner> runner)
    : addr(config.BindAddress), rpcPort(config.RpcPort), cert(config.HTTPSCertificate) {
  services_.config = config;
  services_.paths = PathsFromConfig(config);
  services_.settings = settings;
  services_.runner = std::move(runner);
  services_.profiles = std::make_shared<ingest::Profiles>();
  // The supervisor receives the address of services_, which is declared before conversions_ and
  // therefore destroyed after it. Keep that member order.
  conversions_ = std::make_unique<ConversionSupervisor>(
      &services_, MaxConversions(config.MaxConversions, PhysicalMemoryBytes()));
  // The callback holds a plain pointer to the supervisor, so it must not be called once
  // conversions_ is destroyed. conversions_ is set only here, so the pointer does not go stale
  // earlier.
  services_.start_conversion =
      [c = conversions_.get()](std::shared_ptr<task::Task> t) {
        c->Submit(std::move(t));
      };
}

// This also covers an Open that failed part way or was never called, which is why Close tests
// handler_ before using it.
Server::~Server() { (void)Close(); }

// Must come before Open, which hands Logger on to the peer client, the notifier and the RPCHandler
// as it builds them.
void Server::WithLogger(const log::Logger& logger) {
  Logger = logger.With({F("service", "transport")});
  services_.logger = Logger;
}

void Server::RegisterHandlers() {
  // The routes capture a pointer, not a copy, so they see the registry, client and notifier that
  // Open puts into services_. The table is filled before the accept loop starts, so no connection
  // thread can look up a type in a half-filled one.
  const Services* s = &services_;
  dispatcher_.Add(wire::kGetTransportFreeAttachNumRequest,
                  MakeRoute("process get transport free attach num error", log::Level::kError, true,
                            [s](const Request& r) { return processGetTransportFreeAttachNumRequest(*s, r); },
                            writeGetTransportFreeAttachNumResponse));
  dispatcher_.Add(wire::kGetTransportInfoRequest,
                  MakeRoute("process get transport info error", log::Level::kInfo, false,
                            [s](const Request& r) { return processGetTransportInfoRequest(*s, r); },
                            writeGetTransportInfoResponse));
  dispatcher_.Add(wire::kGetTransportHostInfoRequest,
                  MakeRoute("process get transport host info error", log::Level::kError, false,
                            [s](const Request& r) { return processGetTransportHostInfoRequest(*s, r); },
                            writeGetTransportHostInfoResponse));
  dispatcher_.Add(wire::kListTransportVMRequest,
                  MakeRoute("process list transport vm error", log::Level::kError, false,
                            [s](const Request& r) { return processListTransportVMRequest(*s, r); },
                            writeListTransportVMResponse));
  dispatcher_.Add(wire::kSetupTaskTransportRequest,
                  MakeRoute("process setup task transport error", log::Level::kError, true,
                            [s](const Request& r) { return processSetupTaskTransportRequest(*s, r); },
                            writeSetupTaskTransportResponse));
  dispatcher_.Add(wire::kCreateTransportSnapshotRequest,
                  MakeRoute("process create transport snapshot error", log::Level::kError, true,
                            [s](const Request& r) { return processCreateTransportSnapshotRequest(*s, r); },
                            writeCreateTransportSnapshotResponse));
  dispatcher_.Add(wire::kAskTransportV2VRequest,
                  MakeRoute("process ask v2v error", log::Level::kInfo, false,
                            [s](const Request& r) { return processAskTransportV2VRequest(*s, r); },
                            writeAskTransportV2VResponse));
  dispatcher_.Add(wire::kRemoveTaskTransportRequest,
                  MakeRoute("process remove task error", log::Level::kInfo, false,
                            [s](const Request& r) { return processRemoveTaskTransportRequest(*s, r); },
                            writeRemoveTaskTransportResponse));
  dispatcher_.Add(wire::kPushMsgRequest,
                  MakeRoute("process push msg error", log::Level::kError, false,
                            [s](const Request& r) { return processPushMsgRequest(*s, r); },
                            writePushMsgResponse));
  // The two data routes are built as variables because they set fields that MakeRoute does not
  // take. They share an error text and a response writer, so the text alone does not tell which of
  // the two requests failed.
  Route push_data =
      MakeRoute("process push data error", log::Level::kError, false,
                [s](const Request& r) { return ingest::processPushDataRequest(*s, r); },
                writePushDataResponse);
  push_data.datas_field = ingest::kPushDataDatasField;
  // Set for this route alone; the boot data route below leaves the field at its default.
  push_data.inflate_ahead = true;
  dispatcher_.Add(wire::kPushDataRequest, std::move(push_data));
  Route push_boot_data =
      MakeRoute("process push data error", log::Level::kError, false,
                [s](const Request& r) { return ingest::processPushBootDataRequest(*s, r); },
                writePushDataResponse);
  push_boot_data.datas_field = ingest::kPushBootDataDatasField;
  dispatcher_.Add(wire::kPushBootDataRequest, std::move(push_boot_data));
}

// The port is bound early, but connections are served only once the last line starts the accept
// loop; until then they wait in the listen queue. An error return undoes nothing here: what was
// already set up stays until Close or the destructor.
Status Server::Open() {
  Logger.Info("Starting kestrova transport service");
  // A malformed metrics-address stops the start before anything changes.
  if (!services_.config.MetricsAddress.empty()) {
    RETURN_IF_ERROR(MetricsListenAddress(services_.config.MetricsAddress));
  }
  if (!services_.client) {
    peers::CallLimits limits;
    limits.connect =
        LimitFromSeconds(services_.config.PeerConnectTimeoutSeconds);
    limits.answer = LimitFromSeconds(services_.config.PeerAnswerTimeoutSeconds);
    limits.logger = Logger;
    ASSIGN_OR_RETURN(auto client, peers::ExternalClient::New(
                                      services_.config.CaCertificate, limits));
    services_.client = std::move(client);
  }
  // The TLS context comes before the listener, so a certificate that cannot be loaded fails the
  // start before the port is taken.
  ASSIGN_OR_RETURN(auto ctx, net::TlsContext::NewServer(cert, services_.config.ClientCaCertificate));
  ASSIGN_OR_RETURN(auto ln, net::Listener::Listen(addr, rpcPort, ctx));
  // The configuration wins over the Settings passed to the constructor: with 10 passed in and 30
  // configured, handlers see 30.
  services_.settings.PredictDoneTimeCalculatePeriod = services_.config.PredictDoneTimeCalculatePeriod;
  // Read now because ln is moved into the handler at the end of Open.
  addr_text_ = ln->Addr();
  services_.listen_addr = addr_text_;
  Logger.Info("Listening on RPC TCP:", F("addr", addr_text_));

  // A conversion cut off by a hard stop may have left guest partitions
  // mounted; nothing may keep a target disk mounted into a new run.
  convert::UnmountLeftovers(services_.paths.v2v_work_dir, *services_.runner, Logger);
  // A run killed with the service left its work directories (and the
  // overlay in them); none of them belongs to a live run now.
  convert::RemoveLeftoverWorkDirs(services_.paths.v2v_work_dir, Logger);

  {
    const Services* s = &services_;
    services_.notifier = std::make_shared<ingest::Notifier>(
        [s](const ingest::Notifier::Report& r) {
          ingest::SendProgressReport(*s, r);
        },
        ingest::Notifier::kMaxQueued,
        LimitFromSeconds(services_.config.ProgressWaitSeconds), Logger);
  }
  services_.registry = std::make_shared<task::Registry>();
  // Loading finishes before the accept loop starts, so the first request already finds the tasks
  // kept on disk.
  task::LoadTasksFromDisk(services_.config.TasksDir, *services_.registry, Logger, services_.paths,
                          services_.runner);

  // Conversion tools read this for the size of their helper appliance.
  ::setenv("LIBGUESTFS_MEMSIZE", "285", 1);

  // Relabelling inside the conversion appliance breaks migrated systems, so
  // the tool is moved aside on conversion hosts.
  const std::string& setfiles = services_.paths.setfiles;
  struct stat st;
  // After a successful rename the file is gone, so the next start fails this stat and skips the
  // step. If the tool has been reinstalled meanwhile, it is moved again and replaces the earlier
  // .bak.
  if (!setfiles.empty() && ::stat(setfiles.c_str(), &st) == 0) {
    std::string bak = setfiles + ".bak";
    if (::rename(setfiles.c_str(), bak.c_str()) != 0) {
      return Error("rename " + setfiles + " " + bak + ": " + ErrnoMessage(errno),
                   std::error_code(errno, std::generic_category()));
    }
  }

  RegisterHandlers();
  ConnLimits limits;
  limits.inflight_bytes = InflightBudgetBytes(services_.config.MaxInflightMiB);
  limits.max_connections = MaxConnections(services_.config.MaxConnections);
  // Zero here means idle connections are never closed; negative settings become zero too.
  limits.idle_timeout = std::chrono::seconds(
      std::clamp<int64_t>(services_.config.IdleTimeoutSeconds, 0, int64_t{10} * 365 * 86400));
  limits.metrics = services_.metrics.get();
  // The handler gets plain pointers to dispatcher_ and the metrics. Both belong to members
  // declared before handler_, so they are destroyed after it.
  handler_ = std::make_unique<RPCHandler>(&dispatcher_, Logger, limits);

  if (!services_.config.MetricsAddress.empty()) {
    // The endpoint starts after the registry and handler_ are assigned, because a scrape reads
    // both pointers through MetricsState without a lock.
    services_.metrics->SetStateReader([this] { return MetricsState(); });
    ASSIGN_OR_RETURN(metrics_endpoint_,
                     MetricsEndpoint::Start(services_.config.MetricsAddress,
                                            services_.metrics));
    Logger.Info("Serving metrics", F("addr", services_.config.MetricsAddress),
                F("port", metrics_endpoint_->Port()));
  }
  // Requests can run from this point on, so anything a handler needs must be set up above.
  return handler_->Start(std::move(ln));
}

Metrics::State Server::MetricsState() const {
  Metrics::State st;
  if (services_.registry) {
    for (const std::shared_ptr<task::Task>& t : services_.registry->Tasks()) {
      // Each task is locked on its own and only while its fields are copied. One task's figures
      // agree with each other, but two tasks may be shown at slightly different moments.
      std::lock_guard<std::mutex> lock(t->Mutex);
      st.tasks.push_back(
          {t->ID, t->Progress, t->SnapshotSize, t->MaxAlreadySend});
    }
  }
  if (handler_) {
    st.connections = static_cast<int64_t>(handler_->ConnectionCount());
    st.budget_in_use_bytes = static_cast<int64_t>(handler_->budget().in_use());
    st.budget_capacity_bytes =
        static_cast<int64_t>(handler_->budget().capacity());
    st.budget_waits = handler_->budget().waits();
  }
  return st;
}

size_t Server::TaskCount() const {
  return services_.registry ? services_.registry->Size() : 0;
}

size_t Server::ConnectionCount() const {
  return handler_ ? handler_->ConnectionCount() : 0;
}

int Server::CommitsUnderWay() const {
  return conversions_ ? conversions_->CommitsUnderWay() : 0;
}

Status Server::Close() {
  // Raised before handler_->Close, which waits for the connection threads: one caught in an
  // open-ended wait, such as a notification retry, would otherwise hold the shutdown up.
  services_.stopping->store(true);
  // Scrapes read the handler and the registry: they end first.
  metrics_endpoint_.reset();
  if (handler_) handler_->Close();
  // Connections are gone by now, so no request can submit a new run while the supervisor stops.
  // Without a handler_, Open never reached the accept loop and this step is skipped.
  if (handler_ && conversions_) {
    const auto start = std::chrono::steady_clock::now();
    bool ended = conversions_->Stop(start + kConversionStopBound);
    // A commit under way is never cut: the stop waits for it, bounded.
    bool said = false;
    // Both bounds count from the same start, so the wait ends about 25 + 240 = 265 seconds after
    // it. Each pass waits at most one more second and then looks again; if the last commit
    // finishes at 40 seconds, the loop ends soon after, even when other runs have not ended.
    while (!ended && conversions_->CommitsUnderWay() > 0 &&
           std::chrono::steady_clock::now() <
               start + kConversionStopBound + kCommitStopBound) {
      if (!said) {
        Logger.Warn("a conversion commit is under way: the shutdown waits for it");
        said = true;
      }
      ended = conversions_->Stop(std::chrono::steady_clock::now() +
                                 std::chrono::seconds(1));
    }
    if (!ended) Logger.Error("conversion runs still running at shutdown");
  }
  // Repeated after the runs were stopped, since a run cut short may have left guest partitions
  // mounted.
  if (handler_ && services_.runner) {
    convert::UnmountLeftovers(services_.paths.v2v_work_dir, *services_.runner, Logger);
  }
  return Ok();
}

}  // namespace kestrova::server
