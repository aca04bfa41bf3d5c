// The dispatch table and the response-writer pattern.
//
// A handler takes one request's value (and, for some codes, the peer's host)
// and returns a response record and an optional error. The writer paired with
// the response type turns the error into ErrCode/ErrMsg, logs, encodes and
// sends the response with its code. One generic writer serves every response
// type; a WriterSpec holds what differs between them (code, texts, level).
//
// Thread-safety: a Dispatcher is filled before the accept loop starts and only
// read afterwards; Route functions run concurrently on connection threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "common/stream.h"
#include "log/logger.h"
#include "wire/frame.h"

namespace kestrova::server {

namespace ingest {
class FrameHasher;
}

// What a handler receives.
struct Request {
  std::string_view value;   // the frame's value bytes; valid during the call only
  std::string remote_host;  // the peer's host, set for the codes that need it
  // For data requests large enough to be worth it: the digest of their
  // blocks, computed while the frame arrived (see ingest/frame_hasher.h).
  ingest::FrameHasher* hasher = nullptr;
};

// What a handler returns: a response (a default one stands for "absent") and
// an optional error.
template <typename Resp>
struct Outcome {
  Resp response;
  std::optional<Error> error;
};

template <typename Resp>
Outcome<Resp> Reply(Resp r) { return {std::move(r), std::nullopt}; }
template <typename Resp>
Outcome<Resp> Reply(Resp r, Error e) { return {std::move(r), std::move(e)}; }

struct WriterSpec {
  uint8_t code;                 // response type code
  int32_t err_code;             // ErrCode set on a handler error
  bool keep_handler_code;       // keep a non-zero ErrCode the handler already set
  log::Level err_level;         // level of the "err" line
  const char* err_msg;          // e.g. "SetupTaskTransportResponse err"
  const char* marshal_msg;      // e.g. "error marshalling setup task tran response"
  const char* write_msg;        // e.g. "write setup task transport response error"
};

// The writer pattern shared by every response type. `content` (optional) logs
// the content of a successfully encoded response before it is sent.
template <typename Resp>
void WriteResponse(Writer& conn, Resp resp, const std::optional<Error>& err, const WriterSpec& spec,
                   const log::Logger& logger,
                   const std::function<void(const log::Logger&, const Resp&)>& content = nullptr) {
  if (err) {
    if (!(spec.keep_handler_code && resp.ErrCode != 0)) resp.ErrCode = spec.err_code;
    resp.ErrMsg = err->text();
    logger.Log(spec.err_level, spec.err_msg, {log::Err(*err)});
  } else if (resp.ErrCode != 0) {
    logger.Log(spec.err_level, spec.err_msg, {log::F("errmsg", resp.ErrMsg)});
  }
  auto bytes = resp.Marshal();
  if (!bytes) {
    logger.Info(spec.marshal_msg, log::Err(bytes.error()));
    return;
  }
  if (content) content(logger, resp);
  if (auto st = wire::WriteTLV(conn, spec.code, *bytes); !st) {
    logger.Info(spec.write_msg, log::Err(st.error()));
  }
}

// One row of the dispatch table.
struct Route {
  const char* error_msg = nullptr;  // logged when the handler returns an error
  log::Level error_level = log::Level::kError;
  bool needs_remote_host = false;
  // Data requests: the field number of their Datas, whose blocks are hashed
  // while the frame arrives; 0 for every other request.
  uint32_t datas_field = 0;
  // Data requests whose compressed blocks are inflated while the frame
  // arrives (see FrameHasher).
  bool inflate_ahead = false;
  // Runs the handler and its writer; true when the answer carried no error.
  std::function<bool(Writer& conn, const Request& req,
                     const log::Logger& logger)>
      serve;
};

// Builds a Route from a handler `Outcome<Resp>(const Request&)` and its writer
// `void(Writer&, Resp, const std::optional<Error>&, const log::Logger&)`.
template <typename Handler, typename WriterFn>
Route MakeRoute(const char* error_msg, log::Level level, bool needs_remote_host, Handler handler,
                WriterFn writer) {
  Route r;
  r.error_msg = error_msg;
  r.error_level = level;
  r.needs_remote_host = needs_remote_host;
  r.serve = [error_msg, level, handler = std::move(handler), writer = std::move(writer)](
                Writer& conn, const Request& req, const log::Logger& logger) {
    auto out = handler(req);
    if (out.error) logger.Log(level, error_msg, {log::Err(*out.error)});
    const bool ok = !out.error && out.response.ErrCode == 0;
    writer(conn, std::move(out.response), out.error, logger);
    return ok;
  };
  return r;
}

class Dispatcher {
 public:
  void Add(uint8_t code, Route route) { routes_[code] = std::move(route); }
  // The route for `code`, or nullptr for codes the listener does not accept.
  const Route* Find(uint8_t code) const {
    const Route& r = routes_[code];
    return r.serve ? &r : nullptr;
  }

 private:
  std::array<Route, 256> routes_;
};

}  // namespace kestrova::server
