#include "net/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "common/fd.h"
#include "net/selfsigned.h"
#include "net/testing/silent_listener.h"

namespace kestrova::net {
namespace {

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrova-net-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    dir_ = mkdtemp(tmpl);
    pem_ = dir_ + "/server.pem";
    ASSERT_TRUE(WriteSelfSignedPem(pem_, {"127.0.0.1", "localhost"}));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Port "0" lets the kernel pick a free port, which tests read back through Addr(). The checks
  // are EXPECT because gtest's ASSERT macros need a function returning void.
  std::unique_ptr<Listener> Listen(const std::string& client_ca = "") {
    auto ctx = TlsContext::NewServer(pem_, client_ca);
    EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error().text());
    auto ln = Listener::Listen("127.0.0.1", "0", *ctx);
    EXPECT_TRUE(ln);
    return std::move(ln).value();
  }

  std::string dir_, pem_;
};

// Runs a test's server side on its own thread and, however the test ends,
// closes the listener before joining: a dial that failed on the client side
// (no "localhost" in /etc/hosts, say) must fail the test, not leave the
// server blocked in Accept until ctest's timeout.
class ServerThread {
 public:
  // The thread starts in the initializer list, so the body may run before the constructor returns.
  // Declare a ServerThread after its listener: it is then destroyed first, while the listener can
  // still be closed.
  template <typename F>
  ServerThread(Listener& ln, F&& body) : ln_(ln), thread_(std::forward<F>(body)) {}
  ~ServerThread() { Join(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // May be called repeatedly: after the first join the thread is not joinable, so the destructor's
  // call returns without touching ln_.
  void Join() {
    if (!thread_.joinable()) return;
    ln_.Close();
    thread_.join();
  }

 private:
  Listener& ln_;
  std::thread thread_;
};

TEST_F(TlsTest, EchoOverVerifiedConnection) {
  auto ln = Listen();
  ServerThread server(*ln, [&] {
    auto conn = ln->Accept();
    ASSERT_TRUE(conn);
    char buf[5];
    size_t got = 0;
    // A Read may return fewer bytes than asked, so the loop collects until 5 have arrived. The
    // check for 0 stops it from spinning forever on a closed stream.
    while (got < 5) {
      auto n = (*conn)->Read(buf + got, 5 - got);
      ASSERT_TRUE(n);
      ASSERT_GT(*n, 0u);
      got += *n;
    }
    ASSERT_TRUE((*conn)->Write(buf, 5));
  });
  auto client_ctx = TlsContext::NewClient(pem_);
  ASSERT_TRUE(client_ctx);
  auto conn = Dial(ln->Addr(), **client_ctx);
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE((*conn)->Write("hello", 5));
  char buf[5];
  size_t got = 0;
  while (got < 5) {
    auto n = (*conn)->Read(buf + got, 5 - got);
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  EXPECT_EQ(std::string(buf, 5), "hello");
  // After the server side is gone the stream ends cleanly.
  server.Join();
  // The server's Conn was destroyed when its body returned, so this read must give 0, the orderly
  // close, and not an error.
  auto n = (*conn)->Read(buf, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

// A client context resumes the session an address gave it, and only for
// that address: "localhost" names the same server but was never verified.
TEST_F(TlsTest, ClientResumesSessionsPerDialledAddress) {
  auto ln = Listen();
  const std::string port = ln->Addr().substr(ln->Addr().rfind(':') + 1);
  ServerThread server(*ln, [&] {
    // One pass for each of the four round trips below; with fewer, the last dial would find nobody
    // to shake hands with.
    for (int i = 0; i < 4; ++i) {
      auto conn = ln->Accept();
      ASSERT_TRUE(conn);
      char c;
      auto n = (*conn)->Read(&c, 1);
      ASSERT_TRUE(n);
      ASSERT_TRUE((*conn)->Write(&c, 1));
    }
  });
  auto ctx = TlsContext::NewClient(pem_);
  ASSERT_TRUE(ctx);
  // Sessions arrive after the handshake (TLS 1.3): a round trip takes them in.
  auto round_trip = [&](const std::string& addr) {
    auto conn = Dial(addr, **ctx);
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) return false;
    char c = 'x';
    EXPECT_TRUE((*conn)->Write(&c, 1));
    auto n = (*conn)->Read(&c, 1);
    EXPECT_TRUE(n && *n == 1);
    return (*conn)->Resumed();
  };
  EXPECT_FALSE(round_trip("127.0.0.1:" + port));
  EXPECT_TRUE(round_trip("127.0.0.1:" + port));
  EXPECT_FALSE(round_trip("localhost:" + port));
  EXPECT_TRUE(round_trip("localhost:" + port));
  server.Join();
}

TEST_F(TlsTest, DialRefusesCertificateThatDoesNotNameTheHost) {
  std::string other = dir_ + "/other.pem";
  ASSERT_TRUE(WriteSelfSignedPem(other, {"example.invalid"}));
  auto sctx = TlsContext::NewServer(other, "");
  ASSERT_TRUE(sctx);
  auto ln = Listener::Listen("127.0.0.1", "0", *sctx);
  ASSERT_TRUE(ln);
  ServerThread server(**ln, [&] {
    auto conn = (*ln)->Accept();
    // The Read is there to drive the server's half of the handshake. Its result is ignored because
    // the client is expected to break off.
    if (conn) {
      char b;
      (void)(*conn)->Read(&b, 1);
    }
  });
  auto cctx = TlsContext::NewClient(other);
  ASSERT_TRUE(cctx);
  auto conn = Dial((*ln)->Addr(), **cctx);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text().find("tls: failed to verify certificate"), std::string::npos)
      << conn.error().text();
  server.Join();
}

TEST_F(TlsTest, ClientCertificateRequiredWhenConfigured) {
  std::string ca = dir_ + "/client.pem";
  // Being self-signed, this PEM plays two parts: the CA the server checks clients against and,
  // further down, the certificate the client presents.
  ASSERT_TRUE(WriteSelfSignedPem(ca, {"client"}));
  auto ln = Listen(ca);
  ServerThread server(*ln, [&] {
    auto conn = ln->Accept();
    ASSERT_TRUE(conn);
    char b;
    auto n = (*conn)->Read(&b, 1);
    EXPECT_TRUE(!n || *n == 0);  // handshake refused
  });
  auto anonymous = TlsContext::NewClient(pem_);
  ASSERT_TRUE(anonymous);
  auto conn = Dial(ln->Addr(), **anonymous);
  if (conn) {  // TLS 1.3 reports the refusal on the first read
    char b;
    auto n = (*conn)->Read(&b, 1);
    EXPECT_TRUE(!n || *n == 0);
  }
  server.Join();
  // Replacing the listener destroys the one the first ServerThread refers to. That is fine only
  // because it was joined above: its thread no longer uses ln, and its destructor returns early.
  ln = Listen(ca);

  ServerThread server2(*ln, [&] {
    auto c = ln->Accept();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write("k", 1));
  });
  auto with_cert = TlsContext::NewClient(pem_, ca);
  ASSERT_TRUE(with_cert);
  auto ok = Dial(ln->Addr(), **with_cert);
  ASSERT_TRUE(ok) << ok.error().text();
  char b;
  // A completed Dial does not yet prove that the server accepted the certificate under TLS 1.3;
  // receiving its byte does.
  auto n = (*ok)->Read(&b, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  server2.Join();
}

// TLS 1.2 only with forward secrecy (ECDHE) and AEAD ciphers, TLS 1.3 as
// OpenSSL offers it: the listener as another TLS stack (the openssl program)
// sees it.
TEST_F(TlsTest, ListenerTakesTls12OnlyWithEcdheAndAead) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs the openssl program";
  }
  auto ln = Listen();
  ServerThread server(*ln, [&] {
    // A refused handshake shows up in Write, not in Accept, so its result is dropped and the loop
    // serves the next case. Only kClosed, caused by ServerThread closing the listener, ends the
    // loop.
    while (true) {
      auto conn = ln->Accept();
      if (!conn) {
        if (conn.error().Is(Errc::kClosed)) return;
        continue;
      }
      (void)(*conn)->Write("k", 1);
    }
  });
  // The rows that connect with ECDHE-ECDSA need the fixture's key to be an EC key.
  // ECDHE-ECDSA-AES256-SHA384 has forward secrecy but uses CBC with a separate MAC, so it is the
  // AEAD rule that excludes it.
  static const struct {
    const char* args;
    bool connects;
  } cases[] = {
      {"-tls1_2 -cipher AES128-SHA", false},         // RSA key exchange, CBC
      {"-tls1_2 -cipher AES128-GCM-SHA256", false},  // no forward secrecy
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", false},  // CBC
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", false},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"-tls1_3", true},
  };
  for (const auto& c : cases) {
    // With /dev/null as input s_client quits once connected, and its exit status tells whether the
    // handshake succeeded. By default it carries on past an untrusted certificate, so the
    // self-signed one does not spoil the result.
    std::string cmd = fmt::format(
        "timeout 20 openssl s_client -connect {} {} </dev/null >/dev/null 2>&1",
        ln->Addr(), c.args);
    EXPECT_EQ(std::system(cmd.c_str()) == 0, c.connects) << c.args;
  }
}

// The client side holds to the same rule: a server that offers TLS 1.2 with
// a CBC cipher only is refused, one with ECDHE and GCM is taken.
TEST_F(TlsTest, ClientRefusesTls12WithoutAead) {
  static const struct {
    const char* server_cipher;
    bool connects;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-SHA", false},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_cipher);
    // The server is built from plain OpenSSL calls so that its cipher list is set by the test and
    // not by TlsContext.
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(raw, nullptr);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(raw, SSL_CTX_free);
    // Without this cap both sides would settle on TLS 1.3, whose cipher suites
    // SSL_CTX_set_cipher_list does not control, and the row's cipher would go untested.
    SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_set_cipher_list(raw, c.server_cipher), 1);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(raw, pem_.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(raw, pem_.c_str(), SSL_FILETYPE_PEM),
              1);

    UniqueFd lfd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(lfd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              0);
    // Listening before the thread starts lets the kernel queue the client's connection even if
    // accept4 has not been reached yet.
    ASSERT_EQ(::listen(lfd.get(), 1), 0);
    // The port was left 0 for bind, so this overwrites sa with the port the kernel chose; the dial
    // below converts it with ntohs.
    ASSERT_EQ(::getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&sa), &len),
              0);
    std::thread server([&] {
      UniqueFd fd(::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.valid()) return;
      SSL* ssl = SSL_new(raw);
      SSL_set_fd(ssl, fd.get());
      if (SSL_accept(ssl) == 1) SSL_write(ssl, "k", 1);
      SSL_free(ssl);
    });
    auto client = TlsContext::NewClient(pem_);
    ASSERT_TRUE(client);
    {
      auto conn =
          Dial(fmt::format("127.0.0.1:{}", ntohs(sa.sin_port)), **client);
      EXPECT_EQ(conn.has_value(), c.connects)
          << (conn ? "" : conn.error().text());
    }
    ::shutdown(lfd.get(), SHUT_RDWR);  // a dial that never connected
    // On Linux, shutting down the listening socket makes a blocked accept4 fail, so the thread
    // returns and this join cannot hang on it. The descriptor itself stays open until the thread
    // is done.
    server.join();
  }
}

TEST_F(TlsTest, CloseUnblocksAccept) {
  auto ln = Listen();
  std::thread t([&] {
    auto c = ln->Accept();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(Errc::kClosed));
  });
  // Gives the thread time to block in Accept, so that Close meets a pending call. If the thread is
  // slower, Accept starts after Close and must return the same error.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ln->Close();
  t.join();
}

TEST_F(TlsTest, DialRefusedKeepsTheCondition) {
  // No CA file is needed, since the connection is refused before any certificate is exchanged.
  auto ctx = TlsContext::NewClient("");
  ASSERT_TRUE(ctx);
  // Port 1 on loopback: nothing listens there on a test machine.
  auto conn = Dial("127.0.0.1:1", **ctx);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ECONNREFUSED)) << conn.error().text();
  EXPECT_EQ(conn.error().text(), "dial tcp 127.0.0.1:1: connect: connection refused");
}

// A peer that accepts and never speaks must not hold a dial: the connect
// limit covers the TCP connect (SYNs dropped) and the handshake (a listener
// that never answers it), and ends in ETIMEDOUT with an "i/o timeout" text.
TEST_F(TlsTest, DialLimitEndsConnectAndHandshakeToASilentPeer) {
  using Mode = testing::SilentListener::Mode;
  struct Case {
    Mode mode;
    std::string prefix;  // of the error text, before ": i/o timeout"
  } cases[] = {
      {Mode::kDropsSyns, "dial tcp 127.0.0.1:"},
      {Mode::kAcceptsSilently, "connect tcp 127.0.0.1:"},
  };
  auto ctx = TlsContext::NewClient(pem_);
  ASSERT_TRUE(ctx);
  for (const Case& c : cases) {
    auto peer = testing::SilentListener::Start(c.mode);
    ASSERT_TRUE(peer) << peer.error().text();
    auto conn = Dial((*peer)->Addr(), **ctx,
                     {.connect = std::chrono::milliseconds(300)});
    ASSERT_FALSE(conn) << c.prefix;
    EXPECT_TRUE(conn.error().Is(ETIMEDOUT)) << conn.error().text();
    EXPECT_TRUE(conn.error().text().starts_with(c.prefix))
        << conn.error().text();
    EXPECT_TRUE(conn.error().text().ends_with(": i/o timeout"))
        << conn.error().text();
  }
}

// The read deadline bounds the whole answer: a peer that completed the
// handshake and then never answers, or trickles a byte at a time, is cut
// when it passes.
TEST_F(TlsTest, ReadDeadlineCutsASilentOrTricklingPeer) {
  for (bool trickle : {false, true}) {
    auto ln = Listen();
    std::atomic<bool> done{false};
    ServerThread server(*ln, [&] {
      auto conn = ln->Accept();
      if (!conn) return;
      char b = 'x';
      if (!(*conn)->Read(&b, 1)) return;  // the client's first byte
      while (!done.load()) {
        if (trickle && !(*conn)->Write(&b, 1)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    auto ctx = TlsContext::NewClient(pem_);
    ASSERT_TRUE(ctx);
    auto conn = Dial(ln->Addr(), **ctx, {.connect = std::chrono::seconds(10)});
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE((*conn)->Write("q", 1));
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(300));
    char buf[1000];
    size_t got = 0;
    Result<size_t> n = size_t{0};
    while (got < sizeof buf &&
           (n = (*conn)->Read(buf + got, sizeof buf - got)) && *n > 0)
      got += *n;
    done.store(true);
    ASSERT_FALSE(n) << "trickle=" << trickle << " read " << got << " bytes";
    EXPECT_TRUE(n.error().Is(ETIMEDOUT)) << n.error().text();
    EXPECT_TRUE(n.error().text().starts_with("read tcp 127.0.0.1:"))
        << n.error().text();
    EXPECT_TRUE(n.error().text().ends_with(": i/o timeout"))
        << n.error().text();
    EXPECT_LT(got, sizeof buf);
    conn->reset();
    server.Join();
  }
}

// A peer that stops taking bytes cuts a dialled connection's write once the
// idle limit passes with none taken (a relayed request into a next
// transport that stopped reading).
TEST_F(TlsTest, IdleLimitCutsAWriteThePeerStoppedTaking) {
  auto ln = Listen();
  std::atomic<bool> done{false};
  ServerThread server(*ln, [&] {
    auto conn = ln->Accept();
    if (!conn) return;
    char b;
    if (!(*conn)->Read(&b, 1)) return;  // handshake and one byte, then no more
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  auto ctx = TlsContext::NewClient(pem_);
  ASSERT_TRUE(ctx);
  auto conn = Dial(ln->Addr(), **ctx, {.connect = std::chrono::seconds(10)});
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE((*conn)->SetIdleTimeout(std::chrono::milliseconds(300)));
  const std::string big(64 << 20, 'x');  // far more than the socket buffers
  Status st = (*conn)->Write(big.data(), big.size());
  done.store(true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ETIMEDOUT)) << st.error().text();
  EXPECT_TRUE(st.error().text().starts_with("write tcp 127.0.0.1:")) << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with(": i/o timeout")) << st.error().text();
}

TEST_F(TlsTest, ServerContextErrors) {
  auto missing = TlsContext::NewServer(dir_ + "/nope.pem", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/nope.pem: no such file or directory");
  // A file that opens but holds no PEM block must fail with a different error from the missing
  // file above.
  std::string junk = dir_ + "/junk.pem";
  FILE* f = fopen(junk.c_str(), "w");
  fputs("not a certificate\n", f);
  fclose(f);
  auto bad = TlsContext::NewServer(junk, "");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("tls: failed to find certificate PEM data"), std::string::npos);
}

TEST(AddressTest, HostPortTexts) {
  struct Case {
    std::string remote, host;
  } cases[] = {{"10.1.2.3:4567", "10.1.2.3"}, {"[::1]:9901", "[::1]"}, {"host:1", "host"}};
  // RemoteHost keeps the brackets of an IPv6 host so that a port can be appended again, whereas
  // SplitHostPort below strips them: "[fe80::1]:22" gives "fe80::1".
  for (const auto& c : cases) EXPECT_EQ(RemoteHost(c.remote), c.host) << c.remote;
  EXPECT_EQ(JoinHostPort("::1", "9901"), "[::1]:9901");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "9901"), "127.0.0.1:9901");
  auto hp = SplitHostPort("[fe80::1]:22");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "fe80::1");
  EXPECT_FALSE(SplitHostPort("127.0.0.1"));
  EXPECT_FALSE(SplitHostPort("a:b:c"));
}

TEST(AddressTest, InterfaceAddrsIncludeLoopback) {
  auto addrs = InterfaceAddrs();
  ASSERT_TRUE(addrs);
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), "127.0.0.1"), addrs->end());
}

}  // namespace
}  // namespace kestrova::net
