// Helpers for the data path's tests.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace kestrova::server::ingest::testing {

// `in` as one zlib stream, as a source compresses a block.
inline std::string Zlib(std::string_view in, int level = 1) {
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  EXPECT_EQ(
      compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                reinterpret_cast<const Bytef*>(in.data()), in.size(), level),
      Z_OK);
  out.resize(n);
  return out;
}

}  // namespace kestrova::server::ingest::testing
