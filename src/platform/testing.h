// Shared pieces of the platform unit tests: captured tool outputs, temporary
// trees and a logger whose entries can be inspected. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/fs.h"
#include "log/testing.h"
#include "common/testing/temp_dir.h"
#include "log/logger.h"

namespace kestrova::platform::testing {

// Content of tests/data/<name>; fails the test when it cannot be read.
inline std::string TestData(const std::string& name) {
  const char* root = std::getenv("KESTROVA_SOURCE_DIR");
  std::string dir =
      root ? std::string(root) : std::string(KESTROVA_TEST_SOURCE_DIR);
  auto content = fs::ReadFile(dir + "/tests/data/" + name);
  if (!content) {
    ADD_FAILURE() << "test data " << name << ": " << content.error().text();
    return "";
  }
  return *content;
}

using TempDir = ::kestrova::testing::TempDir;

using LogCapture = ::kestrova::log::testing::LogCapture;

}  // namespace kestrova::platform::testing
