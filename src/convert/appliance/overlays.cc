/*
 * Makes one qcow2 overlay per disk with qemu-img and later commits them in the same order, with
 * done_ tracking whether the directory still has to be removed. While done_ is false the
 * destructor deletes it; Drop, a finished or failed qemu-img commit, and being moved from all set
 * it.
 */
#include "convert/appliance/overlays.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/fs.h"

namespace kestrova::convert {

Result<Overlays> Overlays::Create(std::shared_ptr<proc::Runner> runner,
                                  const std::string& dir,
                                  const std::vector<std::string>& disks) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return Fail(SysError("mkdir", dir, errno));
  }
  // Built only after mkdir succeeded, so a directory that already existed is left alone, while a
  // later early return destroys the set and removes the new one.
  Overlays set(std::move(runner), dir);
  for (size_t i = 0; i < disks.size(); ++i) {
    std::string path = dir + "/overlay-" + std::to_string(i) + ".qcow2";
    // Naming the backing format with -F keeps qemu-img from guessing it from the disk's content,
    // which the guest controls.
    proc::RunResult r = set.runner_->Run(proc::Command{
        .program = "qemu-img",
        .args = {"create", "-q", "-f", "qcow2", "-F", "raw", "-b", disks[i],
                 path},
        .c_locale = true});
    if (!r.ok()) {
      return Fail(Error("create the overlay of " + disks[i] + ": " +
                            r.error->text() + ": " + r.output,
                        r.error->code()));
    }
    set.paths_.push_back(std::move(path));
  }
  return set;
}

Overlays::Overlays(Overlays&& other) noexcept
    : runner_(std::move(other.runner_)),
      dir_(std::move(other.dir_)),
      paths_(std::move(other.paths_)),
      done_(other.done_) {
  // Keeps the source's destructor from removing the directory this object now owns.
  other.done_ = true;
}

Overlays::~Overlays() {
  if (!done_) Drop();
}

Status Overlays::Commit() {
  // If the marker cannot be written, no disk has been touched and done_ stays false, so the
  // destructor still removes the overlays.
  RETURN_IF_ERROR(
      fs::WriteFileAtomic(dir_ + "/" + kCommitBegunMarker, "commit\n", 0600));
  for (const std::string& path : paths_) {
    proc::RunResult r = runner_->Run(proc::Command{
        .program = "qemu-img", .args = {"commit", "-q", path},
        .c_locale = true});
    if (!r.ok()) {
      done_ = true;  // half-committed: never dropped unseen
      return Error("commit " + path + ": " + r.error->text() + ": " + r.output,
                   r.error->code());
    }
  }
  done_ = true;
  std::error_code ec;
  // The error is ignored because the disks are already complete; leftover files do not turn the
  // commit into a failure.
  std::filesystem::remove_all(dir_, ec);
  return Ok();
}

void Overlays::Drop() {
  done_ = true;
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace kestrova::convert
