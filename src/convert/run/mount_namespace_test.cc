// A conversion's mounts stay inside its run, also where the machine's mounts
// propagate (systemd makes "/" shared): the test's "machine" is a thread in a
// namespace of its own whose mounts are shared, as under systemd, and the
// "runs" are threads it starts. Nothing of this process's main thread, nor
// of the machine, is mounted on or changed.

#include "convert/run/mount_namespace.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace kestrova::convert {
namespace {

// Whether the calling thread sees a mount at `point`.
bool Mounted(const std::string& point) {
  std::ifstream in("/proc/thread-self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point;
    fields >> id >> parent >> devno >> root >> mount_point;
    if (mount_point == point) return true;
  }
  return false;
}

// Runs `fn` on a new thread started by the calling one and waits for it.
void OnThread(const std::function<void()>& fn) { std::thread(fn).join(); }

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Runs `fn` on a thread that stands for the machine: a namespace of its
// own whose mounts are shared, as under systemd, with a tmpfs of the test's
// own on `scratch` (made with the directories `dirs`), detached afterwards.
void OnMachine(const std::string& scratch,
               std::initializer_list<const char*> dirs,
               const std::function<void()>& fn) {
  OnThread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << Errno("unshare");
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr), 0)
        << Errno("make-rshared");
    ASSERT_EQ(::mount("kestrova-test", scratch.c_str(), "tmpfs", 0, nullptr), 0)
        << Errno("mount tmpfs");
    for (const char* d : dirs) {
      std::filesystem::create_directory(scratch + "/" + d);
    }
    fn();
    ASSERT_EQ(::umount2(scratch.c_str(), MNT_DETACH), 0) << Errno("umount");
  });
}

class MountNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (unshare, mount)";
    char pattern[] = "/tmp/kestrova-mntns-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << Errno("mkdtemp");
    scratch_ = pattern;
  }
  void TearDown() override {
    if (scratch_.empty()) return;
    EXPECT_FALSE(Mounted(scratch_));
    std::filesystem::remove_all(scratch_);
  }
  std::string scratch_;
};

TEST_F(MountNamespaceTest, RunMountsNeverReachTheMachine) {
  const std::string& scratch = scratch_;
  OnMachine(scratch, {"run", "bare"}, [&] {
    // A run in a namespace of its own, but with the propagation it came
    // with: its mount lands in the machine's view. This is what a run
    // without the slave step would do, and shows the check can see it.
    OnThread([&] {
      ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << Errno("unshare");
      ASSERT_EQ(
          ::mount("bare", (scratch + "/bare").c_str(), "tmpfs", 0, nullptr), 0)
          << Errno("mount");
    });
    EXPECT_TRUE(Mounted(scratch + "/bare"));

    // A conversion run: its mount is its own, also for the threads it
    // starts, and goes away with it.
    OnThread([&] {
      ASSERT_TRUE(EnterPrivateMountNamespace().has_value());
      ASSERT_EQ(::mount("run", (scratch + "/run").c_str(), "tmpfs", 0, nullptr),
                0)
          << Errno("mount");
      OnThread([&] { EXPECT_TRUE(Mounted(scratch + "/run")); });
      std::ofstream(scratch + "/run/marker") << "guest";
    });
    EXPECT_FALSE(Mounted(scratch + "/run"));
    EXPECT_FALSE(std::filesystem::exists(scratch + "/run/marker"));
  });
}

TEST_F(MountNamespaceTest, MachineMountsStillReachTheRun) {
  const std::string& scratch = scratch_;
  OnMachine(scratch, {"late"}, [&] {
    std::mutex mu;
    std::condition_variable cv;
    int stage = 0;  // 1: the run entered its namespace; 2: the machine mounted
    bool run_saw = false;
    std::thread run([&] {
      ASSERT_TRUE(EnterPrivateMountNamespace().has_value());
      std::unique_lock<std::mutex> lock(mu);
      stage = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return stage == 2; });
      run_saw = Mounted(scratch + "/late");
    });
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return stage == 1; });
      EXPECT_EQ(
          ::mount("late", (scratch + "/late").c_str(), "tmpfs", 0, nullptr), 0)
          << Errno("mount");
      stage = 2;
      cv.notify_all();
    }
    run.join();
    EXPECT_TRUE(run_saw);
  });
}

}  // namespace
}  // namespace kestrova::convert
