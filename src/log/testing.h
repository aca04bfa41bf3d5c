// LogCapture: a debug-level logger writing to memory whose entries can be
// inspected as JSON. Test-only; one owner, not shared between threads.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log/logger.h"

namespace kestrova::log::testing {

struct LogCapture {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger logger{sink, Level::kDebug};

  // Every entry, parsed; a line that is not JSON is skipped.
  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : sink->Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  // Entries with this message.
  std::vector<nlohmann::json> With(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& e : Entries()) {
      if (e.value("msg", "") == msg) out.push_back(std::move(e));
    }
    return out;
  }
  size_t Count(const std::string& msg) const { return With(msg).size(); }
  // The messages in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& e : Entries()) out.push_back(e.value("msg", ""));
    return out;
  }
};

}  // namespace kestrova::log::testing
