// Test helpers built on the Runner: real tools that tests on loop devices
// share. Header-only; for test binaries.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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

// The scratch of a test on loop devices: a directory made from `pattern`
// (mkdtemp) with a private blkid cache (loop devices are reused between tests
// and a shared cache could answer with the previous file system for a
// moment), images in it attached as loop devices, and at the end whatever
// is still mounted below it unmounted, the loops detached in reverse order,
// the cache restored and the directory removed; a failed clean-up fails the
// test. One per test; not thread-safe.
class LoopScratch {
 public:
  LoopScratch(std::shared_ptr<Runner> runner, std::string pattern)
      : runner_(std::move(runner)) {
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
      return;
    }
    dir_ = pattern;
    const char* old = std::getenv("BLKID_FILE");
    if (old != nullptr) saved_blkid_file_ = old;
    ::setenv("BLKID_FILE", (dir_ + "/blkid.tab").c_str(), 1);
  }

  ~LoopScratch() {
    if (dir_.empty()) return;
    // Whatever a failing step left mounted comes off before the loops go.
    for (int pass = 0; pass < 3 && !MountsUnder(dir_).empty(); ++pass) {
      std::vector<std::string> mounts = MountsUnder(dir_);
      for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
        Run("umount", {*it});
    }
    EXPECT_TRUE(MountsUnder(dir_).empty()) << "still mounted below " << dir_;
    for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) {
      RunResult r = Run("losetup", {"-d", *it});
      EXPECT_TRUE(r.ok()) << "losetup -d " << *it << ": " << r.output;
    }
    if (saved_blkid_file_) {
      ::setenv("BLKID_FILE", saved_blkid_file_->c_str(), 1);
    } else {
      ::unsetenv("BLKID_FILE");
    }
    std::error_code ec;
    if (MountsUnder(dir_).empty()) std::filesystem::remove_all(dir_, ec);
  }

  LoopScratch(const LoopScratch&) = delete;
  LoopScratch& operator=(const LoopScratch&) = delete;

  // Empty when the directory could not be made.
  const std::string& dir() const { return dir_; }

  RunResult Run(const std::string& program, std::vector<std::string> args) {
    return runner_->Run(
        {.program = program, .args = std::move(args), .c_locale = true});
  }

  // A sparse image of `size` bytes at <dir>/<name>.
  std::string NewImage(const std::string& name, int64_t size) {
    std::string image = dir_ + "/" + name;
    std::ofstream(image).close();
    EXPECT_EQ(::truncate(image.c_str(), size), 0) << image;
    return image;
  }

  // Writes the sfdisk `script` onto `image`. Runners give children /dev/null
  // as input, so the script goes through bash from a file.
  void Partition(const std::string& image, const std::string& script) {
    const std::string file = image + ".sfdisk";
    std::ofstream(file) << script;
    RunResult r = runner_->Run(
        {.program = "/bin/bash",
         .args = {"-c", "sfdisk -q \"$0\" < \"$1\"", image, file},
         .c_locale = true});
    EXPECT_TRUE(r.ok()) << "sfdisk: " << r.output;
  }

  // Attaches `image` with a partition scan and waits for the node of its
  // partition `partitions` (none when 0). Returns the loop device; empty,
  // with a test failure, when it cannot be attached.
  std::string Attach(const std::string& image, int partitions) {
    RunResult r = Run("losetup", {"--find", "--show", "--partscan", image});
    if (!r.ok()) {
      ADD_FAILURE() << "losetup: " << r.output;
      return "";
    }
    std::string loop = r.output.substr(0, r.output.find('\n'));
    EXPECT_TRUE(loop.starts_with("/dev/loop")) << loop;
    loops_.push_back(loop);
    if (partitions > 0) {
      const std::string last = loop + "p" + std::to_string(partitions);
      for (int i = 0; i < 100 && !std::filesystem::exists(last); ++i) {
        if (i == 10) Run("partx", {"-a", loop});  // some kernels skip the scan
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_TRUE(std::filesystem::exists(last)) << last << " did not appear";
    }
    return loop;
  }

 private:
  std::shared_ptr<Runner> runner_;
  std::string dir_;
  std::optional<std::string> saved_blkid_file_;
  std::vector<std::string> loops_;
};

}  // namespace kestrova::proc::testing
