// FrameHasher: the MD5 of a data request's blocks, computed while the frame
// is still arriving.
//
// A request is checked against its digest before anything is written, and
// hashing 4 to 20 MiB after the last byte arrived would leave the connection
// idle for as long as MD5 takes. So the connection thread reads the frame in
// pieces and reports each with Arrived(n); a worker thread follows the bytes
// as they land, walks the request's top-level fields and, inside each Datas
// entry, hashes the Buf bytes already there. When the frame is complete only
// its tail is left to hash.
//
// The handler then asks Finish for the digest with the Datas it decoded. The
// digest is given only when the worker hashed exactly those Bufs, in that
// order (same positions in the frame, same sizes); for anything the worker
// does not follow (a malformed frame, a Buf repeated inside one entry,
// groups) Finish returns nullopt and the handler hashes the decoded blocks
// itself. The answer therefore never depends on the worker: it only saves
// time on well-formed frames.
//
// Compressed blocks are inflated as they arrive too, on a second worker
// (started with the first such block) that the hashing worker hands each
// block to as it finds it, so a compressed request's inflating overlaps both
// its arrival and its hashing instead of following the digest check. Once
// the frame is complete, the thread that called Finish inflates the blocks
// still queued alongside that worker rather than waiting for it. Nothing is
// written here: the handler still checks the digest first, then takes each
// block's inflated bytes from InflatedAhead, or inflates the block itself when
// the worker did not (a block announcing its stored size, an output bound
// reached, a stream that does not inflate to exactly its Length). The
// output stays bounded: at most `inflate_limit` bytes per request, in one
// pooled buffer.
//
// Thread-safety: Arrived, Abort, Finish and InflatedAhead are called by the
// one thread that reads the frame into `frame` (Finish once, after the last
// Arrived; InflatedAhead after Finish). The frame's bytes below the last
// reported count must not change afterwards.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/ingest/inflate.h"
#include "wire/buffer_pool.h"
#include "wire/push_data_view.h"

struct evp_md_ctx_st;

namespace kestrova::server::ingest {

class FrameHasher {
 public:
  // Output bound of the inflating ahead: what the handler would otherwise
  // inflate one block at a time, for a whole request.
  static constexpr size_t kInflateAheadLimit = 32u << 20;

  // `frame` is where the frame's value is being read (its whole size);
  // `datas_field` the request's field number of Datas; up to
  // `inflate_limit` bytes of the blocks whose stored size differs from their
  // Length are inflated ahead (0: none). Starts the worker.
  FrameHasher(std::string_view frame, uint32_t datas_field,
              size_t inflate_limit = 0);
  // Aborts the worker if still running and waits for it.
  ~FrameHasher();
  FrameHasher(const FrameHasher&) = delete;
  FrameHasher& operator=(const FrameHasher&) = delete;

  // The first `n` bytes of the frame are in place (n never decreases).
  void Arrived(size_t n);
  // The frame will not be completed: the worker stops.
  void Abort();
  // Waits for the worker and returns the digest (32 lowercase hexadecimal
  // characters) when the worker hashed exactly the non-empty Bufs of
  // `datas`, which must be views into `frame`; nullopt otherwise.
  std::optional<std::string> Finish(const std::vector<wire::DataView>& datas);
  // After Finish: the inflated bytes of block `d` (a view into the frame, as
  // decoded) when the worker inflated exactly its Buf to exactly its Length;
  // nullopt otherwise. Blocks must be asked for in frame order. Valid while
  // the FrameHasher lives.
  std::optional<std::string_view> InflatedAhead(const wire::DataView& d);

 private:
  static constexpr size_t kAborted = SIZE_MAX;
  // Blocks of one request handed to the inflating worker at most (a request
  // of 1 MiB blocks has 8 to 20).
  static constexpr size_t kMaxInflatedAheadBlocks = 1024;
  // A block handed to inflating: where its Buf is, and its Length.
  struct Pending {
    size_t pos;
    size_t len;
    int64_t length;
  };

  void Run();
  bool Walk();
  bool Entry(size_t begin, size_t end);
  bool Varint(size_t* pos, size_t limit, int max_bytes, uint64_t* out);
  bool Skip(uint32_t kind, size_t* pos, size_t limit);
  bool Hash(size_t begin, size_t end);
  // Hands the block at [pos, pos + len) announcing `length` bytes to the
  // inflating worker (started on first use).
  void QueueInflate(size_t pos, size_t len, int64_t length);
  // The next block handed over; false once the walk ended and none is left.
  bool TakePending(Pending* p);
  void RunInflate();
  void InflateAhead(std::string_view buf, int64_t length, Inflater& inflater);
  void EndWalk();
  // Waits until the first `end` bytes are in place; false when the frame is
  // shorter or was aborted.
  bool Need(size_t end);
  // The count in place once it exceeds `have` (or kAborted).
  size_t WaitBeyond(size_t have);

  // A block the worker inflated: its Buf and its output.
  struct Ahead {
    const char* buf;
    size_t size;
    std::string_view out;
  };

  const std::string_view frame_;
  const uint32_t datas_field_;
  const size_t inflate_limit_;
  std::atomic<size_t> arrived_{0};
  evp_md_ctx_st* ctx_ = nullptr;
  std::vector<std::string_view> hashed_;  // owned by the worker until joined
  bool followed_ = false;                 // likewise
  size_t queued_bytes_ = 0;               // likewise: handed to inflate
  size_t queued_blocks_ = 0;              // likewise
  // Written by the inflating worker and, in Finish, the calling thread.
  std::mutex ahead_mu_;
  std::vector<Ahead>
      ahead_;  // guarded by ahead_mu_; in frame order once joined
  std::optional<wire::BufferPool::Lease> ahead_out_;  // likewise
  size_t ahead_used_ = 0;                             // likewise
  size_t ahead_next_ = 0;  // InflatedAhead's place in ahead_
  // From the hashing worker to the inflating one.
  std::mutex pending_mu_;
  std::condition_variable pending_cv_;
  std::deque<Pending> pending_;  // guarded by pending_mu_
  bool walk_ended_ = false;      // likewise
  std::thread worker_;
  std::thread inflate_worker_;  // started and joined by worker_'s side
};

}  // namespace kestrova::server::ingest
