// Task ID checks and the addresses handlers build for peers.
//
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "common/result.h"

namespace kestrova::server {

// A task ID becomes one file-name component of the task file and of the
// conversion's work paths, so an ID that names no single component is
// refused before anything is created: empty, ".", "..", or containing "/"
// or a NUL byte; or too long for its task file (task::CheckTaskFileName).
// Fails with Errc::kInvalid naming the ID, or its length when too long.
Status CheckTaskID(const std::string& id);

// "<host>:<port>", with an IPv6 literal host put in brackets (a host already
// in brackets is kept), so the address is dialable for every kind of host.
std::string HostPort(const std::string& host, const std::string& port);

}  // namespace kestrova::server
