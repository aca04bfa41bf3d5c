/*
 * Plays the source host for a migration: a listener hands each request frame to one handler, which
 * records it, builds the reply and, for a snapshot command, turns the stored plan into a job. A
 * job goes from waiting to started to done; either an explicit call or a delayed thread starts it,
 * and its thread first reports the total size, then pushes the blocks. Connection threads, stream
 * threads and callers share the maps, the logs and the thread list under one mutex, which is not
 * held during network transfer. A plan must be in place before the snapshot command that uses it.
 */
#include "sim/packer.h"

#include <algorithm>

#include "peers/families.h"
#include "wire/codes.h"

namespace kestrova::sim {

namespace {

// A response that cannot be marshalled becomes nullopt, so the peer sees the connection close
// instead of a malformed frame.
template <typename Resp>
std::optional<Frame> Answer(uint8_t type, const Resp& resp) {
  auto bytes = resp.Marshal();
  if (!bytes) return std::nullopt;
  return Frame{type, std::move(*bytes)};
}

}  // namespace

// Fixed data, unrelated to any plan: the one root disk reports 1 << 30 = 1073741824 bytes whatever
// the streamed volumes hold.
wire::GetHostInfoResponse SourceHostInfo() {
  wire::GetHostInfoResponse r;
  r.Processors = 2;
  r.LogicProcessors = 4;
  r.PhysicalMemory = 4096;
  r.Manufacturer = "Simulated";
  r.OsName = "Debian GNU/Linux 12 (bookworm)";
  r.HostType = "physical";
  r.HostName = "sim-source";
  r.OsType = "linux";
  r.KernelVer = "6.1.0-sim";
  r.IP = "127.0.0.1";
  r.Agent = true;
  wire::VolumeInfo root;
  root.Path = "/dev/sda";
  root.Type = "disk";
  root.FileSystem = "ext4";
  root.Capacity = int64_t{1} << 30;
  root.UseType = "root";
  root.MountPoint = "/";
  r.VolumeInfos.push_back(root);
  return r;
}

Result<std::unique_ptr<PackerAgent>> PackerAgent::Start(
    const std::string& pem, const std::string& ca, const std::string& host,
    const std::string& port) {
  ASSIGN_OR_RETURN(auto ctx, ServerContext(pem));
  RETURN_IF_ERROR(
      ClientContext(ca));  // fail now rather than at the first stream
  std::unique_ptr<PackerAgent> p(new PackerAgent());
  // The handler captures the raw pointer because returning the unique_ptr moves only the owner,
  // not the agent. It stays valid until the destructor, which stops the server first.
  PackerAgent* raw = p.get();
  // Set before the server starts, since a request may arrive at once and its stream thread reads
  // ca_ without the lock.
  p->ca_ = ca;
  p->server_ = std::make_unique<PeerServer>(
      ctx, [raw](uint8_t type, std::string_view value) {
        return raw->Handle(type, value);
      });
  RETURN_IF_ERROR(p->server_->Start(host, port));
  return p;
}

// The server stops first so that no handler can add another thread. The threads are then swapped
// out and joined without mu_, because Run() needs that mutex to finish. Destruction therefore
// lasts as long as the running streams, including any auto_start delay still being slept.
PackerAgent::~PackerAgent() {
  server_->Stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void PackerAgent::Plan(const std::string& task, StreamPlan plan) {
  std::lock_guard lock(mu_);
  plans_[task] = std::move(plan);
}

void PackerAgent::AnswerSnapshotWith(int32_t err_code, std::string err_msg) {
  std::lock_guard lock(mu_);
  snapshot_err_code_ = err_code;
  snapshot_err_msg_ = std::move(err_msg);
}

std::optional<Frame> PackerAgent::Handle(uint8_t type, std::string_view value) {
  switch (type) {
    case wire::kGetHostInfoRequest: {
      wire::GetHostInfoRequest req;
      wire::GetHostInfoResponse resp = SourceHostInfo();
      if (auto st = req.Unmarshal(value); !st) {
        resp = {};
        resp.ErrCode = 1;
        resp.ErrMsg = st.error().text();
      } else {
        std::lock_guard lock(mu_);
        host_infos_.push_back(req);
      }
      return Answer(wire::kGetHostInfoResponse, resp);
    }
    case wire::kCreateHostSnapshotRequest: {
      wire::CreateHostSnapshotRequest req;
      wire::CreateHostSnapshotResponse resp;
      if (auto st = req.Unmarshal(value); !st) {
        resp.ErrCode = 1;
        resp.ErrMsg = st.error().text();
        return Answer(wire::kCreateHostSnapshotResponse, resp);
      }
      std::shared_ptr<Job> auto_job;
      {
        std::lock_guard lock(mu_);
        // Logged before any check below, so refused commands show up in SnapshotRequests() too;
        // only undecodable ones are left out.
        snapshots_.push_back(req);
        resp.ErrCode = snapshot_err_code_;
        resp.ErrMsg = snapshot_err_msg_;
        auto plan = plans_.find(req.TaskID);
        if (plan == plans_.end()) plan = plans_.find("");
        // A preset error code skips job creation, so a later Go() finds nothing new to start.
        if (resp.ErrCode == 0 && plan != plans_.end()) {
          auto job = std::make_shared<Job>();
          // The job owns a copy, so a later Plan() for the same task does not change a stream
          // already set up.
          job->plan = plan->second;
          job->compress = req.Compressed;
          for (const auto& path : req.SrcVolumePaths) {
            auto it = std::find_if(
                job->plan.volumes.begin(), job->plan.volumes.end(),
                [&](const SourceVolume& v) { return v.path == path; });
            // The first unknown path refuses the whole command. The half-filled job is dropped, as
            // it enters jobs_ only while ErrCode is still 0.
            if (it == job->plan.volumes.end()) {
              resp.ErrCode = 1;
              resp.ErrMsg = "unknown source volume: " + path;
              break;
            }
            job->volumes.push_back(*it);
          }
          // Only a job that is started and not done blocks a new snapshot; one still waiting for
          // Go() or already finished is replaced below.
          auto running = jobs_.find(req.TaskID);
          if (resp.ErrCode == 0 && running != jobs_.end() &&
              running->second->started && !running->second->done) {
            resp.ErrCode = 1;
            resp.ErrMsg =
                "snapshot of task " + req.TaskID + " is still being sent";
          }
          if (resp.ErrCode == 0) {
            jobs_[req.TaskID] = job;
            if (job->plan.auto_start) {
              job->started = true;
              auto_job = job;
            }
          }
        }
        if (auto_job) {
          // The thread owns copies of the task name and the job, since req dies with this call.
          // The delay runs from here, before the response is written, so it must also cover the
          // time the answer takes.
          threads_.emplace_back([this, task = req.TaskID, auto_job] {
            std::this_thread::sleep_for(*auto_job->plan.auto_start);
            Run(task, auto_job);
          });
        }
      }
      return Answer(wire::kCreateHostSnapshotResponse, resp);
    }
    case wire::kRemoveTaskHostRequest: {
      wire::RemoveTaskHostRequest req;
      wire::RemoveTaskHostResponse resp;
      if (auto st = req.Unmarshal(value); !st) {
        resp.ErrCode = 1;
        resp.ErrMsg = st.error().text();
      } else {
        std::lock_guard lock(mu_);
        removals_.push_back(req);
      }
      return Answer(wire::kRemoveTaskHostResponse, resp);
    }
    default:
      return std::nullopt;
  }
}

Status PackerAgent::Go(const std::string& task) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(task);
  if (it == jobs_.end() || it->second->started) {
    return Error("no snapshot of task " + task + " is waiting to be sent",
                 Errc::kNotFound);
  }
  // Set under the same lock as the check above, so of two concurrent calls only one starts the
  // stream and the other gets kNotFound.
  it->second->started = true;
  threads_.emplace_back([this, task, job = it->second] { Run(task, job); });
  return Ok();
}

// Streams without the lock, then publishes the result before done, both under mu_, so a woken
// Wait() always finds the result filled in.
void PackerAgent::Run(const std::string& task, std::shared_ptr<Job> job) {
  auto result = Stream(task, *job);
  std::lock_guard lock(mu_);
  job->result = std::move(result);
  job->done = true;
  done_.notify_all();
}

Result<StreamStats> PackerAgent::Stream(const std::string& task,
                                        const Job& job) {
  // Summed over the job's volumes, not the plan's: a command naming one of two planned volumes
  // reports that one's size only.
  ASSIGN_OR_RETURN(int64_t total, TotalBytes(job.volumes));
  ASSIGN_OR_RETURN(auto ctx, ClientContext(ca_));
  peers::TransportClient client(ctx);
  wire::PushMsgRequest size;
  size.TaskID = task;
  size.Code = 0;
  size.CodeValue = std::to_string(total);
  ASSIGN_OR_RETURN(auto answer,
                   client.CallPushMsgRequest(job.plan.transport, size));
  if (answer.ErrCode != 0) {
    return Errorf(Errc::kInvalid, "snapshot size report: ErrCode {}: {}",
                  answer.ErrCode, answer.ErrMsg);
  }
  // The command's compression flag overrides whatever the plan's block options say.
  BlockOptions opts = job.plan.blocks;
  opts.compress = job.compress;
  return StreamVolumes(ctx, job.plan.transport, task, job.volumes, opts,
                       job.plan.streams, job.plan.on_sent);
}

Result<StreamStats> PackerAgent::Wait(const std::string& task,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto it = jobs_.find(task);
  if (it == jobs_.end() || !it->second->started) {
    return Error("no stream of task " + task + " was started", Errc::kNotFound);
  }
  // Holding the shared_ptr keeps this job alive while the lock is released in wait_for, even if a
  // newer snapshot replaces the map entry. The result is copied out, so waiting again on a
  // finished job returns it again.
  auto job = it->second;
  if (!done_.wait_for(lock, timeout, [&] { return job->done; })) {
    return Error("stream of task " + task + " did not end in time",
                 Errc::kNotFound);
  }
  return *job->result;
}

std::vector<wire::CreateHostSnapshotRequest> PackerAgent::SnapshotRequests()
    const {
  std::lock_guard lock(mu_);
  return snapshots_;
}

std::vector<wire::RemoveTaskHostRequest> PackerAgent::RemoveRequests() const {
  std::lock_guard lock(mu_);
  return removals_;
}

std::vector<wire::GetHostInfoRequest> PackerAgent::HostInfoRequests() const {
  std::lock_guard lock(mu_);
  return host_infos_;
}

}  // namespace kestrova::sim
