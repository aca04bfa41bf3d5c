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
// Thread-safety: Arrived, Abort and Finish are called by the one thread that
// reads the frame into `frame` (Finish once, after the last Arrived). The
// frame's bytes below the last reported count must not change afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wire/push_data_view.h"

struct evp_md_ctx_st;

namespace kestrova::server::ingest {

class FrameHasher {
 public:
  // `frame` is where the frame's value is being read (its whole size);
  // `datas_field` the request's field number of Datas. Starts the worker.
  FrameHasher(std::string_view frame, uint32_t datas_field);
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

 private:
  static constexpr size_t kAborted = SIZE_MAX;

  void Run();
  bool Walk();
  bool Entry(size_t begin, size_t end);
  bool Varint(size_t* pos, size_t limit, int max_bytes, uint64_t* out);
  bool Skip(uint32_t kind, size_t* pos, size_t limit);
  bool Hash(size_t begin, size_t end);
  // Waits until the first `end` bytes are in place; false when the frame is
  // shorter or was aborted.
  bool Need(size_t end);
  // The count in place once it exceeds `have` (or kAborted).
  size_t WaitBeyond(size_t have);

  const std::string_view frame_;
  const uint32_t datas_field_;
  std::atomic<size_t> arrived_{0};
  evp_md_ctx_st* ctx_ = nullptr;
  std::vector<std::string_view> hashed_;  // owned by the worker until joined
  bool followed_ = false;                 // likewise
  std::thread worker_;
};

}  // namespace kestrova::server::ingest
