// Windows boot repair: filling a synthesized Windows boot partition and the
// disk's boot code from the stored boot images (bootFill), and rewriting the
// disk geometry in the boot sector of a copied system partition (CorrectBPB).
//
// The image set is picked through the Windows version table the volume layout
// sizes the boot partition with (task/windows_version.h), so the partition
// and the image written into it always belong to the same version.
//
// Thread-safety: both steps run on the conversion's thread; they read the
// task's fields under its Mutex and hold no lock while tools run or the disk
// is written.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "convert/run/context.h"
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
  int64_t mib = 0;      // MiB copied from `boot` (the dd count)
};

// The image set for `host_os_name` (matched lower-cased) in `image_dir`.
// Fails with "Host os not in gpt boot support: <host_os_name>" (the name as
// given) when the name carries no known version marker.
Result<BootImages> SelectBootImages(const std::string& image_dir,
                                    const std::string& host_os_name);

// Writes the version's boot code into the first 446 bytes of `mappedDevice`
// (the partition table after it is left alone) and its boot partition image
// into partition 1, then flushes both devices. Both images are checked to
// exist and to be large enough before anything is written. Waits up to 60 s
// (through ctx.sleep) for partition 1's node to appear.
//
// Returns, without writing anything: the unsupported-version error above; or
// "boot image <path> is missing: make it with `...`" (and the like for an
// image that is too small or larger than partition 1). After a write has
// started: "<dd failure>\n<dd output>" for a failed copy; "boot fill
// <version> boot failed: partition <dev>1 did not appear within 60 s\n<dd
// output>"; or the open / fdatasync error of a device.
Status bootFill(const Context& ctx, const std::string& mappedDevice);

// Makes the sectors-per-track (offset 24) and heads (offset 26) fields of the
// boot sector of `partition` equal the task's SecsPerTrack and Headers,
// writing only a field that differs. Returns the open, read or write error
// (a partition shorter than 28 bytes is a read error), logged as "correct BPB
// failed"; a field corrected before the failure stays corrected.
Status CorrectBPB(const Context& ctx, const std::string& partition);

}  // namespace kestrova::convert
