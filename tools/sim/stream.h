// The packer agent's data stream: every source volume read from a file and
// sent to a transport as PushData requests on N parallel connections.
//
// Thread-safety: StreamVolumes may run on several threads at once for
// different tasks; it starts and joins its own sender threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "net/tls.h"
#include "sim/blocks.h"

namespace kestrova::sim {

// A source volume: its path on the source (SrcVolumePath) and the file that
// holds its bytes.
struct SourceVolume {
  std::string path;
  std::string file;
};

struct StreamStats {
  int64_t requests = 0;
  int64_t logical = 0;  // bytes of the volumes, zero blocks included
  int64_t carried = 0;  // bytes of block data on the wire
  int64_t zero_blocks = 0;
  int64_t data_blocks = 0;
  double seconds = 0;
};

// The sum of the volume files' sizes: the snapshot size the source reports.
// Fails with the stat error of the first missing file.
Result<int64_t> TotalBytes(const std::vector<SourceVolume>& volumes);

// Sends every block of every volume to `addr` (code 22), `streams`
// connections at a time. Stops at the first failure and returns it: a call
// error, or "PushData <volume>@<offset>: ErrCode <n>: <msg>" (Errc::kInvalid)
// for an answer with a non-zero ErrCode. `on_sent` runs after each answered
// request with the logical bytes it carried (on sender threads).
Result<StreamStats> StreamVolumes(
    std::shared_ptr<net::TlsContext> ctx, const std::string& addr,
    const std::string& task, const std::vector<SourceVolume>& volumes,
    const BlockOptions& opts, int streams,
    const std::function<void(int64_t)>& on_sent = nullptr);

}  // namespace kestrova::sim
