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

// A debug-level logger writing to memory.
struct LogCapture {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink, log::Level::kDebug};

  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : sink->Lines())
      out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Entries with this message.
  std::vector<nlohmann::json> With(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& e : Entries()) {
      if (e.value("msg", "") == msg) out.push_back(e);
    }
    return out;
  }
};

}  // namespace kestrova::platform::testing
