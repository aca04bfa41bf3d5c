// Blocks: how the source side turns volume bytes into PushData requests.
//
// A request carries up to `blocks_per_request` blocks of `block_size` bytes
// (the last block of a volume may be shorter). A block of zeros is flagged
// AllZero and carries no bytes; any other block carries its bytes, zlib
// compressed (level 1) when compression is on. MD5 is the lowercase hex
// digest of the carried bytes in order. The counters make AlreadySend the
// logical bytes of the task sent so far including this request (zero blocks
// count with their Length) and CompressedSend the bytes actually carried so
// far; without compression CompressedSend equals AlreadySend, since the
// receiver takes a difference between the two as a sign of compression.
//
// Thread-safety: a BlockEncoder belongs to one thread; SendCounters is shared.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "wire/records.h"

struct libdeflate_compressor;

namespace kestrova::sim {

struct BlockOptions {
  int32_t block_size = 1 << 20;
  int blocks_per_request = 8;
  bool compress = false;
};

// Fails (Errc::kInvalid) when a request of these options could exceed the
// frame limit or a size is not positive.
Status Validate(const BlockOptions& opts);

// The hex MD5 of the concatenated Bufs.
std::string GetMD5(const std::vector<wire::Data>& datas);
bool IsAllZero(std::string_view bytes);

class BlockEncoder {
 public:
  explicit BlockEncoder(BlockOptions opts);
  ~BlockEncoder();
  BlockEncoder(const BlockEncoder&) = delete;
  BlockEncoder& operator=(const BlockEncoder&) = delete;

  // The request for `bytes`, which sit at `offset` of the volume: blocks,
  // MD5, TaskID and SrcVolumePath set; AlreadySend and CompressedSend left 0
  // (see SendCounters). `logical` and `carried` receive the request's byte
  // counts.
  wire::PushDataRequest Encode(const std::string& task,
                               const std::string& volume, int64_t offset,
                               std::string_view bytes, int64_t* logical,
                               int64_t* carried);

  const BlockOptions& options() const { return opts_; }

 private:
  BlockOptions opts_;
  libdeflate_compressor* compressor_ = nullptr;
};

class SendCounters {
 public:
  // Adds one request's counts and stamps the running totals on `req`.
  void Stamp(wire::PushDataRequest& req, int64_t logical, int64_t carried,
             bool compress);
  int64_t logical() const;
  int64_t carried() const;

 private:
  mutable std::mutex mu_;
  int64_t logical_ = 0;
  int64_t carried_ = 0;
};

}  // namespace kestrova::sim
