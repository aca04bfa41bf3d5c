/*
 * Cuts volume files into request-sized chunks and pushes them to one transport from several sender
 * threads. StreamVolumes opens the files and builds the chunk list before any thread starts; from
 * then on both are only read, and senders claim chunks through one atomic index. Each sender
 * prepares one request while another is on the wire, then folds its private counts into the shared
 * stats under a mutex. The first error is kept and stops further chunks from being prepared.
 */
#include "sim/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/fd.h"
#include "peers/families.h"
#include "wire/codes.h"

namespace kestrova::sim {

Result<int64_t> TotalBytes(const std::vector<SourceVolume>& volumes) {
  int64_t total = 0;
  for (const auto& v : volumes) {
    struct stat st {};
    if (::stat(v.file.c_str(), &st) != 0)
      return SysError("stat", v.file, errno);
    total += st.st_size;
  }
  return total;
}

namespace {

// `volume` indexes both the volumes and the open descriptors, which share one order.
struct Chunk {
  size_t volume;
  int64_t offset;
  int64_t length;
};

// Fills the whole buffer or fails, looping because pread may return fewer bytes than asked. The
// explicit offset lets senders share a descriptor without sharing a file position. End of file
// before `len` bytes is an error, for instance when the file shrank after its size was taken.
Status ReadAt(int fd, const std::string& file, char* buf, int64_t len,
              int64_t off) {
  int64_t done = 0;
  while (done < len) {
    ssize_t n =
        ::pread(fd, buf + done, static_cast<size_t>(len - done), off + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", file, errno);
    }
    if (n == 0)
      return Error("read " + file + ": unexpected EOF", Errc::kUnexpectedEof);
    done += n;
  }
  return Ok();
}

}  // namespace

Result<StreamStats> StreamVolumes(std::shared_ptr<net::TlsContext> ctx,
                                  const std::string& addr,
                                  const std::string& task,
                                  const std::vector<SourceVolume>& volumes,
                                  const BlockOptions& opts, int streams,
                                  const std::function<void(int64_t)>& on_sent) {
  RETURN_IF_ERROR(Validate(opts));
  if (streams < 1) streams = 1;
  std::vector<UniqueFd> fds;
  std::vector<Chunk> chunks;
  // Widened before multiplying, so the product is computed in 64 bits. It must be above zero, or
  // the chunk loop would not advance.
  const int64_t per_request =
      int64_t{opts.block_size} * opts.blocks_per_request;
  for (size_t i = 0; i < volumes.size(); ++i) {
    UniqueFd fd(::open(volumes[i].file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return SysError("open", volumes[i].file, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return SysError("stat", volumes[i].file, errno);
    // With 4 MiB per request, a 10 MiB file gives offsets 0, 4 and 8 MiB with lengths 4, 4 and 2
    // MiB. An empty file gives no chunk, but its descriptor is still stored to keep the indexes
    // aligned.
    for (int64_t off = 0; off < st.st_size; off += per_request) {
      chunks.push_back({i, off, std::min(per_request, st.st_size - off)});
    }
    fds.push_back(std::move(fd));
  }

  peers::TransportClient client(std::move(ctx));
  SendCounters counters;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<Error> first_error;
  StreamStats stats;
  auto fail = [&](Error e) {
    std::lock_guard lock(mu);
    if (!first_error) first_error = std::move(e);
    failed = true;
  };

  auto start = std::chrono::steady_clock::now();
  // Each stream reads and encodes its next request (zero detection,
  // compression, MD5) while the current one is on the wire and the
  // transport works on it: a source agent that waited for the answer first
  // would measure its own encoding, not the transport.
  struct Prepared {
    const Chunk* chunk = nullptr;  // none: no chunk left
    std::optional<Error> error;
  };
  auto sender = [&] {
    BlockEncoder encoder(opts);
    StreamStats mine;
    // Two requests per stream, reused: one on the wire while the other is
    // prepared. Only one prepare runs at a time per stream, so the encoder is
    // never shared.
    EncodedRequest slots[2];
    auto prepare = [&](EncodedRequest* out) -> Prepared {
      Prepared p;
      // Each index goes to one caller; with three chunks, the fourth claim gets 3 and ends that
      // sender.
      const size_t i = next.fetch_add(1);
      if (i >= chunks.size() || failed) return p;
      p.chunk = &chunks[i];
      const Chunk& c = *p.chunk;
      const SourceVolume& vol = volumes[c.volume];
      const int fd = fds[c.volume].get();
      auto read = [&](char* dst, size_t n, int64_t off) {
        return ReadAt(fd, vol.file, dst, static_cast<int64_t>(n), off);
      };
      if (auto st =
              encoder.Encode(task, vol.path, c.offset, c.length, read, out);
          !st) {
        // The chunk stays set beside the error, since a null chunk means the work is done and
        // would hide the failure.
        p.error = st.error();
      }
      return p;
    };
    int slot = 0;
    std::future<Prepared> ahead =
        std::async(std::launch::async, prepare, &slots[slot]);
    for (;;) {
      Prepared cur = ahead.get();
      if (cur.chunk == nullptr) break;
      if (cur.error) {
        fail(*cur.error);
        break;
      }
      EncodedRequest& req = slots[slot];
      // `req` still names the slot being sent, so the next prepare writes to the other one.
      slot ^= 1;
      ahead = std::async(std::launch::async, prepare, &slots[slot]);
      const SourceVolume& vol = volumes[cur.chunk->volume];
      counters.Stamp(req, opts.compress);
      auto resp = client.CallPushDataRaw(addr, wire::kPushDataRequest,
                                         req.value.view());
      if (!resp) {
        fail(resp.error());
        break;
      }
      if (resp->ErrCode != 0) {
        fail(Errorf(Errc::kInvalid, "PushData {}@{}: ErrCode {}: {}", vol.path,
                    cur.chunk->offset, resp->ErrCode, resp->ErrMsg));
        break;
      }
      ++mine.requests;
      mine.logical += req.logical;
      mine.carried += req.carried;
      mine.zero_blocks += req.zero_blocks;
      mine.data_blocks += req.data_blocks;
      // Runs without `mu` held, so with several streams the callback can overlap itself.
      if (on_sent) on_sent(req.logical);
    }
    // A request prepared but not sent (after a failure) is dropped; its
    // preparation ends before the stream does.
    if (ahead.valid()) ahead.wait();
    std::lock_guard lock(mu);
    stats.requests += mine.requests;
    stats.logical += mine.logical;
    stats.carried += mine.carried;
    stats.zero_blocks += mine.zero_blocks;
    stats.data_blocks += mine.data_blocks;
  };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is itself a sender: four streams start three threads.
  for (int i = 1; i < streams; ++i) threads.emplace_back(sender);
  sender();
  for (auto& t : threads) t.join();
  stats.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  // The joins above make this read need no lock. Partial stats are discarded on failure.
  if (first_error) return *first_error;
  return stats;
}

}  // namespace kestrova::sim
