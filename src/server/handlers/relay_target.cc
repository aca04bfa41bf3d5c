/*
 * Tells whether a relay target leads back to this process's own listener. The ports are compared
 * first, so a mismatch ends the check before a name is looked up. Target, listener and interface
 * addresses are then all turned into the same Ip form, and each target address is tested against
 * each bound one until a pair matches. No state is kept between calls.
 */
#include "server/handlers/relay_target.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "net/tls.h"

namespace kestrova::server {
namespace {

// An IP address with IPv4-mapped IPv6 addresses folded into IPv4, so that
// both spellings of one address compare equal.
struct Ip {
  int family = AF_UNSPEC;
  // An IPv4 address fills the first four bytes and leaves the rest zero; the defaulted comparison
  // covers all sixteen, so stray bytes there would make equal addresses differ.
  std::array<uint8_t, 16> bytes{};

  bool operator==(const Ip&) const = default;

  bool IsUnspecified() const {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](uint8_t b) { return b == 0; });
  }
  bool IsLoopback() const {
    if (family == AF_INET) return bytes[0] == 127;
    return *this == Loopback(AF_INET6);
  }
  static Ip Loopback(int family) {
    Ip ip;
    ip.family = family;
    if (family == AF_INET) {
      ip.bytes[0] = 127;
      ip.bytes[3] = 1;
    } else {
      ip.bytes[15] = 1;
    }
    return ip;
  }
  std::string Text() const {
    char buf[INET6_ADDRSTRLEN] = {0};
    inet_ntop(family, bytes.data(), buf, sizeof buf);
    return buf;
  }
};

Ip FromIn6(const in6_addr& a) {
  Ip ip;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(), a.s6_addr + 12, 4);
  } else {
    ip.family = AF_INET6;
    std::memcpy(ip.bytes.data(), a.s6_addr, 16);
  }
  return ip;
}

std::optional<Ip> FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    Ip ip;
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(),
                &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6)
    return FromIn6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return std::nullopt;
}

// getaddrinfo takes "::1" but not "[::1]", the form used beside a port.
std::string Unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// Every address `host` resolves to; empty when it does not. `numeric`: an
// address text only, never a lookup.
std::vector<Ip> Resolve(const std::string& host, bool numeric = false) {
  std::vector<Ip> out;
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  if (numeric) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(Unbracketed(host).c_str(), nullptr, &hints, &res) != 0)
    return out;
  // Taken only after success, since a failed lookup leaves no list to free.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  for (addrinfo* it = res; it != nullptr; it = it->ai_next) {
    if (auto ip = FromSockaddr(it->ai_addr)) out.push_back(*ip);
  }
  return out;
}

bool IsInterfaceAddr(const Ip& ip, const std::vector<Ip>& interfaces) {
  return std::find(interfaces.begin(), interfaces.end(), ip) !=
         interfaces.end();
}

// Whether a connection to `dest` reaches a socket bound to `bound`.
bool Reaches(Ip dest, const Ip& bound, const std::vector<Ip>& interfaces) {
  if (dest.IsUnspecified()) dest = Ip::Loopback(dest.family);
  if (!bound.IsUnspecified()) return dest == bound;
  if (bound.family == AF_INET && dest.family != AF_INET) return false;
  return dest.IsLoopback() || IsInterfaceAddr(dest, interfaces);
}

}  // namespace

std::optional<std::string> AddressOfSelf(
    const std::string& host, const std::string& port,
    const std::string& listen_addr,
    const std::vector<std::string>& interface_addrs) {
  auto listen = net::SplitHostPort(listen_addr);
  if (!listen || listen->second != port) return std::nullopt;
  std::vector<Ip> bound = Resolve(listen->first);
  if (bound.empty()) return std::nullopt;
  std::vector<Ip> interfaces;
  for (const auto& a : interface_addrs) {
    for (const Ip& ip : Resolve(a, true)) interfaces.push_back(ip);
  }
  for (const Ip& dest : Resolve(host)) {
    for (const Ip& b : bound) {
      if (Reaches(dest, b, interfaces)) return dest.Text();
    }
  }
  return std::nullopt;
}

}  // namespace kestrova::server
