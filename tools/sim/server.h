// PeerServer: the listening half of every simulated peer. It accepts TLS
// connections on one address and serves each on its own thread the way the
// protocol wants: read one request frame, let the role's handler answer it,
// write one response frame, close.
//
// Stop() closes the listener (new connections are refused), shuts open
// connections down and waits for their threads; Start() may then listen again
// on the same address, which is how a peer is taken down and brought back.
//
// Thread-safety: Start/Stop/Addr may be called from any thread but not
// concurrently with each other; the handler runs on connection threads, any
// number at once, and must be thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/result.h"
#include "net/tls.h"

namespace kestrova::sim {

struct Frame {
  uint8_t type = 0;
  std::string value;
};

// Answers one request. nullopt closes the connection without an answer.
using FrameHandler =
    std::function<std::optional<Frame>(uint8_t type, std::string_view value)>;

class PeerServer {
 public:
  PeerServer(std::shared_ptr<net::TlsContext> ctx, FrameHandler handler)
      : ctx_(std::move(ctx)), handler_(std::move(handler)) {}
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Listens on host:port ("0": a free port, kept for later restarts). Fails
  // with the listener's error (e.g. the port is taken).
  Status Start(const std::string& host, const std::string& port);
  // Refuses new connections and ends the open ones. Idempotent.
  void Stop();

  bool running() const;
  // "host:port" of the last successful Start.
  std::string Addr() const;
  std::string Port() const;

 private:
  void AcceptLoop(net::Listener* listener);
  void Serve(std::unique_ptr<net::Conn> conn);

  std::shared_ptr<net::TlsContext> ctx_;
  FrameHandler handler_;
  mutable std::mutex mu_;
  std::unique_ptr<net::Listener> listener_;  // guarded by mu_
  std::string host_, port_;                  // guarded by mu_
  std::thread accept_thread_;
  std::set<net::Conn*> conns_;  // guarded by mu_
  int serving_ = 0;             // connection threads alive, guarded by mu_
  std::condition_variable idle_;
};

// A server context from a PEM holding certificate and key, cached per file
// (loading costs milliseconds and a role may restart many times).
Result<std::shared_ptr<net::TlsContext>> ServerContext(const std::string& pem);
// A client context trusting the system store plus `ca` (may be empty), cached
// per file.
Result<std::shared_ptr<net::TlsContext>> ClientContext(const std::string& ca);

}  // namespace kestrova::sim
