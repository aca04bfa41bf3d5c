// The conversion request through the built daemon: a whole migration with
// the simulated conductor and packer agent, then code 10, and the outcome as
// the conductor hears it (300, then 301).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/fs.h"
#include "convert/appliance/kernel_testing.h"
#include "e2e/harness.h"
#include "e2e/peer_fixture.h"
#include "sim/conductor.h"
#include "sim/image.h"
#include "sim/migrate.h"
#include "sim/packer.h"

namespace kestrova::e2e {
namespace {

using namespace std::chrono_literals;

class ConversionTest : public PeerFixture {
 protected:
  DaemonOptions Options(const std::string& work_dir) const {
    DaemonOptions o;
    o.extra_config =
        PeerConfig() +
        fmt::format("work-dir = \"{}\"\nv2v-log-dir = \"{}\"\ntool-dir = \"{}\"\n"
                    "v2v-force-tcg = true\n",
                    work_dir, tmp_ / "v2v-logs", tmp_ / "bin");
    return o;
  }

  sim::MigrateOptions Migration(const Daemon& d, const std::string& task) {
    sim::MigrateImage img{tmp_ / (task + ".src"),
                          tmp_ / ("disks/" + task + ".img")};
    EXPECT_TRUE(sim::WriteTestImage(img.source, 3 << 20, 7));
    EXPECT_TRUE(sim::CreateTarget(img.target, 3 << 20));
    sim::MigrateOptions o;
    o.transport = d.Addr();
    o.ca = pem_;
    o.task = task;
    o.images = {img};
    o.verify = true;
    o.convert = true;
    // An appliance launch under TCG takes 10 to 40 s on a busy machine.
    o.timeout = 180s;
    return o;
  }

  // The conversion notices of `task`, in the order the conductor got them.
  std::vector<wire::PushMsgRequest> Notices(const std::string& task) const {
    std::vector<wire::PushMsgRequest> out;
    for (const auto& n : conductor_->Notifications()) {
      if (n.msg.TaskID == task && n.msg.Code >= 300) out.push_back(n.msg);
    }
    return out;
  }

};

TEST_F(ConversionTest,
       WholeDiskGuestWithoutVirtioNeedsIsConvertedAfterTheTransfer) {
  if (std::string why = convert::testing::ApplianceKernelMissing();
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  std::filesystem::create_directories(tmp_ / "v2v");
  Daemon d(Options(tmp_ / "v2v"));
  ASSERT_TRUE(d.Start());
  auto r = sim::Migrate(Migration(d, "conv-1"), *conductor_, *packer_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->identical);
  EXPECT_TRUE(r->converted);
  EXPECT_EQ(r->conversion_error, "");
  auto notes = Notices("conv-1");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].Code, 300);
  EXPECT_EQ(notes[1].Code, 301);
  EXPECT_EQ(notes[1].ErrorCode, 0);
  EXPECT_TRUE(d.WaitForLog("v2v skiped", 5s));
  EXPECT_TRUE(d.WaitForLog("v2v success", 5s));
  // The root mount point the run made is gone again (the boot mount points
  // stay for the GRUB step, which a whole-disk guest does not run).
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "v2v/root_conv-1"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "v2v/v2v_conv-1"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "v2v/overlay_conv-1"));
  EXPECT_TRUE(d.WaitForLog("conversion committed", 5s));
}

TEST_F(ConversionTest, MissingWorkDirectoryFailsAtTheStartWithAClearError) {
  const std::string work = tmp_ / "no-such-dir";
  Daemon d(Options(work));
  ASSERT_TRUE(d.Start());
  auto r = sim::Migrate(Migration(d, "conv-2"), *conductor_, *packer_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->converted);
  EXPECT_EQ(r->conversion_error, "conversion work directory " + work +
                                     " (work-dir) is not usable: stat " + work +
                                     ": no such file or directory");
  auto notes = Notices("conv-2");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].Code, 301);
  EXPECT_EQ(notes[1].ErrorCode, -1);
  EXPECT_TRUE(d.WaitForLog("v2v failed", 5s));
}

TEST_F(ConversionTest, MountsLeftUnderTheWorkDirectoryAreTakenOffAtStart) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to mount";
  // What a hard stop in the middle of a conversion leaves behind.
  const std::string work = tmp_ / "v2v";
  const std::string left = work + "/root_cut-off";
  std::filesystem::create_directories(left);
  ASSERT_EQ(std::system(("mount -t tmpfs kestrova-test " + left).c_str()), 0);
  auto mounted = [&] {
    std::string info = fs::ReadFile("/proc/self/mountinfo").value_or("");
    return info.find(" " + left + " ") != std::string::npos;
  };
  ASSERT_TRUE(mounted());
  Daemon d(Options(work));
  Status started = d.Start();
  if (mounted()) std::system(("umount " + left).c_str());
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_FALSE(mounted());
  EXPECT_TRUE(d.WaitForLog("unmounted leftover conversion mount", 5s));
}

}  // namespace
}  // namespace kestrova::e2e
