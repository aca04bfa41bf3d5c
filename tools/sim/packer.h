// PackerAgent: the simulated agent on the source host. It answers the
// transport's host query (14 -> 15), snapshot command (18 -> 19) and task
// removal (20 -> 21), records every request it got, and after a snapshot
// command streams the planned volumes back: first the snapshot size as a
// PushMsg (code 25, notification code 0, CodeValue = the logical bytes of
// all volumes), then the blocks as PushData (stream.h), compressed when the
// snapshot command asks for it.
//
// The transport resets a task's snapshot size when it finishes handling the
// conductor's snapshot request, which happens after the agent answered. So
// the size must not be reported before the conductor has its answer: a plan
// either waits for Go() (the in-process conductor calls it once its snapshot
// request is answered) or starts on its own after a delay (standalone use).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "sim/server.h"
#include "sim/stream.h"
#include "wire/records.h"

namespace kestrova::sim {

struct StreamPlan {
  // Where the data goes: the transport that relayed the snapshot command.
  std::string transport;
  // SrcVolumePath -> file; a snapshot command naming another path is refused.
  std::vector<SourceVolume> volumes;
  // block_size and blocks_per_request; `compress` comes from the command.
  BlockOptions blocks;
  int streams = 1;
  // nullopt: wait for Go(); otherwise start this long after answering.
  std::optional<std::chrono::milliseconds> auto_start;
  // Runs after each answered PushData with its logical bytes.
  std::function<void(int64_t)> on_sent;
};

class PackerAgent {
 public:
  // `pem`: the listener's certificate and key; `ca`: trust anchors for the
  // agent's own calls to the transport (may be empty: system store only).
  static Result<std::unique_ptr<PackerAgent>> Start(
      const std::string& pem, const std::string& ca,
      const std::string& host = "127.0.0.1", const std::string& port = "0");
  ~PackerAgent();

  std::string Addr() const { return server_->Addr(); }
  std::string Port() const { return server_->Port(); }

  // The plan used by later snapshot commands for `task`; the plan of task ""
  // serves every task without one of its own. Without a plan a snapshot
  // command is just acknowledged.
  void Plan(const std::string& task, StreamPlan plan);
  // Answer snapshot commands with this ErrCode and text (0: success).
  void AnswerSnapshotWith(int32_t err_code, std::string err_msg);

  // Starts the stream of the acknowledged snapshot of `task`. Fails when no
  // snapshot of that task is waiting.
  Status Go(const std::string& task);
  // Waits for the stream of `task` to end: its statistics, the first failure
  // (the size report's or the stream's), or Errc::kNotFound on timeout or
  // when no stream started.
  Result<StreamStats> Wait(const std::string& task,
                           std::chrono::milliseconds timeout);

  std::vector<wire::CreateHostSnapshotRequest> SnapshotRequests() const;
  std::vector<wire::RemoveTaskHostRequest> RemoveRequests() const;
  std::vector<wire::GetHostInfoRequest> HostInfoRequests() const;

 private:
  struct Job {
    StreamPlan plan;
    std::vector<SourceVolume> volumes;  // in the command's order
    bool compress = false;
    bool started = false;
    bool done = false;
    std::optional<Result<StreamStats>> result;
  };

  PackerAgent() = default;
  std::optional<Frame> Handle(uint8_t type, std::string_view value);
  void Run(const std::string& task, std::shared_ptr<Job> job);
  Result<StreamStats> Stream(const std::string& task, const Job& job);

  std::unique_ptr<PeerServer> server_;
  std::string ca_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::map<std::string, StreamPlan> plans_;                 // guarded by mu_
  std::map<std::string, std::shared_ptr<Job>> jobs_;        // guarded by mu_
  std::vector<std::thread> threads_;                        // guarded by mu_
  int32_t snapshot_err_code_ = 0;                           // guarded by mu_
  std::string snapshot_err_msg_;                            // guarded by mu_
  std::vector<wire::CreateHostSnapshotRequest> snapshots_;  // guarded by mu_
  std::vector<wire::RemoveTaskHostRequest> removals_;       // guarded by mu_
  std::vector<wire::GetHostInfoRequest> host_infos_;        // guarded by mu_
};

// The canned description of the simulated source host.
wire::GetHostInfoResponse SourceHostInfo();

}  // namespace kestrova::sim
