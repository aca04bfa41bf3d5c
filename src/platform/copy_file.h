// CopyFile: copies one file through a temporary name next to the target.
// Stateless; thread-safe (two copies to the same target at once race).
#pragma once

#include <sys/types.h>

#include <string>

#include "common/result.h"

namespace kestrova::platform {

// Copies `src` to `dst` + ".ing", flushes it to stable storage and renames it
// over `dst`, so `dst` keeps its previous content on any failure and a crash
// leaves either the old or the new bytes. A new `dst` gets `mode` (before the
// umask); an existing regular `dst` keeps its permission bits. When `dst`
// already is `src` (the same file, e.g. through a symbolic link) nothing is
// written. The temporary is created afresh and never through a symbolic
// link, and a symbolic link at `dst` is replaced, not written through:
// staging directories live under /tmp and guest file systems are not ours.
// Fails with "open <path>: ...", "read ...", "write ...", "rename ...".
Status CopyFile(const std::string& src, const std::string& dst,
                mode_t mode = 0666);

}  // namespace kestrova::platform
