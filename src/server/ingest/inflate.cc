#include "server/ingest/inflate.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

namespace kestrova::server::ingest {

struct Inflater::Decompressor {
  libdeflate_decompressor* d = nullptr;
};

namespace {

// Idle resources kept for the next requests: one per concurrently inflating
// request is plenty; more would only hold memory.
constexpr size_t kMaxIdle = 8;

wire::BufferPool& OutputPool() {
  static wire::BufferPool* pool =
      new wire::BufferPool(kMaxIdle);  // lives for the process
  return *pool;
}

class DecompressorPool {
 public:
  Inflater::Decompressor* Acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        auto* d = idle_.back();
        idle_.pop_back();
        return d;
      }
    }
    auto* d = new Inflater::Decompressor;
    d->d = libdeflate_alloc_decompressor();
    if (d->d == nullptr) std::abort();  // out of memory
    return d;
  }
  void Return(Inflater::Decompressor* d) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(d);
        return;
      }
    }
    libdeflate_free_decompressor(d->d);
    delete d;
  }

 private:
  std::mutex mu_;
  std::vector<Inflater::Decompressor*> idle_;
};

DecompressorPool& Decompressors() {
  static DecompressorPool* pool =
      new DecompressorPool;  // lives for the process
  return *pool;
}

Error TooLarge() {
  return Error(
      fmt::format("zlib: inflated block exceeds {} bytes", kMaxInflatedBlock),
      Errc::kInvalid);
}

// The error zlib reports, in the words a Go-speaking peer knows.
Error ZlibError(int ret, const z_stream& zs, size_t in_size) {
  if (ret == Z_NEED_DICT)
    return Error("zlib: invalid dictionary", Errc::kInvalid);
  if (ret == Z_DATA_ERROR) {
    std::string_view msg = zs.msg != nullptr ? zs.msg : "";
    if (msg == "incorrect header check" ||
        msg == "unknown compression method" || msg == "invalid window size") {
      return Error("zlib: invalid header", Errc::kInvalid);
    }
    if (msg == "incorrect data check")
      return Error("zlib: invalid checksum", Errc::kInvalid);
    return Error(
        fmt::format("flate: corrupt input before offset {}", zs.total_in),
        Errc::kInvalid);
  }
  if (ret == Z_MEM_ERROR)
    return Error("zlib: out of memory",
                 std::make_error_code(std::errc::not_enough_memory));
  // Z_BUF_ERROR: the input ended before the stream did.
  if (in_size == 0) return Error("EOF", Errc::kEof);
  return Error("unexpected EOF", Errc::kUnexpectedEof);
}

// Streams `in` through zlib: the first out.size() bytes of output land in
// `out`, the rest is only counted. Returns the full output length.
Result<int64_t> ZlibInflate(std::string_view in, std::span<char> out) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (int ret = inflateInit(&zs); ret != Z_OK)
    return ZlibError(ret, zs, in.size());
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());  // a frame is far below 4 GiB
  char scratch[64 * 1024];
  int64_t produced = 0;
  for (;;) {
    const bool into_out = produced < static_cast<int64_t>(out.size());
    char* dst = into_out ? out.data() + produced : scratch;
    const size_t room =
        into_out ? out.size() - static_cast<size_t>(produced) : sizeof scratch;
    zs.next_out = reinterpret_cast<Bytef*>(dst);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(room, 1u << 30));
    const uInt before = zs.avail_out;
    const int ret = inflate(&zs, Z_NO_FLUSH);
    produced += before - zs.avail_out;
    if (produced > kMaxInflatedBlock) return TooLarge();
    if (ret == Z_STREAM_END) return produced;
    if (ret != Z_OK) return ZlibError(ret, zs, in.size());
  }
}

}  // namespace

Inflater::Inflater() = default;

Inflater::~Inflater() {
  if (decompressor_ != nullptr) Decompressors().Return(decompressor_);
}

std::optional<size_t> Inflater::TryInflateInto(std::string_view in,
                                               std::span<char> out) {
  if (decompressor_ == nullptr) decompressor_ = Decompressors().Acquire();
  size_t got = 0;
  if (libdeflate_zlib_decompress(decompressor_->d, in.data(), in.size(),
                                 out.data(), out.size(),
                                 &got) != LIBDEFLATE_SUCCESS)
    return std::nullopt;
  return got;
}

Result<Inflated> Inflater::Inflate(std::string_view in, int64_t expected) {
  if (decompressor_ == nullptr) decompressor_ = Decompressors().Acquire();
  if (!out_) out_.emplace(OutputPool().Acquire());
  wire::Buffer& out = **out_;
  const auto room =
      static_cast<size_t>(std::clamp<int64_t>(expected, 0, kMaxInflatedBlock));
  out.Resize(room);

  size_t got = 0;
  const libdeflate_result r = libdeflate_zlib_decompress(
      decompressor_->d, in.data(), in.size(), out.data(), room, &got);
  if (r == LIBDEFLATE_SUCCESS)
    return Inflated{std::string_view(out.data(), got),
                    static_cast<int64_t>(got)};

  // Longer than announced (only measured), or corrupt: zlib tells which and
  // why. Should the two libraries ever disagree on a stream, zlib's output
  // is the answer.
  ASSIGN_OR_RETURN(int64_t size,
                   ZlibInflate(in, std::span<char>(out.data(), room)));
  if (size > static_cast<int64_t>(room)) return Inflated{{}, size};
  return Inflated{std::string_view(out.data(), static_cast<size_t>(size)),
                  size};
}

}  // namespace kestrova::server::ingest
