// The one call pattern every outgoing exchange follows: dial a fresh TLS
// connection, send one request frame, read one response frame, decode it,
// close. The ten client calls of the three peer families are this template
// instantiated with a CallSpec each (families.h).
//
// A peer's own failure (a non-zero ErrCode in the answer) is not an error of
// the call: the record comes back and the caller checks ErrCode.
//
// No time limits are set here; a call lasts as long as the peer takes. No
// call retries. Stateless: any number of threads may call at once, each call
// uses its own connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.h"
#include "common/stream.h"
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

// A request whose value is already encoded, e.g. a frame value a relay
// received and forwards unchanged. The bytes are not owned.
struct EncodedRequest {
  std::string_view value;
};

// Writes the request frame on `conn`, then reads the answer per `spec`.
// Returns the answer's value bytes, or: the WriteTLV error; the ReadType error
// (kReturn families only); Error(spec.mismatch, Errc::kMismatch) on another
// type code (or a failed type read of a kMismatch family), nothing further
// read; the ReadLV error.
Result<std::string> Exchange(Stream& conn, const CallSpec& spec,
                             std::string_view value);

// One call: Dial(addr, ctx), encode `req` (Marshal(), or the bytes of an
// EncodedRequest as they are), Exchange, Unmarshal into a fresh `Resp`.
// Returns the response record, or the first failure unchanged: the dial error
// (ECONNREFUSED, EHOSTUNREACH, ETIMEDOUT, TLS verification ...), the encoder's
// error, the Exchange errors above, or the decoder's error (Errc::kInvalid).
// A record that failed to decode is not returned: it would be the empty
// record, and callers that need one use a default-constructed `Resp`.
// The connection is closed when the call returns, on every path.
template <typename Resp, typename Req>
Result<Resp> Call(const net::TlsContext& ctx, const std::string& addr,
                  const CallSpec& spec, const Req& req) {
  ASSIGN_OR_RETURN(std::unique_ptr<net::Conn> conn, net::Dial(addr, ctx));
  std::string encoded;
  std::string_view value;
  if constexpr (std::is_same_v<Req, EncodedRequest>) {
    value = req.value;
  } else {
    ASSIGN_OR_RETURN(encoded, req.Marshal());
    value = encoded;
  }
  ASSIGN_OR_RETURN(std::string answer, Exchange(*conn, spec, value));
  Resp resp;
  RETURN_IF_ERROR(resp.Unmarshal(answer));
  return resp;
}

}  // namespace kestrova::peers
