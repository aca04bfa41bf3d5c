// A mount namespace of the calling thread's own, for one conversion run.
//
// The conversion mounts guest file systems and its GRUB adapters bind and
// mask /proc and /sys. On a machine whose PID 1 is systemd, "/" and "/sys"
// have shared propagation, so a mount made in the service's namespace lands
// in every namespace of the machine: udev, the service's own serial lookup
// and every other process would see a /sys/block holding only the target
// disk. A run therefore enters a namespace of its own first: its mounts
// reach no one else, the machine's mounts still reach it (slave
// propagation), and everything it mounted goes away with the namespace when
// the run's thread and the tools it started have ended.
//
// Thread-safety: acts on the calling thread only. The thread must belong to
// the run (never a pooled thread): afterwards it sees only the run's mounts,
// and so does every process and thread it starts.
#pragma once

#include "common/result.h"

namespace kestrova::convert {

// Moves the calling thread into a new mount namespace whose mounts are
// slaves of the ones it came from. Returns an error naming the failed call
// (for example "private mount namespace for the conversion: unshare
// CLONE_NEWNS: operation not permitted" without CAP_SYS_ADMIN); on failure
// the thread is where it was, unless making the mounts slaves failed, in
// which case the caller must not mount anything either way.
Status EnterPrivateMountNamespace();

}  // namespace kestrova::convert
