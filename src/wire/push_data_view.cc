#include "wire/push_data_view.h"

#include <climits>
#include <cstddef>
#include <string>

#include "wire/decode_error.h"

namespace kestrova::wire {
namespace {

// The decoding rules below mirror protobuf's C++ parser, so that this decoder
// and PushDataRequest::Unmarshal never disagree on what a peer sent:
//   - tags are varints of at most 5 bytes (bits above 32 dropped);
//   - scalar varints take at most 10 bytes (bits above 64 dropped);
//   - lengths take at most 5 bytes and stay below INT_MAX - 16;
//   - a known field number with an unexpected wire kind is an unknown field;
//   - nested messages and unknown groups share a depth budget of 100;
//   - tag 0, field number 0, wire kinds 6 and 7, and an end-group tag that
//     closes nothing are invalid.
constexpr int kRecursionLimit = 100;
constexpr uint64_t kMaxDelimitedSize = INT_MAX - 16;

enum WireKind : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

constexpr uint32_t Tag(uint32_t field, WireKind kind) {
  return field << 3 | kind;
}

class Cursor {
 public:
  explicit Cursor(std::string_view bytes)
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())),
        end_(p_ + bytes.size()) {}

  bool AtEnd() const { return p_ == end_; }

  bool Varint(uint64_t* out) { return ReadVarint<10>(out); }

  // Tags are at most five bytes, as protobuf reads them.
  bool ReadTag(uint32_t* out) { return ReadVarint<5>(out); }

  template <int kMaxBytes, typename T>
  bool ReadVarint(T* out) {
    T v = 0;
    for (int i = 0; i < kMaxBytes; ++i) {
      if (p_ == end_) return false;
      const unsigned char b = *p_++;
      v |= static_cast<T>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        *out = v;
        return true;
      }
    }
    return false;
  }

  bool Delimited(std::string_view* out) {
    uint64_t size = 0;
    for (int i = 0;; ++i) {
      if (i == 5 || p_ == end_) return false;
      const unsigned char b = *p_++;
      if (i == 4 && b >= 8) return false;
      size |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) break;
    }
    if (size > kMaxDelimitedSize || size > static_cast<uint64_t>(end_ - p_))
      return false;
    *out = {reinterpret_cast<const char*>(p_), static_cast<size_t>(size)};
    p_ += size;
    return true;
  }

  bool Skip(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

bool SkipField(Cursor& c, uint32_t tag, int depth);

bool SkipGroup(Cursor& c, uint32_t start_tag, int depth) {
  if (--depth < 0) return false;
  while (!c.AtEnd()) {
    uint32_t tag;
    if (!c.ReadTag(&tag)) return false;
    if (tag == 0 || (tag & 7) == kEndGroup) return tag == start_tag + 1;
    if (!SkipField(c, tag, depth)) return false;
  }
  return false;  // the group never ended
}

// Skips one unknown field whose tag was just read (never an end-group tag).
bool SkipField(Cursor& c, uint32_t tag, int depth) {
  if ((tag >> 3) == 0) return false;
  switch (tag & 7) {
    case kVarint: {
      uint64_t v;
      return c.Varint(&v);
    }
    case kFixed64:
      return c.Skip(8);
    case kDelimited: {
      std::string_view v;
      return c.Delimited(&v);
    }
    case kStartGroup:
      return SkipGroup(c, tag, depth);
    case kFixed32:
      return c.Skip(4);
    default:
      return false;
  }
}

// Handles a tag no known field claims. False means invalid input.
bool Unknown(Cursor& c, uint32_t tag, int depth) {
  if (tag == 0 || (tag & 7) == kEndGroup) return false;
  return SkipField(c, tag, depth);
}

// The first Data, by position, that lacks a required field; reported only
// after every top-level field is found present, as protobuf does.
struct MissingInData {
  size_t index = 0;
  const char* field = nullptr;
};

bool DecodeData(std::string_view bytes, size_t index, DataView* d,
                MissingInData* missing) {
  const int depth = kRecursionLimit - 1;  // one level used by this message
  Cursor c(bytes);
  unsigned seen = 0;
  while (!c.AtEnd()) {
    uint32_t tag;
    if (!c.ReadTag(&tag)) return false;
    uint64_t v;
    switch (tag) {
      case Tag(1, kVarint):
        if (!c.Varint(&v)) return false;
        d->Offset = static_cast<int64_t>(v);
        seen |= 1;
        break;
      case Tag(2, kVarint):
        if (!c.Varint(&v)) return false;
        d->Length = static_cast<int32_t>(static_cast<uint32_t>(v));
        seen |= 2;
        break;
      case Tag(3, kDelimited):
        if (!c.Delimited(&d->Buf)) return false;
        seen |= 4;
        break;
      case Tag(4, kVarint):
        if (!c.Varint(&v)) return false;
        d->AllZero = v != 0;
        seen |= 8;
        break;
      default:
        if (!Unknown(c, tag, depth)) return false;
    }
  }
  if (missing->field == nullptr && seen != 15) {
    static constexpr const char* kNames[] = {"Offset", "Length", "Buf",
                                             "AllZero"};
    for (unsigned i = 0; i < 4; ++i) {
      if ((seen & (1u << i)) == 0) {
        *missing = {index, kNames[i]};
        break;
      }
    }
  }
  return true;
}

// Datas keeps complete entries only: once one lacks a required field the
// request is refused whatever follows, so the rest is only checked for
// wire-format faults (which still take precedence) and not kept. The
// shortest complete entry takes 10 bytes (four fields of a tag byte and a
// value byte each, an empty Buf being its length byte, inside a tag byte and
// a length byte of its own), so a frame of n bytes keeps at most n / 10
// entries however many two-byte empty ones a peer packs into it.
bool AddData(Cursor& c, std::vector<DataView>* datas, MissingInData* missing) {
  std::string_view bytes;
  if (!c.Delimited(&bytes)) return false;
  DataView d;
  // Every entry before the first incomplete one is kept, so the count of
  // kept entries is that entry's index.
  if (!DecodeData(bytes, datas->size(), &d, missing)) return false;
  if (missing->field == nullptr) datas->push_back(d);
  return true;
}

Error MissingDataError(const MissingInData& m) {
  return RequiredFieldError("Datas[" + std::to_string(m.index) + "]." +
                            m.field);
}

void Reset(PushDataView* out) {
  out->TaskID = out->SrcVolumePath = out->MD5 = {};
  out->AlreadySend = out->CompressedSend = 0;
  out->Datas.clear();
}

void Reset(PushBootDataView* out) {
  out->TaskID = out->MD5 = {};
  out->Datas.clear();
}

bool ParsePushData(std::string_view bytes, PushDataView* out, unsigned* seen,
                   MissingInData* missing) {
  Cursor c(bytes);
  while (!c.AtEnd()) {
    uint32_t tag;
    if (!c.ReadTag(&tag)) return false;
    uint64_t v;
    switch (tag) {
      case Tag(1, kDelimited):
        if (!c.Delimited(&out->TaskID)) return false;
        *seen |= 1;
        break;
      case Tag(2, kDelimited):
        if (!c.Delimited(&out->SrcVolumePath)) return false;
        *seen |= 2;
        break;
      case Tag(3, kDelimited):
        if (!AddData(c, &out->Datas, missing)) return false;
        break;
      case Tag(4, kVarint):
        if (!c.Varint(&v)) return false;
        out->AlreadySend = static_cast<int64_t>(v);
        *seen |= 4;
        break;
      case Tag(5, kVarint):
        if (!c.Varint(&v)) return false;
        out->CompressedSend = static_cast<int64_t>(v);
        *seen |= 8;
        break;
      case Tag(6, kDelimited):
        if (!c.Delimited(&out->MD5)) return false;
        *seen |= 16;
        break;
      default:
        if (!Unknown(c, tag, kRecursionLimit)) return false;
    }
  }
  return true;
}

bool ParsePushBootData(std::string_view bytes, PushBootDataView* out,
                       unsigned* seen, MissingInData* missing) {
  Cursor c(bytes);
  while (!c.AtEnd()) {
    uint32_t tag;
    if (!c.ReadTag(&tag)) return false;
    switch (tag) {
      case Tag(1, kDelimited):
        if (!c.Delimited(&out->TaskID)) return false;
        *seen |= 1;
        break;
      case Tag(2, kDelimited):
        if (!AddData(c, &out->Datas, missing)) return false;
        break;
      case Tag(3, kDelimited):
        if (!c.Delimited(&out->MD5)) return false;
        *seen |= 2;
        break;
      default:
        if (!Unknown(c, tag, kRecursionLimit)) return false;
    }
  }
  return true;
}

}  // namespace

Status DecodePushData(std::string_view bytes, PushDataView* out) {
  Reset(out);
  unsigned seen = 0;
  MissingInData missing;
  if (bytes.size() > static_cast<size_t>(INT_MAX) ||
      !ParsePushData(bytes, out, &seen, &missing)) {
    Reset(out);
    return InvalidWireFormatError();
  }
  static constexpr const char* kRequired[] = {
      "TaskID", "SrcVolumePath", "AlreadySend", "CompressedSend", "MD5"};
  for (unsigned i = 0; i < 5; ++i) {
    if ((seen & (1u << i)) == 0) {
      Reset(out);
      return RequiredFieldError(kRequired[i]);
    }
  }
  if (missing.field != nullptr) {
    Reset(out);
    return MissingDataError(missing);
  }
  return Ok();
}

Status DecodePushBootData(std::string_view bytes, PushBootDataView* out) {
  Reset(out);
  unsigned seen = 0;
  MissingInData missing;
  if (bytes.size() > static_cast<size_t>(INT_MAX) ||
      !ParsePushBootData(bytes, out, &seen, &missing)) {
    Reset(out);
    return InvalidWireFormatError();
  }
  static constexpr const char* kRequired[] = {"TaskID", "MD5"};
  for (unsigned i = 0; i < 2; ++i) {
    if ((seen & (1u << i)) == 0) {
      Reset(out);
      return RequiredFieldError(kRequired[i]);
    }
  }
  if (missing.field != nullptr) {
    Reset(out);
    return MissingDataError(missing);
  }
  return Ok();
}

}  // namespace kestrova::wire
