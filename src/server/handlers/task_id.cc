#include "server/handlers/task_id.h"

#include <fmt/format.h>

#include "task/task_file.h"

namespace kestrova::server {

Status CheckTaskID(const std::string& id) {
  if (id.empty()) return Error("invalid TaskID: empty", Errc::kInvalid);
  if (id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos) {
    // The ID is quoted through fmt's debug format so that control bytes in
    // it cannot forge log or answer text.
    return Errorf(Errc::kInvalid,
                  "invalid TaskID {:?}: must be a single file name component",
                  id);
  }
  return task::CheckTaskFileName(id);
}

std::string HostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos &&
      !(host.starts_with('[') && host.ends_with(']'))) {
    return "[" + host + "]:" + port;
  }
  return host + ":" + port;
}

}  // namespace kestrova::server
