// The one call pattern every outgoing exchange follows: dial a fresh TLS
// connection, send one request frame, read one response frame, decode it,
// close. The ten client calls of the three peer families are this template
// instantiated with a CallSpec each (families.h).
//
// A peer's own failure (a non-zero ErrCode in the answer) is not an error of
// the call: the record comes back and the caller checks ErrCode.
//
// Time limits (CallLimits) keep a peer that accepts and never answers from
// holding its caller: connecting and the handshake, and the answer, are each
// bounded, and a limit that runs out fails the call with ETIMEDOUT (which
// pushMsg counts as the network being down) and is logged. No call retries.
// Stateless: any number of threads may call at once, each call uses its own
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.h"
#include "common/stream.h"
#include "log/logger.h"
#include "net/tls.h"

namespace kestrova::peers {

// What a failed read of the response type means for a family.
enum class TypeReadFailure {
  kReturn,    // the read error is returned unchanged (transport family)
  kMismatch,  // taken as type 0, which never matches: the mismatch text
              // (packer, vmware)
};

struct CallSpec {
  uint8_t request_code;
  uint8_t response_code;
  // Text of the error when the answer carries another code (Errc::kMismatch).
  std::string_view mismatch;
  TypeReadFailure on_type_read_failure;
};

// How long a call waits for its peer; zero means no limit.
struct CallLimits {
  // Connecting and the TLS handshake together.
  std::chrono::milliseconds connect{0};
  // The answer, from the request's last byte written to the answer's last
  // byte read. Also bounds each wait of the request's write for the peer to
  // take more bytes, so a slow link that keeps moving is not cut.
  std::chrono::milliseconds answer{0};
  // Where a limit that ran out is logged; none: not logged.
  std::optional<log::Logger> logger;
};

// A request whose value is already encoded, e.g. a frame value a relay
// received and forwards unchanged. The bytes are not owned.
struct EncodedRequest {
  std::string_view value;
};

// What Call learns from Exchange on the way.
struct ExchangeHooks {
  // Called once the request is written, before the answer is read.
  std::function<void()> request_written;
  // Called with a failed type read that the family reports as its mismatch
  // text (kMismatch families), so the cause is not lost.
  std::function<void(const Error&)> type_read_failed;
};

// Writes the request frame on `conn`, then reads the answer per `spec`.
// Returns the answer's value bytes, or: the WriteTLV error; the ReadType error
// (kReturn families only); Error(spec.mismatch, Errc::kMismatch) on another
// type code (or a failed type read of a kMismatch family), nothing further
// read; the ReadLV error.
Result<std::string> Exchange(Stream& conn, const CallSpec& spec,
                             std::string_view value,
                             const ExchangeHooks& hooks = {});

// Logs a call that failed because one of `limits` ran out (ETIMEDOUT), on
// limits.logger: Warn "Peer call timed out" with the address, the request
// code, the error and the limit that applied. Other errors are not logged.
void LogTimeout(const CallLimits& limits, const std::string& addr,
                const CallSpec& spec, const Error& err, bool answering);

// One call: Dial(addr, ctx) within limits.connect, encode `req` (Marshal(),
// or the bytes of an EncodedRequest as they are), Exchange with the answer
// due within limits.answer, Unmarshal into a fresh `Resp`. Returns the
// response record, or the first failure unchanged: the dial error
// (ECONNREFUSED, EHOSTUNREACH, ETIMEDOUT, TLS verification ...), the encoder's
// error, the Exchange errors above, or the decoder's error (Errc::kInvalid).
// A limit that ran out is ETIMEDOUT ("... i/o timeout"), logged (LogTimeout).
// A record that failed to decode is not returned: it would be the empty
// record, and callers that need one use a default-constructed `Resp`.
// The connection is closed when the call returns, on every path.
template <typename Resp, typename Req>
Result<Resp> Call(const net::TlsContext& ctx, const std::string& addr,
                  const CallSpec& spec, const Req& req,
                  const CallLimits& limits = {}) {
  auto dialled = net::Dial(addr, ctx, {.connect = limits.connect});
  if (!dialled) {
    LogTimeout(limits, addr, spec, dialled.error(), /*answering=*/false);
    return dialled.error();
  }
  std::unique_ptr<net::Conn> conn = std::move(*dialled);
  // Without a limit the socket's own idle setting is zero: no bound.
  (void)conn->SetIdleTimeout(limits.answer);
  std::string encoded;
  std::string_view value;
  if constexpr (std::is_same_v<Req, EncodedRequest>) {
    value = req.value;
  } else {
    ASSIGN_OR_RETURN(encoded, req.Marshal());
    value = encoded;
  }
  ExchangeHooks hooks;
  hooks.request_written = [&] {
    if (limits.answer.count() > 0) {
      conn->SetReadDeadline(std::chrono::steady_clock::now() + limits.answer);
    }
  };
  hooks.type_read_failed = [&](const Error& e) {
    LogTimeout(limits, addr, spec, e, /*answering=*/true);
  };
  auto answer = Exchange(*conn, spec, value, hooks);
  if (!answer) {
    LogTimeout(limits, addr, spec, answer.error(), /*answering=*/true);
    return answer.error();
  }
  Resp resp;
  RETURN_IF_ERROR(resp.Unmarshal(*answer));
  return resp;
}

}  // namespace kestrova::peers
