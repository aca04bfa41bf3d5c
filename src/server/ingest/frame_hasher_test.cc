// FrameHasher must never give a digest that differs from hashing the decoded
// blocks, whatever the frame holds and however its bytes arrive.
#include "server/ingest/frame_hasher.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/ingest/inflate.h"
#include "server/ingest/md5.h"
#include "server/ingest/push_data.h"
#include "server/ingest/testing.h"
#include "wire/push_data_view.h"
#include "wire/records.h"

namespace kestrova::server::ingest {
namespace {

using testing::Zlib;

// A request of `blocks` blocks (every third all-zero), compressed with zlib
// when `compress` is set.
std::string Frame(int blocks, size_t block_size, bool compress = false) {
  wire::PushDataRequest req;
  req.TaskID = "t1";
  req.SrcVolumePath = "/dev/sda";
  req.AlreadySend = 42;
  for (int i = 0; i < blocks; ++i) {
    wire::Data d;
    d.Offset = i * static_cast<int64_t>(block_size);
    d.Length = static_cast<int32_t>(block_size);
    d.AllZero = i % 3 == 1;
    if (!d.AllZero) {
      d.Buf.resize(block_size);
      for (size_t j = 0; j < block_size; ++j)
        d.Buf[j] = static_cast<char>(i * 31 + j * 7);
      if (compress) d.Buf = Zlib(d.Buf);
    }
    req.Datas.push_back(std::move(d));
  }
  req.MD5 = GetMD5(req.Datas);
  auto bytes = req.Marshal();
  EXPECT_TRUE(bytes.has_value());
  return *bytes;
}

// Feeds `frame` to a hasher in pieces of at most `piece` bytes from another
// thread into `buf`, as a connection would, and returns what Finish gives for
// the frame's decoded blocks (`view`, pointing into `buf`); nullopt as well
// when the frame does not decode. Every block inflated ahead must be what the
// handler's own inflating gives.
std::optional<std::string> HashWhileArriving(const std::string& frame,
                                             size_t piece, std::string& buf,
                                             wire::PushDataView* view) {
  buf.assign(frame.size(), '\0');
  FrameHasher h(buf, kPushDataDatasField, FrameHasher::kInflateAheadLimit);
  std::thread feeder([&] {
    for (size_t got = 0; got < frame.size();) {
      const size_t n = std::min(piece, frame.size() - got);
      std::copy_n(frame.data() + got, n, buf.data() + got);
      got += n;
      h.Arrived(got);
    }
  });
  feeder.join();
  if (!wire::DecodePushData(buf, view)) return std::nullopt;
  auto md5 = h.Finish(view->Datas);
  for (const wire::DataView& d : view->Datas) {
    auto ahead = h.InflatedAhead(d);
    if (!ahead) continue;
    Inflater inflater;
    auto own = inflater.Inflate(d.Buf, d.Length);
    EXPECT_TRUE(own.has_value() && own->data == *ahead && own->size == d.Length)
        << "block at " << d.Offset << " inflated ahead differs";
  }
  return md5;
}

TEST(FrameHasherTest, DigestOfAWellFormedFrameMatchesHashingItsBlocks) {
  struct Case {
    int blocks;
    size_t block_size;
    size_t piece;
  };
  for (const Case& c :
       {Case{0, 0, 7}, Case{1, 1, 1}, Case{9, 4096, 1}, Case{8, 1 << 20, 16384},
        Case{5, 100000, 65536}, Case{3, 300, 1 << 30}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.blocks << " blocks of " << c.block_size << ", pieces of "
                 << c.piece);
    const std::string frame = Frame(c.blocks, c.block_size);
    std::string buf;
    wire::PushDataView view;
    auto md5 = HashWhileArriving(frame, c.piece, buf, &view);
    ASSERT_TRUE(md5.has_value());
    EXPECT_EQ(*md5, GetMD5(view.Datas));
    EXPECT_EQ(*md5, view.MD5);
  }
}

TEST(FrameHasherTest, AnAbortedFrameEndsTheWorkerWithoutADigest) {
  const std::string frame = Frame(4, 4096);
  std::string buf(frame.size(), '\0');
  FrameHasher h(buf, kPushDataDatasField);
  std::copy_n(frame.data(), frame.size() / 2, buf.data());
  h.Arrived(frame.size() / 2);
  h.Abort();
  EXPECT_FALSE(h.Finish({}).has_value());
}

TEST(FrameHasherTest, OtherBlocksThanTheHashedOnesGetNoDigest) {
  const std::string frame = Frame(4, 512);
  std::string buf;
  wire::PushDataView view;
  ASSERT_TRUE(HashWhileArriving(frame, 100, buf, &view).has_value());

  buf = frame;
  FrameHasher h(buf, kPushDataDatasField);
  h.Arrived(buf.size());
  ASSERT_TRUE(wire::DecodePushData(buf, &view));
  auto fewer = view.Datas;
  fewer.pop_back();
  EXPECT_FALSE(h.Finish(fewer).has_value());
}

// Random damage to a frame: whenever the damaged frame still decodes, a
// digest from the hasher is the digest of the decoded blocks (a repeated Buf,
// unknown fields, lengths that now straddle entries), and what it inflated
// ahead is what the handler would inflate.
TEST(FrameHasherTest, NeverDisagreesWithTheDecoderOnDamagedFrames) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed blocks" : "raw blocks");
    const std::string frame = Frame(6, 40, compress);
    std::mt19937 rng(20261215);
    int decoded = 0;
    int followed = 0;
    for (int i = 0; i < 3000; ++i) {
      std::string damaged = frame;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        const size_t at = rng() % damaged.size();
        switch (rng() % 3) {
          case 0:
            damaged[at] = static_cast<char>(rng());
            break;
          case 1:
            damaged.erase(at, 1 + rng() % 8);
            break;
          default:
            damaged.insert(
                at, damaged.substr(rng() % damaged.size(), 1 + rng() % 12));
            break;
        }
      }
      if (damaged.empty()) continue;
      std::string buf;
      wire::PushDataView view;
      auto md5 = HashWhileArriving(damaged, 1 + rng() % 64, buf, &view);
      if (!wire::DecodePushData(damaged, &view)) continue;
      ++decoded;
      if (!md5) continue;
      ++followed;
      ASSERT_EQ(*md5, GetMD5(view.Datas)) << "damage round " << i;
    }
    // The damage must leave some frames decodable for the check to mean much.
    EXPECT_GT(decoded, 100);
    EXPECT_GT(followed, 50);
  }
}

// Whatever a block holds, the worker's output is the handler's own: given
// only for a stream that inflates to exactly its Length, within the bounds.
TEST(FrameHasherTest, InflatesAheadExactlyWhatTheHandlerWouldInflate) {
  constexpr size_t kLimit = 3 << 20;
  struct Case {
    const char* what;
    std::string plain;
    std::string stored;  // empty: Zlib(plain)
    int64_t length;      // -1: plain.size()
    bool ahead;
  };
  const std::string mib(1 << 20, 'k');
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += std::to_string(i * 7919);
  std::string corrupt = Zlib(text);
  corrupt[corrupt.size() / 2] ^= 0x55;
  const std::vector<Case> cases = {
      {"compressed text", text, "", -1, true},
      {"raw block (stored size is its Length)", text, text, -1, false},
      {"corrupt stream", text, corrupt, -1, false},
      {"stream longer than its Length", text, "", 1000, false},
      {"stream shorter than its Length", text, "", 400000, false},
      {"compressed MiB", mib, "", -1, true},
      {"compressed MiB", mib, "", -1, true},
      {"beyond the request's bound", mib, "", -1, false},
      {"small block still within the bound", "abc", "", -1, true},
  };
  wire::PushDataRequest req;
  req.TaskID = "t1";
  req.SrcVolumePath = "/dev/sda";
  for (size_t i = 0; i < cases.size(); ++i) {
    wire::Data d;
    d.Offset = static_cast<int64_t>(i) << 20;
    d.Buf = cases[i].stored.empty() ? Zlib(cases[i].plain) : cases[i].stored;
    d.Length = static_cast<int32_t>(cases[i].length < 0 ? cases[i].plain.size()
                                                        : cases[i].length);
    req.Datas.push_back(std::move(d));
  }
  req.MD5 = GetMD5(req.Datas);
  const std::string frame = req.Marshal().value();

  std::string buf(frame.size(), '\0');
  FrameHasher h(buf, kPushDataDatasField, kLimit);
  std::thread feeder([&] {
    for (size_t got = 0; got < frame.size();) {
      const size_t n = std::min<size_t>(8191, frame.size() - got);
      std::copy_n(frame.data() + got, n, buf.data() + got);
      got += n;
      h.Arrived(got);
    }
  });
  feeder.join();
  wire::PushDataView view;
  ASSERT_TRUE(wire::DecodePushData(buf, &view));
  ASSERT_EQ(h.Finish(view.Datas), view.MD5);
  ASSERT_EQ(view.Datas.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(::testing::Message()
                 << "block " << i << ": " << cases[i].what);
    const wire::DataView& d = view.Datas[i];
    auto ahead = h.InflatedAhead(d);
    ASSERT_EQ(ahead.has_value(), cases[i].ahead);
    if (ahead) {
      EXPECT_EQ(*ahead, cases[i].plain);
    }
  }
}

}  // namespace
}  // namespace kestrova::server::ingest
