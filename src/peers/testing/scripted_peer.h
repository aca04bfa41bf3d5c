// Test doubles for the other end of an outgoing call: a TLS peer on
// 127.0.0.1 that reads each request frame and answers from a script, and a
// throw-away self-signed certificate for it.
//
// ScriptedPeer serves connections one after another on its own thread. Each
// connection takes the next scripted answer; once the script is used up the
// last answer repeats (no answer at all: close). Everything it received is
// kept for the test to inspect. Received() may be called from any thread.
// Starting a peer sets SIGPIPE to be ignored process-wide, as the daemon does.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"
#include "net/selfsigned.h"
#include "net/tls.h"
#include "wire/frame.h"

namespace kestrova::peers::testing {

// A temporary directory holding "peer.pem", a certificate and key for
// 127.0.0.1. Removed with the object. ok() is false when creation failed.
class TestCertificate {
 public:
  TestCertificate() {
    char tmpl[] = "/tmp/kestrova-peers-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    pem_ = dir_ + "/peer.pem";
    ok_ = static_cast<bool>(net::WriteSelfSignedPem(pem_, {"127.0.0.1"}));
  }
  ~TestCertificate() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  const std::string& pem() const { return pem_; }

 private:
  std::string dir_, pem_;
  bool ok_ = false;
};

struct PeerAnswer {
  enum class Kind {
    kReply,              // read the request frame, write one frame back
    kCloseAfterRequest,  // read the request frame, close without answering
    kSilent,  // read the request frame, then never answer: the connection
              // stays open until the caller gives up and closes it
  };
  Kind kind = Kind::kCloseAfterRequest;
  uint8_t type = 0;
  std::string value;

  static PeerAnswer Reply(uint8_t type, std::string value) {
    return {Kind::kReply, type, std::move(value)};
  }
  // Replies with `record` encoded (records of wire/records.h).
  template <typename Record>
  static PeerAnswer ReplyWith(uint8_t type, const Record& record) {
    auto bytes = record.Marshal();
    return Reply(type, bytes ? std::move(bytes).value() : std::string());
  }
  static PeerAnswer Close() { return {}; }
  static PeerAnswer Silent() { return {Kind::kSilent, 0, {}}; }
};

struct ReceivedFrame {
  uint8_t type = 0;
  std::string value;
};

class ScriptedPeer {
 public:
  // Listens on 127.0.0.1:`port` ("0": any free port) with the certificate
  // and key in `pem`. Returns the listen error on failure.
  static Result<std::unique_ptr<ScriptedPeer>> Start(
      const std::string& pem, std::vector<PeerAnswer> answers,
      const std::string& port = "0") {
    // A client that stops reading after a wrong type byte makes our next
    // write hit a closed socket; like the daemon, take that as EPIPE rather
    // than dying of SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ASSIGN_OR_RETURN(auto ctx, net::TlsContext::NewServer(pem, ""));
    ASSIGN_OR_RETURN(auto listener,
                     net::Listener::Listen("127.0.0.1", port, ctx));
    return std::unique_ptr<ScriptedPeer>(
        new ScriptedPeer(std::move(listener), std::move(answers)));
  }

  ~ScriptedPeer() {
    listener_->Close();
    {
      std::lock_guard lock(mu_);
      if (silent_ != nullptr) silent_->Shutdown();
    }
    if (thread_.joinable()) thread_.join();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string Addr() const { return listener_->Addr(); }
  std::string Port() const { return Addr().substr(Addr().rfind(':') + 1); }

  // Request frames read so far, in arrival order.
  std::vector<ReceivedFrame> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  ScriptedPeer(std::unique_ptr<net::Listener> listener,
               std::vector<PeerAnswer> answers)
      : listener_(std::move(listener)), answers_(std::move(answers)) {
    thread_ = std::thread([this] { Serve(); });
  }

  void Serve() {
    for (size_t n = 0;; ++n) {
      auto conn = listener_->Accept();
      if (!conn) {
        if (conn.error().Is(Errc::kClosed)) return;
        continue;
      }
      PeerAnswer answer;
      if (!answers_.empty())
        answer = answers_[std::min(n, answers_.size() - 1)];
      auto type = wire::ReadType(**conn);
      if (!type) continue;  // e.g. the client refused our certificate
      auto value = wire::ReadLV(**conn);
      if (!value) continue;
      {
        std::lock_guard lock(mu_);
        received_.push_back({*type, *value});
      }
      if (answer.kind == PeerAnswer::Kind::kReply) {
        (void)wire::WriteTLV(**conn, answer.type, answer.value);
      } else if (answer.kind == PeerAnswer::Kind::kSilent) {
        // Returns at the caller's close (or Close(), which shuts it down).
        char byte;
        while (true) {
          {
            std::lock_guard lock(mu_);
            silent_ = conn->get();
          }
          auto n = (*conn)->Read(&byte, 1);
          if (!n || *n == 0) break;
        }
        std::lock_guard lock(mu_);
        silent_ = nullptr;
      }
    }
  }

  std::unique_ptr<net::Listener> listener_;
  std::vector<PeerAnswer> answers_;
  mutable std::mutex mu_;
  std::vector<ReceivedFrame> received_;
  net::Conn* silent_ = nullptr;  // the connection a kSilent answer holds
  std::thread thread_;
};

}  // namespace kestrova::peers::testing
