#include "convert/run/steps.h"

#include <sys/stat.h>

#include <cerrno>

#include "convert/boot_check/boot_check.h"
#include "convert/linux/clean_cow.h"
#include "convert/disk/disk.h"
#include "convert/linux/fstab.h"
#include "convert/linux/grub_defaults.h"
#include "convert/linux/grub_install.h"
#include "convert/run/mount_namespace.h"
#include "convert/linux/staging.h"
#include "convert/virtio/v2v.h"
#include "convert/windows/windows_boot.h"

namespace kestrova::convert {
namespace {

class RealSteps : public Steps {
 public:
  RealSteps(const Context& ctx, Notifier notify)
      : ctx_(ctx), notify_(std::move(notify)) {}

  Status pushMsg(int32_t code, const std::optional<Error>& err) override {
    return notify_(code, err);
  }
  Status Isolate() override { return EnterPrivateMountNamespace(); }
  Status Preflight() override {
    const std::string& dir = ctx_.paths.v2v_work_dir;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      Error e = SysError("stat", dir, errno);
      return Error("conversion work directory " + dir +
                       " (work-dir) is not usable: " + e.text(),
                   e.code());
    }
    if (!S_ISDIR(st.st_mode)) {
      return Error(
          "conversion work directory (work-dir) " + dir + " is not a directory",
          std::make_error_code(std::errc::not_a_directory));
    }
    return Ok();
  }
  void fixGptHeaderNotAtEndOfDisk() override {
    convert::fixGptHeaderNotAtEndOfDisk(ctx_);
  }
  Result<std::vector<wire::VolumeInfo>> FindRootDevice() override {
    return ctx_.task->FindRootDevice();
  }
  void updateDiskPartition(const std::string& disk) override {
    convert::updateDiskPartition(ctx_, disk);
  }
  Status CopyPostProcessFilesForTargetHost(const std::string& rootDir,
                                           const std::string& device) override {
    return convert::CopyPostProcessFilesForTargetHost(ctx_, rootDir, device);
  }
  Status CommentSwapLineInFstab(const std::string& rootDir,
                                const std::string& rootPart) override {
    return convert::CommentSwapLineInFstab(ctx_, rootDir, rootPart);
  }
  Status CorrectBPB(const std::string& bootPart) override {
    return convert::CorrectBPB(ctx_, bootPart);
  }
  Status bootFill(const std::string& mappedDevice) override {
    return convert::bootFill(ctx_, mappedDevice);
  }
  proc::RunResult ntfsfix(const std::string& partition) override {
    return convert::ntfsfix(ctx_, partition);
  }
  Status buildFstab(const std::string& rootDir,
                    const std::string& mappedDevice) override {
    return convert::buildFstab(ctx_, rootDir, mappedDevice);
  }
  Status checkDefaultGrub(const std::string& rootDir,
                          const std::string& mappedDevice) override {
    return convert::checkDefaultGrub(ctx_, rootDir, mappedDevice);
  }
  Result<bool> needModifyNic(const std::string& rootDir,
                             const std::string& mappedDevice) override {
    return convert::needModifyNic(ctx_, rootDir, mappedDevice);
  }
  Result<bool> isGrub2(const std::string& bootDir,
                       const std::string& mappedDevice) override {
    return convert::isGrub2(ctx_, bootDir, mappedDevice);
  }
  Status installGrub(bool isgrub2, bool needmodifynic,
                     const std::string& mappedDevice, const std::string& dir,
                     const std::string& rootDir) override {
    return convert::installGrub(ctx_, isgrub2, needmodifynic, mappedDevice, dir,
                                rootDir);
  }
  Status v2v(const std::string& mappedDevice) override {
    return convert::v2v(ctx_, mappedDevice);
  }
  Status cleanCow() override { return convert::cleanCow(ctx_); }
  Status BootCheck(const std::string& mappedDevice,
                   const std::string& osType) override {
    return BootCheckStep(ctx_, mappedDevice, osType, ctx_.boot_check);
  }

 private:
  const Context& ctx_;
  Notifier notify_;
};

}  // namespace

std::unique_ptr<Steps> NewRealSteps(const Context& ctx, Notifier notify) {
  return std::make_unique<RealSteps>(ctx, std::move(notify));
}

}  // namespace kestrova::convert
