/*
 * Builds the two decode failures; both carry Errc::kInvalid, so only the text tells them apart.
 */
#include "wire/decode_error.h"

#include <fmt/format.h>

namespace kestrova::wire {

Error InvalidWireFormatError() {
  return Error("proto: cannot parse invalid wire-format data", Errc::kInvalid);
}

Error RequiredFieldError(std::string_view path) {
  return Error(fmt::format("proto: required field \"{}\" not set", path),
               Errc::kInvalid);
}

}  // namespace kestrova::wire
