// Overlays: the copy-on-write layer between a conversion run and the task's
// target disks.
//
// A run changes nothing on a target until every step has succeeded: its
// appliance works on one qcow2 overlay per target disk (the disk only their
// read-only backing file), and Commit then writes the overlays' blocks into
// the disks in one pass. A run that fails, is stopped or dies leaves the
// disks byte for byte as it found them, and a retried run starts from them.
//
// Before the first block is committed, a marker file ("commit-begun") is
// written beside the overlays: an overlay whose commit began is half of the
// target's content and must never be dropped unseen (a start after a crash
// says so instead of cleaning it up).
//
// Thread-safety: an Overlays belongs to one run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "proc/runner.h"

namespace kestrova::convert {

// The name of the marker written before a commit begins.
inline constexpr const char* kCommitBegunMarker = "commit-begun";

class Overlays {
 public:
  // Creates `dir` (which must not exist) and one overlay per disk in it
  // ("overlay-0.qcow2", ...), in the order of `disks`. Fails with the
  // qemu-img error of the first overlay that cannot be made, after removing
  // what it made.
  static Result<Overlays> Create(std::shared_ptr<proc::Runner> runner,
                                 const std::string& dir,
                                 const std::vector<std::string>& disks);

  Overlays(Overlays&& other) noexcept;
  Overlays& operator=(Overlays&&) = delete;
  Overlays(const Overlays&) = delete;
  Overlays& operator=(const Overlays&) = delete;
  // Drops the overlays unless they were committed.
  ~Overlays();

  // The overlays, in disk order.
  const std::vector<std::string>& paths() const { return paths_; }

  // Writes each overlay's blocks into its disk (qemu-img commit), then
  // removes the overlays and the directory. Call only once the appliance
  // that used them has shut down. A failure leaves the marker and the
  // overlays in place: the disks may be partly written.
  Status Commit();
  // Removes the overlays and the directory without touching the disks.
  void Drop();

 private:
  Overlays(std::shared_ptr<proc::Runner> runner, std::string dir)
      : runner_(std::move(runner)), dir_(std::move(dir)) {}

  std::shared_ptr<proc::Runner> runner_;
  std::string dir_;
  std::vector<std::string> paths_;
  bool done_ = false;
};

}  // namespace kestrova::convert
