/*
 * Carries one request and its answer over an already open stream, checking the answer's type
 * before reading its value.
 */
#include "peers/call.h"

#include "wire/frame.h"

namespace kestrova::peers {

Result<std::string> Exchange(Stream& conn, const CallSpec& spec,
                             std::string_view value) {
  RETURN_IF_ERROR(wire::WriteTLV(conn, spec.request_code, value));
  // Keeps its 0 when a kMismatch family's read fails, sending that failure through the mismatch
  // exit below.
  uint8_t type = 0;
  auto read = wire::ReadType(conn);
  if (read) {
    type = *read;
  } else if (spec.on_type_read_failure == TypeReadFailure::kReturn) {
    return read.error();
  }
  if (type != spec.response_code)
    return Error(std::string(spec.mismatch), Errc::kMismatch);
  return wire::ReadLV(conn);
}

}  // namespace kestrova::peers
