/*
 * Builds the path and device names the conversion steps share, wraps tool errors, and translates a
 * task's device into its appliance name while a session is open.
 */
#include "convert/run/context.h"

#include <thread>

namespace kestrova::convert {

void RealSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::string Context::WorkPath(const std::string& name) const {
  // "/v2v//" with "root_t1" gives "/v2v/root_t1"; the size test keeps back() off an empty string.
  std::string dir = paths.v2v_work_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + name;
}

std::string PartitionPath(const std::string& disk, int n) {
  return disk + std::to_string(n);
}

std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool EndsInDigit(const std::string& dev) {
  return !dev.empty() && dev.back() >= '0' && dev.back() <= '9';
}

Error ToolError(const Error& err, const std::string& output) {
  // Keeping err's code lets callers still tell errors apart by it.
  return Error(err.text() + "\n" + output, err.code());
}

Result<std::string> GuestDevice(const Context& ctx, const std::string& device) {
  if (ctx.guest_disks == nullptr || ctx.appliance == nullptr) {
    return Fail(Error("no conversion appliance for " + device));
  }
  return ctx.guest_disks->Map(device);
}

}  // namespace kestrova::convert
