// Boot image capture: makes the stored Windows boot images that bootFill
// writes (<version>.mbr and <version>.boot in boot-image-dir) from the disk of
// a reference machine of that version.
//
// The images are the operator's own: the service ships none. Capture takes
// the 446 bytes of boot code in front of the reference disk's partition table
// and partition 1 as it is on the disk (its place and size from the
// partition table's first entry), checks them, and installs both files
// through synced temporary files renamed into place, so bootFill never sees a
// half-written image. The source disk is only ever opened read-only.
//
// Thread-safety: stateless; concurrent captures into one directory are safe
// for bootFill's readers but the last rename wins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

namespace kestrova::convert {

struct CaptureRequest {
  // Version as the operator names it ("2012", "win7", or a whole OS name
  // such as "Windows Server 2012 R2"), matched like a task's HostOsName.
  std::string version;
  // The reference disk: a block device or a raw disk image file.
  std::string disk;
  // Where the images go (boot-image-dir); created when missing.
  std::string out_dir;
};

struct CapturedImages {
  std::string version;          // image set name: "2012", "win7", ...
  std::string mbr;              // path of the installed <version>.mbr
  std::string boot;             // path of the installed <version>.boot
  int64_t partition_bytes = 0;  // size of partition 1 on the reference disk
  int64_t boot_bytes = 0;       // size of the installed .boot image
};

// Captures the images of `req.version` from `req.disk` into `req.out_dir`.
//
// The target disk's partition 1 runs from 1 MiB to <MiB> + 1 MiB of the
// version (task/windows_version.h), so it holds the version's whole <MiB>.
// Partition 1 of the reference must be between <MiB> - 1 and <MiB> MiB; it
// is copied whole.
//
// Returns, with nothing installed: "Host os not in gpt boot support: <name>"
// (and the known names) for an unknown version; the open/read error of the
// disk; or an error naming what is wrong with it: no boot signature at the
// end of the first sector, no partition 1, a GPT disk, a partition 1 of the
// wrong size or reaching past the end of the disk, or a partition 1 that does
// not start with a boot sector; or the write, fsync or rename error in
// `out_dir`.
Result<CapturedImages> CaptureBootImages(const CaptureRequest& req);

}  // namespace kestrova::convert
