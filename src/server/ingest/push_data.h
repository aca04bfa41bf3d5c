// The data path: PushData (code 22) and PushBootData (code 24) requests, both
// answered with a PushDataResponse (code 23) through writePushDataResponse.
//
// A request for a relay task is forwarded unchanged (the received bytes, not
// a re-encoding) to the next transport. Otherwise its blocks are checked
// against the request's MD5, inflated when compressed, and written at their
// offsets into the device the task maps the source volume to (an all-zero
// block's range is zeroed there, see zero_range.h); then the
// task's progress and predicted finishing time are posted for the conductor
// (see notifier.h; the answer that completes a cycle waits until the
// conductor was told) and kept in the task file (at most once a second, and
// at the end of the cycle). Once the cycle reaches 100 % (or passes it),
// every device of the task's VolumeMap is flushed before the conductor is
// told.
//
// Targets stay open between requests (task/target_files.h): each is opened,
// and its disk's serial checked against the volume's MappedUuid, once per
// cycle, and closed at the end of the cycle.
//
// Hot path: the request's blocks are hashed, and compressed ones inflated,
// while the frame arrives (see frame_hasher.h; in place after decoding when
// no hasher came with it), the request is decoded into views of the frame
// buffer, each block not inflated ahead is inflated into a pooled buffer,
// and each is written with pwrite; no block is copied.
//
// Thread-safety: any number of requests, of the same task or not, run at
// once, each on its connection's thread, sharing the task's open targets. The
// task's Mutex is held only around the relay address and volume lookups, the
// progress fields, each block's profile sample and the task-file write; no
// peer is called and no block is written while it is held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "peers/push_msg.h"
#include "server/dispatch.h"
#include "server/ingest/zero_range.h"
#include "server/services.h"
#include "task/target_files.h"
#include "wire/records.h"

namespace kestrova::server::ingest {

// Seams for tests; empty members use the real system.
struct Options {
  // Positioned write with pwrite(2)'s contract (errno set on failure).
  std::function<ssize_t(int fd, const void* buf, size_t count, off_t offset)>
      pwrite;
  // The system calls that zero all-zero blocks.
  ZeroCalls zero;
  // Wait before retrying a write refused with EPERM.
  std::function<void(std::chrono::seconds)> sleep;
  // Current Unix time in seconds.
  std::function<int64_t()> unix_now;
  // Retry behaviour of the progress notification.
  peers::RetryOptions push_msg_retry;
  // Opens a target for writing with its serial checked (task::OpenTarget).
  task::TargetFiles::Opener open_target;
  // Data flush with fdatasync(2)'s contract.
  std::function<int(int fd)> fdatasync;
};

// Field numbers of Datas in the two requests (for FrameHasher).
inline constexpr uint32_t kPushDataDatasField = 3;
inline constexpr uint32_t kPushBootDataDatasField = 2;

// ErrCode of the answers that carry a code of their own.
inline constexpr int32_t kErrRelayCallFailed = 100;
inline constexpr int32_t kErrMD5Mismatch = 101;

// Handles one PushData request (`req.value` is the encoded request; it is
// read in place and must stay alive and unchanged during the call). Needs
// `services.registry`, `client`, `profiles`, `settings`, `config.TasksDir`
// and `logger`. On failure returns the error with ErrCode 0 (answered as 1),
// 100 (the relay call failed), 101 (digest mismatch) or the next transport's
// own code; errors: the decoder's, the task lookup's, "md5 checkfailed
// (<computed>/<received>", "map device not found", the open and serial
// check's (task::OpenTarget), inflate, write (all-zero blocks' zeroing
// included, see Zeroer::Zero) and flush errors, or "written bytes !=
// <Length>". Blocks written before a failure stay written; a cycle whose
// targets could not all be flushed is not reported as complete.
Outcome<wire::PushDataResponse> processPushDataRequest(
    const Services& services, const Request& req, const Options& options = {});

// Sends one progress report (code 100) to its conductor now, retrying while
// the conductor cannot be reached until the service stops; the conductor's
// answer is only logged. What the notifier's lanes run.
void SendProgressReport(const Services& services, const Notifier::Report& r,
                        peers::RetryOptions retry = {});

// Hands one progress report to `services.notifier` and returns its ticket;
// without a notifier (tests of one handler) sends it at once with `retry`
// and returns nullopt.
std::optional<Notifier::Ticket> ReportProgress(const Services& services,
                                               Notifier::Report r,
                                               peers::RetryOptions retry = {});

// Handles one PushBootData request: its blocks are written unchanged at their
// offsets on the task's boot device, then the boot device and every device
// of the task's VolumeMap are flushed, so boot data is on stable storage when
// it is acknowledged, before or after the cycle's end. Every failure is answered as 1 except a failed
// relay call (100); no progress or profile sample.
Outcome<wire::PushDataResponse> processPushBootDataRequest(
    const Services& services, const Request& req, const Options& options = {});

}  // namespace kestrova::server::ingest
