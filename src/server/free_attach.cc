/*
 * Answers how many more disks can be attached: the configured maximum minus the matching
 * block-device entries, listed afresh for each request.
 */
#include "server/free_attach.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"

namespace kestrova::server {

std::pair<int, std::optional<Error>> GetAttachedBlockDeviceNum(const std::string& sys_block) {
  DIR* dir = ::opendir(sys_block.c_str());
  if (!dir) return {0, SysError("open", sys_block, errno)};
  int count = 0;
  std::optional<Error> err;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) err = SysError("readdirent", sys_block, errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (std::strstr(e->d_name, "vd") != nullptr) ++count;
  }
  ::closedir(dir);
  return {count, err};
}

Outcome<wire::GetTransportFreeAttachNumResponse> processGetTransportFreeAttachNumRequest(
    const Services& services, const Request&) {
  services.logger.Info("GetTransportFreeAttachNumRequest received");
  auto [count, err] = GetAttachedBlockDeviceNum(services.paths.sys_block);
  // A partial count is dropped, as it would overstate the free number.
  if (err) return {{}, *err};
  wire::GetTransportFreeAttachNumResponse resp;
  // With a maximum of 20 and entries vda, vdb and sda, count is 2 and Num is 18.
  resp.Num = static_cast<int32_t>(services.config.MaxAttachDeviceNum - count);
  return Reply(std::move(resp));
}

}  // namespace kestrova::server
