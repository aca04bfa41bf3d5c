// Fuzz target for the configuration reader: the input is a configuration
// file's bytes, read through the file loader so that the byte-order-mark
// handling (UTF-8, UTF-16 in either order) is exercised along with the TOML
// reader. A bad file must give an Errc::kInvalid "toml: ..." error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "fuzz_check.h"

namespace {

using kestrova::fuzz::Check;

// One in-memory file for the whole run, rewritten for each input.
struct MemFile {
  MemFile() : fd(::memfd_create("config_fuzz", MFD_CLOEXEC)) {
    Check(fd >= 0, "memfd_create");
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  int fd;
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MemFile file;
  Check(::ftruncate(file.fd, 0) == 0, "ftruncate");
  Check(::pwrite(file.fd, data, size, 0) == static_cast<ssize_t>(size),
        "pwrite");

  kestrova::config::Config config;
  if (auto st = config.FromTomlFile(file.path); !st) {
    Check(st.error().Is(kestrova::Errc::kInvalid), "config error is kInvalid");
    Check(st.error().text().starts_with("toml: "), "config error text");
  }
  return 0;
}
