// GetMD5: the digest a data request carries over its blocks.
//
// The digest covers the Buf of every block in list order and nothing else
// (offsets, lengths and flags are not hashed), so a sender can compute it
// over the bytes it sends. The buffers are hashed where they lie: no block is
// copied. Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "wire/push_data_view.h"
#include "wire/records.h"

struct evp_md_ctx_st;

namespace kestrova::server::ingest {

// 32 lowercase hexadecimal characters of the MD5 digest of the concatenated
// Bufs; the digest of nothing ("d41d8cd98f00b204e9800998ecf8427e") for an
// empty list. Never fails (an OpenSSL failure would abort: MD5 is built in).
std::string GetMD5(const std::vector<wire::DataView>& datas);
std::string GetMD5(const std::vector<wire::Data>& datas);

// For digests built piece by piece: a new MD5 context (free it with
// EVP_MD_CTX_free), and the finished digest of one as GetMD5 writes it. Both
// abort on an OpenSSL failure, as GetMD5 does.
evp_md_ctx_st* NewMD5Context();
std::string FinishMD5Hex(evp_md_ctx_st* ctx);

}  // namespace kestrova::server::ingest
