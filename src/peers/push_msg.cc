/*
 * Builds one PushMsg request and sends it until an attempt ends in something other than an
 * unreachable network, or until a stop is requested. The error's condition decides whether to
 * retry, and the wait between attempts can be replaced by the caller.
 */
#include "peers/push_msg.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kestrova::peers {
namespace {

std::string FailureText(int32_t code) {
  if (code == kCodeTransferProgress)
    return "push data transfer process to conductor failed";
  return fmt::format("push v2v message (code:{}) to conductor failed", code);
}

// Relaxed order is enough because the flag guards no other data read here.
bool Stopped(const RetryOptions& retry) {
  return retry.stop != nullptr && retry.stop->load(std::memory_order_relaxed);
}

void Wait(const RetryOptions& retry, std::chrono::milliseconds delay) {
  if (retry.sleep) {
    retry.sleep(delay);
    return;
  }
  if (retry.stop == nullptr) {
    std::this_thread::sleep_for(delay);
    return;
  }
  // A 3 s delay becomes 30 slices of 100 ms, so a stop is noticed after about one slice. A
  // remainder gets a shorter step: 250 ms runs as 100, 100 and 50.
  constexpr std::chrono::milliseconds kSlice{100};
  while (delay.count() > 0 && !Stopped(retry)) {
    auto step = std::min(delay, kSlice);
    std::this_thread::sleep_for(step);
    delay -= step;
  }
}

}  // namespace

bool IsNetworkUnreachable(const Error& err) {
  // EAGAIN is how a socket time limit (SO_RCVTIMEO/SO_SNDTIMEO) expires.
  return err.Is(EHOSTUNREACH) || err.Is(ECONNREFUSED) || err.Is(ETIMEDOUT) ||
         err.Is(EAGAIN);
}

Status pushMsg(Client& client, const std::string& taskID,
               const std::string& addr, int32_t code,
               const std::string& codeValue, const std::optional<Error>& err,
               const log::Logger& logger, const RetryOptions& retry) {
  wire::PushMsgRequest req;
  req.TaskID = taskID;
  req.Code = code;
  // The presence of an error counts, not its text: an error with empty text still sends ErrorCode
  // -1.
  if (err) {
    req.ErrorCode = -1;
    req.Msg = err->text();
  }
  if (!codeValue.empty()) req.CodeValue = codeValue;

  const std::string failure = FailureText(code);
  for (int retries = 0;;) {
    auto resp = client.CallPushMsgRequest(addr, req);
    if (resp) {
      // The peer was reached and refused, so this is final and not retried.
      if (resp->ErrCode != 0) {
        logger.Error(failure, log::F("respCode", resp->ErrCode),
                     log::F("respMsg", resp->ErrMsg), log::F("TaskID", taskID));
        return Error(resp->ErrMsg);
      }
      logger.Info("Success push msg", log::F("TaskID", taskID),
                  log::F("Addr", addr), log::F("Code", req.Code),
                  log::F("CodeValue", req.CodeValue),
                  log::F("ErrorCode", req.ErrorCode), log::F("Msg", req.Msg));
      return Ok();
    }
    const Error& e = resp.error();
    if (IsNetworkUnreachable(e) && !Stopped(retry)) {
      ++retries;
      logger.Warn(fmt::format("{} due to network, {} times retry after 3s.",
                              failure, retries),
                  log::F("TaskID", taskID));
      Wait(retry, kPushMsgRetryDelay);
      // A stop raised during the wait falls through to the error log and returns this attempt's
      // network error.
      if (!Stopped(retry)) continue;
    }
    logger.Error(failure, log::Err(e), log::F("TaskID", taskID));
    return e;
  }
}

}  // namespace kestrova::peers
