#include "sim/blocks.h"

#include <libdeflate.h>
#include <openssl/evp.h>

#include <cstring>

#include "wire/frame.h"

namespace kestrova::sim {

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

std::string GetMD5(const std::vector<wire::Data>& datas) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (const auto& d : datas) EVP_DigestUpdate(ctx, d.Buf.data(), d.Buf.size());
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, sum, &n);
  EVP_MD_CTX_free(ctx);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 15]);
  }
  return out;
}

bool IsAllZero(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  // Word-wise over the bulk; the compiler vectorises the OR reduction.
  uint64_t acc = 0;
  while (n >= 64) {
    uint64_t w[8];
    std::memcpy(w, p, 64);
    for (uint64_t x : w) acc |= x;
    if (acc != 0) return false;
    p += 64;
    n -= 64;
  }
  for (; n > 0; --n, ++p) acc |= static_cast<unsigned char>(*p);
  return acc == 0;
}

BlockEncoder::BlockEncoder(BlockOptions opts) : opts_(opts) {
  if (opts_.compress) compressor_ = libdeflate_alloc_compressor(1);
}

BlockEncoder::~BlockEncoder() {
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
}

wire::PushDataRequest BlockEncoder::Encode(const std::string& task,
                                           const std::string& volume,
                                           int64_t offset,
                                           std::string_view bytes,
                                           int64_t* logical, int64_t* carried) {
  wire::PushDataRequest req;
  req.TaskID = task;
  req.SrcVolumePath = volume;
  *logical = 0;
  *carried = 0;
  for (size_t pos = 0; pos < bytes.size();
       pos += static_cast<size_t>(opts_.block_size)) {
    std::string_view block =
        bytes.substr(pos, static_cast<size_t>(opts_.block_size));
    wire::Data d;
    d.Offset = offset + static_cast<int64_t>(pos);
    d.Length = static_cast<int32_t>(block.size());
    if (IsAllZero(block)) {
      d.AllZero = true;
    } else if (compressor_ != nullptr) {
      d.Buf.resize(libdeflate_zlib_compress_bound(compressor_, block.size()));
      size_t n = libdeflate_zlib_compress(
          compressor_, block.data(), block.size(), d.Buf.data(), d.Buf.size());
      d.Buf.resize(n);
    } else {
      d.Buf.assign(block);
    }
    *logical += d.Length;
    *carried += static_cast<int64_t>(d.Buf.size());
    req.Datas.push_back(std::move(d));
  }
  req.MD5 = GetMD5(req.Datas);
  return req;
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
