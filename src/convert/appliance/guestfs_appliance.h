// The real Appliance: a libguestfs handle whose drives are the run's
// overlays, launched once per conversion run.
//
// Thread-safety: as Appliance. The handle is libguestfs's; it is used from
// the run's thread only, except Kill.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "convert/appliance/appliance.h"

namespace kestrova::convert {

struct ApplianceOptions {
  // The drives (the run's qcow2 overlays), in drive order.
  std::vector<std::string> drives;
  // Their format ("qcow2" or "raw").
  std::string format = "qcow2";
  // Attach them read-only: libguestfs then puts a throwaway overlay of its
  // own in front, and nothing reaches the drives.
  bool readonly = false;
  // TCG even where /dev/kvm exists (machines whose KVM cannot run a stock
  // kernel); a real conversion machine leaves it off.
  bool force_tcg = false;
  // The appliance's memory in MiB (0: libguestfs's default).
  int memsize_mib = 0;
  // Bounds the launch (the appliance's boot) and the final shutdown.
  std::chrono::seconds launch_limit{600};
};

// Launches an appliance over `options.drives`. Fails with "launch the
// conversion appliance: <libguestfs's reason>" when it does not come up
// within the limit.
Result<std::unique_ptr<Appliance>> LaunchGuestfsAppliance(
    const ApplianceOptions& options);

}  // namespace kestrova::convert
