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
// The encoder writes the request's protobuf bytes itself, reading each block
// from the volume straight into its place in the frame value: copying every
// block into a record, the record into a message and the message into a
// frame cost the simulator about a fifth of its CPU on a raw migration. The
// bytes are exactly what PushDataRequest::Marshal() makes of the same record.
//
// Thread-safety: a BlockEncoder belongs to one thread; SendCounters is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "wire/buffer.h"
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

// One PushDataRequest being built. After BlockEncoder::Encode, `value` holds
// its fields up to the blocks (TaskID, SrcVolumePath, Datas); SendCounters::
// Stamp appends the rest (AlreadySend, CompressedSend, MD5), after which
// `value` is the whole encoded request. Meant to be reused: the buffer keeps
// its capacity.
struct EncodedRequest {
  wire::Buffer value;
  std::string md5;      // hex digest of the carried bytes
  int64_t logical = 0;  // bytes of the volume the request covers
  int64_t carried = 0;  // bytes of block data it carries
  int64_t zero_blocks = 0;
  int64_t data_blocks = 0;
};

// Fills `n` bytes at `dst` with the volume's bytes at `offset`.
using BlockReader = std::function<Status(char* dst, size_t n, int64_t offset)>;

class BlockEncoder {
 public:
  explicit BlockEncoder(BlockOptions opts);
  ~BlockEncoder();
  BlockEncoder(const BlockEncoder&) = delete;
  BlockEncoder& operator=(const BlockEncoder&) = delete;

  // Encodes the request for the `length` bytes at `offset` of the volume,
  // read through `read` one block at a time. Returns the reader's error.
  Status Encode(const std::string& task, const std::string& volume,
                int64_t offset, int64_t length, const BlockReader& read,
                EncodedRequest* out);

  // The request for `bytes` (at `offset` of the volume) as a record, with
  // AlreadySend and CompressedSend 0, for callers that change it before
  // sending; `logical` and `carried` receive its byte counts.
  wire::PushDataRequest EncodeRecord(const std::string& task,
                                     const std::string& volume, int64_t offset,
                                     std::string_view bytes, int64_t* logical,
                                     int64_t* carried);

  const BlockOptions& options() const { return opts_; }

 private:
  BlockOptions opts_;
  libdeflate_compressor* compressor_ = nullptr;
  wire::Buffer scratch_;   // a block before compression
  wire::Buffer deflated_;  // and after
};

class SendCounters {
 public:
  // Adds one request's counts and appends the running totals and the digest
  // to `req.value`, completing it.
  void Stamp(EncodedRequest& req, bool compress);
  // The same for a record: sets its AlreadySend and CompressedSend.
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
