#include "convert/run/guest_session.h"

#include <unistd.h>

namespace kestrova::convert {

using log::F;

Result<std::unique_ptr<GuestSession>> GuestSession::Open(
    const GuestSessionOptions& options, std::shared_ptr<proc::Runner> runner,
    RunControl* control, const log::Logger& logger,
    const ApplianceLauncher& launch) {
  if (control->stopping()) return Fail(Interrupted());
  ASSIGN_OR_RETURN(Overlays overlays,
                   Overlays::Create(runner, options.dir, options.disks));
  std::unique_ptr<GuestSession> session(
      new GuestSession(std::move(overlays), control));

  ApplianceOptions a;
  a.drives = session->overlays_.paths();
  a.memsize_mib = options.memsize_mib;
  a.force_tcg = options.force_tcg;
  const auto started = std::chrono::steady_clock::now();
  Result<std::unique_ptr<Appliance>> appliance = Fail(Error(""));
  if (!a.force_tcg && ::access(options.kvm_device.c_str(), R_OK | W_OK) == 0) {
    ApplianceOptions kvm = a;
    kvm.launch_limit = options.kvm_probe;
    appliance = launch(kvm);
    if (!appliance) {
      logger.Warn("conversion appliance: KVM did not come up, using TCG",
                  log::Err(appliance.error()));
    }
  }
  if (!appliance) {
    if (control->stopping()) return Fail(Interrupted());
    a.force_tcg = true;
    appliance = launch(a);
  }
  if (!appliance) return Fail(appliance.error());
  session->appliance_ = std::move(*appliance);
  Appliance* raw = session->appliance_.get();
  session->guard_ =
      std::make_unique<RunControl::Guard>(control, [raw] { raw->Kill(); });
  std::vector<std::string> names;
  for (size_t i = 0; i < options.disks.size(); ++i) {
    names.push_back(raw->Drive(i));
  }
  session->disks_ = GuestDisks(options.disks, std::move(names));
  logger.Info("conversion appliance up",
              F("seconds", std::chrono::duration<double>(
                               std::chrono::steady_clock::now() - started)
                               .count()),
              F("accel", a.force_tcg ? "tcg" : "kvm"),
              F("drives", static_cast<int64_t>(options.disks.size())));
  if (control->stopping()) return Fail(Interrupted());
  return session;
}

GuestSession::~GuestSession() {
  guard_.reset();
  if (appliance_ && !closed_) appliance_->Kill();
  appliance_.reset();
  // Overlays drops itself unless committed.
}

Status GuestSession::Close() {
  if (closed_) return Ok();
  Status st = appliance_->Shutdown();
  guard_.reset();
  appliance_.reset();
  closed_ = true;
  if (!st) return st;
  if (control_->stopping()) return Interrupted();
  return Ok();
}

Status GuestSession::Commit() {
  if (!closed_) {
    return Error("commit the conversion: the appliance is still running");
  }
  return overlays_.Commit();
}

}  // namespace kestrova::convert
