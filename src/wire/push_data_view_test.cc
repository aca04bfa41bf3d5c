/*
 * Runs hand-built wire bytes through both the view decoders and the protobuf-backed Unmarshal of
 * the same request, and requires the same verdict, error text and fields. Enc assembles the bytes,
 * malformed ones included, and the small helpers supply a valid head, tail and Data entries into
 * which a case splices its oddity. ExpectAgreement does the comparison after ToRecord has turned
 * the views back into an owning record. Two more tests look at what that comparison cannot see:
 * how many entries a refused request made Datas hold, and whether the views alias the input and
 * reuse the vector.
 */
#include "wire/push_data_view.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/records.h"

namespace kestrova::wire {
namespace {

using namespace std::string_literals;

// Builds proto2 wire bytes by hand, valid or not.
class Enc {
 public:
  // Emits seven bits per byte, lowest group first, with the top bit set on all but the last byte.
  // For 300 that is 0xac 0x02, and for 0 a single 0x00. The result is the shortest form, so
  // overlong varints have to come from Raw.
  Enc& Varint(uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
    return *this;
  }
  // The field is widened before the shift so that its high bits survive. Tag(3, 2) gives 3 << 3 |
  // 2 = 26, the byte 0x1a. `kind` is not checked, which lets cases write the undefined kinds 6 and
  // 7.
  Enc& Tag(uint32_t field, uint32_t kind) {
    return Varint(uint64_t{field} << 3 | kind);
  }
  // Negative values must arrive already extended to 64 bits; they then take ten varint bytes.
  Enc& Int(uint32_t field, uint64_t v) { return Tag(field, 0).Varint(v); }
  // Also wraps nested messages, which share wire kind 2 with strings. The length written is the
  // true one; cases that need a false length spell out Tag, Varint and Raw.
  Enc& Str(uint32_t field, std::string_view s) {
    Tag(field, 2).Varint(s.size());
    out += s;
    return *this;
  }
  Enc& Raw(std::string_view s) {
    out += s;
    return *this;
  }
  // Public so that a chain can end in `.out`. The string belongs to the temporary Enc, so it must
  // be copied or used before the full expression ends.
  std::string out;
};

// Writes all four fields whatever their values, so the result counts as a complete Data.
std::string DataMsg(int64_t offset, int32_t length, bool all_zero,
                    std::string_view buf) {
  // Length is sign-extended to 64 bits, so -7 takes ten varint bytes, the form protobuf gives a
  // negative int32.
  return Enc()
      .Int(1, static_cast<uint64_t>(offset))
      .Int(2, static_cast<uint64_t>(static_cast<int64_t>(length)))
      .Str(3, buf)
      .Int(4, all_zero)
      .out;
}

const std::string kData0 = DataMsg(0, 4096, false, "compressed bytes");
// Buf is written with length zero here. Present but empty satisfies the required-field check,
// unlike a Buf that is left out.
const std::string kData1 = DataMsg(1 << 20, 4096, true, "");

// Everything but the Datas, so cases can splice Datas or junk in between.
std::string Head() { return Enc().Str(1, "task-1").Str(2, "/dev/sda1").out; }
// Head() + Tail() is already a complete PushDataRequest with no Datas. Bytes appended after it are
// therefore judged on their own, with no missing field to confuse the result.
std::string Tail() {
  return Enc().Int(4, 8192).Int(5, 77).Str(6, "0123456789abcdef").out;
}
// `extra_data_bytes` is the content of the second Data, without its tag and length. A field
// missing from it is thus reported under Datas[1].
std::string WithDatas(std::string_view extra_data_bytes) {
  return Head() + Enc().Str(3, kData0).Str(3, extra_data_bytes).out + Tail();
}

// Opens all groups before closing the first, so `depth` is real nesting and not a row of siblings.
std::string Groups(uint32_t field, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += Enc().Tag(field, 3).out;
  for (int i = 0; i < depth; ++i) s += Enc().Tag(field, 4).out;
  return s;
}

constexpr const char* kInvalid = "proto: cannot parse invalid wire-format data";

// The braces follow the member order of Data: Offset, Length, AllZero, Buf. A field added to both
// the view and the record must be copied here too, or the comparison sees its default.
PushDataRequest ToRecord(const PushDataView& v) {
  PushDataRequest r;
  r.TaskID = v.TaskID;
  r.SrcVolumePath = v.SrcVolumePath;
  r.AlreadySend = v.AlreadySend;
  r.CompressedSend = v.CompressedSend;
  r.MD5 = v.MD5;
  for (const auto& d : v.Datas)
    r.Datas.push_back({d.Offset, d.Length, d.AllZero, std::string(d.Buf)});
  return r;
}

// Overloaded on the view type, so ExpectAgreement can call ToRecord without knowing which request
// it holds.
PushBootDataRequest ToRecord(const PushBootDataView& v) {
  PushBootDataRequest r;
  r.TaskID = v.TaskID;
  r.MD5 = v.MD5;
  for (const auto& d : v.Datas)
    r.Datas.push_back({d.Offset, d.Length, d.AllZero, std::string(d.Buf)});
  return r;
}

// Both decoders must reach the same verdict and text (`want`, empty for
// success) and, on success, the same fields.
template <typename Record, typename View, typename Decode>
void ExpectAgreement(std::string_view bytes, const std::string& want,
                     Decode decode) {
  Record rec;
  auto by_protobuf = rec.Unmarshal(bytes);
  View view;
  view.Datas.resize(3);  // leftovers from an earlier request must not survive
  auto by_view = decode(bytes, &view);
  // ASSERT leaves only this function, so the caller's loop goes on to the next case. It also keeps
  // error() from being reached on a result that succeeded.
  ASSERT_EQ(by_protobuf.has_value(), want.empty())
      << "protobuf: " << (by_protobuf ? "ok" : by_protobuf.error().text());
  ASSERT_EQ(by_view.has_value(), want.empty())
      << "view decoder: " << (by_view ? "ok" : by_view.error().text());
  if (!want.empty()) {
    EXPECT_EQ(by_protobuf.error().text(), want);
    EXPECT_EQ(by_view.error().text(), want);
    EXPECT_TRUE(by_view.error().Is(Errc::kInvalid));
    // Three leftover entries were put in before decoding, so an empty Datas shows that failure
    // resets the caller's view.
    EXPECT_TRUE(view.Datas.empty());
    EXPECT_TRUE(view.TaskID.empty());
    return;
  }
  // Success cases list no expected values; what protobuf decoded is the reference.
  EXPECT_EQ(ToRecord(view), rec);
}

TEST(PushDataViewTest, AgreesWithProtobuf) {
  // Fields 20 to 25 are unknown at both levels. The group holds fields 1 and 2, numbers that are
  // known outside it, so a decoder that looked into the group instead of skipping it would
  // overwrite real fields.
  const std::string unknown_every_kind = Enc().Int(20, 1).out +
                                         Enc().Tag(21, 1).Raw("12345678").out +
                                         Enc().Str(22, "x").out +
                                         Enc()
                                             .Tag(23, 3)
                                             .Int(1, 5)
                                             .Str(2, "in group")
                                             .Tag(24, 3)
                                             .Tag(24, 4)
                                             .Tag(23, 4)
                                             .out +
                                         Enc().Tag(25, 5).Raw("1234").out;
  // Nine 0xff bytes fill bits 0 to 62, and the tenth brings seven more from bit 63 on. Only its
  // lowest bit fits, so the value is -1 and the other six are dropped, not refused.
  const std::string ten_byte_varint_high_bits =
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f";
  // The nesting limit is 100 levels in total. A Data uses one of them, which is why 99 groups pass
  // inside a Data and 100 fail, while 100 still pass at the top level.
  struct Case {
    std::string name;
    // Literals with an embedded \x00 need the `s` suffix, or they would end there. The tag 8a 80
    // 80 80 00 is a padded 0x0a, field 1 of kind 2, so "new" replaces TaskID. With 0x70 as fifth
    // byte only bits above 32 are added, and the tag stays the same. A length of 80 80 80 80 08 is
    // 8 << 28, exactly 2 GiB.
    std::string bytes;
    std::string want;  // empty: decodes
  } cases[] = {
      {"complete", WithDatas(kData1), ""},
      {"no Datas", Head() + Tail(), ""},
      {"empty input", "", "proto: required field \"TaskID\" not set"},
      {"missing MD5", Head() + Enc().Int(4, 1).Int(5, 1).out,
       "proto: required field \"MD5\" not set"},
      {"first Data lacks Offset",
       Head() + Enc().Str(3, Enc().Int(2, 1).Str(3, "").Int(4, 0).out).out +
           Tail(),
       "proto: required field \"Datas[0].Offset\" not set"},
      {"second Data lacks AllZero",
       WithDatas(Enc().Int(1, 0).Int(2, 1).Str(3, "b").out),
       "proto: required field \"Datas[1].AllZero\" not set"},
      {"an incomplete Data does not hide a later wire-format fault",
       Head() + Enc().Str(3, "").out + Tail() + "\x80", kInvalid},
      {"the first incomplete Data is named",
       Head() +
           Enc().Str(3, kData0).Str(3, Enc().Int(1, 0).out).Str(3, "").out +
           Tail(),
       "proto: required field \"Datas[1].Length\" not set"},
      {"top level is named before Datas",
       Enc().Str(1, "t").Str(3, Enc().Int(1, 0).out).out + Tail(),
       "proto: required field \"SrcVolumePath\" not set"},
      {"unknown fields of every kind at both levels",
       unknown_every_kind + Head() +
           Enc().Str(3, unknown_every_kind + kData0).out + Tail() +
           unknown_every_kind,
       ""},
      {"known number with another wire kind is unknown",
       Enc().Int(1, 7).Str(2, "/dev/sda1").out + Tail(),
       "proto: required field \"TaskID\" not set"},
      {"last occurrence wins",
       WithDatas(kData1 + DataMsg(9, -1, false, "second")) + Head() +
           Enc().Int(4, 1).Int(5, 2).Str(6, "other").out,
       ""},
      {"negative numbers",
       Head() + Enc().Str(3, DataMsg(-1, -7, true, "n")).out +
           Enc().Int(4, static_cast<uint64_t>(-2)).Int(5, 3).Str(6, "m").out,
       ""},
      {"ten-byte varint with bits beyond 64",
       Head() + Enc()
                    .Tag(4, 0)
                    .Raw(ten_byte_varint_high_bits)
                    .Int(5, 1)
                    .Str(6, "m")
                    .out,
       ""},
      {"eleven-byte varint",
       Head() + Enc().Tag(4, 0).Raw(std::string(10, '\xff') + "\x01").out,
       kInvalid},
      {"truncated varint", Head() + Enc().Tag(4, 0).Raw("\xff").out, kInvalid},
      {"truncated tag", Head() + Tail() + "\x80", kInvalid},
      {"five-byte tag of a known field",
       Head() + Tail() + "\x8a\x80\x80\x80\x00\x03new"s, ""},
      {"tag bits beyond 32 are dropped",
       Head() + Tail() + "\x8a\x80\x80\x80\x70\x03new"s, ""},
      {"six-byte tag", Head() + Tail() + "\x80\x80\x80\x80\x80\x01\x01",
       kInvalid},
      {"five-byte length", Head() + Tail() + "\x0a\x81\x80\x80\x80\x00x"s, ""},
      {"five-byte length above 2 GiB",
       Head() + Tail() + "\x0a\x80\x80\x80\x80\x08x", kInvalid},
      {"text past the end",
       Head() + Tail() + Enc().Tag(6, 2).Varint(10).Raw("abc").out, kInvalid},
      {"Buf past the end of its Data",
       Head() +
           Enc()
               .Tag(3, 2)
               .Varint(4)
               .Raw(Enc().Tag(3, 2).Varint(9).out)
               .Raw("zz")
               .out +
           Tail(),
       kInvalid},
      {"Data past the end",
       Head() + Tail() + Enc().Tag(3, 2).Varint(50).Raw(kData0).out, kInvalid},
      {"fixed64 past the end",
       Head() + Tail() + Enc().Tag(30, 1).Raw("1234567").out, kInvalid},
      {"fixed32 past the end",
       Head() + Tail() + Enc().Tag(30, 5).Raw("123").out, kInvalid},
      {"tag 0", Head() + Tail() + std::string(1, '\0'), kInvalid},
      {"field number 0", Head() + Tail() + "\x02\x00"s, kInvalid},
      {"wire kind 6", Head() + Tail() + Enc().Tag(30, 6).out, kInvalid},
      {"wire kind 7", Head() + Tail() + Enc().Tag(30, 7).out, kInvalid},
      {"stray end-group", Head() + Tail() + Enc().Tag(30, 4).out, kInvalid},
      {"stray end-group in Data", WithDatas(kData1 + Enc().Tag(30, 4).out),
       kInvalid},
      {"group closed by another number",
       Head() + Tail() + Enc().Tag(30, 3).Tag(31, 4).out, kInvalid},
      {"unterminated group", Head() + Tail() + Enc().Tag(30, 3).Int(1, 1).out,
       kInvalid},
      {"group left open at the end of a Data",
       WithDatas(kData1 + Enc().Tag(30, 3).out), kInvalid},
      {"groups nested 100 deep", Head() + Tail() + Groups(30, 100), ""},
      {"groups nested 101 deep", Head() + Tail() + Groups(30, 101), kInvalid},
      {"groups nested 99 deep in a Data", WithDatas(kData1 + Groups(30, 99)),
       ""},
      {"groups nested 100 deep in a Data", WithDatas(kData1 + Groups(30, 100)),
       kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Record and View appear in no parameter and must be named; Decode is deduced.
    ExpectAgreement<PushDataRequest, PushDataView>(c.bytes, c.want,
                                                   DecodePushData);
  }
}

// This request numbers its fields TaskID 1, Datas 2, MD5 3, so Head() and Tail() do not fit it.
// The Data entries have the same layout in both requests.
TEST(PushDataViewTest, BootDataAgreesWithProtobuf) {
  const std::string head = Enc().Str(1, "task-1").out;
  const std::string md5 = Enc().Str(3, "0123").out;
  // "no Datas" puts MD5 before TaskID, which also shows that field order is free.
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"complete", head + Enc().Str(2, kData0).Str(2, kData1).out + md5, ""},
      {"no Datas", md5 + head, ""},
      {"missing MD5", head + Enc().Str(2, kData0).out,
       "proto: required field \"MD5\" not set"},
      {"Data lacks Buf",
       head + Enc().Str(2, Enc().Int(1, 0).Int(2, 0).Int(4, 1).out).out + md5,
       "proto: required field \"Datas[0].Buf\" not set"},
      {"unknown fields",
       head + Enc().Int(9, 1).Str(2, kData0 + Enc().Str(12, "u").out).out + md5,
       ""},
      {"Data past the end", head + md5 + Enc().Tag(2, 2).Varint(99).out,
       kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectAgreement<PushBootDataRequest, PushBootDataView>(c.bytes, c.want,
                                                           DecodePushBootData);
  }
}

// An empty Data costs a peer two bytes; a frame just under the 20 MiB limit
// packed with them must be refused as incomplete without a view being kept
// for each. Complete entries before the first incomplete one may be kept.
TEST(PushDataViewTest, IncompleteEntriesAreRefusedWithoutBeingKept) {
  // 20 MiB holds about ten million two-byte entries. At 32 bytes per DataView, usual on 64-bit
  // builds, keeping them would take over 300 MB.
  constexpr size_t kFrameLimit = 20971520;
  const std::string empty_push = Enc().Str(3, "").out;
  const std::string empty_boot = Enc().Str(2, "").out;
  // `head`, then as many copies of the two-byte `entry` as fit in a frame of
  // fewer than `size` bytes, then `tail`.
  auto fill = [&](const std::string& head, const std::string& entry,
                  const std::string& tail, size_t size) {
    // The 1 keeps the total below `size`, and the division drops an odd byte. With size 20, a head
    // of 3 and a tail of 4, n is 12 / 2 = 6 and the total 19. Head and tail must be shorter than
    // `size`, or the unsigned subtraction wraps.
    const size_t n = (size - 1 - head.size() - tail.size()) / 2;
    // Pre-filling with the entry's second byte leaves only the first byte of each pair for the
    // loop to write.
    std::string out(head.size() + 2 * n + tail.size(), entry[1]);
    out.replace(0, head.size(), head);
    for (size_t i = head.size(); i < head.size() + 2 * n; i += 2)
      out[i] = entry[0];
    out.replace(head.size() + 2 * n, tail.size(), tail);
    return out;
  };
  const std::string valid_first = Enc().Str(3, kData0).Str(3, kData1).out;
  const std::string boot_head = Enc().Str(1, "task-1").out;
  const std::string boot_tail = Enc().Str(3, "0123").out;

  struct Case {
    std::string name;
    std::string bytes;
    bool boot;
    std::string want;
    size_t kept_at_most;  // entries Datas may have held while decoding
  } cases[] = {
      {"push, empty entries only",
       fill(Head(), empty_push, Tail(), kFrameLimit), false,
       "proto: required field \"Datas[0].Offset\" not set", 0},
      // The rest need no full frame to show the same.
      {"push, two complete entries first",
       fill(Head() + valid_first, empty_push, Tail(), 1 << 20), false,
       "proto: required field \"Datas[2].Offset\" not set", 2},
      {"boot, empty entries only",
       fill(boot_head, empty_boot, boot_tail, 1 << 20), true,
       "proto: required field \"Datas[0].Offset\" not set", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.bytes.size(), kFrameLimit);
    Status st;
    // Failure empties Datas but keeps its capacity, so capacity is the remaining trace of how many
    // entries were held. Each case uses a new view, so nothing carries over from the one before.
    size_t capacity = 0;
    if (c.boot) {
      PushBootDataView view;
      st = DecodePushBootData(c.bytes, &view);
      capacity = view.Datas.capacity();
    } else {
      PushDataView view;
      st = DecodePushData(c.bytes, &view);
      capacity = view.Datas.capacity();
    }
    // Here ASSERT ends the whole test, and later cases do not run.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    // Growth by doubling: never more than twice what was kept.
    EXPECT_LE(capacity, 2 * c.kept_at_most);
  }
}

TEST(PushDataViewTest, ViewsPointIntoTheInputAndDatasAreReused) {
  const std::string many =
      Head() + Enc().Str(3, kData0).Str(3, kData1).Str(3, kData0).out + Tail();
  PushDataView view;
  ASSERT_TRUE(DecodePushData(many, &view));
  ASSERT_EQ(view.Datas.size(), 3u);
  EXPECT_GE(view.Datas[0].Buf.data(), many.data());
  EXPECT_LT(view.Datas[0].Buf.data(), many.data() + many.size());
  // Three entries were stored, so the single one decoded next must fit without a reallocation and
  // leave this address unchanged.
  const DataView* storage = view.Datas.data();

  // The input is a temporary that dies with this statement. The string views are dangling
  // afterwards, so only the count, the numbers and the flag are checked below.
  ASSERT_TRUE(
      DecodePushData(Head() + Enc().Str(3, kData1).out + Tail(), &view));
  ASSERT_EQ(view.Datas.size(), 1u);
  EXPECT_EQ(view.Datas.data(), storage);
  // Slot 0 held kData0 before, with offset 0 and AllZero false, so both checks show it was
  // overwritten.
  EXPECT_EQ(view.Datas[0].Offset, 1 << 20);
  EXPECT_TRUE(view.Datas[0].AllZero);
}

}  // namespace
}  // namespace kestrova::wire
