// Zero-copy decoding of the data-path requests (PushDataRequest and
// PushBootDataRequest).
//
// The views point into the caller's bytes (normally the frame Buffer) instead
// of copying every block into a message, so a 20 MiB request costs one pass
// over its bytes. The decoder accepts and refuses exactly what the generated
// protobuf decoder plus its required-field check accept and refuse, with the
// same error texts as PushDataRequest::Unmarshal: unknown fields of every wire
// kind are skipped, the last occurrence of a singular field wins, and a
// missing required field (top level first, then Datas[i] in order) is named.
//
// Views are valid only while the decoded bytes are alive and unchanged. The
// functions are stateless; `out` belongs to the caller and keeps the capacity
// of its Datas vector across calls.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kestrova::wire {

struct DataView {
  int64_t Offset = 0;
  int32_t Length = 0;
  bool AllZero = false;
  std::string_view Buf;
};

struct PushDataView {
  std::string_view TaskID;
  std::string_view SrcVolumePath;
  std::string_view MD5;
  int64_t AlreadySend = 0;
  int64_t CompressedSend = 0;
  std::vector<DataView> Datas;
};

struct PushBootDataView {
  std::string_view TaskID;
  std::string_view MD5;
  std::vector<DataView> Datas;
};

// Decodes an encoded PushDataRequest. On failure returns Errc::kInvalid with
// "proto: cannot parse invalid wire-format data" or
// `proto: required field "<path>" not set`, and resets *out to empty values
// (capacity kept).
Status DecodePushData(std::string_view bytes, PushDataView* out);

// The same for an encoded PushBootDataRequest.
Status DecodePushBootData(std::string_view bytes, PushBootDataView* out);

}  // namespace kestrova::wire
