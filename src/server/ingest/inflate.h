// Inflater: decompression of the zlib (RFC 1950) blocks of one data request.
//
// The fast path inflates a whole block with libdeflate into an output buffer
// of the block's announced length. Only a block that inflates to more than
// that falls back to zlib streaming, to measure how long it really is (such a
// block is refused, so its bytes are never kept). Output is bounded at
// kMaxInflatedBlock bytes whatever the block announces, so a tiny block
// cannot make the service inflate gigabytes.
//
// The output buffer and the libdeflate decompressor are leased from
// process-wide pools on first use and given back when the Inflater dies:
// connection threads are short-lived, and fresh buffers would fault in every
// page on every request.
//
// Not thread-safe: one Inflater per request. The pools are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "wire/buffer_pool.h"
#include "wire/frame.h"

namespace kestrova::server::ingest {

// A block never legitimately inflates beyond what one uncompressed frame can
// carry.
inline constexpr int64_t kMaxInflatedBlock = wire::kMaxMessageSize;

struct Inflated {
  // The decompressed bytes when `size` is at most the expected length; empty
  // otherwise. Valid until the next Inflate or the Inflater's end.
  std::string_view data;
  // The full decompressed length.
  int64_t size = 0;
};

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates the zlib stream `in`, expecting `expected` bytes (a negative
  // value expects none). Bytes after the end of the stream are ignored. Fails
  // with "EOF" (Errc::kEof, empty input), "unexpected EOF"
  // (Errc::kUnexpectedEof, truncated stream), "zlib: invalid header",
  // "zlib: invalid dictionary", "zlib: invalid checksum", "flate: corrupt
  // input before offset N" (Errc::kInvalid), or "zlib: inflated block exceeds
  // 20971520 bytes" (Errc::kInvalid) when the output passes the bound.
  Result<Inflated> Inflate(std::string_view in, int64_t expected);

  // Inflates `in` into `out` when the whole stream fits there exactly as
  // Inflate would (the same library, the same bytes); returns the length.
  // nullopt for anything else (corrupt, longer than `out`): Inflate tells
  // what is wrong. Leaves the Inflater's own output buffer alone.
  std::optional<size_t> TryInflateInto(std::string_view in,
                                       std::span<char> out);

  struct Decompressor;  // a pooled libdeflate decompressor; opaque

 private:
  Decompressor* decompressor_ = nullptr;  // leased on first use
  std::optional<wire::BufferPool::Lease> out_;
};

}  // namespace kestrova::server::ingest
