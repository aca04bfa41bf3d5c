/*
 * Feeds block buffers one after another into a single OpenSSL MD5 context and writes the result as
 * hex. Both GetMD5 overloads go through Digest, which opens with NewMD5Context and closes with
 * FinishMD5Hex, the same pair offered to callers that build a digest piecewise.
 */
#include "server/ingest/md5.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace kestrova::server::ingest {
namespace {

// Fetched once: an implicit fetch on every digest init costs a provider
// lookup per request.
const EVP_MD* Md5() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md == nullptr) std::abort();  // the default provider always has MD5
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

template <typename Datas, typename BufOf>
std::string Digest(const Datas& datas, BufOf buf_of) {
  // The unique_ptr owns the context because FinishMD5Hex only finalizes it and does not free it.
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(NewMD5Context());
  for (const auto& d : datas) {
    std::string_view b = buf_of(d);
    // An empty view may hold a null pointer and adds nothing to the digest, so it is skipped.
    if (!b.empty() && EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1)
      std::abort();
  }
  return FinishMD5Hex(ctx.get());
}

}  // namespace

EVP_MD_CTX* NewMD5Context() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, Md5(), nullptr) != 1) std::abort();
  return ctx;
}

std::string FinishMD5Hex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, md, &n) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (unsigned int i = 0; i < n; ++i) {
    // High nibble first: byte 0xd4 becomes "d4", from kHex[13] and kHex[4].
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xf];
  }
  return out;
}

std::string GetMD5(const std::vector<wire::DataView>& datas) {
  return Digest(datas, [](const wire::DataView& d) { return d.Buf; });
}

std::string GetMD5(const std::vector<wire::Data>& datas) {
  return Digest(datas,
                [](const wire::Data& d) { return std::string_view(d.Buf); });
}

}  // namespace kestrova::server::ingest
