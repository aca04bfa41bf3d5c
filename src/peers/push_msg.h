// Notifications to the conductor: progress (code 100) and conversion start
// and outcome (300, 301), sent as PushMsg requests. pushMsg keeps retrying
// while the conductor cannot be reached over the network, because a lost
// progress or conversion notification would leave the conductor's view of
// the task stale.
//
// Stateless; any number of threads may notify at once, each attempt on its
// own connection. pushMsg blocks its caller for the whole retry sequence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "log/logger.h"
#include "peers/client.h"

namespace kestrova::peers {

// Notification codes the transport itself sends.
inline constexpr int32_t kCodeSnapshotSize = 0;  // relayed from the source side
inline constexpr int32_t kCodeSourceMessage =
    1;  // relayed from the source side
inline constexpr int32_t kCodeTransferProgress = 100;
inline constexpr int32_t kCodeV2VStarted = 300;
inline constexpr int32_t kCodeV2VFinished = 301;

inline constexpr std::chrono::seconds kPushMsgRetryDelay{3};

struct RetryOptions {
  // Waits between attempts. Empty: sleep on the calling thread (in short
  // slices when `stop` is set, so that a stop is seen promptly). Tests
  // inject a sleep that returns at once.
  std::function<void(std::chrono::milliseconds)> sleep;
  // When set, checked before and after every wait: once it reads true the
  // loop gives up and pushMsg returns the last network error. Without it the
  // retries never end until the conductor is reachable.
  const std::atomic<bool>* stop = nullptr;
};

// True when `err` means the peer could not be reached over the network:
// connection refused, no route to host, a connection or socket time-out.
// Decided by the error's condition only.
bool IsNetworkUnreachable(const Error& err);

// Sends {TaskID=taskID, Code=code, ErrorCode=-1 and Msg=err->text() when
// `err` is set (else 0 and empty), CodeValue=codeValue} to `addr` through
// `client`. While an attempt fails with IsNetworkUnreachable, logs a Warn and
// tries again after kPushMsgRetryDelay, without limit (see RetryOptions).
// Returns Ok when the conductor answered ErrCode 0. Otherwise returns: an
// error whose text is exactly the answer's ErrMsg (non-zero ErrCode), or the
// call's error unchanged (any other failure, or the last network error when
// stopped). Every outcome is logged on `logger`.
Status pushMsg(Client& client, const std::string& taskID,
               const std::string& addr, int32_t code,
               const std::string& codeValue, const std::optional<Error>& err,
               const log::Logger& logger, const RetryOptions& retry = {});

}  // namespace kestrova::peers
