// Shared pieces of the conversion tests: a logger whose entries can be
// inspected, and a task with its Context pointed into a temporary tree.
// Test-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "convert/appliance/fake_appliance.h"
#include "convert/run/context.h"
#include "convert/run/guest_disks.h"
#include "log/logger.h"
#include "log/testing.h"
#include "proc/runner.h"
#include "task/task.h"

namespace kestrova::convert::testing {

using TempDir = ::kestrova::testing::TempDir;

using LogCapture = ::kestrova::log::testing::LogCapture;

// A Context whose work, log and installed-file directories live under `dir`
// (created), with `runner`, the capture's logger and an instant sleep.
inline Context MakeContext(const std::string& dir,
                           std::shared_ptr<proc::Runner> runner,
                           const LogCapture& logs,
                           const std::string& id = "t1") {
  Paths paths;
  paths.v2v_work_dir = dir + "/work";
  paths.v2v_log_dir = dir + "/log/v2v/";
  paths.boot_image_dir = dir + "/boot/";
  paths.post_process_dir = dir + "/post_process/";
  paths.grub_legacy_template = dir + "/grub.conf";
  paths.tool_dir = dir + "/bin";
  std::filesystem::create_directories(paths.v2v_work_dir);
  Context ctx;
  ctx.task = std::make_shared<task::Task>(paths, runner, logs.logger);
  ctx.task->ID = id;
  ctx.paths = paths;
  ctx.runner = std::move(runner);
  ctx.logger = logs.logger;
  ctx.sleep = [](std::chrono::milliseconds) {};
  return ctx;
}

// A run's appliance for the steps' unit tests: `fake` stands for it, and the
// task's disks (by default /dev/vdb and /dev/vdc) are its drives in order
// (/dev/sda, /dev/sdb). Attach points a Context at both; the FakeGuest must
// outlive the Context's use.
struct FakeGuest {
  FakeAppliance fake;
  GuestDisks disks;

  void Attach(Context& ctx,
              std::vector<std::string> task_disks = {"/dev/vdb", "/dev/vdc"}) {
    std::vector<std::string> drives;
    for (size_t i = 0; i < task_disks.size(); ++i)
      drives.push_back(fake.Drive(i));
    disks = GuestDisks(std::move(task_disks), std::move(drives));
    ctx.appliance = &fake;
    ctx.guest_disks = &disks;
  }
};

}  // namespace kestrova::convert::testing
