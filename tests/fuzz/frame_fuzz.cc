// Fuzz target for what a peer can send: arbitrary bytes, delivered in
// arbitrary pieces, read as one frame and decoded as the message its type
// code names. Checks the reader's invariants, that a frame read writes back
// as the same bytes, and that every record that decodes survives
// Marshal/Unmarshal unchanged.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/stream.h"
#include "fuzz_check.h"
#include "wire/codes.h"
#include "wire/frame.h"
#include "wire/records.h"

namespace {

namespace wire = kestrova::wire;

// Serves the input in pieces whose sizes come from the input's first byte.
class PieceReader : public kestrova::Reader {
 public:
  // Keeps a view and no copy, so the bytes must outlive the reader. The piece size must be at
  // least 1, or Read would return 0 before the end of the data.
  PieceReader(std::string_view data, size_t piece)
      : data_(data), piece_(piece) {}
  kestrova::Result<size_t> Read(void* buf, size_t n) override {
    // The smallest of the room asked for, the piece size and what is left. With pieces of 4, a
    // request for 8 bytes takes two calls, and at the end of the data the result is 0.
    const size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string_view data_;
  size_t piece_;
  size_t pos_ = 0;
};

// Collects what a frame writer emits.
class StringWriter : public kestrova::Writer {
 public:
  // Never fails, so a failed WriteTLV in the target cannot be blamed on the sink.
  kestrova::Status Write(const void* buf, size_t n) override {
    out.append(static_cast<const char*>(buf), n);
    return kestrova::Ok();
  }
  std::string out;
};

using kestrova::fuzz::Check;
using kestrova::fuzz::RoundTrip;

// Type codes without a case, unknown ones included, still have their value decoded, as a
// PushMsgResponse, so no input is wasted.
void Decode(uint8_t type, std::string_view value) {
  switch (type) {
    case wire::kGetTransportInfoResponse:
      return RoundTrip<wire::GetTransportInfoResponse>(value);
    case wire::kGetTransportHostInfoRequest:
      return RoundTrip<wire::GetTransportHostInfoRequest>(value);
    case wire::kListTransportVMRequest:
      return RoundTrip<wire::ListVMRequest>(value);
    case wire::kListTransportVMResponse:
      return RoundTrip<wire::ListVMResponse>(value);
    case wire::kSetupTaskTransportRequest:
      return RoundTrip<wire::SetupTaskTransportRequest>(value);
    case wire::kCreateTransportSnapshotRequest:
      return RoundTrip<wire::CreateTransportSnapshotRequest>(value);
    case wire::kAskTransportV2VRequest:
      return RoundTrip<wire::AskTransportV2VRequest>(value);
    case wire::kRemoveTaskTransportRequest:
      return RoundTrip<wire::RemoveTaskTransportRequest>(value);
    case wire::kGetHostInfoRequest:
      return RoundTrip<wire::GetHostInfoRequest>(value);
    case wire::kGetHostInfoResponse:
      return RoundTrip<wire::GetHostInfoResponse>(value);
    case wire::kCreateHostSnapshotRequest:
      return RoundTrip<wire::CreateHostSnapshotRequest>(value);
    case wire::kRemoveTaskHostRequest:
      return RoundTrip<wire::RemoveTaskHostRequest>(value);
    case wire::kPushDataRequest:
      return RoundTrip<wire::PushDataRequest>(value);
    case wire::kPushBootDataRequest:
      return RoundTrip<wire::PushBootDataRequest>(value);
    case wire::kPushMsgRequest:
      return RoundTrip<wire::PushMsgRequest>(value);
    case wire::kGetTransportFreeAttachNumResponse:
      return RoundTrip<wire::GetTransportFreeAttachNumResponse>(value);
    default:
      return RoundTrip<wire::PushMsgResponse>(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Gives 1 to 16 and never 0: a first byte of 31 gives 31 % 16 + 1 = 16.
  const size_t piece = data[0] % 16 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1,
                                size - 1);

  PieceReader reader(stream, piece);
  auto type = wire::ReadType(reader);
  if (!type) {
    // One byte is enough for a type, so the read may fail only when nothing follows the piece
    // byte.
    Check(stream.empty() && type.error().Is(kestrova::Errc::kEof),
          "type read fails only at EOF");
    return 0;
  }
  wire::Buffer buf;
  auto s = wire::ReadLV(reader, &buf);
  // A second reader over the same bytes, starting past the type byte that the first has already
  // taken. The same piece size makes both forms see the same short reads.
  PieceReader again(stream.substr(1), piece);
  auto str = wire::ReadLV(again);
  Check(s.has_value() == str.has_value(), "both ReadLV forms agree");
  if (!s) {
    Check(s.error().text() == str.error().text(),
          "both ReadLV forms give one text");
    return 0;
  }
  // Strictly below the limit: a value of exactly kMaxMessageSize must have been refused.
  Check(buf.size() < static_cast<size_t>(wire::kMaxMessageSize),
        "length limit");
  // One type byte and eight length bytes make the 9, so a 3-byte value means 12 bytes consumed.
  // Anything after the frame must stay unread.
  Check(reader.consumed() == 9 + buf.size(), "frame consumed exactly");
  Check(buf.view() == *str, "both ReadLV forms read one value");
  StringWriter writer;
  Check(wire::WriteTLV(writer, *type, buf.view()).has_value(), "WriteTLV");
  // Only the consumed part is compared, since the input may go on after the frame.
  Check(writer.out == stream.substr(0, reader.consumed()),
        "a frame read re-encodes to the same bytes");
  Decode(*type, buf.view());
  return 0;
}
