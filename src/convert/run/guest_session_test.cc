// The run's overlays and appliance: launched once (KVM tried within its
// bound, then TCG), killed on a stop, dropped unless committed, committed
// only after the appliance is closed.

#include "convert/run/guest_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "convert/testing.h"

namespace kestrova::convert {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using testing::TempDir;

// An appliance that records Shutdown and Kill; nothing else is asked of it.
class StubAppliance : public Appliance {
 public:
  // `events` is borrowed and must outlive the stub, whose destructor still writes to it.
  explicit StubAppliance(std::vector<std::string>* events) : events_(events) {}
  // Marks when the session lets go of the appliance, which is separate from shutting it down or
  // killing it.
  ~StubAppliance() override { events_->push_back("end"); }
  std::string Drive(size_t i) const override {
    // Index 0 gives "/dev/sda" and index 1 "/dev/sdb"; single letters are enough for the two disks
    // used here.
    return std::string("/dev/sd") + static_cast<char>('a' + i);
  }
  Result<std::vector<std::string>> Partitions() override { return No(); }
  Result<std::string> VfsType(const std::string&) override { return No(); }
  Result<std::string> VfsUuid(const std::string&) override { return No(); }
  Status Mount(const std::string&, const std::string&) override { return No(); }
  Status UmountAll() override { return No(); }
  Result<std::string> ReadFile(const std::string&) override { return No(); }
  Status WriteFile(const std::string&, std::string_view) override {
    return No();
  }
  Result<bool> Exists(const std::string&) override { return No(); }
  Result<bool> IsDir(const std::string&) override { return No(); }
  Result<bool> IsFile(const std::string&) override { return No(); }
  Result<bool> IsSymlink(const std::string&) override { return No(); }
  Result<std::vector<std::string>> List(const std::string&) override {
    return No();
  }
  Status MkdirP(const std::string&) override { return No(); }
  Status Rename(const std::string&, const std::string&) override { return No(); }
  Status Copy(const std::string&, const std::string&) override { return No(); }
  Status CopyContent(const std::string&, const std::string&) override {
    return No();
  }
  Result<std::string> PartGetGptType(const std::string&, int) override {
    return No();
  }
  Status RemoveAll(const std::string&) override { return No(); }
  Status Symlink(const std::string&, const std::string&) override {
    return No();
  }
  Status Chmod(int, const std::string&) override { return No(); }
  Status Upload(const std::string&, const std::string&) override { return No(); }
  Status Download(const std::string&, const std::string&) override {
    return No();
  }
  Result<std::string> Command(const std::vector<std::string>&,
                              std::chrono::seconds) override {
    return No();
  }
  Result<std::string> PreadDevice(const std::string&, size_t,
                                  int64_t) override {
    return No();
  }
  Status PwriteDevice(const std::string&, std::string_view, int64_t) override {
    return No();
  }
  // Shutdown succeeds even after a kill, so a Close that fails in these tests gets its error from
  // the run control.
  Status Shutdown() override {
    events_->push_back("shutdown");
    return Ok();
  }
  void Kill() override { events_->push_back("kill"); }
  Result<int64_t> DeviceSize(const std::string&) override { return No(); }
  Result<std::string> PartType(const std::string&) override { return No(); }
  Status PartExpandGpt(const std::string&) override { return No(); }
  Status Ntfsfix(const std::string&) override { return No(); }

 private:
  // One Error serves both kinds of return type, as Status and Result each convert from it.
  static Error No() { return Error("not used here"); }
  std::vector<std::string>* events_;
};

// Gives each test its own directory, run control, fake process runner and event list. The launcher
// and its stubs append to the same list, so one comparison checks both what happened and in which
// order.
class GuestSessionTest : public ::testing::Test {
 protected:
  GuestSessionOptions Options() {
    GuestSessionOptions o;
    o.dir = tmp_.path() + "/overlay_t1";
    o.disks = {"/dev/vdb", "/dev/vdc"};
    // With the file absent the access check fails, so by default a session goes straight to TCG.
    o.kvm_device = tmp_.path() + "/kvm";  // absent unless a test makes it
    return o;
  }
  // Launches a stub, or fails while `fail_launches` is positive; records
  // each launch's accelerator and bound.
  ApplianceLauncher Launcher() {
    return [this](const ApplianceOptions& o)
               -> Result<std::unique_ptr<Appliance>> {
      // An entry reads "launch tcg 600 2": accelerator, launch limit in seconds, number of drives.
      // It is recorded before the failure check, so failed attempts are listed too.
      events_.push_back(std::string("launch ") +
                        (o.force_tcg ? "tcg" : "kvm") + " " +
                        std::to_string(o.launch_limit.count()) + " " +
                        std::to_string(o.drives.size()));
      if (fail_launches > 0) {
        // Counts down per launch, so a value of 1 fails the first attempt and lets the next one
        // through.
        --fail_launches;
        return Fail(Error("launch the conversion appliance: no appliance"));
      }
      return std::unique_ptr<Appliance>(new StubAppliance(&events_));
    };
  }
  std::vector<std::string> Qemu() const {
    std::vector<std::string> out;
    for (const std::string& c : runner_->Calls()) {
      out.push_back(c.substr(0, c.find(" -b ")));
    }
    return out;
  }

  TempDir tmp_;
  LogCapture logs_;
  std::shared_ptr<proc::FakeRunner> runner_ =
      std::make_shared<proc::FakeRunner>();
  RunControl control_;
  std::vector<std::string> events_;
  int fail_launches = 0;
};

TEST_F(GuestSessionTest, ClosedThenCommittedWritesEveryOverlay) {
  auto s = GuestSession::Open(Options(), runner_, &control_, logs_.logger,
                              Launcher());
  ASSERT_TRUE(s) << s.error().text();
  // The second disk is the appliance's second drive, and the partition number carries over.
  ASSERT_EQ(*(*s)->disks().Map("/dev/vdc2"), "/dev/sdb2");
  EXPECT_FALSE((*s)->Commit());  // never under a running appliance
  ASSERT_TRUE((*s)->Close());
  ASSERT_TRUE((*s)->Commit());
  // Destroys the session itself, so that the directory check below sees what is left after its
  // end.
  s->reset();
  const std::string dir = tmp_.path() + "/overlay_t1";
  // Both creates come before both commits, each in disk order, and the refused Commit above has
  // added no call.
  EXPECT_THAT(runner_->Calls(),
              ElementsAre("qemu-img create -q -f qcow2 -F raw -b /dev/vdb " +
                              dir + "/overlay-0.qcow2",
                          "qemu-img create -q -f qcow2 -F raw -b /dev/vdc " +
                              dir + "/overlay-1.qcow2",
                          "qemu-img commit -q " + dir + "/overlay-0.qcow2",
                          "qemu-img commit -q " + dir + "/overlay-1.qcow2"));
  // The 600 is the limit ApplianceOptions starts with, as the session sets none for TCG. "end"
  // already comes from Close, which releases the appliance.
  EXPECT_THAT(events_, ElementsAre("launch tcg 600 2", "shutdown", "end"));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(GuestSessionTest, AnEndWithoutCommitDropsTheOverlays) {
  const std::string dir = tmp_.path() + "/overlay_t1";
  {
    auto s = GuestSession::Open(Options(), runner_, &control_, logs_.logger,
                                Launcher());
    ASSERT_TRUE(s);
    ASSERT_TRUE(std::filesystem::exists(dir));
  }
  // The destructor releases the appliance without calling Shutdown, so no "shutdown" entry
  // appears.
  EXPECT_THAT(events_, ElementsAre("launch tcg 600 2", "end"));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(runner_->Calls().size(), 2u);  // the two creates, no commit
}

TEST_F(GuestSessionTest, KvmWithinItsBoundThenTcg) {
  // An empty regular file is enough, because the code only asks whether the path can be read and
  // written.
  std::ofstream(tmp_.path() + "/kvm") << "";
  fail_launches = 1;
  auto s = GuestSession::Open(Options(), runner_, &control_, logs_.logger,
                              Launcher());
  ASSERT_TRUE(s) << s.error().text();
  // The KVM attempt carries the default probe bound of 60; the 600 after it shows that this bound
  // did not leak into the fallback.
  EXPECT_THAT(events_, ElementsAre("launch kvm 60 2", "launch tcg 600 2"));
  EXPECT_EQ(logs_.With("conversion appliance: KVM did not come up, using TCG")
                .size(),
            1u);
  auto up = logs_.With("conversion appliance up");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["accel"], "tcg");

  // A forced TCG never tries KVM.
  s->reset();
  // Cleared only after the reset, which adds an "end" entry. The reset also removes the overlay
  // directory, whose path the next session uses again.
  events_.clear();
  GuestSessionOptions o = Options();
  o.force_tcg = true;
  // The kvm file is still there, so only `force_tcg` can explain the missing KVM attempt.
  auto t = GuestSession::Open(o, runner_, &control_, logs_.logger, Launcher());
  ASSERT_TRUE(t);
  EXPECT_THAT(events_, ElementsAre("launch tcg 600 2"));
}

TEST_F(GuestSessionTest, FailedLaunchAndStopLeaveNothing) {
  const std::string dir = tmp_.path() + "/overlay_t1";
  // Without a kvm file the single failure hits the TCG launch, which has no fallback, so Open
  // returns its error.
  fail_launches = 1;
  auto s = GuestSession::Open(Options(), runner_, &control_, logs_.logger,
                              Launcher());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "launch the conversion appliance: no appliance");
  // The overlays existed by the time the launch failed; destroying the half-opened session removed
  // them.
  EXPECT_FALSE(std::filesystem::exists(dir));

  // A stop kills the appliance at once; the close then reports the stop.
  auto r = GuestSession::Open(Options(), runner_, &control_, logs_.logger,
                              Launcher());
  ASSERT_TRUE(r);
  // Drops the launch entries of both sessions so far, leaving just what the stop causes.
  events_.clear();
  control_.Stop();
  // The entry is there as soon as Stop returns, so the guard's callback has run within that call.
  EXPECT_THAT(events_, ElementsAre("kill"));
  auto closed = (*r)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "conversion interrupted: service stopping");
  r->reset();
  EXPECT_FALSE(std::filesystem::exists(dir));

  // A run already stopping launches nothing.
  runner_ = std::make_shared<proc::FakeRunner>();
  // `control_` stays stopped from the step above, and the fresh runner starts with no recorded
  // calls, so anything found below would come from this Open.
  events_.clear();
  auto q = GuestSession::Open(Options(), runner_, &control_, logs_.logger,
                              Launcher());
  ASSERT_FALSE(q);
  EXPECT_TRUE(events_.empty());
  // Open refuses before it creates the overlays, so not even a qemu-img create has run.
  EXPECT_TRUE(runner_->Calls().empty());
}

}  // namespace
}  // namespace kestrova::convert
