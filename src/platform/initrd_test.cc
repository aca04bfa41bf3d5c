/*
 * Exercises the virtio check on temporary boot directories holding empty image files. A fake
 * runner stands in for the listing tools: it records the commands it is given and returns scripted
 * output, so the tests can verify both which image was examined and how the listings and failures
 * were judged.
 */
#include "platform/initrd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing.h"

namespace kestrova::platform {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using testing::TempDir;

constexpr char kKernel[] = "3.10.0-957.el7.x86_64";

TEST(InitrdTest, FirstExistingImageIsListedByBothTools) {
  // In the second case initrd.img- wins over initramfs- because it is third in the candidate list
  // and the other fourth; in the third case the name with .img wins because it is tried first.
  struct Case {
    std::vector<std::string> present;
    const char* examined;
  } cases[] = {
      {{"initramfs-3.10.0-957.el7.x86_64.img"},
       "initramfs-3.10.0-957.el7.x86_64.img"},
      {{"initramfs-3.10.0-957.el7.x86_64.img",
        "initrd.img-3.10.0-957.el7.x86_64"},
       "initrd.img-3.10.0-957.el7.x86_64"},
      {{"initrd-3.10.0-957.el7.x86_64", "initrd-3.10.0-957.el7.x86_64.img"},
       "initrd-3.10.0-957.el7.x86_64.img"},
  };
  for (const Case& c : cases) {
    TempDir boot;
    for (const std::string& name : c.present) boot.Write(name, "");
    proc::FakeRunner fake;
    LogCapture log;
    // No listing is scripted here, so no virtio path is seen and the answer is true.
    EXPECT_TRUE(InitrdNeedsV2V(fake, log.logger, boot.path(), kKernel));
    std::string image = boot.path() + "/" + c.examined;
    EXPECT_THAT(fake.Calls(),
                ElementsAre("lsinitrd " + image, "lsinitramfs " + image));
  }
}

TEST(InitrdTest, VirtioInEitherListing) {
  struct Case {
    proc::FakeRunner::Answer lsinitrd, lsinitramfs;
    bool need;
    // The expected number of failed tools, since a failing tool logs one warning.
    size_t warnings;
  } cases[] = {
      {{"usr/lib/modules/x/kernel/drivers/virtio/virtio_pci.ko.xz\n"},
       {""},
       false,
       0},
      // lsinitrd missing on Debian-like systems: its failure is only logged.
      {{"bash: lsinitrd: command not found", 127},
       {"usr/lib/modules/x/kernel/drivers/virtio/virtio_blk.ko\n"},
       false,
       1},
      {{"usr/lib/modules/x/kernel/drivers/ata/ahci.ko\n"}, {"", 1}, true, 1},
  };
  for (const Case& c : cases) {
    TempDir boot;
    boot.Write(std::string("initramfs-") + kKernel + ".img", "");
    proc::FakeRunner fake;
    fake.Script("lsinitrd", {c.lsinitrd});
    fake.Script("lsinitramfs", {c.lsinitramfs});
    LogCapture log;
    EXPECT_EQ(InitrdNeedsV2V(fake, log.logger, boot.path(), kKernel), c.need);
    // Both tools must run even when the first listing already shows virtio.
    EXPECT_EQ(fake.Calls().size(), 2u);
    EXPECT_EQ(log.With("lsinitrd failed").size() +
                  log.With("lsinitramfs failed").size(),
              c.warnings);
  }
}

TEST(InitrdTest, NoImageNeedsV2V) {
  TempDir boot;
  proc::FakeRunner fake;
  LogCapture log;
  EXPECT_TRUE(InitrdNeedsV2V(fake, log.logger, boot.path(), kKernel));
  EXPECT_TRUE(fake.Calls().empty());
  auto w = log.With("no initramfs image found");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["bootpath"], boot.path());
  EXPECT_EQ(w[0]["kernel version"], kKernel);
}

}  // namespace
}  // namespace kestrova::platform
