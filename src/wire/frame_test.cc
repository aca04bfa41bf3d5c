/*
 * Exercises the frame codec against in-memory streams: ChunkReader plays the peer's bytes in
 * pieces of a chosen size and counts what was taken, while RecordingWriter keeps each write apart
 * and can fail one of them. The refusal cases check error text, error code and bytes consumed
 * together, because a refused length must leave the bytes after it unread. The write tests check
 * the exact bytes and how they are split, and the round trip feeds a writer's output back to the
 * readers.
 */
#include "wire/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "wire/codes.h"

namespace kestrova::wire {
namespace {

using ::testing::ElementsAre;

// Serves `data` in pieces of at most `chunk` bytes, then end of stream (or
// `tail_error` if set). Counts what was consumed.
class ChunkReader : public Reader {
 public:
  explicit ChunkReader(std::string data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}

  Result<size_t> Read(void* buf, size_t n) override {
    // The error surfaces only once all data is served; without one, k becomes 0 here, which the
    // codec takes as end of stream.
    if (pos_ == data_.size() && tail_error_) return *tail_error_;
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  size_t consumed() const { return pos_; }
  std::optional<Error> tail_error_;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Records each write separately; fails the write with index `fail_at`.
class RecordingWriter : public Writer {
 public:
  Status Write(const void* buf, size_t n) override {
    // A failed write is not recorded, so writes.size() stays at fail_at and later writes fail too.
    // The default SIZE_MAX is never reached.
    if (writes.size() == fail_at) return SysError("write", EPIPE);
    writes.emplace_back(static_cast<const char*>(buf), n);
    return Ok();
  }
  std::string Joined() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  std::vector<std::string> writes;
  size_t fail_at = SIZE_MAX;
};

// Encodes a length field independently of WriteLV, most significant byte first: 5 gives seven 0x00
// bytes and 0x05, while -5 gives seven 0xff bytes and 0xfb.
std::string Length(int64_t n) {
  std::string out(8, '\0');
  auto u = static_cast<uint64_t>(n);
  for (int i = 7; i >= 0; --i, u >>= 8)
    out[static_cast<size_t>(i)] = static_cast<char>(u & 0xff);
  return out;
}

TEST(FrameTest, ReadTypeAtEndOfStreamIsEof) {
  ChunkReader r("");
  auto type = ReadType(r);
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().text(), "read message type: EOF");
  EXPECT_TRUE(type.error().Is(Errc::kEof));
}

TEST(FrameTest, ReadErrorsKeepTheCause) {
  ChunkReader r("");
  r.tail_error_ = SysError("read", ECONNRESET);
  auto type = ReadType(r);
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().text(),
            "read message type: read: connection reset by peer");
  EXPECT_TRUE(type.error().Is(ECONNRESET));
}

// Length fields the reader must take apart before touching the value.
TEST(FrameTest, ReadLVRefusals) {
  struct Case {
    std::string name;
    std::string input;  // everything after the type byte
    std::string want_text;
    Errc want_code;
    // Counted from the length field: 8 means the value was never touched, and 11 is the length
    // plus the three bytes that did arrive.
    size_t want_consumed;
  } cases[] = {
      {"three length bytes", std::string(3, '\0'),
       "read message size: unexpected EOF", Errc::kUnexpectedEof, 3},
      {"no length bytes", "", "read message size: EOF", Errc::kEof, 0},
      {"exactly the limit", Length(20971520) + "xxxx",
       "max message size of 20971520 exceeded: 20971520", Errc::kInvalid, 8},
      {"largest length", Length(INT64_MAX) + "xxxx",
       "max message size of 20971520 exceeded: 9223372036854775807",
       Errc::kInvalid, 8},
      {"negative length", Length(-5) + "xxxx",
       "read message size: invalid negative length -5", Errc::kInvalid, 8},
      {"value cut short", Length(10) + "abc",
       "read message value: unexpected EOF", Errc::kUnexpectedEof, 11},
      {"value missing", Length(10), "read message value: EOF", Errc::kEof, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two bytes per read means even a complete length field takes four reads, so partial reads are
    // covered in each case.
    ChunkReader r(c.input, 2);
    Buffer buf;
    auto s = ReadLV(r, &buf);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want_text);
    EXPECT_TRUE(s.error().Is(c.want_code));
    EXPECT_EQ(r.consumed(), c.want_consumed);
    if (c.want_code == Errc::kInvalid) {
      EXPECT_EQ(buf.capacity(), 0u) << "allocated for a refused length";
    }

    ChunkReader r2(c.input, 2);
    auto str = ReadLV(r2);
    ASSERT_FALSE(str);
    EXPECT_EQ(str.error().text(), c.want_text);
  }
}

TEST(FrameTest, LargestAcceptedLengthIsRead) {
  // One below kMaxMessageSize, which is itself refused.
  constexpr int64_t kLen = 20971519;
  std::string value(kLen, 'v');
  value.back() = 'z';
  // The trailing bytes stand for a following frame and must stay unread.
  ChunkReader r(Length(kLen) + value + "next", 1 << 16);
  Buffer buf;
  ASSERT_TRUE(ReadLV(r, &buf));
  ASSERT_EQ(buf.size(), static_cast<size_t>(kLen));
  EXPECT_EQ(buf.view().back(), 'z');
  EXPECT_EQ(r.consumed(), 8 + static_cast<size_t>(kLen));
}

TEST(FrameTest, ZeroLengthReadsNothingFurther) {
  ChunkReader r(Length(0) + "rest");
  Buffer buf;
  // A stale size of 5 shows that an empty value really resets the buffer.
  buf.Resize(5);
  ASSERT_TRUE(ReadLV(r, &buf));
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_EQ(r.consumed(), 8u);
}

TEST(FrameTest, EmptyValueIsNineBytes) {
  RecordingWriter w;
  ASSERT_TRUE(WriteTLV(w, kPushDataResponse, ""));
  // 0x17 is 23, the type code; the eight zero bytes are the length.
  EXPECT_EQ(w.Joined(), std::string("\x17") + std::string(8, '\0'));
}

TEST(FrameTest, FrameLeavesAsThreeWrites) {
  RecordingWriter w;
  ASSERT_TRUE(WriteTLV(w, kPushMsgRequest, "hello"));
  EXPECT_THAT(w.writes, ElementsAre("\x19", Length(5), "hello"));
}

TEST(FrameTest, WriteFailuresNameTheStep) {
  const char* want[] = {"write message type: write: broken pipe",
                        "write message size: write: broken pipe",
                        "write message value: write: broken pipe"};
  for (size_t i = 0; i < 3; ++i) {
    RecordingWriter w;
    w.fail_at = i;
    auto s = WriteTLV(w, kAskTransportV2VRequest, "value");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), want[i]);
    EXPECT_TRUE(s.error().Is(EPIPE));
    EXPECT_EQ(w.writes.size(), i) << "wrote on after a failure";
  }
}

// Reads must not depend on how the stream splits the frame.
TEST(FrameTest, RoundTripOverOneByteReads) {
  RecordingWriter w;
  // The explicit count keeps the embedded NUL, at which a plain C string would end.
  ASSERT_TRUE(WriteTLV(w, kSetupTaskTransportRequest, std::string("a\0b", 3)));
  ASSERT_TRUE(WriteTLV(w, kPushDataRequest, std::string(1000, 'q')));
  // Both frames share one stream, so reading a byte too many or too few in the first would spoil
  // the second's type.
  ChunkReader r(w.Joined(), 1);
  Buffer buf;

  ASSERT_EQ(ReadType(r).value_or(0), kSetupTaskTransportRequest);
  ASSERT_TRUE(ReadLV(r, &buf));
  EXPECT_EQ(buf.view(), std::string_view("a\0b", 3));

  ASSERT_EQ(ReadType(r).value_or(0), kPushDataRequest);
  auto value = ReadLV(r);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, std::string(1000, 'q'));
}

TEST(FrameTest, BufferKeepsItsMemoryAcrossReads) {
  Buffer buf;
  ChunkReader big(Length(4096) + std::string(4096, 'a'));
  ASSERT_TRUE(ReadLV(big, &buf));
  const char* storage = buf.data();
  ChunkReader small(Length(3) + "xyz");
  ASSERT_TRUE(ReadLV(small, &buf));
  EXPECT_EQ(buf.view(), "xyz");
  EXPECT_EQ(buf.data(), storage);
  // The first growth starts from capacity 0 and stays below the mapping threshold, so it is
  // exactly 4096, with no doubling or page rounding.
  EXPECT_EQ(buf.capacity(), 4096u);
}

}  // namespace
}  // namespace kestrova::wire
