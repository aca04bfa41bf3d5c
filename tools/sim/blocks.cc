#include "sim/blocks.h"

#include <libdeflate.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "wire/frame.h"

namespace kestrova::sim {
namespace {

// Tags (field number << 3 | wire kind) of the fields written here.
constexpr char kTaskIDTag = 0x0a;          // 1, length-delimited
constexpr char kSrcVolumePathTag = 0x12;   // 2, length-delimited
constexpr char kDatasTag = 0x1a;           // 3, length-delimited
constexpr char kAlreadySendTag = 0x20;     // 4, varint
constexpr char kCompressedSendTag = 0x28;  // 5, varint
constexpr char kMD5Tag = 0x32;             // 6, length-delimited
// Data's own fields.
constexpr char kOffsetTag = 0x08;
constexpr char kLengthTag = 0x10;
constexpr char kBufTag = 0x1a;
constexpr char kAllZeroTag = 0x20;

// Room for a Data's fields before its Buf bytes, and after them.
constexpr size_t kMaxDataHead = 1 + 5 + 1 + 10 + 1 + 10 + 1 + 5;
constexpr size_t kDataTail = 2;

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

char* PutVarint(char* p, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>(v | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

// Negative int32 and int64 values go on the wire sign-extended to 64 bits.
uint64_t AsVarint(int64_t v) { return static_cast<uint64_t>(v); }

char* Grow(wire::Buffer& b, size_t n) {
  const size_t at = b.size();
  b.Resize(at + n);
  return b.data() + at;
}

void AppendBytesField(wire::Buffer& b, char tag, std::string_view bytes) {
  char* p = Grow(b, 1 + VarintSize(bytes.size()) + bytes.size());
  *p++ = tag;
  p = PutVarint(p, bytes.size());
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
}

void AppendVarintField(wire::Buffer& b, char tag, uint64_t v) {
  char* p = Grow(b, 1 + VarintSize(v));
  *p++ = tag;
  PutVarint(p, v);
}

// Writes an embedded Data's tag, its length and its fields up to the Buf
// bytes (`buf` of them) at `p`; returns the end. At most kMaxDataHead bytes.
char* PutDataHead(char* p, int64_t offset, int32_t length, size_t buf) {
  const size_t size = 1 + VarintSize(AsVarint(offset)) + 1 +
                      VarintSize(AsVarint(length)) + 1 + VarintSize(buf) + buf +
                      kDataTail;
  *p++ = kDatasTag;
  p = PutVarint(p, size);
  *p++ = kOffsetTag;
  p = PutVarint(p, AsVarint(offset));
  *p++ = kLengthTag;
  p = PutVarint(p, AsVarint(length));
  *p++ = kBufTag;
  return PutVarint(p, buf);
}

// Appends a whole Data whose Buf holds `buf`.
void AppendData(wire::Buffer& b, int64_t offset, int32_t length,
                std::string_view buf, bool all_zero) {
  char head[kMaxDataHead];
  const size_t h =
      static_cast<size_t>(PutDataHead(head, offset, length, buf.size()) - head);
  char* p = Grow(b, h + buf.size() + kDataTail);
  std::memcpy(p, head, h);
  if (!buf.empty()) std::memcpy(p + h, buf.data(), buf.size());
  p[h + buf.size()] = kAllZeroTag;
  p[h + buf.size() + 1] = all_zero ? 1 : 0;
}

// The fields after the blocks.
void AppendTail(EncodedRequest& req, int64_t already, int64_t compressed) {
  AppendVarintField(req.value, kAlreadySendTag, AsVarint(already));
  AppendVarintField(req.value, kCompressedSendTag, AsVarint(compressed));
  AppendBytesField(req.value, kMD5Tag, req.md5);
}

std::string HexDigest(EVP_MD_CTX* ctx) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, sum, &n);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 15]);
  }
  return out;
}

}  // namespace

Status Validate(const BlockOptions& opts) {
  if (opts.block_size <= 0 || opts.blocks_per_request <= 0) {
    return Error("block size and blocks per request must be positive",
                 Errc::kInvalid);
  }
  // Room for the incompressible worst case plus the request's own fields.
  const int64_t worst = static_cast<int64_t>(libdeflate_zlib_compress_bound(
                            nullptr, static_cast<size_t>(opts.block_size))) +
                        32;
  if (worst * opts.blocks_per_request + 4096 >= wire::kMaxMessageSize) {
    return Error("a request of " + std::to_string(opts.blocks_per_request) +
                     " blocks of " + std::to_string(opts.block_size) +
                     " bytes could exceed the frame limit",
                 Errc::kInvalid);
  }
  return Ok();
}

bool IsAllZero(std::string_view bytes) {
  // Zero when its first bytes are and every byte equals the one 16 further
  // on: one memcmp, which the C library runs with the widest vectors the
  // processor has, instead of a loop compiled for the baseline instruction
  // set.
  constexpr size_t kHead = 16;
  if (bytes.size() <= kHead) {
    for (char c : bytes)
      if (c != 0) return false;
    return true;
  }
  static constexpr char kZeros[kHead] = {};
  return std::memcmp(bytes.data(), kZeros, kHead) == 0 &&
         std::memcmp(bytes.data(), bytes.data() + kHead,
                     bytes.size() - kHead) == 0;
}

std::string GetMD5(const std::vector<wire::Data>& datas) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  for (const auto& d : datas)
    EVP_DigestUpdate(ctx.get(), d.Buf.data(), d.Buf.size());
  return HexDigest(ctx.get());
}

BlockEncoder::BlockEncoder(BlockOptions opts) : opts_(opts) {
  if (opts_.compress) compressor_ = libdeflate_alloc_compressor(1);
}

BlockEncoder::~BlockEncoder() {
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
}

Status BlockEncoder::Encode(const std::string& task, const std::string& volume,
                            int64_t offset, int64_t length,
                            const BlockReader& read, EncodedRequest* out) {
  wire::Buffer& v = out->value;
  out->md5.clear();
  out->logical = out->carried = out->zero_blocks = out->data_blocks = 0;
  const auto block_size = static_cast<size_t>(opts_.block_size);
  const auto blocks =
      static_cast<size_t>((length + opts_.block_size - 1) / opts_.block_size);
  const size_t per_block =
      (compressor_ != nullptr
           ? libdeflate_zlib_compress_bound(compressor_, block_size)
           : block_size) +
      kMaxDataHead + kDataTail;
  // Sized once for the whole request (the tail fields included), so that no
  // append below moves the bytes already in place.
  v.Clear();
  v.Resize(task.size() + volume.size() + 2 * (1 + 5) + blocks * per_block + 64);
  v.Clear();
  AppendBytesField(v, kTaskIDTag, task);
  AppendBytesField(v, kSrcVolumePathTag, volume);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(),
                                                              EVP_MD_CTX_free);
  EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
  for (int64_t pos = 0; pos < length; pos += opts_.block_size) {
    const int64_t at = offset + pos;
    const auto n =
        static_cast<size_t>(std::min<int64_t>(opts_.block_size, length - pos));
    const auto n32 = static_cast<int32_t>(n);
    out->logical += n32;
    // A raw block is read straight into the frame, behind the head a data
    // block has; the head is taken back if the block turns out to be zeros.
    const size_t start = v.size();
    char* bytes = nullptr;
    if (compressor_ == nullptr) {
      char head[kMaxDataHead];
      const auto h = static_cast<size_t>(PutDataHead(head, at, n32, n) - head);
      char* p = Grow(v, h + n + kDataTail);
      std::memcpy(p, head, h);
      bytes = p + h;
    } else {
      scratch_.Resize(n);
      bytes = scratch_.data();
    }
    RETURN_IF_ERROR(read(bytes, n, at));
    if (IsAllZero({bytes, n})) {
      v.Resize(start);
      AppendData(v, at, n32, {}, true);
      ++out->zero_blocks;
      continue;
    }
    std::string_view carried;
    if (compressor_ == nullptr) {
      bytes[n] = kAllZeroTag;
      bytes[n + 1] = 0;
      carried = {bytes, n};
    } else {
      deflated_.Resize(libdeflate_zlib_compress_bound(compressor_, n));
      const size_t z = libdeflate_zlib_compress(
          compressor_, bytes, n, deflated_.data(), deflated_.size());
      AppendData(v, at, n32, {deflated_.data(), z}, false);
      carried = {v.data() + v.size() - kDataTail - z, z};
    }
    EVP_DigestUpdate(md5.get(), carried.data(), carried.size());
    out->carried += static_cast<int64_t>(carried.size());
    ++out->data_blocks;
  }
  out->md5 = HexDigest(md5.get());
  return Ok();
}

wire::PushDataRequest BlockEncoder::EncodeRecord(
    const std::string& task, const std::string& volume, int64_t offset,
    std::string_view bytes, int64_t* logical, int64_t* carried) {
  EncodedRequest e;
  auto read = [&](char* dst, size_t n, int64_t at) {
    std::memcpy(dst, bytes.data() + (at - offset), n);
    return Ok();
  };
  (void)Encode(task, volume, offset, static_cast<int64_t>(bytes.size()), read,
               &e);
  AppendTail(e, 0, 0);
  wire::PushDataRequest req;
  (void)req.Unmarshal(e.value.view());
  *logical = e.logical;
  *carried = e.carried;
  return req;
}

void SendCounters::Stamp(EncodedRequest& req, bool compress) {
  int64_t already = 0, compressed = 0;
  {
    std::lock_guard lock(mu_);
    logical_ += req.logical;
    carried_ += req.carried;
    already = logical_;
    compressed = compress ? carried_ : logical_;
  }
  AppendTail(req, already, compressed);
}

void SendCounters::Stamp(wire::PushDataRequest& req, int64_t logical,
                         int64_t carried, bool compress) {
  std::lock_guard lock(mu_);
  logical_ += logical;
  carried_ += carried;
  req.AlreadySend = logical_;
  req.CompressedSend = compress ? carried_ : logical_;
}

int64_t SendCounters::logical() const {
  std::lock_guard lock(mu_);
  return logical_;
}

int64_t SendCounters::carried() const {
  std::lock_guard lock(mu_);
  return carried_;
}

}  // namespace kestrova::sim
