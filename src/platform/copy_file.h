// CopyFile: copies one file through a temporary name next to the target.
// Stateless; thread-safe (two copies to the same target at once race).
#pragma once

#include <string>

#include "common/result.h"

namespace kestrova::platform {

// Copies `src` to `dst` + ".ing" (created 0666 before the umask) and renames
// that over `dst`, so `dst` keeps its previous content on any failure. The
// temporary is created afresh and never through a symbolic link: staging
// directories live under /tmp. Fails with "open <path>: ...", "read ...",
// "write ...", "rename ...".
Status CopyFile(const std::string& src, const std::string& dst);

}  // namespace kestrova::platform
