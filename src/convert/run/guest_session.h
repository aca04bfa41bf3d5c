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

struct GuestSessionOptions {
  // The run's overlay directory (must not exist; removed with the overlays).
  std::string dir;
  // The target disks, in drive order.
  std::vector<std::string> disks;
  bool force_tcg = false;
  int memsize_mib = 0;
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

  // Kills the appliance and drops the overlays unless committed.
  ~GuestSession();
  GuestSession(const GuestSession&) = delete;
  GuestSession& operator=(const GuestSession&) = delete;

  // The appliance; valid until Close.
  Appliance& appliance() { return *appliance_; }
  const GuestDisks& disks() const { return disks_; }
  // The overlays, in disk order: the virtio step and the boot check work
  // on these once the appliance is closed.
  const std::vector<std::string>& overlays() const { return overlays_.paths(); }

  // Shuts the appliance down, every change flushed into the overlays.
  Status Close();
  // Writes the overlays into the targets; only after Close succeeded.
  Status Commit();

 private:
  GuestSession(Overlays overlays, RunControl* control)
      : overlays_(std::move(overlays)), control_(control) {}

  Overlays overlays_;
  RunControl* control_;
  std::unique_ptr<Appliance> appliance_;
  std::unique_ptr<RunControl::Guard> guard_;
  GuestDisks disks_;
  bool closed_ = false;
};

}  // namespace kestrova::convert
