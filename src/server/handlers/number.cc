#include "server/handlers/number.h"

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace kestrova::server {
namespace {

// The text quoted with Go's escapes for the characters that need them, so
// the error names the value unambiguously.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

ParsedInt ParseInt64(std::string_view text) {
  ParsedInt r;
  auto fail = [&](const char* why, std::error_code code) {
    r.error =
        Error(fmt::format("strconv.ParseInt: parsing {}: {}", Quote(text), why),
              code);
    return r;
  };
  auto syntax = [&] {
    r.value = 0;
    return fail("invalid syntax", make_error_code(Errc::kInvalid));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();

  // The magnitude is read as an unsigned 64-bit number first and only then
  // held against the signed range, so which error a malformed text gets is
  // the same as with the peers' own reader.
  constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
  auto out_of_range = [&] {
    r.value = negative ? std::numeric_limits<int64_t>::min()
                       : std::numeric_limits<int64_t>::max();
    return fail("value out of range",
                std::make_error_code(std::errc::result_out_of_range));
  };
  uint64_t mag = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (mag > (kMaxU - d) / 10)
      return out_of_range();  // judged before later bytes
    mag = mag * 10 + d;
  }
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if ((!negative && mag >= kCutoff) || (negative && mag > kCutoff))
    return out_of_range();
  r.value =
      negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return r;
}

}  // namespace kestrova::server
