/*
 * Carries out a run's steps by passing them to the convert functions, with one guest session and
 * one Context held between calls. OpenGuest orders the disks, opens the session with its overlays
 * and settles the firmware, so it has to succeed before the guest steps. Those go through Guest,
 * which has the appliance open and named in the Context before the work starts. Steps that need
 * the overlays released call Detach first, and the next guest step brings the appliance back.
 * Commit also detaches, then writes the overlays to the disks and flushes them.
 */
#include "convert/run/steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/fd.h"

#include "convert/boot_check/boot_check.h"
#include "convert/linux/clean_cow.h"
#include "convert/disk/disk.h"
#include "convert/disk/layout.h"
#include "convert/linux/fstab.h"
#include "convert/linux/grub_defaults.h"
#include "convert/linux/grub_appliance.h"
#include "convert/linux/grub_install.h"
#include "convert/run/guest_session.h"
#include "convert/run/mount_namespace.h"
#include "convert/linux/staging.h"
#include "convert/linux/whole_disk_names.h"
#include "convert/virtio/v2v.h"
#include "convert/windows/windows_boot.h"

namespace kestrova::convert {
namespace {

using log::F;

// The real steps. They work on their own copy of the run's Context, which
// names the run's appliance while its session is open and the run's
// overlays from the session's start to its end.
class RealSteps : public Steps {
 public:
  RealSteps(const Context& ctx, Notifier notify)
      : ctx_(ctx), notify_(std::move(notify)) {}

  Status pushMsg(int32_t code, const std::optional<Error>& err) override {
    return notify_(code, err);
  }
  // Acts on the calling thread alone, so it must be called on the run's own thread, before any
  // step that mounts something or starts a process.
  Status Isolate() override { return EnterPrivateMountNamespace(); }
  // Checks only that the work directory exists and is a directory. It neither creates it nor tests
  // for write permission or free space.
  Status Preflight() override {
    const std::string& dir = ctx_.paths.v2v_work_dir;
    struct stat st;
    // stat follows links, so a symlink that leads to a directory is accepted.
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
  // The order is fixed by what each part needs: the session takes the disk list and the appliance
  // paths, the overlay map needs the open session, and the firmware lookup needs its appliance. If
  // only the firmware lookup fails, the session stays open in session_.
  Status OpenGuest() override {
    std::vector<std::string> disks;
    {
      // The lock covers just the copy of the list; the slow work below runs without it.
      std::lock_guard<std::mutex> lock(ctx_.task->Mutex);
      disks = GuestDisks::DisksOf(ctx_.task->VolumeInfos);
    }
    // The root's disk is the appliance's first drive, where the boot
    // loader steps work.
    if (auto roots = ctx_.task->FindRootDevice(); roots) {
      auto root = std::find(disks.begin(), disks.end(),
                            roots->front().MappedDevice);
      // Moves the root's disk to the front and keeps the others in order: with disks a, b, c and
      // the root on c, the result is c, a, b. If the root's disk is not in the list, the order
      // stays as it was.
      if (root != disks.end()) std::rotate(disks.begin(), root, root + 1);
    }
    GuestSessionOptions o;
    // RemoveLeftoverWorkDirs recognises this directory by its "overlay_" prefix, both to delete it
    // and to look for the commit marker inside, so the two names must change together.
    o.dir = ctx_.WorkPath("overlay_" + ctx_.ID());
    o.disks = disks;
    o.force_tcg = ctx_.appliance_force_tcg;
    o.memsize_mib = ctx_.appliance_memsize_mib;
    // This machine's GRUB for guests without GRUB 2 for BIOS of their own.
    ASSIGN_OR_RETURN(o.appliance_path,
                     MakeAppliancePath(ctx_.WorkPath("appliance"),
                                       kGrubAppliancePackages));
    o.appliance_cachedir = ctx_.WorkPath("appliance") + "/cache";
    // mkdir makes one level only, so the parent must exist by now. EEXIST is accepted because the
    // path holds no run ID and an earlier run may have made it.
    if (::mkdir(o.appliance_cachedir.c_str(), 0700) != 0 && errno != EEXIST) {
      return SysError("mkdir", o.appliance_cachedir, errno);
    }
    ASSIGN_OR_RETURN(session_, GuestSession::Open(o, ctx_.runner,
                                                  ctx_.control.get(),
                                                  ctx_.logger,
                                                  ctx_.launch_appliance));
    for (size_t i = 0; i < disks.size(); ++i) {
      // Pairs by index: overlays()[i] is taken to belong to disks[i], so the list must not be
      // reordered once the session has been given it.
      ctx_.overlays[disks[i]] = session_->overlays()[i];
    }
    Attach();
    return ResolveRunFirmware();
  }
  // Detaches first so that the appliance is closed before its overlays are written to the disks.
  // An error from closing it ends the step with nothing committed.
  Status Commit() override {
    RETURN_IF_ERROR(Detach());
    // Detach succeeds when there is no session, so that case has to be caught here.
    if (!session_) return Error("commit the conversion: no overlays");
    const auto started = std::chrono::steady_clock::now();
    // Lives until the function returns, so committing() stays true through the flushes below as
    // well as the commit itself.
    RunControl::CommitGuard committing(ctx_.control.get());
    RETURN_IF_ERROR(session_->Commit());
    // The conductor hears success only once the blocks are on the disks.
    for (const auto& [disk, overlay] : ctx_.overlays) {
      // A fresh descriptor is enough: fdatasync writes out the device's cached data whichever
      // descriptor it was written through.
      UniqueFd fd(::open(disk.c_str(), O_RDWR | O_CLOEXEC));
      if (!fd.valid()) return SysError("open", disk, errno);
      if (::fdatasync(fd.get()) != 0) return SysError("fdatasync", disk, errno);
    }
    ctx_.logger.Info("conversion committed", F("TaskID", ctx_.ID()),
                     F("seconds", std::chrono::duration<double>(
                                      std::chrono::steady_clock::now() -
                                      started)
                                      .count()));
    return Ok();
  }
  void fixGptHeaderNotAtEndOfDisk() override {
    // The step returns nothing, so when Guest fails it is skipped and the caller gets no error
    // from it. A later step that returns a Status calls Guest again and passes on its error.
    if (Guest()) convert::fixGptHeaderNotAtEndOfDisk(ctx_);
  }
  Result<std::vector<wire::VolumeInfo>> FindRootDevice() override {
    return ctx_.task->FindRootDevice();
  }
  void updateDiskPartition(const std::string& disk) override {
    if (Guest()) convert::updateDiskPartition(ctx_, disk);
  }
  Status CopyPostProcessFilesForTargetHost(const std::string& rootDir,
                                           const std::string& device) override {
    RETURN_IF_ERROR(Guest());
    // The namespace qualifier is needed: without it the name would find this member function,
    // which hides the free one.
    return convert::CopyPostProcessFilesForTargetHost(ctx_, rootDir, device);
  }
  Status CommentSwapLineInFstab(const std::string& rootDir,
                                const std::string& rootPart) override {
    RETURN_IF_ERROR(Guest());
    return convert::CommentSwapLineInFstab(ctx_, rootDir, rootPart);
  }
  Status CorrectBPB(const std::string& bootPart) override {
    RETURN_IF_ERROR(Guest());
    return convert::CorrectBPB(ctx_, bootPart);
  }
  Status nameWholeDiskByUuid(const std::string& mappedDevice,
                             int rootPartition) override {
    RETURN_IF_ERROR(Guest());
    return convert::nameWholeDiskByUuid(ctx_, mappedDevice, rootPartition);
  }
  Status bootFill(const std::string& mappedDevice) override {
    RETURN_IF_ERROR(Guest());
    return convert::bootFill(ctx_, mappedDevice);
  }
  proc::RunResult ntfsfix(const std::string& partition) override {
    // The caller expects a RunResult, so a failure to get the appliance is put in its error field,
    // like that of a tool that failed.
    if (auto st = Guest(); !st) return proc::RunResult{.error = st.error()};
    return convert::ntfsfix(ctx_, partition);
  }
  Status buildFstab(const std::string& rootDir,
                    const std::string& mappedDevice) override {
    RETURN_IF_ERROR(Guest());
    return convert::buildFstab(ctx_, rootDir, mappedDevice);
  }
  Status checkDefaultGrub(const std::string& rootDir,
                          const std::string& mappedDevice) override {
    RETURN_IF_ERROR(Guest());
    return convert::checkDefaultGrub(ctx_, rootDir, mappedDevice);
  }
  Result<bool> needModifyNic(const std::string& rootDir,
                             const std::string& mappedDevice) override {
    RETURN_IF_ERROR(Guest());
    return convert::needModifyNic(ctx_, rootDir, mappedDevice);
  }
  Result<bool> isGrub2(const std::string& bootDir,
                       const std::string& mappedDevice) override {
    RETURN_IF_ERROR(Guest());
    return convert::isGrub2(ctx_, bootDir, mappedDevice);
  }
  Status installGrub(bool isgrub2, bool needmodifynic,
                     const std::string& mappedDevice, const std::string& dir,
                     const std::string& rootDir) override {
    RETURN_IF_ERROR(Guest());
    return convert::installGrub(ctx_, isgrub2, needmodifynic, mappedDevice, dir,
                                rootDir);
  }
  // convert::v2v is called whether or not NeedV2V is set; the flag decides only about closing the
  // appliance, which saves a relaunch when the tool is not needed.
  Status v2v(const std::string& mappedDevice) override {
    bool need_v2v;
    {
      std::lock_guard<std::mutex> lock(ctx_.task->Mutex);
      need_v2v = ctx_.task->NeedV2V;
    }
    // The tool opens the run's overlay itself: the appliance lets go of it.
    if (need_v2v) RETURN_IF_ERROR(Detach());
    return convert::v2v(ctx_, mappedDevice);
  }
  Status cleanCow() override {
    RETURN_IF_ERROR(Guest());
    return convert::cleanCow(ctx_);
  }
  Status BootCheck(const std::string& mappedDevice,
                   const std::string& osType) override {
    // The check boots the run's overlay, which the appliance must let go.
    RETURN_IF_ERROR(Detach());
    // The appliance stays closed afterwards, until a step calls Guest.
    return BootCheckStep(ctx_, mappedDevice, osType, ctx_.boot_check);
  }

 private:
  // The firmware the steps and the boot check convert for: the task's, and
  // for "auto" what the root's disk (the first drive) was laid out for.
  Status ResolveRunFirmware() {
    std::string target;
    {
      std::lock_guard<std::mutex> lock(ctx_.task->Mutex);
      target = ctx_.task->TargetFirmware;
    }
    Appliance& a = session_->appliance();
    std::string why;
    // Drive(0) is the root's disk because OpenGuest moved that disk to the front. `why` receives
    // the reason for the choice, for the log line below.
    Result<std::string> firmware = ResolveFirmware(a, a.Drive(0), target, &why);
    if (!firmware) {
      ctx_.logger.Error("conversion firmware", F("TaskID", ctx_.ID()),
                        F("TargetFirmware", target),
                        log::Err(firmware.error()));
      return firmware.error();
    }
    // Kept in the run's Context, where the later steps and the boot check find it.
    ctx_.firmware = *firmware;
    ctx_.logger.Info("conversion firmware", F("TaskID", ctx_.ID()),
                     F("TargetFirmware", target), F("firmware", ctx_.firmware),
                     F("reason", why));
    return Ok();
  }
  // The appliance for the next guest step, launched again if a tool that
  // opens the overlays itself had it closed.
  Status Guest() {
    // session_ is null until OpenGuest has opened it, so a guest step called too early ends here
    // with an error.
    if (!session_) return Error("no conversion appliance: the run has none");
    RETURN_IF_ERROR(session_->Reopen());
    // Detach cleared the appliance pointer, so it must be set again before the step uses ctx_.
    Attach();
    return Ok();
  }
  // Clears the pointer before closing, so ctx_ does not name a closing appliance even if Close
  // fails. Without a session there is nothing to close and the call succeeds.
  Status Detach() {
    ctx_.appliance = nullptr;
    if (!session_) return Ok();
    return session_->Close();
  }
  // Points ctx_ at objects the session owns, so both pointers are good only while session_ lives.
  // With the session closed the appliance pointer is null, but guest_disks is still set.
  void Attach() {
    ctx_.appliance = session_->open() ? &session_->appliance() : nullptr;
    ctx_.guest_disks = &session_->disks();
  }

  Context ctx_;
  Notifier notify_;
  // Declared last and so destroyed first, while the runner, control and logger that ctx_ gave it
  // are still reachable through ctx_.
  std::unique_ptr<GuestSession> session_;
};

}  // namespace

// The steps come back with no session open; the caller starts one with OpenGuest.
std::unique_ptr<Steps> NewRealSteps(const Context& ctx, Notifier notify) {
  return std::make_unique<RealSteps>(ctx, std::move(notify));
}

}  // namespace kestrova::convert
