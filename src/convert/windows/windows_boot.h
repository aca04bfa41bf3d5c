// Windows boot repair: filling a synthesized Windows boot partition and the
// disk's boot code from the stored boot images (bootFill), rewriting the
// disk geometry in the boot sector of a copied system partition (CorrectBPB),
// and the NTFS repair of a copied system partition (ntfsfix).
//
// All three work inside the run's appliance (Context::appliance), on the
// overlays of the task's disks: the images are the conversion machine's own
// files and go in through the appliance, and the guest's NTFS is parsed by
// the appliance's tools, never by this machine's. Texts name the task's
// devices ("/dev/vdb1"); an appliance error they carry names its own.
//
// The image set is picked through the Windows version table the volume layout
// sizes the boot partition with (task/windows_version.h), so the partition
// and the image written into it always belong to the same version.
//
// Thread-safety: the steps run on the conversion's thread; they read the
// task's fields under its Mutex and hold no lock while the appliance works.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "convert/run/context.h"
#include "proc/runner.h"
#include "task/windows_version.h"

namespace kestrova::convert {

// The name an image set is stored under: the year for server versions
// ("2008", "2012", "2016", "2019"), "win" + the marker for desktop ones
// ("win7", "win10").
std::string BootImageVersion(const task::WindowsBootSpec& spec);

// What bootFill writes for one guest.
struct BootImages {
  std::string version;  // "2012", "win7", ... (used in the log texts)
  std::string mbr;      // <boot_image_dir>/<version>.mbr
  std::string boot;     // <boot_image_dir>/<version>.boot
  int64_t mib = 0;      // MiB of the version's boot partition
};

// The image set for `host_os_name` (matched lower-cased) in `image_dir`.
// Fails with "Host os not in gpt boot support: <host_os_name>" (the name as
// given) when the name carries no known version marker.
Result<BootImages> SelectBootImages(const std::string& image_dir,
                                    const std::string& host_os_name);

// Writes the first 446 bytes of the version's boot code image onto
// `mappedDevice` (the partition table after them is left alone) and its boot
// partition image onto partition 1, through the appliance. Both images are
// checked to exist and to fit (at least <MiB> - 1 MiB and at most <MiB> MiB
// of boot partition image, no more than partition 1 holds) before anything
// is written; the appliance's shutdown flushes what was written. Waits up to
// 60 s (through ctx.sleep) for partition 1 to appear in the appliance.
//
// Returns, without writing anything: the unsupported-version error above;
// "boot image <path> is missing: make it with `...`" (and the like for an
// image that is too small or too large); or the device error (no appliance,
// not a device of the run). After a write has started: "copy ... to <dev>:
// <appliance error>" for a failed copy; or "boot fill <version> boot failed:
// partition <dev>1 did not appear within 60 s\n<appliance error>".
Status bootFill(const Context& ctx, const std::string& mappedDevice);

// Makes the sectors-per-track (offset 24) and heads (offset 26) fields of the
// boot sector of `partition` equal the task's SecsPerTrack and Headers,
// writing only a field that differs. Returns the device, read or write error
// (a partition shorter than 28 bytes is a read error), logged as "correct BPB
// failed"; a field corrected before the failure stays corrected.
Status CorrectBPB(const Context& ctx, const std::string& partition);

// The appliance's ntfsfix on `partition`. The appliance hands back no output
// of its own: a failure's error carries the tool's messages and `output`
// stays empty.
proc::RunResult ntfsfix(const Context& ctx, const std::string& partition);

}  // namespace kestrova::convert
