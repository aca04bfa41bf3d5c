// Disk images for tests and the simulator: a generated source image with
// data of several kinds and zero regions, empty targets, and a byte-for-byte
// comparison. Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace kestrova::sim {

// Writes a `size`-byte file at `path` made from `seed`: every third MiB is
// zeros (so 1 MiB blocks of it are all-zero), and the other MiBs are
// 64 KiB pieces of random bytes, repeated text and zeros. Fails with the
// system error.
Status WriteTestImage(const std::string& path, int64_t size, uint32_t seed);

// Creates (or truncates) `path` as a sparse file of `size` bytes.
Status CreateTarget(const std::string& path, int64_t size);

// The offset of the first byte where the files differ (a shorter file differs
// at its end), or -1 when they are identical. With `limit` >= 0 only the
// first `limit` bytes are compared (e.g. a source image against the larger
// disk it was written to). Fails with the system error.
Result<int64_t> FirstDifference(const std::string& a, const std::string& b,
                                int64_t limit = -1);

// "12.3 MiB"-style text.
std::string HumanBytes(int64_t n);

}  // namespace kestrova::sim
