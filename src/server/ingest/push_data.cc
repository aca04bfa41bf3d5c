#include "server/ingest/push_data.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/ingest/frame_hasher.h"
#include "server/ingest/inflate.h"
#include "server/ingest/md5.h"
#include "server/ingest/profile.h"
#include "server/ingest/progress.h"
#include "server/ingest/zero_range.h"
#include "task/device.h"
#include "task/firmware.h"
#include "wire/codes.h"
#include "wire/push_data_view.h"

namespace kestrova::server::ingest {
namespace {

using log::F;
using Response = wire::PushDataResponse;

Outcome<Response> Failed(Error err, int32_t code = 0) {
  Response resp;
  resp.ErrCode = code;
  return {std::move(resp), std::move(err)};
}

int64_t UnixNow(const Options& o) {
  if (o.unix_now) return o.unix_now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Sleep(const Options& o, std::chrono::seconds d) {
  if (o.sleep) {
    o.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// The open descriptor of `path`, the target of a volume whose MappedUuid is
// `uuid`: the one the task keeps, opened (and its serial checked) when it
// keeps none.
Result<task::TargetFiles::Handle> AcquireTarget(const Services& s,
                                                const Options& o, task::Task& t,
                                                const std::string& path,
                                                const std::string& uuid) {
  task::TargetFiles::Opener open = o.open_target;
  if (!open) {
    open = [&paths = s.paths](const std::string& p, const std::string& u) {
      return task::OpenTarget(paths, p, u);
    };
  }
  constexpr int64_t kMaxIdleSeconds = int64_t{10} * 365 * 86400;
  const auto idle = std::chrono::seconds(
      std::clamp<int64_t>(s.config.TargetIdleCloseSeconds, 0, kMaxIdleSeconds));
  return t.targets().Acquire(
      path, uuid, open,
      std::chrono::duration_cast<std::chrono::milliseconds>(idle));
}

// The MappedUuid of the volumes `pred` picks (of the last one that has one,
// as the mapping takes the last); empty when none has one, as for file
// targets. Caller holds the task's Mutex.
template <typename Pred>
std::string UuidOf(const task::Task& t, Pred pred) {
  std::string uuid;
  for (const wire::VolumeInfo& v : t.VolumeInfos) {
    if (pred(v) && !v.MappedUuid.empty()) uuid = v.MappedUuid;
  }
  return uuid;
}

struct Target {
  std::string path;
  std::string uuid;  // MappedUuid of its volume; empty for file targets
};

// The targets of the task's volumes (each device of VolumeMap) and, with
// `with_boot`, the boot device, which may be a disk whose partition
// VolumeMap names.
std::vector<Target> TargetsOf(task::Task& t, bool with_boot) {
  std::optional<std::string> boot;
  if (with_boot) {
    // Takes the Mutex itself; a task without one has no boot data.
    if (auto found = t.GetBootDevice()) boot = *std::move(found);
  }
  std::vector<Target> out;
  std::lock_guard<std::mutex> lock(t.Mutex);
  auto add = [&out](std::string path, std::string uuid) {
    for (const Target& have : out) {
      if (have.path == path) return;
    }
    out.push_back({std::move(path), std::move(uuid)});
  };
  for (const auto& [volume, device] : t.VolumeMap) {
    add(device,
        UuidOf(t, [&](const wire::VolumeInfo& v) { return v.Path == volume; }));
  }
  if (boot) {
    add(*boot, UuidOf(t, [&](const wire::VolumeInfo& v) {
      return v.MappedDevice == *boot;
    }));
  }
  return out;
}

// Flushes the written data of the task's targets (TargetsOf) to stable
// storage, opening those the task keeps closed: blocks written through a
// descriptor closed since (idle, or before a restart) may still be in the
// page cache. Every target is tried; each failure is logged and the first is
// returned.
Status SyncTargets(const Services& s, const Options& o, task::Task& t,
                   bool with_boot) {
  std::optional<Error> first;
  for (const Target& target : TargetsOf(t, with_boot)) {
    auto fd = AcquireTarget(s, o, t, target.path, target.uuid);
    Status st = Ok();
    if (!fd) {
      st = Fail(fd.error());
    } else if ((o.fdatasync ? o.fdatasync((*fd)->get())
                            : ::fdatasync((*fd)->get())) != 0) {
      st = Fail(SysError("fdatasync", target.path, errno));
    }
    if (!st) {
      s.logger.Error("FdataSync error", log::Err(st.error()),
                     F("MappedDevice", target.path));
      if (!first) first = st.error();
    }
  }
  if (first) return Fail(*std::move(first));
  return Ok();
}

// Writes all of `bytes` at `offset`, going on after short writes. The system
// is asked even for an empty block, so a negative offset fails the same way
// ("write <path>: invalid argument") whatever the block holds.
Status WriteAt(const Options& o, int fd, std::string_view bytes, int64_t offset,
               const std::string& path) {
  do {
    const ssize_t n = o.pwrite
                          ? o.pwrite(fd, bytes.data(), bytes.size(), offset)
                          : ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    if (n == 0 && !bytes.empty()) {
      return Error("write " + path + ": short write",
                   std::make_error_code(std::errc::io_error));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  } while (!bytes.empty());
  return Ok();
}

// Runs `attempt` (one write of `size` bytes at `offset`) until it lands and
// returns how long the successful attempt took. A refusal with EPERM is
// retried once a second while the service runs: the device can refuse writes
// for a while (e.g. while it is being re-attached), and the sender waits
// rather than losing the block. Any other failure is logged, after the write
// details when `wlog` is given, and returned.
template <typename Attempt>
Result<std::chrono::nanoseconds> WriteRetrying(
    const Services& s, const Options& o, const std::string& device,
    int64_t offset, int64_t size, const std::string* wlog, Attempt attempt) {
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    Status st = attempt();
    if (st) {
      if (s.metrics) s.metrics->Written(static_cast<uint64_t>(size));
      return std::chrono::steady_clock::now() - start;
    }
    if (st.error().Is(EPERM) && !s.stopping->load()) {
      s.logger.Warn("WriteAt failed", log::Err(st.error()), F("offset", offset),
                    F("size", size), F("MappedDevice", device));
      Sleep(o, std::chrono::seconds(1));
      continue;
    }
    if (wlog != nullptr) s.logger.Debug(*wlog);
    s.logger.Error("WriteAt error", log::Err(st.error()), F("offset", offset),
                   F("size", size), F("MappedDevice", device));
    return Fail(st.error());
  }
}

// The digest of the request's blocks: the one computed while the frame
// arrived when it covers exactly these blocks, else computed now.
std::string Digest(const Request& r, const std::vector<wire::DataView>& datas) {
  if (r.hasher != nullptr) {
    if (auto md5 = r.hasher->Finish(datas)) return *std::move(md5);
  }
  return GetMD5(datas);
}

Error LengthMismatch(int32_t length) {
  return Error(fmt::format("written bytes != {}", length), Errc::kInvalid);
}

// The next transport's address for a relay task; empty when the task's
// data lands here.
std::string RelayAddr(task::Task& t) {
  std::lock_guard<std::mutex> lock(t.Mutex);
  return t.TransportAddr;
}

// A conversion rewrites the target (through its overlay's commit) while it
// runs or waits its turn: a block landing meanwhile could be lost under the
// commit or break the converted system, so data for the task is refused
// until the run has ended. What was written before stays as it is. An
// admitted write holds its token until the request ends; the conversion
// waits for those before it starts.
Result<task::WriteToken> RefuseWhileConverting(const Services& s,
                                               task::Task& t,
                                               const std::string& task_id) {
  if (std::optional<task::WriteToken> token = t.AdmitWrite())
    return std::move(*token);
  Error err(fmt::format("task {} is being converted: data refused until the "
                        "conversion has ended",
                        task_id),
            std::error_code(EBUSY, std::generic_category()));
  s.logger.Warn("data for a task under conversion refused",
                F("TaskID", task_id));
  return err;
}

// Lands the blocks of `req` on target `fd` (device `mappedDevice`): zero
// ranges zeroed, compressed blocks inflated, every write timed for the
// profile. Returns the first failure, logged; blocks before it stay written.
Status WriteBlocks(const Services& s, const Options& o, const Request& r,
                   const wire::PushDataView& req, task::Task& t, int fd,
                   const std::string& mappedDevice, bool compressed) {
  const log::Logger& logger = s.logger;
  // The write details go to the debug log only; without it they are not built.
  const bool details = logger.Enabled(log::Level::kDebug);
  std::string wlog;
  if (details) {
    wlog = compressed ? "PushDataRequest Write Details Offset/Compressed/Size:"
                      : "PushDataRequest Write Details Offset/Size:";
  }
  // A source may compress blocks of a task set up without compression; the
  // two counters differ exactly when it does.
  const bool inflate = compressed || req.CompressedSend != req.AlreadySend;
  Inflater inflater;
  Zeroer zeroer(fd, mappedDevice, o.zero);

  for (const wire::DataView& d : req.Datas) {
    if (d.AllZero) {
      // The range must read zeros even where the target already holds data
      // (a later cycle, or a set-up retried onto a used disk), so it is
      // zeroed rather than skipped; the block carries no bytes, Length says
      // how many.
      if (details)
        fmt::format_to(std::back_inserter(wlog), " {}/true", d.Offset);
      auto zeroed = WriteRetrying(
          s, o, mappedDevice, d.Offset, d.Length, details ? &wlog : nullptr,
          [&] { return zeroer.Zero(d.Offset, d.Length); });
      if (!zeroed) return zeroed.error();
      continue;
    }
    std::string_view bytes = d.Buf;
    int64_t size = static_cast<int64_t>(d.Buf.size());
    std::optional<std::string_view> ahead;
    if (inflate && r.hasher != nullptr) ahead = r.hasher->InflatedAhead(d);
    if (ahead) {
      bytes = *ahead;
      size = static_cast<int64_t>(ahead->size());
      if (details) {
        fmt::format_to(std::back_inserter(wlog), " {}/{}/{}", d.Offset,
                       d.Buf.size(), size);
      }
    } else if (inflate) {
      auto out = inflater.Inflate(d.Buf, d.Length);
      if (!out) {
        logger.Error("PushDataReqeust decompressed buf error",
                     log::Err(out.error()), F("Offset", d.Offset),
                     F("Size", d.Buf.size()));
        return out.error();
      }
      bytes = out->data;
      size = out->size;
      if (details) {
        fmt::format_to(std::back_inserter(wlog), " {}/{}/{}", d.Offset,
                       d.Buf.size(), size);
      }
    } else if (details) {
      fmt::format_to(std::back_inserter(wlog), " {}/{}", d.Offset,
                     d.Buf.size());
    }

    // A block whose size contradicts its Length is refused before anything
    // lands: written whole it would overwrite its neighbours' bytes.
    if (size != d.Length) {
      if (details) logger.Debug(wlog);
      logger.Error("WriteAt bytes error", F("offset", d.Offset),
                   F("size", size), F("written", 0),
                   F("MappedDevice", mappedDevice));
      return LengthMismatch(d.Length);
    }

    auto took = WriteRetrying(
        s, o, mappedDevice, d.Offset, static_cast<int64_t>(bytes.size()),
        details ? &wlog : nullptr,
        [&] { return WriteAt(o, fd, bytes, d.Offset, mappedDevice); });
    if (!took) return took.error();
    {
      std::lock_guard<std::mutex> lock(t.Mutex);
      s.profiles->Record("write", static_cast<int64_t>(bytes.size()),
                         took->count(), s.settings.ProfileLoggingInterval,
                         logger);
    }
  }
  if (details) logger.Debug(wlog);
  return Ok();
}

}  // namespace

Outcome<Response> processPushDataRequest(const Services& s, const Request& r,
                                         const Options& o) {
  const log::Logger& logger = s.logger;
  wire::PushDataView req;
  if (auto st = wire::DecodePushData(r.value, &req); !st)
    return Failed(st.error());
  const std::string task_id(req.TaskID);
  auto found_task = s.registry->GetTask(task_id);
  if (!found_task) return Failed(found_task.error());
  task::Task& t = **found_task;
  const std::string transport_addr = RelayAddr(t);
  if (!transport_addr.empty()) {
    auto resp = s.client->CallPushDataRaw(transport_addr,
                                          wire::kPushDataRequest, r.value);
    if (s.metrics) s.metrics->RelayCall(resp && resp->ErrCode == 0);
    if (!resp) return Failed(resp.error(), kErrRelayCallFailed);
    if (resp->ErrCode != 0) {
      Error err(resp->ErrMsg);
      return {std::move(resp).value(), std::move(err)};
    }
    return Reply(Response{});
  }
  auto admitted = RefuseWhileConverting(s, t, task_id);
  if (!admitted) return Failed(admitted.error());

  const std::string md5 = Digest(r, req.Datas);
  if (md5 != req.MD5) {
    Error err("md5 checkfailed (" + md5 + "/" + std::string(req.MD5),
              Errc::kInvalid);
    logger.Error("PushDataRequest", F("TaskID", task_id), log::Err(err));
    if (s.metrics) s.metrics->MD5Mismatch();
    return Failed(std::move(err), kErrMD5Mismatch);
  }

  const std::string src_volume(req.SrcVolumePath);
  std::string mappedDevice;
  std::string mapped_uuid;
  bool mapped = false;
  bool dropped = false;
  bool compressed = false;
  int64_t total = 0;
  std::vector<std::string> keys;  // for the error lines, logged after the lock
  {
    std::lock_guard<std::mutex> lock(t.Mutex);
    total = t.SnapshotSize;
    compressed = t.Compressed;
    if (auto it = t.VolumeMap.find(src_volume); it != t.VolumeMap.end()) {
      mapped = true;
      mappedDevice = it->second;
      mapped_uuid = UuidOf(
          t, [&](const wire::VolumeInfo& v) { return v.Path == src_volume; });
    } else if (task::DropsVolumeData(t.VolumeInfos, t.TargetFirmware,
                                     src_volume)) {
      // A volume the target has no place for (a UEFI source's ESP on a BIOS
      // target): its blocks are taken, so the source's cycle completes, and
      // land nowhere.
      dropped = true;
    } else {
      for (const auto& kv : t.VolumeMap) keys.push_back(kv.first);
    }
  }
  if (!mapped && !dropped) {
    logger.Error(
        "PushDataReqeust", F("TaskID", task_id), F("SrcVolumePath", src_volume),
        F("mappedDevice", mappedDevice), F("AlreadySend", req.AlreadySend),
        F("CompressedSend", req.CompressedSend), F("Total", total));
    for (const auto& key : keys) logger.Error("PushDataReqeust", F("key", key));
    return Failed(Error("map device not found", Errc::kNotFound));
  }
  logger.Debug("PushDataReqeust", F("TaskID", task_id),
               F("SrcVolumePath", src_volume), F("mappedDevice", mappedDevice),
               F("AlreadySend", req.AlreadySend),
               F("CompressedSend", req.CompressedSend), F("Total", total));

  task::TargetFiles::Handle target;
  if (mapped) {
    auto opened = AcquireTarget(s, o, t, mappedDevice, mapped_uuid);
    if (!opened) return Failed(opened.error());
    target = std::move(opened).value();
    if (Status st = WriteBlocks(s, o, r, req, t, target->get(), mappedDevice,
                                compressed);
        !st) {
      return Failed(st.error());
    }
  }

  ProgressUpdate u;
  std::string conductor;
  const int64_t now = UnixNow(o);
  {
    std::lock_guard<std::mutex> lock(t.Mutex);
    PredictState st{t.Progress, t.LastPredictDoneRecordTime, t.LastReceivedSize,
                    t.MaxAlreadySend};
    u = UpdateProgress(st, req.AlreadySend, t.SnapshotSize, now,
                       s.settings.PredictDoneTimeCalculatePeriod);
    t.Progress = st.Progress;
    t.LastPredictDoneRecordTime = st.LastPredictDoneRecordTime;
    t.LastReceivedSize = st.LastReceivedSize;
    t.MaxAlreadySend = st.MaxAlreadySend;
    conductor = t.ConductorAddr;
  }
  // A source may send more than the cycle's size; past 100 % the cycle has
  // ended just the same. Every volume's blocks (those of the other volumes'
  // streams too) reach stable storage before the conductor is told: it
  // starts the conversion once it has seen 100 %. Boot data was flushed
  // when it came. A failed flush is answered and nothing is reported; the
  // source's retry flushes again.
  const bool cycle_end = u.progress >= 100;
  if (cycle_end) {
    if (Status st = SyncTargets(s, o, t, /*with_boot=*/false); !st)
      return Failed(st.error());
  }
  // UpdateProgress never yields an estimate below -1, so every report goes
  // to the conductor.
  std::optional<Notifier::Ticket> report_ticket;
  if (u.report) {
    report_ticket = ReportProgress(
        s,
        {task_id, conductor,
         fmt::format("{},{},{}", u.progress, u.doneTime, u.sent)},
        o.push_msg_retry);
    // The progress fields reach the task file at most once a second, and
    // always when a cycle completes: each write syncs the file and its
    // directory on the system disk, which on every request would cost a
    // stream more time than landing its blocks (and hold the task's lock, on
    // which the task's other streams wait, meanwhile). After a restart the
    // next request of the cycle brings the fields up to date again.
    std::lock_guard<std::mutex> lock(t.Mutex);
    if (cycle_end || now - t.ProgressPersistedAt >= 1) {
      t.MarshalToDisk(s.config.TasksDir);
      t.ProgressPersistedAt = now;
    }
  }

  if (cycle_end) {
    // Until the next cycle nothing is written: udev may probe the targets
    // once now. Requests still writing keep theirs open until they end.
    target.reset();
    t.targets().CloseAll();
  }
  // The cycle's last answer comes after the conductor was told: it asks for
  // the conversion once it has seen 100 %.
  if (cycle_end && report_ticket) s.notifier->WaitSent(*report_ticket);
  return Reply(Response{});
}

void SendProgressReport(const Services& s, const Notifier::Report& r,
                        peers::RetryOptions retry) {
  if (retry.stop == nullptr) retry.stop = s.stopping.get();
  // The conductor's answer does not change ours: pushMsg logs it.
  (void)peers::pushMsg(*s.client, r.task_id, r.conductor,
                       peers::kCodeTransferProgress, r.value, std::nullopt,
                       s.logger, retry);
}

std::optional<Notifier::Ticket> ReportProgress(const Services& s,
                                               Notifier::Report r,
                                               peers::RetryOptions retry) {
  if (s.notifier) return s.notifier->Post(std::move(r));
  SendProgressReport(s, r, std::move(retry));
  return std::nullopt;
}

Outcome<Response> processPushBootDataRequest(const Services& s,
                                             const Request& r,
                                             const Options& o) {
  const log::Logger& logger = s.logger;
  wire::PushBootDataView req;
  if (auto st = wire::DecodePushBootData(r.value, &req); !st)
    return Failed(st.error());
  const std::string task_id(req.TaskID);
  auto found_task = s.registry->GetTask(task_id);
  if (!found_task) return Failed(found_task.error());
  task::Task& t = **found_task;
  const std::string transport_addr = RelayAddr(t);
  if (!transport_addr.empty()) {
    logger.Debug("PushBootDataRequest transfer", F("TaskID", task_id),
                 F("transportAddr", transport_addr));
    auto resp = s.client->CallPushDataRaw(transport_addr,
                                          wire::kPushBootDataRequest, r.value);
    if (s.metrics) s.metrics->RelayCall(resp && resp->ErrCode == 0);
    if (!resp) return Failed(resp.error(), kErrRelayCallFailed);
    if (resp->ErrCode != 0) return Failed(Error(resp->ErrMsg));
    return Reply(Response{});
  }
  auto admitted = RefuseWhileConverting(s, t, task_id);
  if (!admitted) return Failed(admitted.error());

  const std::string md5 = Digest(r, req.Datas);
  if (md5 != req.MD5) {
    Error err("md5 checkfailed (" + md5 + "/" + std::string(req.MD5),
              Errc::kInvalid);
    logger.Error("PushBootDataRequest", F("TaskID", task_id), log::Err(err));
    if (s.metrics) s.metrics->MD5Mismatch();
    return Failed(std::move(err));
  }

  auto boot = t.GetBootDevice();
  logger.Info("PushBootDataRequest", F("TaskID", task_id),
              F("bootDevice", boot ? *boot : std::string()));
  if (!boot) return Failed(boot.error());
  const std::string& bootDevice = *boot;
  std::string boot_uuid;
  {
    std::lock_guard<std::mutex> lock(t.Mutex);
    boot_uuid = UuidOf(t, [&](const wire::VolumeInfo& v) {
      return v.MappedDevice == bootDevice;
    });
  }
  auto opened = AcquireTarget(s, o, t, bootDevice, boot_uuid);
  if (!opened) return Failed(opened.error());
  const int fd = (*opened)->get();

  for (const wire::DataView& d : req.Datas) {
    logger.Debug("PushBootDataReqeust", F("Offset", d.Offset),
                 F("Size", d.Buf.size()));
    // Refused before anything lands, as for volume data.
    if (static_cast<int64_t>(d.Buf.size()) != d.Length)
      return Failed(LengthMismatch(d.Length));
    if (Status st = WriteAt(o, fd, d.Buf, d.Offset, bootDevice); !st) {
      logger.Error("PushBootDataReqeust write error", log::Err(st.error()),
                   F("Offset", d.Offset), F("Size", d.Buf.size()));
      return Failed(st.error());
    }
    if (s.metrics) s.metrics->Written(d.Buf.size());
  }
  // Boot data has no cycle end of its own and may come after the volumes'
  // 100 %: it is on stable storage, with the volumes' blocks, before it is
  // acknowledged.
  if (Status st = SyncTargets(s, o, t, /*with_boot=*/true); !st)
    return Failed(st.error());
  return Reply(Response{});
}

}  // namespace kestrova::server::ingest
