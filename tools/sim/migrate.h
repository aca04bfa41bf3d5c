// Migrate: a whole migration of image files into a running transport, driven
// the way the conductor drives one, with the packer agent simulated too.
//
//   1. set-up (code 6): one whole-disk volume per image, the first as the
//      root disk and the others as data disks, each mapped onto its target
//      file (the transport must list the targets' directory as its
//      unmapped-device-dir). With the "part" layout the first image is
//      instead the contents of a root partition ("/dev/sda1"), which the
//      transport writes into partition 1 it creates on the target disk;
//      with a boot image as well, the boot volume goes into partition 1 and
//      the root into partition 2 (a separate /boot); an EFI System
//      Partition image is one more volume on the root's disk;
//   2. the `after_setup` program, if any (e.g. to make the new partition's
//      device node appear where the transport will look for it);
//   3. snapshot (code 8): the transport relays it to the packer agent, which
//      acknowledges;
//   4. once the conductor has its answer, the agent reports the snapshot size
//      and streams the images as PushData on N connections;
//   5. wait for the stream to end and for the conductor to receive
//      "100,0,<total>";
//   6. with `convert`, the conversion request (code 10) and a wait for the
//      conductor's "conversion started" (300) and "finished" (301) notices;
//   7. removal (code 12), unless told to keep the task.
//
// The transport reaches the conductor at 127.0.0.1:<conductor-port> and the
// agent at <HostAddr>:<packer-port> from its own configuration, so the ports
// given here must be the transport's. With `relay_via`, the snapshot command
// and the data go through that first transport, which forwards everything to
// `transport` (set up with the volumes): a relay chain of two.
//
// Thread-safety: Migrate runs on the caller's thread (plus the roles'
// threads) and may run concurrently for different tasks and ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sim/blocks.h"
#include "sim/conductor.h"
#include "sim/packer.h"

namespace kestrova::sim {

// How the images map onto the source machine's volumes.
enum class SourceLayout {
  kDisk,  // every image is a whole disk
  kPart,  // the first image is the root partition's contents
};

struct MigrateImage {
  std::string source;  // image file read by the simulated agent
  std::string target;  // MappedDevice: the file the transport writes
  // MappedUuid instead of a device: the transport finds the disk whose serial
  // is its first 20 characters (`target` then stays empty).
  std::string uuid = {};
};

struct MigrateOptions {
  std::string transport;  // "host:port" of the transport that writes the data
  std::string relay_via;  // optional "host:port" of a first, relaying transport
  std::string ca;         // trust anchors for calls to the transport(s)
  std::string
      cert;  // certificate and key of the simulated listeners; empty: `ca`
  std::vector<MigrateImage> images;
  std::string task = "sim-task";
  bool compress = false;
  int streams = 2;
  BlockOptions blocks;
  std::string conductor_port;  // must equal the transport's conductor-port
  std::string packer_port;     // must equal the transport's packer-port
  std::string passwd;          // Passwd of the snapshot and removal commands
  bool remove = true;
  // Ask for the boot conversion after 100 % and wait for its outcome.
  bool convert = false;
  // NeedV2V of the set-up request (only matters with `convert`).
  bool need_v2v = false;
  SourceLayout layout = SourceLayout::kDisk;
  // FileSystem of the root partition volume (layout kPart only).
  std::string fs = "ext4";
  // Layout kPart: the root partition's path on the source, as its fstab
  // names it (empty: "/dev/sdaN", N one more than the number of boot and
  // EFI System Partition volumes).
  std::string root_path;
  // Layout kPart: the contents of a separate /boot volume, sent as the boot
  // partition of the root's target disk (partition 1, the root then
  // partition 2), with its file system and source path.
  std::string boot_image;
  std::string boot_fs = "ext4";
  std::string boot_path = "/dev/sda1";
  // Layout kPart: the contents of the source's EFI System Partition, sent
  // as a volume of its own on the root's target disk (Type "part",
  // FileSystem "vfat", MountPoint "/boot/efi"), after the boot volume if
  // any. Its UseType is "boot" by default: it is a partition beside the
  // root on the root's disk, which "data" (a whole disk of its own) is not.
  // Where it lands on the target depends on the firmware the target is laid
  // out for, so `verify` does not go with it.
  std::string esp_image;
  std::string esp_path = "/dev/sda1";
  std::string esp_use_type = "boot";
  // Layout kDisk: RootPartitionNum of the root disk's volume, the number of
  // its partition that holds the root file system, as the source's agent
  // reports it (0: not reported).
  int root_partition = 0;
  // HostOsType and HostOsName of the set-up request.
  std::string os_type = "linux";
  std::string os_name = "Debian GNU/Linux 12 (bookworm)";
  // KernelVer of the set-up request: the GRUB legacy menu names its kernel
  // and initrd by it, so a boot needs the guest's real version.
  std::string kernel_ver = "6.1.0-sim";
  // Run (argv, no shell, output not captured) after the set-up answer and
  // before the snapshot; empty runs nothing. A start failure or a non-zero
  // exit fails the migration.
  std::vector<std::string> after_setup;
  // With `convert`: run the same way once every block has landed, before
  // the conversion request (e.g. to make the device nodes of partitions
  // that a whole disk's data brought).
  std::vector<std::string> before_convert;
  // Compare every target's first bytes with its source at the end (the
  // targets must be readable here; for a root partition, partition 1 of its
  // target, "<target>1").
  bool verify = false;
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  // Receives the progress lines (about one per 10 %); may be empty.
  std::function<void(const std::string&)> print;
};

struct MigrateResult {
  int64_t bytes = 0;    // logical bytes of all images
  int64_t carried = 0;  // block bytes on the wire
  int64_t requests = 0;
  double seconds = 0;  // from the snapshot command to 100 % at the conductor
  int progress_notifications = 0;  // code 100 of this task
  std::string final_progress;      // the last code-100 value
  bool identical = false;          // set when verify was asked
  // With convert: the outcome the conductor received (301): empty for
  // success, else the error text; and seconds from the request to it.
  bool converted = false;
  std::string conversion_error;
  double conversion_seconds = 0;
};

// Runs the migration with roles of its own, listening on the given ports.
// Returns the first failure: a role that cannot listen, a transport call's
// error, an answer with a non-zero ErrCode ("<step>: ErrCode <n>: <msg>"),
// the stream's error, a time-out, a failed after-setup program ("after-setup
// program <p>: exited with status <n>"), or (verify) "<target> differs from
// <source> at byte <n>".
Result<MigrateResult> Migrate(const MigrateOptions& opts);
// The same with roles the caller owns (their ports are the ones the
// transport must use; the options' ports are ignored).
Result<MigrateResult> Migrate(const MigrateOptions& opts, Conductor& conductor,
                              PackerAgent& packer);

// The SrcVolumePath given to image `i`: "/dev/sda", "/dev/sdb", ...
std::string SourceVolumePath(size_t i);

// The set-up request Migrate sends for `opts` (exposed for tests that drive
// steps by hand). Fails with the system error when an image cannot be
// stat'ed.
Result<wire::SetupTaskTransportRequest> SetupRequest(
    const MigrateOptions& opts);
// The same for whole-disk images of a Linux guest.
Result<wire::SetupTaskTransportRequest> SetupRequest(
    const std::string& task, const std::vector<MigrateImage>& images,
    bool need_v2v = false);

// The device the transport writes volume `v` to: its MappedDevice for a
// whole disk, partition 1 of it ("<MappedDevice>1") for a boot partition or
// a lone root partition, partition 2 for a root partition beside a boot
// partition (`beside_boot`): the partitions the transport's set-up creates.
std::string WrittenDevice(const wire::VolumeInfo& v, bool beside_boot = false);

}  // namespace kestrova::sim
