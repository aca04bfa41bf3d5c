// Small file helpers. Every descriptor is opened close-on-exec so child tools
// never inherit it. Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrova::fs {

// Whole file content; "open <path>: ..." / "read <path>: ..." on failure.
Result<std::string> ReadFile(const std::string& path);

// Replaces `path` through a temporary file in the same directory: write, fsync,
// rename, fsync of the directory. A crash leaves either the old or the new
// file.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       mode_t mode);

// Creates or truncates `path` and writes `data` (mode applies on creation).
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes all of `data` to `fd` (retrying short writes); "write <path>: ...".
Status WriteAll(int fd, std::string_view data, const std::string& path);

// WriteAll, then fsync, so a file about to replace another is never
// installed half written; "write <path>: ..." or "fsync <path>: ...".
Status WriteAllAndSync(int fd, std::string_view data, const std::string& path);

// Reads up to `size` bytes from `fd`'s position, fewer only at the end of
// the file; "read <path>: ...".
Result<std::string> ReadUpTo(int fd, size_t size, const std::string& path);

// lstat-free existence check: true when stat() succeeds.
bool Exists(const std::string& path);

}  // namespace kestrova::fs
