/*
 * Carries TLS over TCP for both directions: a TlsContext holds the settings, a Listener accepts
 * server connections, Dial opens client ones, and both yield a Conn. Accept leaves the handshake
 * to the first Read or Write, while Dial finishes it before returning. Dialled connections read in
 * poll() on a non-blocking socket and switch to blocking for writes; accepted ones stay blocking
 * under the socket time-outs. A client context also keeps one session per dialled address, filled
 * by an OpenSSL callback and offered again by the next Dial to that address. Failed TLS calls pass
 * through IoError, which needs errno and the OpenSSL error queue cleared beforehand.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "common/fs.h"

namespace kestrova::net {
namespace {

// Read buffer of a server connection (see NewServer).
constexpr size_t kReadAheadBytes = 64 * 1024;

std::string FormatSockaddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in->sin_port)));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; peers are
      // addressed back by their plain IPv4 address.
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    }
    return JoinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
  }
  return "unknown";
}

// Formats the peer's address or our own end. A failing call gives "unknown" instead of an error,
// for instance when the peer has already gone by the time its name is asked for.
std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return "unknown";
  return FormatSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

// Turns off Nagle's algorithm so that small records leave at once instead of waiting for earlier
// data to be acknowledged. The result is ignored: without the option the connection is slower but
// still works.
void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Expects the bare form without brackets: "::1" matches, "[::1]" does not. SplitHostPort has
// already removed the brackets when Dial asks.
bool IsIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

using Clock = std::chrono::steady_clock;

// poll()'s timeout for a wait until `deadline` (time_point::max(): none, -1);
// nullopt once it has passed.
std::optional<int> PollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  // Rounded up, so 0.3 ms left becomes 1 and not 0; rounding down would report a time-out before
  // the deadline.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())
          .count();
  if (left <= 0) return std::nullopt;
  // A wait beyond INT_MAX milliseconds, about 24 days, is cut short here. The callers loop and ask
  // again, so the deadline itself still holds.
  return static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

// Peeks without removing the entry, so TakeOpenSslError can still report it if this is not the end
// of the stream.
bool UnexpectedEofInQueue() {
  unsigned long e = ERR_peek_error();
  return e != 0 && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

// Empties the calling thread's OpenSSL error queue and joins the reasons, oldest first, with "; ".
// The fallback is used when the queue was empty, and the numeric form in buf when OpenSSL has no
// reason text for a code.
std::string TakeOpenSslError(const std::string& fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += "; ";
    out += reason ? reason : buf;
  }
  return out.empty() ? fallback : out;
}

// ---------------------------------------------------------------- TlsContext

struct TlsContext::Sessions {
  // A handful of peers at most (the conductor, next transports); the bound
  // only guards against a caller dialling ever new addresses.
  static constexpr size_t kMax = 256;
  // Guards by_address, because connections on several threads can share one context.
  std::mutex mu;
  // Each entry owns one reference to its session, given up on replacement, on eviction or in the
  // destructor.
  std::map<std::string, SSL_SESSION*> by_address;
  ~Sessions() {
    for (auto& kv : by_address) SSL_SESSION_free(kv.second);
  }
};

// Takes over ctx. A server context gets no session store, which is why OnNewSession and SessionFor
// test for null.
TlsContext::TlsContext(SSL_CTX* ctx, bool server)
    : ctx_(ctx), server_(server), sessions_(server ? nullptr : std::make_unique<Sessions>()) {}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// Called by OpenSSL whenever a client connection receives a session. With TLS 1.3 the tickets come
// after the handshake, so this can run inside a later Read and more than once per connection; the
// newest session wins. The context is reached through a plain pointer, so it must outlive the
// connections dialled with it.
int TlsContext::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* ctx = static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  auto* conn = static_cast<const Conn*>(SSL_get_app_data(ssl));
  // Returning 0 leaves the reference with OpenSSL, which then frees it.
  if (ctx == nullptr || conn == nullptr || !ctx->sessions_) return 0;
  std::lock_guard<std::mutex> l(ctx->sessions_->mu);
  auto& cache = ctx->sessions_->by_address;
  auto it = cache.find(conn->dialled_);
  if (it != cache.end()) {
    SSL_SESSION_free(it->second);
    it->second = session;
  } else {
    // Makes room only for a new address. The entry dropped is the first in key order, not the
    // oldest; losing it costs that address one full handshake.
    if (cache.size() >= Sessions::kMax) {
      SSL_SESSION_free(cache.begin()->second);
      cache.erase(cache.begin());
    }
    cache.emplace(conn->dialled_, session);
  }
  return 1;  // the cache owns the reference now
}

// Returns a session with an extra reference that the caller must free, or null when a full
// handshake is needed. The reference is taken under the lock, as OnNewSession could otherwise free
// the session between the lookup and its use.
SSL_SESSION* TlsContext::SessionFor(const std::string& address) const {
  if (!sessions_) return nullptr;
  std::lock_guard<std::mutex> l(sessions_->mu);
  auto it = sessions_->by_address.find(address);
  if (it == sessions_->by_address.end() || SSL_SESSION_up_ref(it->second) != 1) return nullptr;
  return it->second;
}

// TLS 1.2 only with forward secrecy (ECDHE) and authenticated encryption
// (GCM, ChaCha20-Poly1305): no static-RSA key exchange, no CBC. TLS 1.3's
// suites are all of that kind and stay as OpenSSL offers them. Every peer
// stack in use (the conductor's, the agents', our own) offers these.
namespace {

// The "!aNULL" part bars suites without authentication for good, even if a later entry in the list
// would add them.
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

// Fails when the string selects no suite at all; a single unknown name in it does not cause a
// failure.
Status LimitTls12Ciphers(SSL_CTX* raw) {
  if (SSL_CTX_set_cipher_list(raw, kTls12Ciphers) != 1) {
    return Error(TakeOpenSslError("tls: cannot set the cipher list"));
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::NewServer(const std::string& pem_file,
                                                          const std::string& client_ca_file) {
  // Read once so a missing file reads like every other open failure.
  if (auto content = fs::ReadFile(pem_file); !content) return content.error();
  // Entries left on this thread by earlier OpenSSL calls would otherwise show up in the messages
  // below.
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return Error(TakeOpenSslError("tls: cannot create context"));
  // From here the TlsContext owns raw, so every early return below frees it.
  std::shared_ptr<TlsContext> ctx(new TlsContext(raw, true));
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  RETURN_IF_ERROR(LimitTls12Ciphers(raw));
  // With the first option, a peer that closes TCP without a TLS close_notify looks like an
  // ordinary end of stream, so Read returns 0 in both cases. The second refuses renegotiation by a
  // TLS 1.2 peer.
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Lets a blocking SSL_read carry on after a record without application data instead of returning
  // a retry request, which the blocking path in Read does not loop on.
  SSL_CTX_set_mode(raw, SSL_MODE_AUTO_RETRY);
  // Data frames arrive as hundreds of 16 KiB records: reading ahead into a
  // larger buffer takes several records per system call instead of two
  // calls (header, body) per record.
  SSL_CTX_set_read_ahead(raw, 1);
  SSL_CTX_set_default_read_buffer_len(raw, kReadAheadBytes);
  // The file must hold the server's own certificate first, followed by any intermediates; the key
  // is read from the same file below.
  if (SSL_CTX_use_certificate_chain_file(raw, pem_file.c_str()) != 1) {
    return Error("tls: failed to find certificate PEM data in " + pem_file + ": " +
                 TakeOpenSslError("no certificate"));
  }
  if (SSL_CTX_use_PrivateKey_file(raw, pem_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Error("tls: failed to find private key PEM data in " + pem_file + ": " +
                 TakeOpenSslError("no private key"));
  }
  if (SSL_CTX_check_private_key(raw) != 1) {
    return Error("tls: private key does not match public key in " + pem_file);
  }
  if (!client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(raw, client_ca_file.c_str(), nullptr) != 1) {
      return Error("tls: cannot load client CA certificate " + client_ca_file + ": " +
                   TakeOpenSslError("bad PEM"));
    }
    // SSL_VERIFY_PEER alone would ask for a client certificate but still accept a client that
    // sends none; the second flag makes it mandatory.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

// The trust store is the system's default locations plus ca_file, if given: the file adds to the
// system roots and does not replace them. The client certificate is optional and sits in one PEM
// file with its key.
Result<std::shared_ptr<TlsContext>> TlsContext::NewClient(const std::string& ca_file,
                                                          const std::string& client_pem_file) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return Error(TakeOpenSslError("tls: cannot create context"));
  std::shared_ptr<TlsContext> ctx(new TlsContext(raw, false));
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  RETURN_IF_ERROR(LimitTls12Ciphers(raw));
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(raw, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_default_verify_paths(raw);
  if (!ca_file.empty() && SSL_CTX_load_verify_locations(raw, ca_file.c_str(), nullptr) != 1) {
    return Error("tls: cannot load CA certificate " + ca_file + ": " + TakeOpenSslError("bad PEM"));
  }
  if (!client_pem_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(raw, client_pem_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(raw, client_pem_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Error("tls: cannot load client certificate " + client_pem_file + ": " +
                   TakeOpenSslError("bad PEM"));
    }
  }
  // Makes the handshake fail on a bad chain or a wrong name. The expected name is set per
  // connection in Dial.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // Sessions are kept per dialled address (see OnNewSession): a session was
  // verified against the name dialled, so it is never offered to another.
  SSL_CTX_set_app_data(raw, ctx.get());
  // Without NO_INTERNAL_STORE, OpenSSL would keep a second copy of each session in its own cache,
  // outside the limit and the per-address rule of Sessions.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(raw, &TlsContext::OnNewSession);
  return ctx;
}

// ---------------------------------------------------------------------- Conn

Conn::Conn(UniqueFd fd, SSL* ssl, bool server, std::string local, std::string remote)
    : fd_(std::move(fd)), ssl_(ssl), server_(server), local_(std::move(local)),
      remote_(std::move(remote)) {}

// The close message is skipped if the handshake never finished, the socket was shut down or
// CloseWrite already sent it. The descriptor closes after this body, when fd_ is destroyed, so
// SSL_shutdown still has an open socket.
Conn::~Conn() {
  if (handshaken_ && !shut_.load() && !write_closed_) {
    // Tell the peer we are done (one attempt; never wait for its answer).
    SSL_shutdown(ssl_);
  }
  SSL_free(ssl_);
}

// Half-close: sends close_notify and then ends the TCP sending side, while reading stays possible.
// Does nothing before the handshake, after Shutdown or on a second call.
void Conn::CloseWrite() {
  if (handshaken_ && !shut_.load() && !write_closed_) {
    write_closed_ = true;
    SSL_shutdown(ssl_);
    ::shutdown(fd_.get(), SHUT_WR);
  }
}

// A zero or negative limit means no limit, both for the socket options and in IdleDeadline.
Status Conn::SetIdleTimeout(std::chrono::milliseconds limit) {
  const auto ms = std::max<int64_t>(0, limit.count());
  // Dialled connections read in poll() (idle_) and write blocking, under
  // SO_SNDTIMEO like every other connection.
  idle_ = std::chrono::milliseconds(ms);
  // Splits the limit into seconds and microseconds: 1500 ms becomes tv_sec 1 and tv_usec 500000.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd_.get(), SOL_SOCKET, opt, &tv, sizeof tv) != 0) {
      return Error("setsockopt: " + ErrnoMessage(errno),
                   std::error_code(errno, std::generic_category()));
    }
  }
  return Ok();
}

// An absolute limit, unlike the idle one, and used only by dialled connections. It is checked when
// Read would have to wait, so data that is already there is returned even after the deadline.
void Conn::SetReadDeadline(Clock::time_point deadline) {
  read_deadline_ = deadline;
}

// Computed afresh for each wait, so arriving bytes start the idle limit again.
Conn::Clock::time_point Conn::IdleDeadline() const {
  if (idle_.count() <= 0) return Clock::time_point::max();
  return Clock::now() + idle_;
}

// Same wording and code as the time-out in IoError, so callers see one kind of error whether
// poll() or the socket option ran out.
Error Conn::TimeoutError(const char* op) const {
  return Error(
      std::string(op) + " tcp " + local_ + "->" + remote_ + ": i/o timeout",
      std::error_code(ETIMEDOUT, std::generic_category()));
}

// Waits for the direction OpenSSL asked for, not the one the operation suggests: a read can need
// the socket writable and a handshake needs both in turn.
Status Conn::Await(int ssl_error, Clock::time_point deadline,
                   const char* op) const {
  pollfd p{
      fd_.get(),
      static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN),
      0};
  // After a signal or an expired poll() the remaining time is worked out again, so interruptions
  // do not extend the wait.
  for (;;) {
    std::optional<int> timeout_ms = PollTimeout(deadline);
    if (!timeout_ms) return TimeoutError(op);
    int r = ::poll(&p, 1, *timeout_ms);
    // Ready, or hung up / failed: the next OpenSSL call reports which.
    if (r > 0) return Ok();
    if (r < 0 && errno != EINTR)
      return SysError(std::string(op) + " tcp " + remote_ + ": poll", errno);
  }
}

void Conn::Shutdown() {
  // Set before the socket is shut down, so that a thread woken by it finds the flag and reports
  // kClosed rather than an end of stream.
  shut_.store(true);
  ::shutdown(fd_.get(), SHUT_RDWR);
}

// Turns a failed SSL call into an Error. It must run right after that call on the same thread,
// because it relies on errno and on the error queue. The order of the tests matters: our own
// Shutdown comes first, then time-outs, system errors, end of stream, and last TLS errors.
Error Conn::IoError(const char* op, int ssl_ret) {
  // Saved first, since the calls that follow may change errno.
  int saved_errno = errno;
  int err = SSL_get_error(ssl_, ssl_ret);
  if (shut_.load()) {
    ERR_clear_error();
    return Error("use of closed network connection", Errc::kClosed);
  }
  std::string prefix = std::string(op) + " tcp " + local_ + "->" + remote_ + ": ";
  // A socket time-out surfaces as a retry request on a blocking socket.
  if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_SYSCALL) &&
      (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) {
    ERR_clear_error();
    return Error(prefix + "i/o timeout", std::error_code(ETIMEDOUT, std::generic_category()));
  }
  if (err == SSL_ERROR_SYSCALL && saved_errno != 0) {
    ERR_clear_error();
    return Error(prefix + ErrnoMessage(saved_errno),
                 std::error_code(saved_errno, std::generic_category()));
  }
  // Three forms of the same event: the connection ended with no system error, the peer sent
  // close_notify, or OpenSSL queued an unexpected end of file.
  if ((err == SSL_ERROR_SYSCALL && saved_errno == 0) || err == SSL_ERROR_ZERO_RETURN ||
      UnexpectedEofInQueue()) {
    ERR_clear_error();
    return Error("EOF", Errc::kEof);
  }
  return Error(prefix + "tls: " + TakeOpenSslError("protocol error"));
}

// The remembered mode saves two fcntl calls whenever it has not changed. Code that changes
// O_NONBLOCK elsewhere must update nonblocking_ too, as Dial does.
Status Conn::SetNonBlocking(bool on) {
  if (nonblocking_ == on) return Ok();
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL,
                           on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0)
    return SysError("fcntl " + remote_, errno);
  nonblocking_ = on;
  return Ok();
}

// A dialled connection loops over a non-blocking socket until the deadline. An accepted one makes
// a single blocking call, bounded by the socket time-outs and not by the deadline.
Status Conn::Handshake(Clock::time_point deadline) {
  if (polled_) RETURN_IF_ERROR(SetNonBlocking(true));
  int r;
  for (;;) {
    ERR_clear_error();
    // IoError tells an end of stream from a system error by errno being 0, so an old value would
    // mislead it.
    errno = 0;
    r = server_ ? SSL_accept(ssl_) : SSL_connect(ssl_);
    if (r == 1 || !polled_) break;
    int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
    RETURN_IF_ERROR(Await(err, deadline, server_ ? "accept" : "connect"));
  }
  if (r != 1) {
    Error e = IoError(server_ ? "accept" : "connect", r);
    // The verification result names the actual cause, such as an expired certificate or a host
    // name mismatch, where the queue has only a general failure.
    if (!server_ && SSL_get_verify_result(ssl_) != X509_V_OK) {
      return Error(std::string("tls: failed to verify certificate: ") +
                   X509_verify_cert_error_string(SSL_get_verify_result(ssl_)));
    }
    return e;
  }
  handshaken_ = true;
  return Ok();
}

// Returns 0 at the end of the stream and also for n == 0. The handshake runs here if it has not
// yet, so a slow client holds up the thread that reads from it and not the one in Accept.
Result<size_t> Conn::Read(void* buf, size_t n) {
  if (!handshaken_) {
    if (auto st = Handshake(); !st) {
      // A peer that connects and leaves before finishing the handshake reads as an empty stream.
      if (st.error().Is(Errc::kEof)) return size_t{0};
      return st.error();
    }
  }
  // SSL_read would return 0 for an empty buffer, which the code below would treat as a failure.
  if (n == 0) return size_t{0};
  if (polled_) RETURN_IF_ERROR(SetNonBlocking(true));
  int r;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (r > 0) return static_cast<size_t>(r);
    // On a blocking socket a retry request means SO_RCVTIMEO ran out; IoError reports it as a
    // time-out.
    if (!polled_) break;
    int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
    RETURN_IF_ERROR(
        Await(err, std::min(read_deadline_, IdleDeadline()), "read"));
  }
  Error e = IoError("read", r);
  if (e.Is(Errc::kEof)) return size_t{0};
  return e;
}

// Returns Ok only once all n bytes are handed over. After an error an unknown part may have been
// sent, so the caller cannot simply repeat the write.
Status Conn::Write(const void* buf, size_t n) {
  if (!handshaken_) RETURN_IF_ERROR(Handshake());
  // Blocking, under SO_SNDTIMEO: a send that moves no byte for the idle
  // limit fails, one that moves some starts the limit again, which is all a
  // write needs. (Writing through poll() as well cost a sender more system
  // time per byte and bought nothing.)
  if (polled_) RETURN_IF_ERROR(SetNonBlocking(false));
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ERR_clear_error();
    errno = 0;
    // Partial writes are not enabled, so a successful call has taken the whole chunk; the loop
    // goes round again only for buffers larger than INT_MAX.
    int r = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (r <= 0) {
      Error e = IoError("write", r);
      // An end of stream has no meaning for a writer, so it becomes EPIPE.
      if (e.Is(Errc::kEof)) return Error("write tcp " + local_ + "->" + remote_ + ": broken pipe",
                                         std::error_code(EPIPE, std::generic_category()));
      return e;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return Ok();
}

// ------------------------------------------------------------------ Listener

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, const std::string& port,
                                                   std::shared_ptr<TlsContext> ctx) {
  std::string shown = JoinHostPort(host == ":" ? "" : host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // An empty host or ":" means all interfaces: one IPv6 wildcard socket that takes IPv4 too, since
  // IPV6_V6ONLY is switched off below.
  bool any = host.empty() || host == ":";
  hints.ai_family = any ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(any ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 && any) {
    hints.ai_family = AF_INET;  // no IPv6 on this machine
    gai = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (gai != 0) return Error("listen tcp " + shown + ": " + gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  // Uses the first address found; a host name with several addresses is not bound on the others.
  UniqueFd fd(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol));
  if (!fd.valid()) return SysError("listen tcp " + shown + ": socket", errno);
  int one = 1, zero = 0;
  // Allows a restart to bind the port while connections of the previous process are still in
  // TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (res->ai_family == AF_INET6 && any) {
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
    return Error("listen tcp " + shown + ": bind: " + ErrnoMessage(errno),
                 std::error_code(errno, std::generic_category()));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return Error("listen tcp " + shown + ": listen: " + ErrnoMessage(errno),
                 std::error_code(errno, std::generic_category()));
  }
  // Read back from the socket, so port "0" shows the port the kernel chose.
  std::string addr = SockName(fd.get(), false);
  return std::unique_ptr<Listener>(new Listener(std::move(fd), std::move(ctx), std::move(addr)));
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  // The exchange lets one caller through, so Close can be called repeatedly, and the destructor
  // calls it again.
  if (!closed_.exchange(true)) {
    // shutdown() wakes a thread blocked in accept(); the descriptor itself is
    // closed only with the Listener so no other socket can reuse its number.
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return Error("use of closed network connection", Errc::kClosed);
    int cfd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR) continue;
      // Close makes a blocked accept4 fail; looking at the flag again reports that as kClosed
      // instead of a socket error.
      if (closed_.load()) return Error("use of closed network connection", Errc::kClosed);
      return Error("accept tcp " + addr_ + ": " + ErrnoMessage(errno),
                   std::error_code(errno, std::generic_category()));
    }
    // Owns the descriptor from here on, so the return on a failed SSL_new closes it. SSL_set_fd
    // does not take it over.
    UniqueFd conn_fd(cfd);
    SetNoDelay(cfd);
    SSL* ssl = SSL_new(ctx_->get());
    if (!ssl) return Error(TakeOpenSslError("tls: cannot create connection"));
    SSL_set_fd(ssl, cfd);
    std::string local = SockName(cfd, false), remote = SockName(cfd, true);
    return std::make_unique<Conn>(std::move(conn_fd), ssl, true, std::move(local), std::move(remote));
  }
}

// -------------------------------------------------------------------- Dialer

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  auto missing = [&] { return Error("address " + address + ": missing port in address"); };
  // For "[::1]:443" the closing bracket is at index 4, which gives host "::1" and port "443".
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return Error("address " + address + ": missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return missing();
    return std::make_pair(address.substr(1, close - 1), address.substr(close + 2));
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return missing();
  // An IPv6 address without brackets is refused, as "::1:443" does not show where the port begins.
  // The port text itself is not checked and may be empty.
  if (address.find(':') != colon) return Error("address " + address + ": too many colons in address");
  return std::make_pair(address.substr(0, colon), address.substr(colon + 1));
}

// The reverse of SplitHostPort. The host must come without brackets, or an IPv6 address would get
// a second pair.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string RemoteHost(const std::string& remote_addr) {
  if (!remote_addr.empty() && remote_addr[0] == '[') {
    auto close = remote_addr.find(']');
    return close == std::string::npos ? remote_addr : remote_addr.substr(0, close + 1);
  }
  return remote_addr.substr(0, remote_addr.find(':'));
}

bool Conn::Resumed() const { return SSL_session_reused(ssl_) == 1; }

namespace {

// Connects the non-blocking socket `fd` to `ai`, waiting until `deadline` at
// most. Returns the connect error, or ETIMEDOUT ("dial tcp <addr>: i/o
// timeout") when the deadline passes first.
Status ConnectBy(int fd, const addrinfo* ai, Clock::time_point deadline) {
  const std::string shown = FormatSockaddr(ai->ai_addr);
  auto fail = [&](int e) {
    return Error("dial tcp " + shown + ": connect: " + ErrnoMessage(e),
                 std::error_code(e, std::generic_category()));
  };
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return Ok();
  // An interrupted connect goes on in the background, so EINTR is waited for just like
  // EINPROGRESS; calling connect again would be an error.
  if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    std::optional<int> timeout_ms = PollTimeout(deadline);
    if (!timeout_ms) {
      return Error("dial tcp " + shown + ": i/o timeout",
                   std::error_code(ETIMEDOUT, std::generic_category()));
    }
    int r = ::poll(&p, 1, *timeout_ms);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return fail(errno);
  }
  // Being writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    return fail(errno);
  if (err != 0) return fail(err);
  return Ok();
}

}  // namespace

// One deadline spans the connects and the handshake, and the time spent on the name lookup counts
// against it. A failed socket or connect moves on to the next address, but a TLS failure ends the
// dial at once.
Result<std::unique_ptr<Conn>> Dial(const std::string& address,
                                   const TlsContext& ctx,
                                   const DialLimits& limits) {
  const Clock::time_point deadline = limits.connect.count() > 0
                                         ? Clock::now() + limits.connect
                                         : Clock::time_point::max();
  ASSIGN_OR_RETURN(auto hp, SplitHostPort(address));
  auto [host, port] = hp;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Error("dial tcp " + address + ": lookup " + host + ": " + gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  size_t addresses = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) ++addresses;

  Error last("dial tcp " + address + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next, --addresses) {
    UniqueFd fd(::socket(ai->ai_family,
                         ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         ai->ai_protocol));
    if (!fd.valid()) {
      last = SysError("dial tcp " + address + ": socket", errno);
      continue;
    }
    // An address that does not answer leaves the later ones their share.
    Clock::time_point connect_by = deadline;
    if (deadline != Clock::time_point::max() && addresses > 1) {
      // With 9 s left and three addresses the first gets 3 s. If it is refused at once, the second
      // gets about half of the 9 s; the last one gets all that remains.
      connect_by = Clock::now() + (deadline - Clock::now()) / addresses;
    }
    if (auto st = ConnectBy(fd.get(), ai, connect_by); !st) {
      last = st.error();
      continue;
    }
    SetNoDelay(fd.get());
    SSL* ssl = SSL_new(ctx.get());
    if (!ssl) return Error(TakeOpenSslError("tls: cannot create connection"));
    // Kept as a number because fd is moved into the Conn below, while SockName still needs it.
    int raw_fd = fd.get();
    SSL_set_fd(ssl, raw_fd);
    // An IP literal is matched against the certificate's IP entries and sends no server name,
    // since that TLS extension carries only DNS names.
    if (IsIpLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    auto conn = std::make_unique<Conn>(std::move(fd), ssl, false, SockName(raw_fd, false),
                                       SockName(raw_fd, true));
    conn->polled_ = true;
    // Matches the SOCK_NONBLOCK given to socket() above.
    conn->nonblocking_ = true;
    // Must be the same text that SessionFor gets, as OnNewSession stores the session under it.
    conn->dialled_ = address;
    // Set before the handshake, because OnNewSession may already run during it. The Conn lives on
    // the heap, so the pointer stays valid when the unique_ptr is moved.
    SSL_set_app_data(ssl, conn.get());
    if (SSL_SESSION* session = ctx.SessionFor(address)) {
      SSL_set_session(ssl, session);  // takes its own reference
      SSL_SESSION_free(session);
    }
    // Complete the handshake now so verification failures surface as dial errors.
    RETURN_IF_ERROR(conn->Handshake(deadline));
    return conn;
  }
  return last;
}

// Lists the IPv4 and IPv6 addresses of all interfaces, loopback included, as bare text without
// brackets, port or scope. An interface with several addresses appears once for each.
Result<std::vector<std::string>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return SysError("route ip+net: getifaddrs", errno);
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);
  std::vector<std::string> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An interface without an address is listed with a null pointer here.
    if (!it->ifa_addr) continue;
    char host[INET6_ADDRSTRLEN] = {0};
    if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, host, sizeof host);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, host, sizeof host);
    } else {
      continue;
    }
    out.emplace_back(host);
  }
  return out;
}

}  // namespace kestrova::net
