// Frame codec: one message on a byte stream as type, length and value.
//
//   offset 0  1 byte   type code (wire/codes.h)
//   offset 1  8 bytes  value length, signed 64-bit big-endian
//   offset 9  length   value (an encoded message)
//
// Readers refuse lengths of kMaxMessageSize or more before reading or
// allocating anything for the value, and refuse negative lengths likewise.
// Writers apply no limit and emit a frame as three writes (type, length,
// value); readers never assume how the bytes are split.
//
// None of these functions sets time limits or closes the stream. Errors keep
// the cause's error_code: Errc::kEof when the stream ended before the first
// byte of a fixed-size read (a peer that closed without sending),
// Errc::kUnexpectedEof when it ended inside one, Errc::kInvalid for a refused
// length, otherwise the transport's own code.
//
// The functions are stateless; the stream and buffer belong to the caller and
// must not be shared between threads during a call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/stream.h"
#include "wire/buffer.h"

namespace kestrova::wire {

// Lengths from this value upwards are refused by the reader.
inline constexpr int64_t kMaxMessageSize = 20971520;

// Reads the one type byte. On failure: "read message type: <cause>".
Result<uint8_t> ReadType(Reader& reader);

// Reads the length and then the value into `out`, whose capacity is reused.
// On failure: "read message size: <cause>",
// "max message size of 20971520 exceeded: <length>" (nothing more read),
// "read message size: invalid negative length <length>" (nothing more read),
// or "read message value: <cause>". `out`'s contents are unspecified after a
// failure.
Status ReadLV(Reader& reader, Buffer* out);

// The two halves of ReadLV, for a reader that must decide something (take
// memory from a budget) between learning a value's size and reading it.
// ReadLength fails as ReadLV does before the value; ReadValue reads exactly
// `n` bytes into `out` ("read message value: <cause>").
Result<size_t> ReadLength(Reader& reader);
Status ReadValue(Reader& reader, size_t n, Buffer* out);

// ReadValue that reports its progress: after each read, `arrived(k)` is told
// that the first k bytes of the value are in `out` (k grows; after the last
// read k == n). `out` is sized to `n` before the first call and not resized
// afterwards, so its data() stays put while the value arrives.
Status ReadValue(Reader& reader, size_t n, Buffer* out,
                 const std::function<void(size_t)>& arrived);

// ReadValue that reads only as far as it is let: before each read,
// `window(k)` (k = the bytes of the value in so far, k < n) says how far the
// value may be read now, an end beyond k (it may wait first), or fails, which
// ends the read with its error as it is. `arrived` (may be null) is told of
// each read as above; `out` is sized as above.
Status ReadValue(Reader& reader, size_t n, Buffer* out,
                 const std::function<Result<size_t>(size_t)>& window,
                 const std::function<void(size_t)>* arrived);

// As above, returning the value as a string (for small messages off the data
// path).
Result<std::string> ReadLV(Reader& reader);

// WriteType then WriteLV; returns the first failure.
Status WriteTLV(Writer& writer, uint8_t type, std::string_view value);

// Writes the type byte as one write. On failure: "write message type: <cause>".
Status WriteType(Writer& writer, uint8_t type);

// Writes the 8-byte length as one write ("write message size: <cause>"), then
// the value as one further write ("write message value: <cause>"). An empty
// value adds no second write.
Status WriteLV(Writer& writer, std::string_view value);

}  // namespace kestrova::wire
