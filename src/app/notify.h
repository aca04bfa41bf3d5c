// Messages to the service manager: readiness, a one-line status and the
// start of shutdown, sent to the notification socket that systemd names in
// NOTIFY_SOCKET for a Type=notify unit. Outside such a unit (no NOTIFY_SOCKET)
// every call sends nothing and succeeds, so the daemon runs the same by hand.
//
// Thread-safety: any thread; each call is one datagram.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrova::app::notify {

// "READY=1" with the status line: the listener accepts connections.
// Returns true when sent, false when there is no notification socket, or the
// send error.
Result<bool> Ready(std::string_view status);

// "STATUS=<status>", shown by `systemctl status`; newlines become spaces.
Result<bool> UpdateStatus(std::string_view status);

// "STOPPING=1" with the status line: shutdown has begun.
Result<bool> Stopping(std::string_view status);

// The status line of a serving daemon.
std::string ServingStatus(size_t tasks, size_t connections);

}  // namespace kestrova::app::notify
