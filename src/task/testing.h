// Test helpers of the task library: a temporary directory removed on every
// exit, a fake /sys/block and /dev tree, and log inspection. Test-only; not
// thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/testing/temp_dir.h"
#include "log/testing.h"

namespace kestrova::task::testing {

using TempDir = ::kestrova::testing::TempDir;

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// A MappedUuid whose first 20 characters are the serial of disk `c`.
inline std::string Uuid(char c) {
  return std::string(8, c) + "-1111-2222-3333-444444444444";
}
inline std::string Serial(char c) { return Uuid(c).substr(0, 20); }

// /sys/block and /dev inside a temporary directory; devices are plain files.
class FakeBlockTree {
 public:
  explicit FakeBlockTree(const TempDir& tmp) {
    paths.sys_block = tmp / "sys/block/";
    paths.dev_prefix = tmp / "dev/";
    paths.partition_tool = "/opt/kestrova/parted";
    std::filesystem::create_directories(paths.sys_block);
    std::filesystem::create_directories(paths.dev_prefix);
  }
  // Disk `name` with serial `serial`; its /dev node exists when `with_node`.
  std::string AddDisk(const std::string& name, const std::string& serial,
                      bool with_node = true) {
    WriteText(paths.sys_block + name + "/serial", serial);
    if (with_node) WriteText(Dev(name), "");
    return Dev(name);
  }
  std::string Dev(const std::string& name) const {
    return paths.dev_prefix + name;
  }

  Paths paths;
};

using LogCapture = ::kestrova::log::testing::LogCapture;

}  // namespace kestrova::task::testing
