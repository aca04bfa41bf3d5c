// kestrova-ingest-bench: how fast the daemon lands PushData, and how close
// its CPU cost comes to the cost of the work itself.
//
// The daemon (bin/kestrova-transport beside this program) runs with a target
// file in /dev/shm. Senders replay PushData requests encoded before the clock
// starts, so the sender's compression costs nothing to the receiver: 1 MiB
// blocks, 8 per request, half of them all-zero, the data blocks cut from real
// files of this machine (/usr/lib, /usr/share). Two workloads, raw and
// zlib level 1, each with 1 and 2 parallel senders (--senders). For each run
// it reports logical MB/s, the daemon's CPU seconds per GiB (utime + stime
// from /proc/<pid>/stat), its peak RSS (VmHWM, reset to the current RSS
// before each run, so buffers the daemon keeps warm from earlier runs count),
// and the in-process ceiling measured on the same bytes in this run: MD5 +
// inflate (libdeflate) + pwrite, plus a TLS receive of the same frames over
// loopback, with the ratio of the daemon's CPU to the ceiling's.
//
//   kestrova-ingest-bench [--gib N] [--senders 1,2,8]
//   kestrova-ingest-bench --micro [--benchmark_filter=...]   micro-benchmarks
//
// Quote ratios rather than absolute figures: these machines are shared.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "net/selfsigned.h"
#include "net/tls.h"
#include "sim/blocks.h"
#include "sim/conductor.h"
#include "sim/control.h"
#include "sim/image.h"
#include "sim/packer.h"
#include "sim/server.h"
#include "wire/buffer.h"
#include "wire/codes.h"
#include "wire/frame.h"
#include "wire/push_data_view.h"
#include "wire/records.h"

namespace kestrova::bench {
namespace {

// The 64-bit type matters: offsets such as (r * kBlocksPerRequest + b) * kMiB are computed in it
// and would overflow an int from 2 GiB on.
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
// One request covers 8 MiB of the volume. RunIngest rounds the run size to a multiple of that,
// since Build makes whole requests only.
constexpr int kBlocksPerRequest = 8;
// The task ID and the volume path are baked into the frames before any task exists, so set-up,
// snapshot, progress wait and removal must use these same two values in every run.
const char kTask[] = "bench";
const char kVolume[] = "/dev/sda";

// Being noreturn lets the Must helpers read a value straight after the check.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "kestrova-ingest-bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result by moving the value out, or ends the program with `what` naming the step that
// failed.
template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().text());
  return std::move(r).value();
}
void Must(Status s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().text());
}

// Counts the calling thread only, so a difference is meaningful only when both readings come from
// the same thread. Time spent blocked, for example in accept, adds nothing.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ------------------------------------------------------------ the workload

// `bytes` of real file content, half from each root, in 1 MiB blocks.
std::vector<std::string> RealBlocks(int64_t bytes) {
  std::vector<std::string> blocks;
  // Bytes left over from one file stay here and are joined by the next file's, across both roots,
  // so a block may span many small files and none is padded.
  std::string cur;
  for (const char* root : {"/usr/lib", "/usr/share"}) {
    // The goal is cumulative. For 512 MiB the walk of /usr/lib stops at 256 blocks and /usr/share
    // fills up to 512, which also makes up for a /usr/lib that holds less than its half.
    const int64_t want = std::string(root) == "/usr/lib" ? bytes / 2 : bytes;
    std::error_code ec;
    auto it = std::filesystem::recursive_directory_iterator(
        root, std::filesystem::directory_options::skip_permission_denied, ec);
    // The error_code forms keep the walk from throwing; a root that cannot be opened or advanced
    // ends its own walk, and the blocks gathered so far are kept.
    for (; !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
      if (static_cast<int64_t>(blocks.size()) * kMiB >= want) break;
      // is_regular_file follows links, so the second test is what keeps a library from being read
      // again through each symlink to it.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      char buf[1 << 16];
      while (in && static_cast<int64_t>(blocks.size()) * kMiB < want) {
        // The last read of a file usually comes up short and fails the stream, but gcount still
        // gives the bytes it delivered, so they are appended before the loop ends.
        in.read(buf, sizeof buf);
        cur.append(buf, static_cast<size_t>(in.gcount()));
        // One test per read is enough: the remainder is always below 1 MiB and a read adds at most
        // 64 KiB, so at most one block can be complete.
        if (static_cast<int64_t>(cur.size()) >= kMiB) {
          blocks.push_back(cur.substr(0, kMiB));
          cur.erase(0, kMiB);
        }
      }
    }
  }
  // A machine with less than that under both roots repeats what it found.
  if (blocks.empty()) Die("no readable files under /usr/lib and /usr/share");
  // The copies are read from the growing vector itself, so the sequence wraps around: three blocks
  // A B C extended to eight become A B C A B C A B.
  for (size_t i = 0; static_cast<int64_t>(blocks.size()) * kMiB < bytes; ++i) {
    blocks.push_back(blocks[i]);
  }
  return blocks;
}

// Filled once by Build and only read afterwards, which lets several sender threads share the
// frames without a lock.
struct Workload {
  std::string name;
  bool compressed = false;
  std::vector<std::string> frames;  // encoded PushDataRequests
  // Volume bytes covered, all-zero blocks included, before any compression. This is the base of
  // the MB/s and per-GiB figures.
  int64_t logical = 0;
  // Sums the encoded messages alone, without the type and length that WriteTLV adds or the TLS
  // overhead.
  int64_t wire = 0;  // frame bytes
};

// Request r carries blocks 8r..8r+7; the odd ones are all-zero, the even
// ones the next real block.
Workload Build(const std::string& name, bool compressed,
               const std::vector<std::string>& data, int64_t logical) {
  Workload w;
  w.name = name;
  w.compressed = compressed;
  w.logical = logical;
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  // The division drops a remainder, so `logical` has to be a multiple of 8 MiB for the frames to
  // cover all of it.
  const int64_t requests = logical / (kBlocksPerRequest * kMiB);
  int64_t already = 0, carried = 0;
  // Counts data blocks across all requests. Verify steps through `data` the same way, so the two
  // must change together.
  size_t next = 0;
  for (int64_t r = 0; r < requests; ++r) {
    wire::PushDataRequest req;
    req.TaskID = kTask;
    req.SrcVolumePath = kVolume;
    for (int b = 0; b < kBlocksPerRequest; ++b) {
      wire::Data d;
      // Blocks are numbered through the whole volume: request 1, b = 2 is block 10 at offset 10
      // MiB, and it takes data[5] when there are that many real blocks.
      d.Offset = (r * kBlocksPerRequest + b) * kMiB;
      // The length on the volume, not that of Buf. It stays 1 MiB for compressed blocks, and
      // CeilingWork uses it as the room for the inflated output.
      d.Length = static_cast<int32_t>(kMiB);
      if (b % 2 == 1) {
        // Buf stays empty, so the block adds to `already` but nothing to `carried`.
        d.AllZero = true;
      } else {
        const std::string& block = data[next++ % data.size()];
        if (compressed) {
          // Sized to the worst case first, because libdeflate returns 0 when the output does not
          // fit; the second resize cuts the buffer to the bytes really produced.
          d.Buf.resize(libdeflate_zlib_compress_bound(c, block.size()));
          d.Buf.resize(libdeflate_zlib_compress(c, block.data(), block.size(),
                                                d.Buf.data(), d.Buf.size()));
        } else {
          d.Buf = block;
        }
      }
      already += d.Length;
      carried += static_cast<int64_t>(d.Buf.size());
      req.Datas.push_back(std::move(d));
    }
    // Both totals run over the whole workload and include this request: AlreadySend is 8 MiB in
    // the first request and 16 MiB in the second. They are fixed in the frame, so a replay repeats
    // them exactly.
    req.AlreadySend = already;
    req.CompressedSend = compressed ? carried : already;
    // Taken once each Buf has its final content, so for zlib the blocks are already compressed
    // when they are hashed.
    req.MD5 = sim::GetMD5(req.Datas);
    w.frames.push_back(Must(req.Marshal(), "encode request"));
    w.wire += static_cast<int64_t>(w.frames.back().size());
  }
  libdeflate_free_compressor(c);
  return w;
}

// --------------------------------------------------------------- the daemon

struct ProcStats {
  double cpu = 0;       // utime + stime, seconds
  int64_t hwm_kib = 0;  // VmHWM
};

// Reads the counters of the whole process, all its threads together. Replay takes one reading
// before and one after a run and uses the difference for CPU, but the later reading alone for the
// peak.
ProcStats ReadProc(pid_t pid) {
  ProcStats s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the command name (which may hold spaces) start at field 3.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  // f[0] is field 3, so field n sits at f[n - 3].
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), {});
  if (f.size() > 13) {
    // The kernel gives these times in clock ticks. At 100 ticks per second, 250 user and 50 system
    // ticks make 3 seconds.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;  // fields 14 and 15
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is padded with blanks and followed by a unit; stoll skips the blanks and stops at
    // the unit.
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kib = std::stoll(line.substr(6));
  }
  return s;
}

// Peak RSS starts again from the current RSS.
void ResetPeak(pid_t pid) {
  // The temporary stream is flushed and closed at the end of this statement, so the reset has
  // taken place when the function returns.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// Owns the daemon process: the constructor returns only when the daemon reports that it is up, and
// the destructor stops it and waits for it. The configuration passed in must send the log to
// transport.log in `dir`, because that file is polled for the ready message.
class Daemon {
 public:
  Daemon(const std::string& bin, const std::string& dir,
         const std::string& conf)
      : dir_(dir) {
    std::fflush(stdout);  // or the child's freopen repeats our buffered lines
    pid_ = fork();
    if (pid_ < 0) Die("fork failed");
    if (pid_ == 0) {
      (void)!freopen((dir + "/stdout").c_str(), "w", stdout);
      (void)!freopen((dir + "/stderr").c_str(), "w", stderr);
      execl(bin.c_str(), bin.c_str(), "-config", conf.c_str(),
            static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit skips the exit handlers and stdio flushing that belong
      // to the parent's copy of this process.
      _exit(127);
    }
    // 400 tries, 25 ms apart, give the daemon about ten seconds to start.
    for (int i = 0; i < 400; ++i) {
      std::ifstream log(dir + "/transport.log");
      std::string text((std::istreambuf_iterator<char>(log)), {});
      if (text.find("\"Listening for signals\"") != std::string::npos) return;
      int st;
      // WNOHANG returns 0 while the child is running, so this costs no waiting. A daemon that
      // quits early, or an exec that failed, is reported at once with its stderr instead of after
      // the full ten seconds.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        std::ifstream err(dir + "/stderr");
        Die("daemon exited: " +
            std::string((std::istreambuf_iterator<char>(err)), {}));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Die("daemon did not start");
  }
  ~Daemon() {
    // Without a child there is nothing to stop, and kill would read 0 or -1 as a whole group of
    // processes rather than one.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    // Waiting for the end matters to RunIngest, which removes the daemon's directories right after
    // this destructor.
    waitpid(pid_, &st, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// ------------------------------------------------------------ the ceiling

struct Ceiling {
  // CPU seconds for a whole workload, not yet per GiB. CeilingWork adds to the first three block
  // by block; `tls` comes from TlsReceiveCpu.
  double md5 = 0, inflate = 0, pwrite = 0, tls = 0;
  double total() const { return md5 + inflate + pwrite + tls; }
};

// Hashes the Buf bytes of all blocks in order as one stream, as carried, so compressed blocks are
// hashed compressed and an empty Buf adds nothing. `out` needs room for the digest; callers pass
// EVP_MAX_MD_SIZE bytes.
void Md5Into(const std::vector<wire::DataView>& datas, unsigned char* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (const auto& d : datas) EVP_DigestUpdate(ctx, d.Buf.data(), d.Buf.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
}

// A file of `size` zero bytes, every page of it written once already. On
// these VMs the first write into a fresh tmpfs page costs several times the
// copy itself (even after fallocate), a cost of the machine rather than of
// the receiver that would otherwise dominate the pwrite figures and vary
// from run to run; both the daemon's target and the ceiling's file get it.
void Preallocate(const std::string& path, int64_t size) {
  UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) Die("cannot create " + path);
  const std::string zeros(kMiB, '\0');
  for (int64_t off = 0; off < size; off += kMiB) {
    // The last piece may be shorter: 2.5 MiB is written as 1, 1 and 0.5 MiB.
    const size_t n = static_cast<size_t>(std::min(kMiB, size - off));
    if (::pwrite(fd.get(), zeros.data(), n, off) != static_cast<ssize_t>(n)) {
      Die("cannot write " + path);
    }
  }
}

// MD5 + inflate + pwrite of every frame on this thread, into a preallocated
// file.
void CeilingWork(const Workload& w, const std::string& path, Ceiling* c) {
  Preallocate(path, w.logical);
  // Opened without O_TRUNC, which would throw away the pages Preallocate has just paid for.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) Die("cannot open " + path);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // Reused for every block; 1 MiB is enough because Build gives each block exactly that length.
  std::string out(kMiB, '\0');
  wire::PushDataView view;
  unsigned char sum[EVP_MAX_MD_SIZE];
  for (const auto& frame : w.frames) {
    // Decoding stays outside the timed part, so its cost is not in the ceiling.
    Must(wire::DecodePushData(frame, &view), "decode");
    double t0 = ThreadCpu();
    Md5Into(view.Datas, sum);
    double t1 = ThreadCpu();
    c->md5 += t1 - t0;
    for (const auto& data : view.Datas) {
      // The file already reads as zeros there, so such a block costs neither inflate nor pwrite.
      if (data.AllZero) continue;
      // A raw block is written straight from the frame; a compressed one is redirected to the
      // inflated bytes in `out` below.
      std::string_view bytes = data.Buf;
      if (w.compressed) {
        double a = ThreadCpu();
        size_t n = 0;
        // Passing &n lets a block that inflates to less than Length succeed and reports its real
        // size; output larger than Length is an error.
        if (libdeflate_zlib_decompress(
                d, data.Buf.data(), data.Buf.size(), out.data(),
                static_cast<size_t>(data.Length), &n) != LIBDEFLATE_SUCCESS) {
          Die("inflate failed");
        }
        bytes = std::string_view(out.data(), n);
        c->inflate += ThreadCpu() - a;
      }
      double a = ThreadCpu();
      // pwrite may take only part of the data, so the rest is written at an offset moved on by
      // what is done.
      for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done,
                             data.Offset + static_cast<off_t>(done));
        if (n <= 0) Die("pwrite failed");
        done += static_cast<size_t>(n);
      }
      c->pwrite += ThreadCpu() - a;
    }
  }
  libdeflate_free_decompressor(d);
  ::unlink(path.c_str());
}

// The receiving thread's CPU for one TLS connection per frame (handshake,
// read of the whole frame, a small answer), as the daemon receives them.
double TlsReceiveCpu(const Workload& w, const std::string& pem) {
  auto server = Must(net::TlsContext::NewServer(pem, ""), "server context");
  auto client = Must(net::TlsContext::NewClient(pem), "client context");
  // Port "0" lets the kernel pick a free port, which Addr then reports. Listening starts before
  // either side runs, so the first dial does not depend on the thread having reached Accept.
  auto listener =
      Must(net::Listener::Listen("127.0.0.1", "0", server), "listen");
  const std::string addr = listener->Addr();
  double cpu = 0;
  std::thread receiver([&] {
    wire::Buffer buf;
    // Encoded before the clock starts, so that only sending the answer is counted.
    const std::string answer = wire::PushDataResponse{}.Marshal().value();
    // Read inside the receiving thread, since ThreadCpu sees only its caller; the dialling side's
    // handshakes and encryption stay out of the figure.
    double t0 = ThreadCpu();
    // Both sides loop over the same frames with one connection each. If the counts differed, one
    // side would wait for the other forever.
    for (size_t i = 0; i < w.frames.size(); ++i) {
      auto conn = Must(listener->Accept(), "accept");
      Must(wire::ReadType(*conn), "read type");
      Must(wire::ReadLV(*conn, &buf), "read value");
      Must(wire::WriteTLV(*conn, wire::kPushDataResponse, answer), "answer");
    }
    cpu = ThreadCpu() - t0;
  });
  for (const auto& frame : w.frames) {
    auto conn = Must(net::Dial(addr, *client), "dial");
    Must(wire::WriteTLV(*conn, wire::kPushDataRequest, frame), "send");
    Must(wire::ReadType(*conn), "read answer");
    Must(wire::ReadLV(*conn), "read answer");
  }
  // The join also makes `cpu` readable here, as the receiver writes it just before it ends.
  receiver.join();
  return cpu;
}

// ------------------------------------------------------------------- runs

struct RunResult {
  // Wall-clock time from before the first sender starts until the last one has its final answer.
  double seconds = 0;
  double cpu = 0;
  int64_t hwm_kib = 0;
};

// Sends every frame once, spread over `senders` threads, each request on a new connection that is
// answered before the thread takes its next one. Any failure ends the program, so a returned
// result stands for a complete run.
RunResult Replay(const Workload& w, int senders, const std::string& addr,
                 const std::shared_ptr<net::TlsContext>& ctx, pid_t daemon) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::string error;
  std::mutex mu;
  // The reset comes before the first reading and outside the clock, so the peak read at the end
  // belongs to this run.
  ResetPeak(daemon);
  ProcStats before = ReadProc(daemon);
  auto t0 = std::chrono::steady_clock::now();
  auto send = [&] {
    // fetch_add gives each index to exactly one thread, so a faster sender simply takes more
    // frames. With several senders requests may arrive out of order. Once `failed` is set, the
    // others finish the request in hand and stop.
    for (size_t i; (i = next.fetch_add(1)) < w.frames.size() && !failed;) {
      auto conn = net::Dial(addr, *ctx);
      Status st =
          conn ? wire::WriteTLV(**conn, wire::kPushDataRequest, w.frames[i])
               : conn.error();
      wire::PushDataResponse resp;
      if (st) {
        auto type = wire::ReadType(**conn);
        auto value =
            type ? wire::ReadLV(**conn) : Result<std::string>(type.error());
        // The first problem wins: no answer, then an answer that does not decode, then an error
        // code from the daemon itself.
        if (!value)
          st = value.error();
        else if (auto u = resp.Unmarshal(*value); !u)
          st = u.error();
        else if (resp.ErrCode != 0)
          st = Error(fmt::format("ErrCode {}: {}", resp.ErrCode, resp.ErrMsg));
      }
      if (!st) {
        // The lock guards the error text only. If several senders fail, the last text stays; it is
        // read after the joins.
        std::lock_guard lock(mu);
        error = st.error().text();
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) threads.emplace_back(send);
  for (auto& t : threads) t.join();
  RunResult r;
  // The clock stops before /proc is read, so that reading is not part of the run time.
  r.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  ProcStats after = ReadProc(daemon);
  if (failed) Die("PushData failed: " + error);
  r.cpu = after.cpu - before.cpu;
  r.hwm_kib = after.hwm_kib;
  return r;
}

// Every data block landed where it belongs and every zero block is zero.
void Verify(const std::string& target, const std::vector<std::string>& data,
            int64_t logical) {
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  std::string buf(kMiB, '\0');
  const std::string zero(kMiB, '\0');
  size_t next = 0;
  for (int64_t b = 0; b < logical / kMiB; ++b) {
    // A read that returns less than a full block counts as a failure, so a target that ends early
    // is caught here.
    if (::pread(fd.get(), buf.data(), kMiB, b * kMiB) != kMiB)
      Die("short target");
    // Mirrors the layout from Build: block 6 must equal data[3] and block 7 must be zero, with the
    // index wrapping when there are fewer real blocks.
    const std::string& want = b % 2 == 1 ? zero : data[next++ % data.size()];
    if (buf != want) Die(fmt::format("target differs in block {}", b));
  }
}

int RunIngest(int argc, char** argv) {
  double gib = 1;
  std::vector<int> senders = {1, 2};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last without its value fails this test and ends up in the unknown-option
    // branch.
    if (a == "--gib" && i + 1 < argc) {
      gib = std::stod(argv[++i]);
    } else if (a == "--senders" && i + 1 < argc) {
      senders.clear();
      std::stringstream ss(argv[++i]);
      for (std::string n; std::getline(ss, n, ',');)
        senders.push_back(std::stoi(n));
    } else {
      Die("unknown option " + a +
          " (see the comment at the top of ingest_bench.cc)");
    }
  }
  // A write to a connection the peer has closed then returns an error that can be reported,
  // instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  // Rounded down to whole requests: --gib 0.01 is 10737418 bytes, which becomes one request of
  // 8388608.
  const int64_t logical =
      static_cast<int64_t>(gib * static_cast<double>(kGiB)) /
      (kBlocksPerRequest * kMiB) * (kBlocksPerRequest * kMiB);
  // Found through the running executable, so the working directory does not matter.
  const std::string bin =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() /
      "kestrova-transport";
  if (!std::filesystem::exists(bin)) Die("missing " + bin);

  // mkdtemp writes the final name into its argument, so these must be writable arrays rather than
  // literals.
  char work_tmpl[] = "/tmp/kestrova-bench-XXXXXX";
  char shm_tmpl[] = "/dev/shm/kestrova-bench-XXXXXX";
  if (!mkdtemp(work_tmpl) || !mkdtemp(shm_tmpl))
    Die("cannot create temporary directories");
  const std::string work = work_tmpl, shm = shm_tmpl;
  // Declared ahead of the conductor, the packer and the daemon, so it is destroyed after them and
  // the directories go once the daemon has ended.
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(a, ec);
      std::filesystem::remove_all(b, ec);
    }
  } cleanup{work, shm};
  const std::string pem = work + "/transport.pem", target = shm + "/target.img";
  // The one certificate serves every party here and is also the CA in the daemon's configuration;
  // its names match the loopback address everyone dials.
  Must(net::WriteSelfSignedPem(pem, {"127.0.0.1", "localhost"}), "certificate");

  std::printf(
      "== preparing %s logical per run: 1 MiB blocks, %d per request, half "
      "all-zero\n",
      fmt::format("{:.2f} GiB", static_cast<double>(logical) / kGiB).c_str(),
      kBlocksPerRequest);
  std::fflush(stdout);
  // Half the size is enough, because every second block is zero: a 1 GiB run needs 512 real
  // blocks.
  const auto data = RealBlocks(logical / 2);
  std::vector<Workload> workloads;
  workloads.push_back(Build("raw", false, data, logical));
  workloads.push_back(Build("zlib-1", true, data, logical));
  for (const auto& w : workloads) {
    std::printf(
        "   %-7s %zu requests, %.1f MiB on the wire (%.0f%% of logical)\n",
        w.name.c_str(), w.frames.size(), static_cast<double>(w.wire) / kMiB,
        100.0 * static_cast<double>(w.wire) / static_cast<double>(logical));
  }

  auto conductor = Must(sim::Conductor::Start(pem), "conductor");
  auto packer = Must(sim::PackerAgent::Start(pem, pem), "packer agent");
  // The daemon's own port: bind, read, release.
  std::string rpc_port;
  {
    auto l = Must(net::Listener::Listen("127.0.0.1", "0",
                                        Must(sim::ServerContext(pem), "ctx")),
                  "free port");
    rpc_port = l->Addr().substr(l->Addr().rfind(':') + 1);
  }
  {
    // The inner scope closes the file, and so flushes it, before the daemon reads it.
    std::ofstream conf(work + "/transport.conf");
    conf << "bind-address = \"127.0.0.1\"\n"
         << "rpc-port = \"" << rpc_port << "\"\n"
         << "conductor-port = \"" << conductor->Port() << "\"\n"
         << "packer-port = \"" << packer->Port() << "\"\n"
         << "https-certificate = \"" << pem << "\"\n"
         << "ca-certificate = \"" << pem << "\"\n"
         << "log-file = \"" << work << "/transport.log\"\n"
         << "log-level = \"info\"\n"
         << "tasks-dir = \"" << work << "/tasks\"\n"
         << "unmapped-device-dir = \"" << shm << "\"\n"
         << "setfiles-path = \"\"\n";
  }
  std::filesystem::create_directories(work + "/tasks");
  // Started after the conductor and the packer, whose ports are in its configuration. The
  // constructor waits for readiness, so the control client below can be created at once.
  Daemon daemon(bin, work, work + "/transport.conf");
  const std::string addr = "127.0.0.1:" + rpc_port;
  auto control = Must(sim::TransportControl::New(pem, addr), "control");
  auto ctx = Must(sim::ClientContext(pem), "client context");

  struct Row {
    std::string workload;
    int senders;
    RunResult run;
    Ceiling ceiling;
    int64_t request_bytes;
  };
  std::vector<Row> rows;
  for (const auto& w : workloads) {
    std::printf("== ceiling for %s (in-process, one thread)\n", w.name.c_str());
    std::fflush(stdout);
    Ceiling ceiling;
    // Measured once per workload; all its sender counts are compared with the same figures.
    CeilingWork(w, shm + "/ceiling.img", &ceiling);
    ceiling.tls = TlsReceiveCpu(w, pem);
    for (int n : senders) {
      std::printf("== %s, %d sender(s)\n", w.name.c_str(), n);
      std::fflush(stdout);
      // A fresh, preallocated target each run, like the ceiling's file.
      std::filesystem::remove(target);
      // Has to come before set-up, which names this file as the volume's mapped device.
      Preallocate(target, logical);
      wire::SetupTaskTransportRequest setup;
      setup.TaskID = kTask;
      setup.HostOsType = "linux";
      setup.Agent = true;
      wire::VolumeInfo v;
      v.Path = kVolume;
      v.Type = "disk";
      v.Capacity = logical;
      v.UseType = "root";
      v.MountPoint = "/";
      v.MappedDevice = target;
      setup.VolumeInfos.push_back(v);
      // Must catches a call that failed; this catches a call that was answered with an error code.
      auto check = [](const char* step, int32_t code, const std::string& msg) {
        if (code != 0) Die(fmt::format("{}: ErrCode {}: {}", step, code, msg));
      };
      auto s = Must(control.Setup(setup), "set-up");
      check("set-up", s.ErrCode, s.ErrMsg);
      wire::CreateTransportSnapshotRequest snap;
      snap.TaskID = kTask;
      snap.HostAddr = "127.0.0.1";
      snap.SnapshotTimes = 1;
      snap.Compressed = w.compressed;
      snap.Agent = true;
      snap.SrcVolumePaths = {kVolume};
      auto sn = Must(control.Snapshot(snap), "snapshot");
      check("snapshot", sn.ErrCode, sn.ErrMsg);
      wire::PushMsgRequest size;
      size.TaskID = kTask;
      size.CodeValue = std::to_string(logical);
      auto pm = Must(control.PushMsg(size), "snapshot size");
      check("snapshot size", pm.ErrCode, pm.ErrMsg);

      RunResult r = Replay(w, n, addr, ctx, daemon.pid());
      // For 1 GiB the awaited progress text is "100,0,1073741824". Waiting for it before the
      // removal shows that the daemon reported the whole size as done; the wait is not part of the
      // run time.
      if (!conductor->WaitForProgress(kTask, fmt::format("100,0,{}", logical),
                                      std::chrono::seconds(30))) {
        Die("the conductor never got 100 %");
      }
      wire::RemoveTaskTransportRequest rm;
      rm.TaskID = kTask;
      rm.Agent = true;
      auto rr = Must(control.Remove(rm), "removal");
      check("removal", rr.ErrCode, rr.ErrMsg);
      // The read-back comes after the measurement, so it affects neither the time nor the CPU
      // figure.
      Verify(target, data, logical);
      int64_t biggest = 0;
      for (const auto& f : w.frames)
        biggest = std::max<int64_t>(biggest, f.size());
      rows.push_back({w.name, n, r, ceiling, biggest});
    }
  }
  std::filesystem::remove(target);

  const double gibs = static_cast<double>(logical) / kGiB;
  std::printf(
      "\npeak RSS: the daemon's VmHWM during the run, counting the request "
      "buffers it keeps warm from earlier runs\n");
  std::printf("\n%-8s %7s %12s %14s %14s %7s %10s %10s\n", "workload",
              "senders", "logical MB/s", "recv CPU s/GiB", "ceil CPU s/GiB",
              "ratio", "peak RSS", "RSS bound");
  for (const auto& r : rows) {
    const double recv = r.run.cpu / gibs, ceil = r.ceiling.total() / gibs;
    // 64 MiB plus two buffers of the largest request per sender. A raw request carries about 4
    // MiB, so two senders give about 80 MiB. The figure is only printed beside the peak, not
    // enforced.
    const double bound_mib =
        64 + 2.0 * r.senders * static_cast<double>(r.request_bytes) / kMiB;
    std::printf("%-8s %7d %12.0f %14.3f %14.3f %7.2f %7.1f MiB %6.0f MiB\n",
                r.workload.c_str(), r.senders,
                static_cast<double>(logical) / 1e6 / r.run.seconds, recv, ceil,
                recv / ceil, static_cast<double>(r.run.hwm_kib) / 1024,
                bound_mib);
  }
  std::printf(
      "\nceiling components, CPU s/GiB of logical data (every target page "
      "written once before the clock starts, on both sides):\n");
  for (const auto& r : rows) {
    // Rows of one workload share a ceiling, so only those with the first sender count are printed.
    if (r.senders != rows.front().senders) continue;
    std::printf(
        "   %-7s md5 %.3f  inflate %.3f  pwrite %.3f  tls receive %.3f\n",
        r.workload.c_str(), r.ceiling.md5 / gibs, r.ceiling.inflate / gibs,
        r.ceiling.pwrite / gibs, r.ceiling.tls / gibs);
  }
  std::printf("\ntargets (not asserted):\n");
  for (const auto& w : workloads) {
    // These point into `rows`, which no longer grows. They stay null when --senders left out that
    // count, and the matching line is then skipped.
    const Row* one = nullptr;
    const Row* two = nullptr;
    for (const auto& r : rows) {
      if (r.workload != w.name) continue;
      if (r.senders == 1) one = &r;
      if (r.senders == 2) two = &r;
    }
    if (one) {
      const double ratio = one->run.cpu / one->ceiling.total();
      std::printf("   %-7s receiver CPU / ceiling %.2f (target <= 1.15): %s\n",
                  w.name.c_str(), ratio, ratio <= 1.15 ? "met" : "not met");
    }
    if (one && two) {
      // Both runs move the same bytes, so the ratio of times is the ratio of throughputs: 4 s
      // against 2.5 s gives 1.6, which meets the target.
      const double scale = one->run.seconds / two->run.seconds;
      std::printf(
          "   %-7s 2 senders / 1 sender throughput %.2f (target >= 1.5): %s\n",
          w.name.c_str(), scale, scale >= 1.5 ? "met" : "not met");
    }
  }
  return 0;
}

// ------------------------------------------------------- micro-benchmarks

const std::string& RealMiB() {
  // RealBlocks returns at least the four blocks asked for, so index 2 exists; the first two are
  // meant to come from /usr/lib, which makes this one normally the first completed under
  // /usr/share.
  static const std::string block = RealBlocks(4 * kMiB)[2];
  return block;
}

const std::string& DeflatedMiB() {
  // Compressed once at level 1, as in the zlib workload, and shared by both inflate benchmarks so
  // that they work on identical input.
  static const std::string z = [] {
    libdeflate_compressor* c = libdeflate_alloc_compressor(1);
    std::string out(libdeflate_zlib_compress_bound(c, kMiB), '\0');
    out.resize(libdeflate_zlib_compress(c, RealMiB().data(), kMiB, out.data(),
                                        out.size()));
    libdeflate_free_compressor(c);
    return out;
  }();
  return z;
}

void BM_MD5(benchmark::State& state) {
  // One block at offset 0, not all-zero, so the loop measures the same Md5Into that the ceiling
  // uses.
  std::vector<wire::DataView> one = {
      {0, static_cast<int32_t>(kMiB), false, RealMiB()}};
  unsigned char sum[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    Md5Into(one, sum);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_MD5);

void BM_InflateLibdeflate(benchmark::State& state) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::string out(kMiB, '\0');
  const std::string& z = DeflatedMiB();
  for (auto _ : state) {
    size_t n = 0;
    libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(),
                               &n);
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  // Counts the inflated output, not the compressed input, so the rate compares directly with the
  // other 1 MiB benchmarks.
  state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_InflateLibdeflate);

void BM_InflateZlib(benchmark::State& state) {
  std::string out(kMiB, '\0');
  const std::string& z = DeflatedMiB();
  for (auto _ : state) {
    // uncompress takes the room in `n` and returns the length in it, so it is set again for every
    // iteration.
    uLongf n = static_cast<uLongf>(out.size());
    uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
               reinterpret_cast<const Bytef*>(z.data()),
               static_cast<uLong>(z.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_InflateZlib);

void BM_DeflateLevel1(benchmark::State& state) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  std::string out(libdeflate_zlib_compress_bound(c, kMiB), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(libdeflate_zlib_compress(c, RealMiB().data(), kMiB,
                                                      out.data(), out.size()));
  }
  libdeflate_free_compressor(c);
  state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_DeflateLevel1);

// Decoding a raw request of 8 x 1 MiB (4 zero) into views, and into records.
const std::string& RawRequest() {
  // 8 MiB of logical size yields exactly one frame. With a single real block to draw from, its
  // four data blocks are identical.
  static const std::string frame =
      Build("raw", false, {RealMiB()}, 8 * kMiB).frames.front();
  return frame;
}

void BM_DecodePushDataView(benchmark::State& state) {
  // Kept across iterations, as CeilingWork does, whereas the record benchmark below builds a new
  // request each time.
  wire::PushDataView view;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire::DecodePushData(RawRequest(), &view));
  }
  // The rate is based on the encoded frame, about 4 MiB, since the zero blocks carry no data.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(RawRequest().size()));
}
BENCHMARK(BM_DecodePushDataView);

void BM_DecodePushDataRecord(benchmark::State& state) {
  for (auto _ : state) {
    wire::PushDataRequest req;
    benchmark::DoNotOptimize(req.Unmarshal(RawRequest()));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(RawRequest().size()));
}
BENCHMARK(BM_DecodePushDataRecord);

}  // namespace
}  // namespace kestrova::bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--micro") {
    // Moves the program name over "--micro" and then steps past the old first slot, so the library
    // sees a normal command line: "bench --micro --x" becomes "bench --x". This works only because
    // --micro must come first.
    argv[1] = argv[0];
    benchmark::Initialize(&--argc, ++argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  return kestrova::bench::RunIngest(argc, argv);
}
