// Texts of decode failures, shared by the record conversions and the
// zero-copy PushData decoder so that both report a bad request identically.
// Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "common/error.h"

namespace kestrova::wire {

// "proto: cannot parse invalid wire-format data" (Errc::kInvalid).
Error InvalidWireFormatError();

// `proto: required field "<path>" not set` (Errc::kInvalid); `path` is the
// field's path from the top message, e.g. "Datas[0].Offset".
Error RequiredFieldError(std::string_view path);

}  // namespace kestrova::wire
