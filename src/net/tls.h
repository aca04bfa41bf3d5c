// TLS contexts, connections, the listener and the dialer.
//
// Every exchange of the service is one TLS connection carrying one request
// and one response, so these types are small: a Conn is a Stream over one
// socket, the Listener hands out Conns whose handshake runs on first use, and
// Dial returns a Conn whose handshake (with peer verification) is complete.
//
// A peer that accepts and then says nothing must not hold a caller for ever,
// so dialled connections wait for their peer only as long as their limits
// allow (DialLimits, SetReadDeadline, SetIdleTimeout); a limit that runs out
// fails the call with ETIMEDOUT and an "i/o timeout" text.
//
// Thread-safety: a TlsContext is immutable after creation and shared by any
// number of threads. A Conn is used by one thread, except Shutdown(), which
// any thread may call to unblock that thread's pending read or write. A
// Listener's Accept runs on one thread; Close() may be called from any thread
// and makes a pending Accept return Errc::kClosed.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/result.h"
#include "common/stream.h"

namespace kestrova::net {

class Conn;

// Bounds of an outgoing connection; zero means no bound.
struct DialLimits {
  // Connecting and the TLS handshake together (each of several addresses a
  // name resolves to gets an equal share of what is left).
  std::chrono::milliseconds connect{0};
};

class TlsContext {
 public:
  // Server side: certificate chain and private key from one PEM file. When
  // `client_ca_file` is non-empty, clients must present a certificate signed
  // by it; otherwise no client certificate is requested.
  static Result<std::shared_ptr<TlsContext>> NewServer(const std::string& pem_file,
                                                       const std::string& client_ca_file);
  // Client side: verifies the peer against the system trust store plus the
  // optional `ca_file`, and checks that the certificate names the host or IP
  // address dialled. An optional client certificate (PEM with key) may be given.
  static Result<std::shared_ptr<TlsContext>> NewClient(const std::string& ca_file,
                                                       const std::string& client_pem_file = "");

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }
  bool is_server() const { return server_; }

 private:
  friend Result<std::unique_ptr<Conn>> Dial(const std::string& address,
                                            const TlsContext& ctx,
                                            const DialLimits& limits);
  struct Sessions;

  TlsContext(SSL_CTX* ctx, bool server);
  // Client side: keeps the session a server gave a connection dialled to
  // `address` (OpenSSL's new-session callback), and hands it to the next
  // dial of that address, so notifications to the same peer resume instead
  // of repeating the full handshake with its certificate checks.
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);
  // A reference the caller frees, or nullptr.
  SSL_SESSION* SessionFor(const std::string& address) const;

  SSL_CTX* ctx_;
  bool server_;
  std::unique_ptr<Sessions> sessions_;
};

class Conn : public Stream {
 public:
  Conn(UniqueFd fd, SSL* ssl, bool server, std::string local, std::string remote);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads; the server-side handshake runs on the first Read or Write.
  // Returns 0 at the peer's orderly close; the error otherwise, with ECONNRESET
  // etc. as its condition and Errc::kClosed after Shutdown().
  Result<size_t> Read(void* buf, size_t n) override;
  Status Write(const void* buf, size_t n) override;

  // Bounds how long one Read or Write (the handshake included) may wait for
  // the peer: a call that moves no byte for `limit` fails with ETIMEDOUT
  // ("<op> tcp <local>-><remote>: i/o timeout"). Zero: no limit (the
  // default). A peer that keeps moving bytes, however slowly, is never cut.
  // Call before the first Read or Write. On failure: the setsockopt error.
  Status SetIdleTimeout(std::chrono::milliseconds limit);

  // Dialled connections: a Read fails with ETIMEDOUT ("read tcp
  // <local>-><remote>: i/o timeout") once `deadline` has passed without the
  // bytes it waits for, however the peer trickles them. time_point::max():
  // no deadline (the default). Accepted connections ignore it.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline);

  // Unblocks a pending Read/Write from another thread and makes later calls fail.
  void Shutdown();
  // Tells the peer this side will send nothing more (TLS close_notify);
  // reading stays possible.
  void CloseWrite();

  // "host:port" texts; IPv6 hosts in brackets.
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

  // Whether the handshake resumed an earlier session.
  bool Resumed() const;

 private:
  friend class TlsContext;
  friend Result<std::unique_ptr<Conn>> Dial(const std::string& address,
                                            const TlsContext& ctx,
                                            const DialLimits& limits);
  using Clock = std::chrono::steady_clock;

  Status Handshake(Clock::time_point deadline = Clock::time_point::max());
  Error IoError(const char* op, int ssl_ret);
  Error TimeoutError(const char* op) const;
  // Dialled (non-blocking) connections: waits until the socket can do what
  // OpenSSL asked for (`ssl_error` is SSL_ERROR_WANT_READ or _WRITE), at most
  // until `deadline`. Returns TimeoutError(op) when it passes.
  Status Await(int ssl_error, Clock::time_point deadline, const char* op) const;
  // The deadline of a wait that starts now under the idle limit.
  Clock::time_point IdleDeadline() const;
  // Switches the socket's O_NONBLOCK (dialled connections only).
  Status SetNonBlocking(bool on);

  UniqueFd fd_;
  SSL* ssl_;
  bool server_;
  bool handshaken_ = false;
  bool write_closed_ = false;
  std::atomic<bool> shut_{false};
  // Dialled connections hand-shake and read non-blocking, waiting in
  // poll(), so that their limits bound the whole wait rather than each
  // system call; they write blocking (see Write).
  bool polled_ = false;
  bool nonblocking_ = false;  // the socket's O_NONBLOCK now
  Clock::time_point read_deadline_ = Clock::time_point::max();
  std::chrono::milliseconds idle_{0};  // polled_ reads only; zero: none
  std::string local_, remote_;
  std::string dialled_;  // client side: the address dialled (the session key)
};

class Listener {
 public:
  // Listens on `host`:`port`. An empty host, or ":" (the configuration's
  // built-in default), means every interface (dual-stack when IPv6 exists).
  static Result<std::unique_ptr<Listener>> Listen(const std::string& host, const std::string& port,
                                                  std::shared_ptr<TlsContext> ctx);
  ~Listener();

  // Waits for the next connection. Returns Errc::kClosed ("use of closed
  // network connection") once Close() was called; other errors are transient.
  Result<std::unique_ptr<Conn>> Accept();
  void Close();

  // The bound address, e.g. "[::]:9901" or "127.0.0.1:9901".
  std::string Addr() const { return addr_; }

 private:
  Listener(UniqueFd fd, std::shared_ptr<TlsContext> ctx, std::string addr)
      : fd_(std::move(fd)), ctx_(std::move(ctx)), addr_(std::move(addr)) {}
  UniqueFd fd_;
  std::shared_ptr<TlsContext> ctx_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

// Connects to `address` ("host:port", "[v6]:port") and completes the TLS
// handshake within `limits.connect` (without one, the operating system's
// connect timeout applies). Errors keep the socket's errno (ECONNREFUSED,
// EHOSTUNREACH, ETIMEDOUT); the limit running out is ETIMEDOUT with "dial tcp
// <addr>: i/o timeout" (connecting) or "connect tcp <local>-><remote>: i/o
// timeout" (handshake).
Result<std::unique_ptr<Conn>> Dial(const std::string& address,
                                   const TlsContext& ctx,
                                   const DialLimits& limits = {});

// Splits "host:port" / "[v6]:port"; fails on a missing port or stray colons.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);
// Joins with brackets around IPv6 hosts.
std::string JoinHostPort(const std::string& host, const std::string& port);

// The peer's host for addressing it back: the dotted IPv4 address, or the
// IPv6 address in brackets, taken from a "host:port" address text.
std::string RemoteHost(const std::string& remote_addr);

// The addresses of this machine's interfaces (without prefix length).
Result<std::vector<std::string>> InterfaceAddrs();

// The text of OpenSSL's error queue (emptied), or `fallback` when it is empty.
std::string TakeOpenSslError(const std::string& fallback);

}  // namespace kestrova::net
