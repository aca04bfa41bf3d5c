// Relay targets: whether the next transport of a relay is this transport
// itself, whose data would loop back into it until it runs out of threads.
//
// Stateless; resolves names through the system resolver (getaddrinfo), so
// it may block for as long as a lookup does. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrova::server {

// The address of `host` (a name or an address, IPv6 with or without
// brackets) that reaches this transport on `port`, or nullopt when none
// does or `host` does not resolve. This transport listens on `listen_addr`
// ("127.0.0.1:9901", "[::]:9901"; a name in it is resolved too): a specific
// address is reached by that address only, the IPv4 wildcard by every local
// IPv4 address (127.0.0.0/8 and `interface_addrs`), the IPv6 wildcard
// (dual-stack) by every local address of either family. The unspecified
// address counts as the loopback address, as the kernel connects it there.
std::optional<std::string> AddressOfSelf(
    const std::string& host, const std::string& port,
    const std::string& listen_addr,
    const std::vector<std::string>& interface_addrs);

}  // namespace kestrova::server
