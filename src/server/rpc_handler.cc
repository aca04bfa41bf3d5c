#include "server/rpc_handler.h"

#include <exception>
#include <thread>

#include "wire/frame.h"

namespace kestrova::server {

using log::F;

RPCHandler::~RPCHandler() { Close(); }

void RPCHandler::Start(std::unique_ptr<net::Listener> ln) {
  Ln = std::move(ln);
  wg_.Add();
  std::thread([this] {
    serve();
    wg_.Done();
  }).detach();
}

void RPCHandler::Close() {
  if (Done.exchange(true)) return;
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

  auto type = wire::ReadType(*conn);
  if (!type) {
    // A peer that closes without sending anything is no news.
    if (!type.error().Is(Errc::kEof) && !type.error().Is(Errc::kUnexpectedEof) &&
        !type.error().Is(Errc::kClosed)) {
      Logger.Info("unable to read type", log::Err(type.error()));
    }
    return;
  }
  const Route* route = dispatcher_->Find(*type);
  if (!route) {
    Logger.Info("transport service message type not found",
                F("type", log::Bytes{std::string(1, static_cast<char>(*type))}));
    return;
  }
  auto buf = buffers_.Acquire();
  if (auto st = wire::ReadLV(*conn, buf.get()); !st) {
    Logger.Error("unable to read length-value", log::Err(st.error()));
    return;
  }
  Request req{std::string_view(buf->data(), buf->size()), ""};
  if (route->needs_remote_host) req.remote_host = net::RemoteHost(conn->RemoteAddr());
  route->serve(*conn, req, Logger);
}

}  // namespace kestrova::server
