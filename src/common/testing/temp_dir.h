// TempDir: a fresh directory for one test, removed with everything in it at
// the end of the scope. Test-only; one owner, not shared between threads.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "common/fs.h"

namespace kestrova::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kestrova") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes `content` to <dir>/<rel>, creating parent directories; returns the
  // path, or an empty text when writing failed.
  std::string Write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::string path = *this / rel;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (!fs::WriteFile(path, content, mode)) return "";
    ::chmod(path.c_str(), mode);
    return path;
  }

 private:
  std::string path_;
};

}  // namespace kestrova::testing
