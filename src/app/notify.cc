#include "app/notify.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

namespace kestrova::app::notify {
namespace {

// The manager reads one assignment per line; a line break in the status
// would start a field of its own.
std::string StatusField(std::string_view status) {
  std::string line(status);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return "STATUS=" + line;
}

Result<bool> Send(const std::string& message) {
  // Leaves NOTIFY_SOCKET set: the status is sent again while serving.
  int r = ::sd_notify(0, message.c_str());
  if (r < 0) {
    return Error("notify service manager: " + ErrnoMessage(-r),
                 std::error_code(-r, std::generic_category()));
  }
  return r > 0;
}

}  // namespace

Result<bool> Ready(std::string_view status) {
  return Send("READY=1\n" + StatusField(status));
}

Result<bool> UpdateStatus(std::string_view status) {
  return Send(StatusField(status));
}

Result<bool> Stopping(std::string_view status) {
  return Send("STOPPING=1\n" + StatusField(status));
}

std::string ServingStatus(size_t tasks, size_t connections) {
  return fmt::format("Serving: {} task{}, {} connection{}", tasks,
                     tasks == 1 ? "" : "s", connections,
                     connections == 1 ? "" : "s");
}

}  // namespace kestrova::app::notify
