#include "peers/call.h"

#include <cerrno>

#include "wire/frame.h"

namespace kestrova::peers {

Result<std::string> Exchange(Stream& conn, const CallSpec& spec,
                             std::string_view value,
                             const ExchangeHooks& hooks) {
  RETURN_IF_ERROR(wire::WriteTLV(conn, spec.request_code, value));
  if (hooks.request_written) hooks.request_written();
  uint8_t type = 0;
  auto read = wire::ReadType(conn);
  if (read) {
    type = *read;
  } else if (spec.on_type_read_failure == TypeReadFailure::kReturn) {
    return read.error();
  } else if (hooks.type_read_failed) {
    hooks.type_read_failed(read.error());
  }
  if (type != spec.response_code)
    return Error(std::string(spec.mismatch), Errc::kMismatch);
  return wire::ReadLV(conn);
}

void LogTimeout(const CallLimits& limits, const std::string& addr,
                const CallSpec& spec, const Error& err, bool answering) {
  if (!limits.logger || !err.Is(ETIMEDOUT)) return;
  const std::chrono::milliseconds limit =
      answering ? limits.answer : limits.connect;
  limits.logger->Warn("Peer call timed out", log::F("Addr", addr),
                      log::F("RequestType", int64_t{spec.request_code}),
                      log::Err(err), log::F("limitMs", int64_t{limit.count()}));
}

}  // namespace kestrova::peers
