// LogCapture: a debug-level logger writing to memory whose entries can be
// inspected as JSON. Test-only; one owner, not shared between threads.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log/logger.h"

namespace kestrova::testing {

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
  // The messages in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& e : Entries()) out.push_back(e.value("msg", ""));
    return out;
  }
};

}  // namespace kestrova::testing
