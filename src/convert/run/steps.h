// Steps: the conversion steps as the driver sees them, one call each. The
// driver (DoV2V) knows only their order and what it does with their results;
// RealSteps runs the real steps on a Context, and tests of the driver put a
// recording fake in their place.
//
// Thread-safety: a Steps object belongs to one conversion run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "convert/run/context.h"
#include "wire/records.h"

namespace kestrova::convert {

class Steps {
 public:
  virtual ~Steps() = default;

  // Notifies the conductor (code 300 start, 301 end) through pushMsg.
  virtual Status pushMsg(int32_t code, const std::optional<Error>& err) = 0;
  // Before anything is mounted: the run's own mount namespace
  // (convert/mount_namespace.h), on the calling thread, which must be the
  // run's. An error ends the run.
  virtual Status Isolate() = 0;
  // Conversion-machine checks before anything is touched (the work
  // directory exists). An error ends the run.
  virtual Status Preflight() = 0;
  // Before the first step that reads or changes a guest: the run's overlays
  // over the task's disks and the appliance on them
  // (convert/run/guest_session.h). An error ends the run, nothing changed.
  virtual Status OpenGuest() = 0;
  virtual void fixGptHeaderNotAtEndOfDisk() = 0;
  virtual Result<std::vector<wire::VolumeInfo>> FindRootDevice() = 0;
  virtual void updateDiskPartition(const std::string& disk) = 0;
  virtual Status CopyPostProcessFilesForTargetHost(
      const std::string& rootDir, const std::string& device) = 0;
  virtual Status CommentSwapLineInFstab(const std::string& rootDir,
                                        const std::string& rootPart) = 0;
  virtual Status CorrectBPB(const std::string& bootPart) = 0;
  // A whole-disk Linux root (partition `rootPartition` of `mappedDevice`):
  // its fstab and GRUB configurations name the disk's partitions by UUID
  // rather than by device, and a UEFI run's ESP has the removable loader
  // (convert/linux/whole_disk_names.h). An error ends the run.
  virtual Status nameWholeDiskByUuid(const std::string& mappedDevice,
                                     int rootPartition) = 0;
  virtual Status bootFill(const std::string& mappedDevice) = 0;
  // `ntfsfix <partition>`; the combined output and the failure.
  virtual proc::RunResult ntfsfix(const std::string& partition) = 0;
  virtual Status buildFstab(const std::string& rootDir,
                            const std::string& mappedDevice) = 0;
  virtual Status checkDefaultGrub(const std::string& rootDir,
                                  const std::string& mappedDevice) = 0;
  virtual Result<bool> needModifyNic(const std::string& rootDir,
                                     const std::string& mappedDevice) = 0;
  virtual Result<bool> isGrub2(const std::string& bootDir,
                               const std::string& mappedDevice) = 0;
  virtual Status installGrub(bool isgrub2, bool needmodifynic,
                             const std::string& mappedDevice,
                             const std::string& dir,
                             const std::string& rootDir) = 0;
  virtual Status v2v(const std::string& mappedDevice) = 0;
  virtual Status cleanCow() = 0;
  // After a successful conversion and its boot check, before the end
  // notification: writes the overlays into the targets, the run's only
  // change to them. An error is the run's outcome (the targets may then be
  // partly written, and the overlays are kept).
  virtual Status Commit() = 0;
  // After a successful conversion, before the commit: boots the converted
  // disk once when the boot check is on (convert/boot_check.h).
  // An error turns the outcome into a failure. Does nothing by default.
  virtual Status BootCheck(const std::string& mappedDevice,
                           const std::string& osType) {
    (void)mappedDevice;
    (void)osType;
    return Ok();
  }
};

// The conductor side of a run: how RealSteps sends its notifications.
// Returns what peers::pushMsg returns.
using Notifier =
    std::function<Status(int32_t code, const std::optional<Error>& err)>;

// The real steps on `ctx` (whose task and logger they use); `notify` sends
// the conductor notifications.
std::unique_ptr<Steps> NewRealSteps(const Context& ctx, Notifier notify);

}  // namespace kestrova::convert
