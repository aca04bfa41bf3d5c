#include "server/ingest/frame_hasher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <system_error>

#include "server/ingest/md5.h"

namespace kestrova::server::ingest {
namespace {

enum WireKind : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kDelimited = 2,
  kFixed32 = 5,
};

// Data.Length: field 2, varint; Data.Buf: field 3, length-delimited.
constexpr uint64_t kLengthTag = 2 << 3 | kVarint;
constexpr uint64_t kBufTag = 3 << 3 | kDelimited;

// Output buffers of the inflating ahead, kept for the next requests: only
// fewer hashers than cores run at once.
wire::BufferPool& AheadPool() {
  static wire::BufferPool* pool = new wire::BufferPool(2);  // process-wide
  return *pool;
}

}  // namespace

FrameHasher::FrameHasher(std::string_view frame, uint32_t datas_field,
                         size_t inflate_limit)
    : frame_(frame), datas_field_(datas_field), inflate_limit_(inflate_limit) {
  ctx_ = NewMD5Context();
  try {
    worker_ = std::thread([this] { Run(); });
  } catch (...) {
    EVP_MD_CTX_free(ctx_);
    throw;
  }
}

FrameHasher::~FrameHasher() {
  if (worker_.joinable()) {
    Abort();
    worker_.join();
  }
  EVP_MD_CTX_free(ctx_);
}

// Both workers may be waiting for bytes.
void FrameHasher::Arrived(size_t n) {
  arrived_.store(n, std::memory_order_release);
  arrived_.notify_all();
}

void FrameHasher::Abort() {
  arrived_.store(kAborted, std::memory_order_release);
  arrived_.notify_all();
}

std::optional<std::string> FrameHasher::Finish(
    const std::vector<wire::DataView>& datas) {
  // The frame is complete and this thread would only wait: it inflates
  // blocks still queued beside the inflating worker.
  if (inflate_limit_ > 0) {
    Inflater inflater;
    Pending p;
    while (TakePending(&p)) {
      if (!Need(p.pos + p.len)) break;
      InflateAhead(frame_.substr(p.pos, p.len), p.length, inflater);
    }
  }
  if (worker_.joinable()) worker_.join();
  // Two threads inflated; InflatedAhead walks in frame order.
  std::sort(ahead_.begin(), ahead_.end(),
            [](const Ahead& a, const Ahead& b) { return a.buf < b.buf; });
  if (!followed_) return std::nullopt;
  auto h = hashed_.begin();
  for (const wire::DataView& d : datas) {
    if (d.Buf.empty()) continue;
    if (h == hashed_.end() || h->data() != d.Buf.data() ||
        h->size() != d.Buf.size())
      return std::nullopt;
    ++h;
  }
  if (h != hashed_.end()) return std::nullopt;
  return FinishMD5Hex(ctx_);
}

std::optional<std::string_view> FrameHasher::InflatedAhead(
    const wire::DataView& d) {
  // Both walk the frame forwards, so the blocks before `d` are passed for
  // good.
  while (ahead_next_ < ahead_.size() && ahead_[ahead_next_].buf < d.Buf.data())
    ++ahead_next_;
  if (ahead_next_ == ahead_.size()) return std::nullopt;
  const Ahead& a = ahead_[ahead_next_];
  if (a.buf != d.Buf.data() || a.size != d.Buf.size() ||
      static_cast<int64_t>(a.out.size()) != d.Length)
    return std::nullopt;
  return a.out;
}

void FrameHasher::Run() {
  followed_ = Walk();
  EndWalk();
}

// Whatever ended the walk, the inflating worker finishes what it was handed
// (at once when aborted: it stops waiting for bytes that will not come) and
// is joined here, so joining worker_ joins both.
void FrameHasher::EndWalk() {
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    walk_ended_ = true;
  }
  pending_cv_.notify_all();
  if (inflate_worker_.joinable()) inflate_worker_.join();
}

void FrameHasher::QueueInflate(size_t pos, size_t len, int64_t length) {
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    pending_.push_back({pos, len, length});
  }
  pending_cv_.notify_all();
  if (!inflate_worker_.joinable()) {
    try {
      inflate_worker_ = std::thread([this] { RunInflate(); });
    } catch (const std::system_error&) {
      // No thread to spare (the service's task limit): the queued blocks
      // wait for Finish, which inflates what is still queued.
    }
  }
}

bool FrameHasher::TakePending(Pending* p) {
  std::unique_lock<std::mutex> lock(pending_mu_);
  pending_cv_.wait(lock, [&] { return walk_ended_ || !pending_.empty(); });
  if (pending_.empty()) return false;
  *p = pending_.front();
  pending_.pop_front();
  return true;
}

void FrameHasher::RunInflate() {
  Inflater inflater;
  Pending p;
  while (TakePending(&p)) {
    if (!Need(p.pos + p.len)) return;  // aborted
    InflateAhead(frame_.substr(p.pos, p.len), p.length, inflater);
  }
}

size_t FrameHasher::WaitBeyond(size_t have) {
  for (;;) {
    const size_t a = arrived_.load(std::memory_order_acquire);
    if (a != have) return a;
    arrived_.wait(a, std::memory_order_acquire);
  }
}

bool FrameHasher::Need(size_t end) {
  if (end > frame_.size()) return false;
  size_t a = arrived_.load(std::memory_order_acquire);
  while (a < end) a = WaitBeyond(a);
  return a != kAborted;
}

// The request's top-level fields; only Datas entries are looked into.
bool FrameHasher::Walk() {
  size_t pos = 0;
  while (pos < frame_.size()) {
    uint64_t tag = 0;
    if (!Varint(&pos, frame_.size(), 5, &tag)) return false;
    const auto kind = static_cast<uint32_t>(tag & 7);
    if ((tag >> 3) == datas_field_ && kind == kDelimited) {
      uint64_t len = 0;
      if (!Varint(&pos, frame_.size(), 5, &len) || len > frame_.size() - pos)
        return false;
      if (!Entry(pos, pos + len)) return false;
      pos += len;
    } else if (!Skip(kind, &pos, frame_.size())) {
      return false;
    }
  }
  return true;
}

// One Datas entry in [begin, end): its Buf is hashed as it arrives.
bool FrameHasher::Entry(size_t begin, size_t end) {
  size_t pos = begin;
  bool seen_buf = false;
  int64_t length = -1;  // Length when it came before Buf
  while (pos < end) {
    uint64_t tag = 0;
    if (!Varint(&pos, end, 5, &tag)) return false;
    if (tag == kLengthTag) {
      uint64_t v = 0;
      if (!Varint(&pos, end, 10, &v)) return false;
      // An int32 on the wire; what does not fit is not inflated ahead.
      length = v <= INT32_MAX ? static_cast<int64_t>(v) : -1;
    } else if (tag == kBufTag) {
      // The last Buf would win: a second one is left to the handler.
      if (seen_buf) return false;
      seen_buf = true;
      uint64_t len = 0;
      if (!Varint(&pos, end, 5, &len) || len > end - pos) return false;
      if (len > 0) {
        // A stored size equal to Length means the block is raw (or the
        // rare compressed block that did not shrink: the handler's). Beyond
        // the block bound the handler's Inflate refuses the block.
        // What cannot fit the output bound is not even handed over, so a
        // frame of countless tiny blocks queues no more than a few.
        if (inflate_limit_ > 0 && length > 0 &&
            static_cast<uint64_t>(length) != len &&
            length <= kMaxInflatedBlock &&
            static_cast<size_t>(length) <= inflate_limit_ - queued_bytes_ &&
            queued_blocks_ < kMaxInflatedAheadBlocks) {
          queued_bytes_ += static_cast<size_t>(length);
          ++queued_blocks_;
          QueueInflate(pos, len, length);
        }
        if (!Hash(pos, pos + len)) return false;
        hashed_.push_back(frame_.substr(pos, len));
      }
      pos += len;
    } else if (!Skip(static_cast<uint32_t>(tag & 7), &pos, end)) {
      return false;
    }
  }
  return pos == end;
}

bool FrameHasher::Varint(size_t* pos, size_t limit, int max_bytes,
                         uint64_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (*pos >= limit || !Need(*pos + 1)) return false;
    const auto b = static_cast<unsigned char>(frame_[(*pos)++]);
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      *out = v;
      return true;
    }
  }
  return false;
}

// Steps over a field whose bytes need not have arrived yet.
bool FrameHasher::Skip(uint32_t kind, size_t* pos, size_t limit) {
  uint64_t n = 0;
  switch (kind) {
    case kVarint:
      return Varint(pos, limit, 10, &n);
    case kFixed64:
      n = 8;
      break;
    case kFixed32:
      n = 4;
      break;
    case kDelimited:
      if (!Varint(pos, limit, 5, &n)) return false;
      break;
    default:
      return false;  // groups and invalid kinds: left to the decoder
  }
  if (n > limit - *pos) return false;
  *pos += n;
  return true;
}

void FrameHasher::InflateAhead(std::string_view buf, int64_t length,
                               Inflater& inflater) {
  const auto want = static_cast<size_t>(length);
  char* out = nullptr;
  {
    std::lock_guard<std::mutex> lock(ahead_mu_);
    if (want > inflate_limit_ - ahead_used_) return;
    if (!ahead_out_) {
      ahead_out_.emplace(AheadPool().Acquire());
      // Sized once: the views handed out must not move.
      (*ahead_out_)->Resize(inflate_limit_);
    }
    out = (*ahead_out_)->data() + ahead_used_;
    ahead_used_ += want;  // a block that fails leaves its room unused
  }
  const std::optional<size_t> got =
      inflater.TryInflateInto(buf, std::span<char>(out, want));
  if (!got || *got != want) return;
  std::lock_guard<std::mutex> lock(ahead_mu_);
  ahead_.push_back({buf.data(), buf.size(), std::string_view(out, want)});
}

// Hashes [begin, end) piece by piece as the bytes land.
bool FrameHasher::Hash(size_t begin, size_t end) {
  size_t pos = begin;
  size_t a = arrived_.load(std::memory_order_acquire);
  while (pos < end) {
    if (a == kAborted) return false;
    if (a <= pos) {
      a = WaitBeyond(a);
      continue;
    }
    const size_t upto = std::min(a, end);
    if (EVP_DigestUpdate(ctx_, frame_.data() + pos, upto - pos) != 1)
      std::abort();
    pos = upto;
    if (pos < end) a = arrived_.load(std::memory_order_acquire);
  }
  return true;
}

}  // namespace kestrova::server::ingest
