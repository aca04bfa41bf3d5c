/*
 * Runs a TLS listener with one accept thread and a detached thread per connection, each carrying
 * one request through the handler and back. Since detached threads cannot be joined, a counter and
 * a condition variable tell the stopping side when the last one is finished. TLS contexts come
 * from a process-wide cache.
 */
#include "sim/server.h"

#include <map>

#include "wire/frame.h"

namespace kestrova::sim {

PeerServer::~PeerServer() { Stop(); }

Status PeerServer::Start(const std::string& host, const std::string& port) {
  std::lock_guard lock(mu_);
  if (listener_) return Error("already listening on " + host_ + ":" + port_);
  ASSIGN_OR_RETURN(auto listener, net::Listener::Listen(host, port, ctx_));
  host_ = host;
  // Takes the text after the last colon, so port "0" becomes the real one and an IPv6 address such
  // as "[::1]:8443" still yields "8443".
  port_ = listener->Addr().substr(listener->Addr().rfind(':') + 1);
  listener_ = std::move(listener);
  accept_thread_ = std::thread([this, l = listener_.get()] { AcceptLoop(l); });
  return Ok();
}

void PeerServer::Stop() {
  std::unique_ptr<net::Listener> listener;
  {
    std::lock_guard lock(mu_);
    if (!listener_) return;
    listener_->Close();
    for (auto* c : conns_) c->Shutdown();
  }
  // Joined without mu_, which AcceptLoop() takes for each connection. listener_ stays set until
  // the join is over because that thread uses its raw pointer.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return serving_ == 0; });
  listener = std::move(listener_);  // closed outside the lock below
  lock.unlock();
}

bool PeerServer::running() const {
  std::lock_guard lock(mu_);
  return listener_ != nullptr;
}

std::string PeerServer::Addr() const {
  std::lock_guard lock(mu_);
  return net::JoinHostPort(host_, port_);
}

std::string PeerServer::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

void PeerServer::AcceptLoop(net::Listener* listener) {
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      if (conn.error().Is(Errc::kClosed)) return;
      continue;
    }
    std::lock_guard lock(mu_);
    // Counted before the thread exists, so Stop() cannot see zero while a connection is about to
    // be served.
    ++serving_;
    conns_.insert(conn->get());
    std::thread([this, c = std::move(*conn)]() mutable {
      Serve(std::move(c));
    }).detach();
  }
}

void PeerServer::Serve(std::unique_ptr<net::Conn> conn) {
  auto type = wire::ReadType(*conn);
  if (type) {
    auto value = wire::ReadLV(*conn);
    if (value) {
      if (auto answer = handler_(*type, *value)) {
        (void)wire::WriteTLV(*conn, answer->type, answer->value);
      }
    }
  }
  std::lock_guard lock(mu_);
  // Unregistered before it is freed, under one lock, so Stop() never calls Shutdown() on a
  // dangling pointer.
  conns_.erase(conn.get());
  conn.reset();
  if (--serving_ == 0) idle_.notify_all();
}

namespace {

Result<std::shared_ptr<net::TlsContext>> Cached(
    const std::string& key, bool server,
    const std::function<Result<std::shared_ptr<net::TlsContext>>()>& make) {
  static std::mutex mu;
  static std::map<std::pair<bool, std::string>,
                  std::shared_ptr<net::TlsContext>>
      cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find({server, key}); it != cache.end()) return it->second;
  // A failed load returns here without being stored, so the next call tries again.
  ASSIGN_OR_RETURN(auto ctx, make());
  cache[{server, key}] = ctx;
  return ctx;
}

}  // namespace

Result<std::shared_ptr<net::TlsContext>> ServerContext(const std::string& pem) {
  return Cached(pem, true, [&] { return net::TlsContext::NewServer(pem, ""); });
}

Result<std::shared_ptr<net::TlsContext>> ClientContext(const std::string& ca) {
  return Cached(ca, false, [&] { return net::TlsContext::NewClient(ca); });
}

}  // namespace kestrova::sim
