// Decimal integer reading with the semantics peers have always seen: the
// value is returned even alongside an error (0 for text that is no number,
// the nearest limit for one out of range), and the error texts read like
// "strconv.ParseInt: parsing \"abc\": invalid syntax".
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace kestrova::server {

struct ParsedInt {
  int64_t value = 0;
  std::optional<Error> error;  // Errc::kInvalid (syntax) or ERANGE (range)
};

// Reads `text` as an optionally signed ("+" or "-") decimal 64-bit integer
// with no spaces, underscores or base prefix.
ParsedInt ParseInt64(std::string_view text);

}  // namespace kestrova::server
