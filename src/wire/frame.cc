#include "wire/frame.h"

#include <fmt/format.h>

#include <algorithm>

namespace kestrova::wire {
namespace {

// Reads exactly `n` bytes. A stream that ends before the first byte gives
// Errc::kEof ("EOF"), one that ends after some bytes Errc::kUnexpectedEof.
Status ReadFull(Reader& reader, char* buf, size_t n,
                const std::function<void(size_t)>* arrived = nullptr) {
  size_t got = 0;
  while (got < n) {
    auto r = reader.Read(buf + got, n - got);
    if (!r) return r.error();
    if (*r == 0) {
      return got == 0 ? Error("EOF", Errc::kEof)
                      : Error("unexpected EOF", Errc::kUnexpectedEof);
    }
    got += *r;
    if (arrived != nullptr) (*arrived)(got);
  }
  return Ok();
}

// Reads the length field and checks it; *n is the value's size.
Status ReadLengthInto(Reader& reader, size_t* n) {
  unsigned char raw[8];
  if (auto s = ReadFull(reader, reinterpret_cast<char*>(raw), sizeof raw); !s) {
    return s.error().Wrap("read message size: %s");
  }
  uint64_t u = 0;
  for (unsigned char b : raw) u = (u << 8) | b;
  const auto length = static_cast<int64_t>(u);
  if (length >= kMaxMessageSize) {
    return Errorf(Errc::kInvalid, "max message size of {} exceeded: {}",
                  kMaxMessageSize, length);
  }
  if (length < 0) {
    return Errorf(Errc::kInvalid,
                  "read message size: invalid negative length {}", length);
  }
  *n = static_cast<size_t>(length);
  return Ok();
}

}  // namespace

Result<uint8_t> ReadType(Reader& reader) {
  char type = 0;
  if (auto s = ReadFull(reader, &type, 1); !s)
    return s.error().Wrap("read message type: %s");
  return static_cast<uint8_t>(type);
}

Result<size_t> ReadLength(Reader& reader) {
  size_t n = 0;
  RETURN_IF_ERROR(ReadLengthInto(reader, &n));
  return n;
}

Status ReadLV(Reader& reader, Buffer* out) {
  size_t n = 0;
  RETURN_IF_ERROR(ReadLengthInto(reader, &n));
  return ReadValue(reader, n, out);
}

Status ReadValue(Reader& reader, size_t n, Buffer* out) {
  out->Clear();  // nothing to preserve: skip the copy if the buffer grows
  out->Resize(n);
  if (auto s = ReadFull(reader, out->data(), n); !s)
    return s.error().Wrap("read message value: %s");
  return Ok();
}

Status ReadValue(Reader& reader, size_t n, Buffer* out,
                 const std::function<void(size_t)>& arrived) {
  out->Clear();
  out->Resize(n);
  if (auto s = ReadFull(reader, out->data(), n, &arrived); !s)
    return s.error().Wrap("read message value: %s");
  return Ok();
}

Status ReadValue(Reader& reader, size_t n, Buffer* out,
                 const std::function<Result<size_t>(size_t)>& window,
                 const std::function<void(size_t)>* arrived) {
  out->Clear();
  out->Resize(n);
  size_t got = 0;
  while (got < n) {
    ASSIGN_OR_RETURN(size_t end, window(got));
    end = std::min(end, n);
    if (end <= got) {
      return Errorf(Errc::kInvalid, "read message value: no window at {}", got);
    }
    for (;;) {
      auto r = reader.Read(out->data() + got, end - got);
      if (!r) return r.error().Wrap("read message value: %s");
      if (*r == 0) {
        Error e = got == 0 ? Error("EOF", Errc::kEof)
                           : Error("unexpected EOF", Errc::kUnexpectedEof);
        return e.Wrap("read message value: %s");
      }
      got += *r;
      if (arrived != nullptr) (*arrived)(got);
      if (got >= end) break;
    }
  }
  return Ok();
}

Result<std::string> ReadLV(Reader& reader) {
  size_t n = 0;
  RETURN_IF_ERROR(ReadLengthInto(reader, &n));
  std::string value(n, '\0');
  if (auto s = ReadFull(reader, value.data(), n); !s)
    return s.error().Wrap("read message value: %s");
  return value;
}

Status WriteTLV(Writer& writer, uint8_t type, std::string_view value) {
  RETURN_IF_ERROR(WriteType(writer, type));
  return WriteLV(writer, value);
}

Status WriteType(Writer& writer, uint8_t type) {
  if (auto s = writer.Write(&type, 1); !s)
    return s.error().Wrap("write message type: %s");
  return Ok();
}

Status WriteLV(Writer& writer, std::string_view value) {
  unsigned char raw[8];
  auto u = static_cast<uint64_t>(static_cast<int64_t>(value.size()));
  for (int i = 7; i >= 0; --i) {
    raw[i] = static_cast<unsigned char>(u & 0xff);
    u >>= 8;
  }
  if (auto s = writer.Write(raw, sizeof raw); !s)
    return s.error().Wrap("write message size: %s");
  // A zero-byte write means nothing on the wire and some TLS layers treat it
  // as an error, so an empty value is just the length.
  if (value.empty()) return Ok();
  if (auto s = writer.Write(value.data(), value.size()); !s) {
    return s.error().Wrap("write message value: %s");
  }
  return Ok();
}

}  // namespace kestrova::wire
