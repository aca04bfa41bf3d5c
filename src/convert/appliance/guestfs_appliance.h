// The real Appliance: a libguestfs handle whose drives are the run's
// overlays, launched once per conversion run.
//
// Thread-safety: as Appliance. The handle is libguestfs's; it is used from
// the run's thread only, except Kill.
#pragma once

#include <functional>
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
  // Looked at while the appliance boots: true ends the launch at once (the
  // service stopping). None: only the limit.
  std::function<bool()> stopping;
  // Where libguestfs finds the appliance's supermin.d (empty: its default);
  // MakeAppliancePath makes one with more of this machine's packages.
  std::string path;
  // Where the appliance built from `path` is cached (empty: libguestfs's
  // default). An appliance of its own needs a cache of its own: supermin
  // reuses a cached appliance that is newer than its inputs whatever those
  // inputs were, so two supermin.d sharing a cache would get each other's.
  std::string cachedir;
};

// Makes `dir`/supermin.d: libguestfs's own supermin.d (linked, so package
// upgrades reach it) plus a list naming `packages`, Debian packages of this
// machine whose installed files supermin copies into the appliance (e.g.
// "grub-pc-bin" for GRUB's BIOS modules). Existing entries are replaced;
// fails with the file error, or when libguestfs's supermin.d is not found.
// Returns the path to give ApplianceOptions::path.
Result<std::string> MakeAppliancePath(const std::string& dir,
                                      const std::vector<std::string>& packages);

// Launches an appliance over `options.drives`. Fails with "launch the
// conversion appliance: <libguestfs's reason>" when it does not come up
// within the limit.
Result<std::unique_ptr<Appliance>> LaunchGuestfsAppliance(
    const ApplianceOptions& options);

}  // namespace kestrova::convert
