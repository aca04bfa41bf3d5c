// v2v: adds the drivers the copied guest needs on the target hypervisor
// (virtio storage and network) by running the conversion tool against an
// overlay over the target disk, and merges the overlay into the disk only
// when the tool reported that the drivers are installed.
//
// Two procedures behind the one operation, chosen by the installed tool's
// major version (`virt-v2v --version`):
//   1.x  virt-v2v -x [-v] -i disk <disk> -o local -os <v2vDir> -root first;
//        the overlay virt-v2v creates is read from its trace, the tool is
//        killed once it closed its guest handle and printed its verdict, and
//        the overlay is committed.
//   2.x  the overlay is ours (qemu-img create -f qcow2 -F raw -b <disk>
//        <v2vDir>/overlay.qcow2), converted by virt-v2v-in-place -x [-v]
//        -i disk <overlay> -root first, which runs to its end; the overlay is
//        committed only when it exited 0 with the verdict "installed".
// Within a run whose session holds an overlay of the disk
// (Context::overlays), that overlay takes the disk's place: the tool's
// changes land in it, and the target changes only with the run's commit.
// Both remove <v2vDir> on every exit (1.x removes its overlay once the
// commit was run; 2.x's lives in <v2vDir>), examine the commit's exit status
// and synchronise the disk (fdatasync) after a successful commit.
//
// The tool runs in a process group of its own, registered with ctx.control
// while it converts: a stop kills the group and the step fails with
// Interrupted() without committing (1.x's overlay is unlinked, 2.x's goes
// with <v2vDir>). A stop seen before the commit skips it; a commit once
// started always runs to its end.
//
// With ctx.V2VDebugLog the tool runs with -v and its trace and progress text
// go to <v2v_log_dir>/v2v_<ID>; without it nothing there is touched.
// ctx.v2v_env is added to the environment of the conversion tool's runs.
//
// Thread-safety: one call per task at a time (the conversion run's thread);
// reads NeedV2V and HostOsType under the task's Mutex, holds no lock while
// the tools run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "convert/run/context.h"

namespace kestrova::convert {

// What the tool's standard output said (the verdict lines).
struct Verdict {
  bool virtioDriverInstalled = false;
  bool windowsFsReadOnly = false;
};

// Major version from `virt-v2v --version` output ("virt-v2v 2.2.0" -> 2);
// nullopt when the text carries no version.
std::optional<int> ParseV2VMajorVersion(std::string_view output);

// The overlay path of a trace line that reports disk_has_backing_file on a
// qcow2 file (last space-separated piece, double quotes stripped); nullopt
// for any other line.
std::optional<std::string> OverlayFromTraceLine(std::string_view line);

// Runs the procedure for the installed tool. NeedV2V false: logs "v2v
// skiped" and succeeds without running anything.
// Fails with: the version run's "<error>\n<output>", or "unknown virt-v2v
// version: <output>"; "mkdir <v2vDir>: ..."; the conversion log's open error;
// the tool's start failure or exit error ("exit status N"); for 1.x "no
// found qcow2 overlay and v2v close stat" and "v2v killed, but qcow2 not
// found, taskID: <ID>"; for 2.x qemu-img create's "<error>\n<output>";
// "windows read-only file system"; "Install virtio driver to guest failed";
// qemu-img commit's "<error>\n<output>"; "open <disk>: ..." or "fdatasync
// <disk>: ...".
Status v2v(const Context& ctx, const std::string& mappedDevice);

}  // namespace kestrova::convert
