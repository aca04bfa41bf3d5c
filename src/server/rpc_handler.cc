#include "server/rpc_handler.h"

#include <exception>
#include <optional>
#include <thread>

#include "server/ingest/frame_hasher.h"
#include "wire/frame.h"

namespace kestrova::server {

using log::F;

// Data frames from this size on are hashed while they arrive; below it a
// second thread costs more than it saves.
constexpr size_t kHashWhileReadingFrom = 256 * 1024;
// A frame's type byte and its 64-bit length.
constexpr uint64_t kFrameHeaderBytes = 9;

RPCHandler::~RPCHandler() { Close(); }

void RPCHandler::Start(std::unique_ptr<net::Listener> ln) {
  Ln = std::move(ln);
  wg_.Add();
  std::thread([this] {
    serve();
    wg_.Done();
  }).detach();
}

size_t RPCHandler::ConnectionCount() const {
  std::lock_guard<std::mutex> l(conns_mu_);
  return conns_.size();
}

void RPCHandler::Close() {
  if (Done.exchange(true)) return;
  budget_.Close();
  // Closing the listener wakes the pending accept, so an idle daemon stops
  // at once instead of waiting for one more connection.
  if (Ln) Ln->Close();
  {
    std::lock_guard<std::mutex> l(conns_mu_);
    for (net::Conn* c : conns_) c->Shutdown();
  }
  wg_.Wait();
}

void RPCHandler::serve() {
  for (;;) {
    if (Done.load()) return;
    auto conn = Ln->Accept();
    if (!conn) {
      if (conn.error().Is(Errc::kClosed)) {
        if (!Done.load()) Logger.Error("cluster service accept error", log::Err(conn.error()));
        return;
      }
      Logger.Error("accept error", log::Err(conn.error()));
      continue;
    }
    wg_.Add();
    std::thread([this, c = std::move(conn).value()]() mutable {
      try {
        handleConn(std::move(c));
      } catch (const std::exception& e) {
        Logger.Error("connection handler failed", F("error", e.what()));
      } catch (...) {
        Logger.Error("connection handler failed", F("error", "unknown exception"));
      }
      wg_.Done();
    }).detach();
  }
}

void RPCHandler::handleConn(std::unique_ptr<net::Conn> conn) {
  {
    std::lock_guard<std::mutex> l(conns_mu_);
    if (Done.load()) return;  // shutdown began while this thread started
    conns_.insert(conn.get());
  }
  // Leaves the open set (and closes the connection) on every path.
  struct Closer {
    RPCHandler* h;
    net::Conn* c;
    ~Closer() {
      h->Logger.Debug("close remote connection", F("remoteaddr", c->RemoteAddr()));
      std::lock_guard<std::mutex> l(h->conns_mu_);
      h->conns_.erase(c);
    }
  } closer{this, conn.get()};
  Logger.Debug("accept remote connection", F("remoteaddr", conn->RemoteAddr()));
  if (idle_timeout_.count() > 0) {
    if (auto st = conn->SetIdleTimeout(idle_timeout_); !st) {
      Logger.Error("unable to set idle timeout", log::Err(st.error()));
      return;
    }
  }
  // Said once per connection, whichever read found it idle.
  auto idle = [&](const Error& e) {
    if (!e.Is(ETIMEDOUT)) return false;
    if (metrics_) metrics_->IdleClosed();
    Logger.Info("close idle connection", F("remoteaddr", conn->RemoteAddr()),
                F("idle-timeout-seconds",
                  std::chrono::duration_cast<std::chrono::seconds>(idle_timeout_).count()));
    return true;
  };

  auto type = wire::ReadType(*conn);
  if (!type) {
    if (idle(type.error())) return;
    // A peer that closes without sending anything is no news.
    if (!type.error().Is(Errc::kEof) && !type.error().Is(Errc::kUnexpectedEof) &&
        !type.error().Is(Errc::kClosed)) {
      Logger.Info("unable to read type", log::Err(type.error()));
    }
    return;
  }
  const Route* route = dispatcher_->Find(*type);
  if (!route) {
    if (metrics_) metrics_->UnknownRequest();
    Logger.Info("transport service message type not found",
                F("type", log::Bytes{std::string(1, static_cast<char>(*type))}));
    return;
  }
  auto length = wire::ReadLength(*conn);
  if (!length) {
    if (idle(length.error())) return;
    Logger.Error("unable to read length-value", log::Err(length.error()));
    return;
  }
  // Held until the answer is written: the handler works on the value in place.
  auto grant = budget_.Acquire(*length);
  if (!grant) return;  // shutting down
  auto buf = buffers_.Acquire();
  Status read = Ok();
  std::optional<ingest::FrameHasher> hasher;
  struct HashingSlot {
    std::atomic<unsigned>* count = nullptr;
    ~HashingSlot() {
      if (count != nullptr) count->fetch_sub(1);
    }
  } slot;
  if (route->datas_field != 0 && *length >= kHashWhileReadingFrom) {
    if (hashing_.fetch_add(1) < max_hashing_) {
      slot.count = &hashing_;
    } else {
      hashing_.fetch_sub(1);
    }
  }
  if (slot.count != nullptr) {
    // Sized first, so the hasher's view of the value stays valid.
    buf->Resize(*length);
    hasher.emplace(std::string_view(buf->data(), *length), route->datas_field,
                   route->inflate_ahead ? ingest::FrameHasher::kInflateAheadLimit : 0);
    read = wire::ReadValue(*conn, *length, buf.get(), [&](size_t n) { hasher->Arrived(n); });
    if (!read) hasher->Abort();
  } else {
    read = wire::ReadValue(*conn, *length, buf.get());
  }
  if (!read) {
    if (idle(read.error())) return;
    Logger.Error("unable to read length-value", log::Err(read.error()));
    return;
  }
  Request req{std::string_view(buf->data(), buf->size()), ""};
  if (hasher) req.hasher = &*hasher;
  if (route->needs_remote_host) req.remote_host = net::RemoteHost(conn->RemoteAddr());
  if (metrics_) metrics_->Received(kFrameHeaderBytes + *length);
  const bool ok = route->serve(*conn, req, Logger);
  if (metrics_)
    metrics_->Request(*type,
                      ok ? Metrics::Outcome::kOk : Metrics::Outcome::kError);
}

}  // namespace kestrova::server
