// Test helpers built on the Runner: real tools that tests on loop devices
// share. Header-only; for test binaries.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "proc/runner.h"

namespace kestrova::proc::testing {

// One attached loop device, detached (through `runner`) when destroyed; a
// failed detach fails the test.
class LoopDevice {
 public:
  LoopDevice(std::shared_ptr<Runner> runner, std::string dev)
      : runner_(std::move(runner)), dev_(std::move(dev)) {}
  ~LoopDevice() {
    auto res = runner_->Run({.program = "losetup", .args = {"-d", dev_}});
    if (!res.ok()) ADD_FAILURE() << "losetup -d " << dev_ << ": " << res.output;
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& dev() const { return dev_; }

 private:
  std::shared_ptr<Runner> runner_;
  std::string dev_;
};

// Mount points at or below `dir`, according to the kernel: a test that
// mounts checks this is empty before it removes its directory.
inline std::vector<std::string> MountsUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    fields >> id >> parent >> devno >> root >> point;
    if (point == dir || point.starts_with(dir + "/")) out.push_back(point);
  }
  return out;
}

}  // namespace kestrova::proc::testing
