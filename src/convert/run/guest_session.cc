/*
 * Runs the life of a conversion's appliance on top of its overlays. Open creates the overlays and
 * launches; Close shuts the appliance down, after which Commit may write the overlays out or
 * Reopen may launch on them again. The run control is checked between these steps, and a guard
 * lets a stop kill the appliance while it is up.
 */
#include "convert/run/guest_session.h"

#include <unistd.h>

namespace kestrova::convert {

using log::F;

Result<std::unique_ptr<Appliance>> LaunchOnBestAccel(
    ApplianceOptions a, bool force_tcg, std::chrono::seconds kvm_probe,
    const std::string& kvm_device, RunControl* control,
    const log::Logger& logger, const ApplianceLauncher& launch,
    bool* used_kvm) {
  *used_kvm = false;
  // A caller's own stop check is kept; otherwise the launch polls the run control, which must
  // outlive it.
  if (!a.stopping) a.stopping = [control] { return control->stopping(); };
  if (!force_tcg && ::access(kvm_device.c_str(), R_OK | W_OK) == 0) {
    // The short probe bound goes on a copy, so the TCG attempt keeps the caller's launch limit.
    ApplianceOptions k = a;
    k.force_tcg = false;
    k.launch_limit = kvm_probe;
    auto appliance = launch(k);
    if (appliance) {
      *used_kvm = true;
      return appliance;
    }
    logger.Warn("conversion appliance: KVM did not come up, using TCG",
                log::Err(appliance.error()));
  }
  // A stop may be what ended the KVM attempt, so it must not lead to a second launch.
  if (control->stopping()) return Fail(Interrupted());
  a.force_tcg = true;
  return launch(a);
}

Result<std::unique_ptr<GuestSession>> GuestSession::Open(
    const GuestSessionOptions& options, std::shared_ptr<proc::Runner> runner,
    RunControl* control, const log::Logger& logger,
    const ApplianceLauncher& launch) {
  if (control->stopping()) return Fail(Interrupted());
  ASSIGN_OR_RETURN(Overlays overlays,
                   Overlays::Create(runner, options.dir, options.disks));
  std::unique_ptr<GuestSession> session(
      new GuestSession(std::move(overlays), control, options, logger, launch));
  RETURN_IF_ERROR(session->Launch());
  return session;
}

Status GuestSession::Launch() {
  ApplianceOptions a;
  a.drives = overlays_.paths();
  a.memsize_mib = options_.memsize_mib;
  a.path = options_.appliance_path;
  a.cachedir = options_.appliance_cachedir;
  const auto started = std::chrono::steady_clock::now();
  bool kvm = false;
  auto appliance =
      LaunchOnBestAccel(a, options_.force_tcg, options_.kvm_probe,
                        options_.kvm_device, control_, logger_, launch_, &kvm);
  if (!appliance) return appliance.error();
  appliance_ = std::move(*appliance);
  Appliance* raw = appliance_.get();
  // The callback holds a bare pointer, so the guard has to be dropped before the appliance is
  // destroyed.
  guard_ =
      std::make_unique<RunControl::Guard>(control_, [raw] { raw->Kill(); });
  std::vector<std::string> names;
  for (size_t i = 0; i < options_.disks.size(); ++i) {
    names.push_back(raw->Drive(i));
  }
  disks_ = GuestDisks(options_.disks, std::move(names));
  logger_.Info("conversion appliance up",
               F("seconds", std::chrono::duration<double>(
                                std::chrono::steady_clock::now() - started)
                                .count()),
               F("accel", kvm ? "kvm" : "tcg"),
               F("drives", static_cast<int64_t>(options_.disks.size())));
  // Catches a stop that came during the launch, before the guard was in place.
  if (control_->stopping()) return Interrupted();
  return Ok();
}

Status GuestSession::Reopen() {
  if (appliance_) return Ok();
  if (control_->stopping()) return Interrupted();
  return Launch();
}

GuestSession::~GuestSession() {
  // A stop already killed it; otherwise it is shut down (within a bound)
  // before the overlays it writes go.
  guard_.reset();
  appliance_.reset();
  // Overlays drops itself unless committed.
}

Status GuestSession::Close() {
  if (!appliance_) return Ok();
  // The status is held back until guard and appliance are released, so a failed shutdown still
  // leaves the session closed.
  Status st = appliance_->Shutdown();
  guard_.reset();
  appliance_.reset();
  if (!st) return st;
  if (control_->stopping()) return Interrupted();
  return Ok();
}

Status GuestSession::Commit() {
  // Committing while the appliance could still write to the overlays would put a half-changed
  // image on the targets.
  if (appliance_) {
    return Error("commit the conversion: the appliance is still running");
  }
  return overlays_.Commit();
}

}  // namespace kestrova::convert
