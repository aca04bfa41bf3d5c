// Helpers shared by the fuzz targets: an invariant check that stops the run
// with a readable reason, and the record round trip every decoded wire
// message must survive.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/error.h"

namespace kestrova::fuzz {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

// Decodes `bytes` as a Record. A refusal must be an Errc::kInvalid error with
// the decoder's "proto: ..." text that leaves the record untouched; a record
// that decodes must marshal and read back equal.
template <typename Record>
void RoundTrip(std::string_view bytes) {
  Record rec;
  if (auto st = rec.Unmarshal(bytes); !st) {
    Check(st.error().Is(Errc::kInvalid), "decode error is kInvalid");
    Check(st.error().text().starts_with("proto: "), "decode error text");
    Check(rec == Record{}, "refused decode leaves the record untouched");
    return;
  }
  auto again_bytes = rec.Marshal();
  Check(again_bytes.has_value(), "Marshal of a decoded record");
  Record again;
  Check(again.Unmarshal(*again_bytes).has_value(),
        "Unmarshal of a marshalled record");
  Check(again == rec, "record round trip");
}

}  // namespace kestrova::fuzz
