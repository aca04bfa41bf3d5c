// GuestSession: a conversion run's view of its guest. It owns the overlays
// over the task's target disks and the appliance launched on them, so the
// run changes nothing on a target until it commits, and whatever way the
// run ends without a commit (a failed step, a stop, an exception) the
// overlays are dropped and the targets are as the run found them.
//
// Open launches the appliance once per run. Where /dev/kvm exists and TCG is
// not forced, KVM is tried first within a short bound (a machine whose KVM
// cannot run a stock kernel hangs there), then TCG.
//
// Thread-safety: one run's; the run's RunControl may stop it from another
// thread (the appliance is killed, the call under way fails).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "convert/appliance/appliance.h"
#include "convert/appliance/guestfs_appliance.h"
#include "convert/appliance/overlays.h"
#include "convert/run/guest_disks.h"
#include "convert/run/run_control.h"
#include "log/logger.h"
#include "proc/runner.h"

namespace kestrova::convert {

// Starts an appliance (LaunchGuestfsAppliance; tests put a fake here).
using ApplianceLauncher =
    std::function<Result<std::unique_ptr<Appliance>>(const ApplianceOptions&)>;

// Launches `a` where it runs best: with KVM first (within `kvm_probe`) when
// TCG is not forced and `kvm_device` is usable, else, or when KVM does not
// come up, with TCG (logged Warn "conversion appliance: KVM did not come
// up, using TCG"). Sets *used_kvm. A stop between the two ends it with
// Interrupted().
Result<std::unique_ptr<Appliance>> LaunchOnBestAccel(
    ApplianceOptions a, bool force_tcg, std::chrono::seconds kvm_probe,
    const std::string& kvm_device, RunControl* control,
    const log::Logger& logger, const ApplianceLauncher& launch,
    bool* used_kvm);

struct GuestSessionOptions {
  // The run's overlay directory (must not exist; removed with the overlays).
  std::string dir;
  // The target disks, in drive order.
  std::vector<std::string> disks;
  bool force_tcg = false;
  int memsize_mib = 0;
  // The appliance's supermin.d and cache (ApplianceOptions::path, cachedir;
  // empty: libguestfs's own).
  std::string appliance_path;
  std::string appliance_cachedir;
  // Bound of a KVM launch before TCG is tried.
  std::chrono::seconds kvm_probe{60};
  std::string kvm_device = "/dev/kvm";
};

class GuestSession {
 public:
  // Creates the overlays and launches the appliance on them. Fails with the
  // overlay's or the launch's error, leaving nothing behind.
  static Result<std::unique_ptr<GuestSession>> Open(
      const GuestSessionOptions& options, std::shared_ptr<proc::Runner> runner,
      RunControl* control, const log::Logger& logger,
      const ApplianceLauncher& launch = LaunchGuestfsAppliance);

  // Ends the appliance and drops the overlays unless committed.
  ~GuestSession();
  GuestSession(const GuestSession&) = delete;
  GuestSession& operator=(const GuestSession&) = delete;

  // The appliance; valid until Close.
  Appliance& appliance() { return *appliance_; }
  const GuestDisks& disks() const { return disks_; }
  // The overlays, in disk order: the virtio step and the boot check work
  // on these once the appliance is closed.
  const std::vector<std::string>& overlays() const { return overlays_.paths(); }

  // Shuts the appliance down, every change flushed into the overlays (for
  // the tools that open the overlays themselves: the virtio step, the boot
  // check). Nothing when it is closed.
  Status Close();
  // Launches the appliance again on the same overlays after a Close.
  // Nothing when it is running.
  Status Reopen();
  bool open() const { return appliance_ != nullptr; }
  // Writes the overlays into the targets; only after Close succeeded.
  Status Commit();

 private:
  GuestSession(Overlays overlays, RunControl* control, GuestSessionOptions o,
               log::Logger logger, ApplianceLauncher launch)
      : overlays_(std::move(overlays)),
        control_(control),
        options_(std::move(o)),
        logger_(std::move(logger)),
        launch_(std::move(launch)) {}
  Status Launch();

  Overlays overlays_;
  RunControl* control_;
  GuestSessionOptions options_;
  log::Logger logger_;
  ApplianceLauncher launch_;
  std::unique_ptr<Appliance> appliance_;
  std::unique_ptr<RunControl::Guard> guard_;
  GuestDisks disks_;
};

}  // namespace kestrova::convert
