// All or nothing, with the real steps in the real appliance on a real Debian
// 12 guest: a conversion that fails after any step (its changes made, in the
// run's overlay) leaves the target byte for byte as the request found it, and
// a retry on that same target converts it.
//
// The guest is the boot proof's cached root partition
// (tools/boot-proof/make-guest.sh plain), only ever read: it is copied into
// partition 1 of a target image laid out as set-up lays out a root partition
// alone. Failures are injected after the step ran for real, through a
// wrapper of the real steps, so each case is the conversion as it runs up to
// that point. The virtio step runs a stand-in (tests/data/v2v-standins) that
// writes into its overlay. Skips without root, the appliance kernel or the
// cached guest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appliance_testing.h"
#include "common/fs.h"
#include "convert/run/driver.h"
#include "convert/run/steps.h"
#include "convert/run/tool_dir.h"
#include "convert/testing.h"
#include "peers/push_msg.h"
#include "proc/runner.h"

namespace kestrova::convert {
namespace {

namespace stdfs = std::filesystem;
using testing::LogCapture;

std::string SourceDir() {
  const char* root = std::getenv("KESTROVA_SOURCE_DIR");
  return root ? root : KESTROVA_SOURCE_DIR_DEFAULT;
}
std::string Cache() {
  const char* c = std::getenv("KESTROVA_CACHE");
  return c ? c : "/var/cache/kestrova-dev";
}

// The real steps, with an error injected after the step named `fail_at`
// has run.
class FailAfter : public Steps {
 public:
  FailAfter(std::unique_ptr<Steps> real, std::string fail_at)
      : real_(std::move(real)), fail_at_(std::move(fail_at)) {}

  Status pushMsg(int32_t code, const std::optional<Error>& err) override {
    return real_->pushMsg(code, err);
  }
  Status Isolate() override { return After("Isolate", real_->Isolate()); }
  Status Preflight() override { return After("Preflight", real_->Preflight()); }
  Status OpenGuest() override { return After("OpenGuest", real_->OpenGuest()); }
  Status Commit() override { return After("Commit", real_->Commit()); }
  void fixGptHeaderNotAtEndOfDisk() override {
    real_->fixGptHeaderNotAtEndOfDisk();
  }
  Result<std::vector<wire::VolumeInfo>> FindRootDevice() override {
    return real_->FindRootDevice();
  }
  void updateDiskPartition(const std::string& d) override {
    real_->updateDiskPartition(d);
  }
  Status CopyPostProcessFilesForTargetHost(const std::string& r,
                                           const std::string& d) override {
    return After("staging", real_->CopyPostProcessFilesForTargetHost(r, d));
  }
  Status CommentSwapLineInFstab(const std::string& r,
                                const std::string& p) override {
    return After("swap", real_->CommentSwapLineInFstab(r, p));
  }
  Status CorrectBPB(const std::string& p) override {
    return After("CorrectBPB", real_->CorrectBPB(p));
  }
  Status nameWholeDiskByUuid(const std::string& d, int n) override {
    return After("nameWholeDiskByUuid", real_->nameWholeDiskByUuid(d, n));
  }
  Status bootFill(const std::string& d) override {
    return After("bootFill", real_->bootFill(d));
  }
  proc::RunResult ntfsfix(const std::string& p) override {
    return real_->ntfsfix(p);
  }
  Status buildFstab(const std::string& r, const std::string& d) override {
    return After("buildFstab", real_->buildFstab(r, d));
  }
  Status checkDefaultGrub(const std::string& r, const std::string& d) override {
    return After("checkDefaultGrub", real_->checkDefaultGrub(r, d));
  }
  Result<bool> needModifyNic(const std::string& r,
                             const std::string& d) override {
    return real_->needModifyNic(r, d);
  }
  Result<bool> isGrub2(const std::string& b, const std::string& d) override {
    return real_->isGrub2(b, d);
  }
  Status installGrub(bool g2, bool nic, const std::string& d,
                     const std::string& b, const std::string& r) override {
    return After("installGrub", real_->installGrub(g2, nic, d, b, r));
  }
  Status v2v(const std::string& d) override {
    return After("v2v", real_->v2v(d));
  }
  Status cleanCow() override { return After("cleanCow", real_->cleanCow()); }
  Status BootCheck(const std::string& d, const std::string& os) override {
    return After("BootCheck", real_->BootCheck(d, os));
  }

 private:
  Status After(const std::string& name, Status st) {
    if (!st || name != fail_at_) return st;
    return Error("injected failure after " + name);
  }
  std::unique_ptr<Steps> real_;
  std::string fail_at_;
};

class AllOrNothingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !testing::ApplianceKernel().empty()) return;
    const std::string root = Cache() + "/guest/debian12-root.raw";
    if (!fs::Exists(root)) return;
    char pattern[] = "/var/tmp/kestrova-all-or-nothing-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = new std::string(pattern);
    auto runner = proc::NewRealRunner();
    // The target as set-up lays out a root partition alone: 1 MiB in.
    const std::string target = *dir_ + "/target.img";
    const int64_t bytes =
        static_cast<int64_t>(stdfs::file_size(root)) + (2 << 20);
    auto ok = [&](const std::string& program, std::vector<std::string> args) {
      auto r = runner->Run({.program = program, .args = std::move(args)});
      if (!r.ok()) ADD_FAILURE() << program << ": " << r.output;
      return r.ok();
    };
    if (!ok("truncate", {"-s", std::to_string(bytes), target}) ||
        !ok("parted", {"-s", target, "mklabel", "msdos", "mkpart", "primary",
                       "1MiB", "100%", "set", "1", "boot", "on"}) ||
        !ok("dd", {"if=" + root, "of=" + target, "bs=4M", "seek=1M",
                   "oflag=seek_bytes", "conv=sparse,notrunc", "status=none"})) {
      return;
    }
    stdfs::create_symlink(target, *dir_ + "/vdb");
    // The virtio step's stand-ins, found first on the tool path.
    stdfs::create_directories(*dir_ + "/bin");
    stdfs::create_directories(*dir_ + "/ctl");
    for (const char* tool : {"virt-v2v", "virt-v2v-in-place", "qemu-img"}) {
      stdfs::create_symlink(SourceDir() + "/tests/data/v2v-standins/" + tool,
                            *dir_ + "/bin/" + tool);
    }
    (void)fs::WriteFile(*dir_ + "/ctl/virt-v2v.version", "virt-v2v 2.2.0\n",
                        0644);
    (void)fs::WriteFile(*dir_ + "/ctl/virt-v2v-in-place.scenario",
                        "disk CONVERTED-BY-STANDIN\n"
                        "out This guest has virtio drivers installed.\n",
                        0644);
    sha_ = new std::string(testing::Sha256(*runner, target));
  }
  static void TearDownTestSuite() {
    if (dir_ != nullptr) stdfs::remove_all(*dir_);
    delete dir_;
    delete sha_;
    dir_ = sha_ = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (auto why = testing::ApplianceKernel(); !why.empty()) GTEST_SKIP() << why;
    if (dir_ == nullptr || sha_ == nullptr) {
      GTEST_SKIP() << "no cached guest " << Cache()
                   << "/guest/debian12-root.raw (tools/boot-proof/make-guest.sh "
                      "plain builds it)";
    }
  }

  // One conversion run of the guest on the target, failing after
  // `fail_at` ("" for none); the 301's error text, or "" for success.
  std::string Convert(const std::string& fail_at, bool need_v2v) {
    const std::string run = *dir_ + "/run";
    stdfs::remove_all(run);
    auto runner = std::make_shared<ToolDirRunner>(proc::NewRealRunner(),
                                                  *dir_ + "/bin");
    Context ctx = testing::MakeContext(run, runner, logs_);
    ctx.paths.tool_dir = *dir_ + "/bin";
    ctx.paths.grub_legacy_template = SourceDir() + "/packaging/grub.conf";
    ctx.paths.post_process_dir = SourceDir() + "/packaging/post_process/";
    ctx.appliance_force_tcg = true;  // this machine kind's KVM runs no guest
    {
      auto& t = *ctx.task;
      t.HostOsType = "linux";
      t.HostOsName = "Debian GNU/Linux 12 (bookworm)";
      t.KernelVer = "6.1.0-50-amd64";
      t.NeedV2V = need_v2v;
      wire::VolumeInfo v;
      v.Path = "/dev/sda1";
      v.UseType = "root";
      v.Type = "part";
      v.FileSystem = "ext4";
      v.MountPoint = "/";
      v.MappedDevice = *dir_ + "/vdb";
      t.VolumeInfos = {v};
      t.VolumeMap[v.Path] = *dir_ + "/vdb1";
      t.IsV2VRunning = true;
    }
    std::string outcome = "<no 301>";
    auto steps = std::make_unique<FailAfter>(
        NewRealSteps(ctx,
                     [&](int32_t code, const std::optional<Error>& err) {
                       if (code == peers::kCodeV2VFinished) {
                         outcome = err ? err->text() : "";
                       }
                       return Ok();
                     }),
        fail_at);
    // The real steps move their thread into a mount namespace of its own.
    std::thread([&] { DoV2V(ctx, *steps); }).join();
    return outcome;
  }

  std::string TargetSha() {
    auto runner = proc::NewRealRunner();
    return testing::Sha256(*runner, *dir_ + "/target.img");
  }

  LogCapture logs_;
  static std::string* dir_;
  static std::string* sha_;
};

std::string* AllOrNothingTest::dir_ = nullptr;
std::string* AllOrNothingTest::sha_ = nullptr;

TEST_F(AllOrNothingTest, AFailureAfterAnyStepLeavesTheTargetAsItWas) {
  const struct {
    const char* fail_at;
    bool need_v2v;
  } cases[] = {
      {"buildFstab", false}, {"checkDefaultGrub", false},
      {"installGrub", false}, {"v2v", true},
      {"BootCheck", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    EXPECT_EQ(Convert(c.fail_at, c.need_v2v),
              std::string("injected failure after ") + c.fail_at);
    EXPECT_EQ(TargetSha(), *sha_) << "the target changed";
    EXPECT_TRUE(logs_.With("conversion committed").empty());
    EXPECT_FALSE(stdfs::exists(*dir_ + "/run/work/overlay_t1"));
  }
}

TEST_F(AllOrNothingTest, ARetryOnTheSameTargetConverts) {
  ASSERT_EQ(Convert("", true), "");
  EXPECT_EQ(logs_.With("conversion committed").size(), 1u);
  EXPECT_NE(TargetSha(), *sha_);
  // What the run wrote is in the target now: read it back through a
  // read-only appliance.
  ApplianceOptions o;
  o.drives = {*dir_ + "/target.img"};
  o.format = "raw";
  o.readonly = true;
  o.force_tcg = true;
  auto g = LaunchGuestfsAppliance(o);
  ASSERT_TRUE(g) << g.error().text();
  ASSERT_TRUE((*g)->Mount("/dev/sda1", "/"));
  auto fstab = (*g)->ReadFile("/etc/fstab");
  ASSERT_TRUE(fstab) << fstab.error().text();
  EXPECT_NE(fstab->find("UUID="), std::string::npos) << *fstab;
  EXPECT_TRUE(*(*g)->IsFile("/root/postprocessflag"));
  EXPECT_TRUE(*(*g)->IsSymlink("/boot/grub2"));
  (void)(*g)->Shutdown();
}

}  // namespace
}  // namespace kestrova::convert
