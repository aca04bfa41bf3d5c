// SilentListener: a TCP peer on 127.0.0.1 that never says anything, for
// tests of the time limits of outgoing calls. It listens but never accepts:
// the kernel completes the connections its backlog has room for, and those
// then stay silent (no TLS handshake, no answer). With kDropsSyns the backlog
// is filled first, so a further connection attempt gets no answer at all, as
// from an address whose packets are dropped.
//
// Test-only, header-only; one owner.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/fd.h"
#include "common/result.h"

namespace kestrova::net::testing {

class SilentListener {
 public:
  enum class Mode { kAcceptsSilently, kDropsSyns };

  // Listens on 127.0.0.1:`port` (0: any free port). Returns the socket error
  // on failure.
  static Result<std::unique_ptr<SilentListener>> Start(Mode mode,
                                                       uint16_t port = 0) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return SysError("socket", errno);
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return SysError("bind", errno);
    // Backlog 0 holds one completed connection; more are refused silently.
    if (::listen(fd.get(), mode == Mode::kDropsSyns ? 0 : 16) != 0)
      return SysError("listen", errno);
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    std::unique_ptr<SilentListener> l(
        new SilentListener(std::move(fd), ntohs(sa.sin_port)));
    if (mode == Mode::kDropsSyns) {
      l->filler_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(l->filler_.get(), reinterpret_cast<sockaddr*>(&sa),
                    sizeof sa) != 0)
        return SysError("connect", errno);
    }
    return l;
  }

  std::string Port() const { return std::to_string(port_); }
  std::string Addr() const { return "127.0.0.1:" + Port(); }

 private:
  SilentListener(UniqueFd fd, uint16_t port)
      : fd_(std::move(fd)), port_(port) {}

  UniqueFd fd_;
  UniqueFd filler_;  // kDropsSyns: the connection that fills the backlog
  uint16_t port_;
};

}  // namespace kestrova::net::testing
