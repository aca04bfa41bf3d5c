/*
 * Chooses the initial RAM disk image of a kernel by trying file names in a fixed order, then
 * searches what two listing tools print about it for a virtio path.
 */
#include "platform/initrd.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/text.h"

namespace kestrova::platform {

std::vector<std::string> InitrdCandidates(const std::string& kernel) {
  return {"initrd-" + kernel + ".img", "initrd-" + kernel,
          "initrd.img-" + kernel, "initramfs-" + kernel + ".img"};
}

bool InitrdNeedsV2V(proc::Runner& runner, const log::Logger& logger,
                    const std::string& boot_path, const std::string& kernel) {
  std::string image;
  for (const std::string& name : InitrdCandidates(kernel)) {
    std::string path = boot_path + "/" + name;
    struct stat st;
    // Only "does not exist" moves on: an image that exists but cannot be
    // examined is still the one the system boots with.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    image = path;
    break;
  }
  if (image.empty()) {
    logger.Warn("no initramfs image found", log::F("bootpath", boot_path),
                log::F("kernel version", kernel));
    // With no image to inspect, the answer is the cautious one, and neither tool is run.
    return true;
  }

  bool has_virtio = false;
  struct Lister {
    const char* tool;
    const char* failed;
  };
  for (const Lister& l : {Lister{"lsinitrd", "lsinitrd failed"},
                          Lister{"lsinitramfs", "lsinitramfs failed"}}) {
    proc::Command cmd;
    cmd.program = l.tool;
    cmd.args = {image};
    proc::RunResult r = runner.Run(cmd);
    if (r.error) logger.Warn(l.failed, log::F("output", r.output));
    // The output is searched even when the tool reported an error, and has_virtio is not reset, so
    // one listing that shows virtio outweighs a failure of the other tool.
    if (Contains(r.output, "/virtio")) has_virtio = true;
  }
  return !has_virtio;
}

}  // namespace kestrova::platform
