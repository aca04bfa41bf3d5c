#include "convert/run/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>

#include "peers/push_msg.h"

namespace kestrova::convert {
namespace {

using log::F;

bool Missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// What the run reads of the task, taken once under its lock.
struct Guest {
  std::string osType;
  std::string osName;
  bool needBootFill = false;
  bool agent = false;
};

class Run {
 public:
  Run(const Context& ctx, Steps& steps) : ctx_(ctx), steps_(steps) {}

  // The whole run; returns the outcome the end notification carries.
  Status Body();
  // Everything the run leaves behind is undone before the conductor hears
  // the outcome, so a request sent the moment it does starts a fresh run.
  // The boot check of a conversion that succeeded, on the run's overlays.
  Status BootCheck() { return steps_.BootCheck(mapped_device_, os_type_); }
  // The targets change here only: after every step and the boot check, and
  // never once the service is stopping (a commit under way finishes).
  Status Commit() {
    RETURN_IF_ERROR(CheckStop());
    return steps_.Commit();
  }
  void Cleanup() {
    if (created_root_dir_) ::rmdir(root_dir_.c_str());
    std::lock_guard<std::mutex> lock(ctx_.task->Mutex);
    ctx_.task->IsV2VRunning = false;
    if (!ctx_.tasks_dir.empty()) ctx_.task->MarshalToDisk(ctx_.tasks_dir);
  }

 private:
  // Between steps: a run whose service is stopping ends before the next
  // step that would change the target.
  Status CheckStop() const {
    if (ctx_.control->stopping()) return Interrupted();
    return Ok();
  }
  Status PartitionRoot(const std::string& mappedDevice, const Guest& guest);
  Status LinuxConfiguration(const std::string& mappedDevice);

  const Context& ctx_;
  Steps& steps_;
  std::string root_dir_;
  std::string boot_dir_;
  bool created_root_dir_ = false;
  std::string mapped_device_;
  std::string os_type_;
};

Status Run::Body() {
  const std::string& id = ctx_.ID();
  RETURN_IF_ERROR(steps_.pushMsg(peers::kCodeV2VStarted, std::nullopt));
  RETURN_IF_ERROR(steps_.Isolate());
  RETURN_IF_ERROR(CheckStop());
  RETURN_IF_ERROR(steps_.Preflight());
  RETURN_IF_ERROR(CheckStop());
  RETURN_IF_ERROR(steps_.OpenGuest());
  steps_.fixGptHeaderNotAtEndOfDisk();

  auto roots = steps_.FindRootDevice();
  if (!roots) {
    ctx_.logger.Error("v2v find root device", log::Err(roots.error()));
    return roots.error();
  }
  const wire::VolumeInfo root = roots->front();
  const std::string mappedDevice = root.MappedDevice;
  ctx_.logger.Info("v2v find root device", F("TaskID", id),
                   F("V2V Root Device", mappedDevice));
  steps_.updateDiskPartition(mappedDevice);
  mapped_device_ = mappedDevice;

  Guest guest;
  {
    std::lock_guard<std::mutex> lock(ctx_.task->Mutex);
    guest = {ctx_.task->HostOsType, ctx_.task->HostOsName,
             ctx_.task->NeedBootFill, ctx_.task->Agent};
    os_type_ = guest.osType;
    boot_dir_ = ctx_.BootDir();
    root_dir_ = ctx_.RootDir();
    // Creation errors are left to the mount that needs the directory.
    if (guest.osType == "linux") {
      if (Missing(boot_dir_)) ::mkdir(boot_dir_.c_str(), 0755);
      if (Missing(boot_dir_ + "/boot"))
        ::mkdir((boot_dir_ + "/boot").c_str(), 0755);
    }
    if (Missing(root_dir_)) {
      created_root_dir_ = ::mkdir(root_dir_.c_str(), 0755) == 0;
    }
  }

  const bool whole_disk = root.Type == "disk";
  RETURN_IF_ERROR(CheckStop());
  if (!(whole_disk && root.RootPartitionNum == 0)) {
    std::string device =
        whole_disk ? PartitionPath(mappedDevice, root.RootPartitionNum)
                   : mappedDevice;
    // A guest without first-boot scripts still boots: staging is best effort.
    (void)steps_.CopyPostProcessFilesForTargetHost(root_dir_, device);
  }
  if (guest.agent && whole_disk && AsciiLower(guest.osType) == "linux" &&
      root.RootPartitionNum != 0) {
    std::string rootPart = PartitionPath(mappedDevice, root.RootPartitionNum);
    if (auto st = steps_.CommentSwapLineInFstab(root_dir_, rootPart); !st) {
      ctx_.logger.Error("comment swap line in fstab failed",
                        log::Err(st.error()), F("root", rootPart),
                        F("TaskID", id));
    }
  }
  if (whole_disk && root.BootPartitionNum != 0) {
    RETURN_IF_ERROR(CheckStop());
    RETURN_IF_ERROR(
        steps_.CorrectBPB(PartitionPath(mappedDevice, root.BootPartitionNum)));
    steps_.updateDiskPartition(mappedDevice);
  }
  // The copied disk's own names for its partitions (/dev/sda2) are not the
  // target's (/dev/vda2): the guest must find them by UUID instead.
  if (whole_disk && guest.osType == "linux" && root.RootPartitionNum != 0) {
    RETURN_IF_ERROR(CheckStop());
    RETURN_IF_ERROR(
        steps_.nameWholeDiskByUuid(mappedDevice, root.RootPartitionNum));
  }
  if (whole_disk) {
    RETURN_IF_ERROR(CheckStop());
    return steps_.v2v(mappedDevice);
  }
  return PartitionRoot(mappedDevice, guest);
}

Status Run::PartitionRoot(const std::string& mappedDevice, const Guest& guest) {
  RETURN_IF_ERROR(CheckStop());
  if (guest.needBootFill) {
    RETURN_IF_ERROR(steps_.bootFill(mappedDevice));
  } else if (guest.osName.find("2003") == std::string::npos &&
             AsciiLower(guest.osType) == "windows") {
    proc::RunResult r = steps_.ntfsfix(PartitionPath(mappedDevice, 1));
    if (!r.ok()) {
      ctx_.logger.Error("ntfsfix failed", log::Err(*r.error),
                        F("mappedDevice", mappedDevice), F("stdout", r.output));
    }
  }
  const bool linux = guest.osType == "linux";
  if (linux) RETURN_IF_ERROR(LinuxConfiguration(mappedDevice));
  RETURN_IF_ERROR(CheckStop());
  RETURN_IF_ERROR(steps_.v2v(mappedDevice));
  if (linux) return steps_.cleanCow();
  return Ok();
}

Status Run::LinuxConfiguration(const std::string& mappedDevice) {
  RETURN_IF_ERROR(CheckStop());
  RETURN_IF_ERROR(steps_.buildFstab(root_dir_, mappedDevice));
  RETURN_IF_ERROR(CheckStop());
  RETURN_IF_ERROR(steps_.checkDefaultGrub(root_dir_, mappedDevice));
  ASSIGN_OR_RETURN(bool needmodifynic,
                   steps_.needModifyNic(root_dir_, mappedDevice));
  ASSIGN_OR_RETURN(bool isgrub2, steps_.isGrub2(boot_dir_, mappedDevice));
  RETURN_IF_ERROR(CheckStop());
  const std::string dir = isgrub2 ? boot_dir_ : boot_dir_ + "/boot";
  return steps_.installGrub(isgrub2, needmodifynic, mappedDevice, dir,
                            root_dir_);
}

}  // namespace

void DoV2V(const Context& ctx, Steps& steps) {
  Run run(ctx, steps);
  Status outcome = Ok();
  try {
    outcome = run.Body();
    if (outcome) outcome = run.BootCheck();
    if (outcome) outcome = run.Commit();
  } catch (const std::exception& e) {
    // A bug in a step must still end the run and tell the conductor.
    outcome = Error(std::string("conversion aborted: ") + e.what());
  }
  run.Cleanup();
  if (!outcome) {
    ctx.logger.Error("v2v failed", F("task", ctx.ID()),
                     log::Err(outcome.error()));
    (void)steps.pushMsg(peers::kCodeV2VFinished, outcome.error());
  } else {
    ctx.logger.Info("v2v success", F("task", ctx.ID()));
    (void)steps.pushMsg(peers::kCodeV2VFinished, std::nullopt);
  }
}

}  // namespace kestrova::convert
