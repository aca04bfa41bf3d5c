/*
 * Runs the GRUB steps against a fake appliance whose file tree, partitions, UUIDs and programs
 * each test sets up, then checks the tree, the recorded calls and the log the step leaves. The
 * guest's tools are lambdas that write the files a real installer or grub-mkconfig would, so the
 * step's own work on those files is what gets tested. Two fixtures hold a BIOS guest and a UEFI
 * guest. Tables of cases replace the fake and call SetUp again for each row, because state left by
 * one row would change the next. The pure text functions are tested directly, without an
 * appliance.
 */
#include "convert/linux/grub_appliance.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "convert/appliance/grub_test_appliance.h"
#include "log/testing.h"

namespace kestrova::convert {
namespace {

using testing::GrubTestAppliance;
using namespace std::chrono_literals;

// Ends without a line end on purpose: settings appended directly would join the GRUB_CMDLINE_LINUX
// line, so the expected text in the first test starts its addition with "\n".
constexpr const char* kDefaults =
    "GRUB_DEFAULT=0\nGRUB_DISABLE_OS_PROBER=false\nGRUB_CMDLINE_LINUX=\"\"";
// Turns os-prober on a second time from a drop-in. Changing /etc/default/grub alone would not be
// enough, as this file could set the value back.
constexpr const char* kDropIn = "GRUB_DISABLE_OS_PROBER=false\n";

// What the guest's grub-mkconfig saw when it ran.
struct MkconfigSaw {
  // Copies taken while the tool runs. The step restores both files before it returns, so a test
  // cannot find the changed text in the tree afterwards.
  std::string defaults, drop_in;
  // Starts as true so that a test expecting false also fails when the tool never ran.
  bool os_prober = true;
  std::vector<std::string> argv;
};

// A Debian-like guest: GRUB 2 for BIOS, grub-install and grub-mkconfig, an
// os-prober, GRUB defaults that turn os-prober on, an old configuration.
class GrubApplianceTest : public ::testing::Test {
 protected:
  // Must build the whole guest by itself: the table tests assign a new GrubTestAppliance to g_ and
  // then call this by hand. It does not reset saw_.
  void SetUp() override {
    g_.uuids["/dev/sda1"] = "1111-aaaa";
    g_.uuids["/dev/sda2"] = "2222-bbbb";
    // The BIOS modules decide whose installer runs. With /usr/lib/grub removed the step turns to
    // the appliance's GRUB, even though /usr/sbin/grub-install is still there.
    g_.AddFile("/usr/lib/grub/i386-pc/boot.img", "boot code");
    g_.AddFile("/usr/sbin/grub-install", "", 0755);
    g_.AddFile("/usr/sbin/grub-mkconfig", "", 0755);
    g_.AddFile("/usr/bin/env", "", 0755);
    g_.AddFile("/usr/bin/os-prober", "prober", 0755);
    // Makes /sbin and /usr/sbin the same directory, as on merged systems. Both are on the tool's
    // PATH, so one program can be reached by two names.
    g_.AddLink("/sbin", "usr/sbin");
    g_.AddFile("/etc/default/grub", kDefaults);
    g_.AddFile("/etc/default/grub.d/50-local.cfg", kDropIn);
    g_.AddFile("/boot/grub/grub.cfg", "old configuration");
    // A witness for the removal of the old tree: no program here writes grubenv again, so finding
    // it after a BIOS run would mean that /boot/grub was not cleared.
    g_.AddFile("/boot/grub/grubenv", "old env");
    g_.SetProgram("/usr/sbin/grub-install", Installer("/boot/grub"));
    // The key for the appliance's own installer, kept apart from the guest's program of the same
    // name so that a test can tell which one ran.
    g_.SetProgram("grub-install@appliance", Installer("/boot/grub"));
    g_.SetProgram("/usr/sbin/grub-mkconfig", Mkconfig("/dev/sda1"));
  }

  // Writes core.img below `dir`, and that choice steers the next step: with "/boot/grub" the step
  // has to add the grub2 link, with "/boot/grub2" the directory already exists and stays a
  // directory.
  static GrubTestAppliance::Program Installer(std::string dir) {
    return [dir](GrubTestAppliance& a, const std::vector<std::string>&) {
      a.AddFile(dir + "/i386-pc/core.img", "core");
      return Result<std::string>(std::string("Installation finished."));
    };
  }
  // Writes two entries: one with the root as given and one with a "0" added, for example /dev/sda1
  // and /dev/sda10. The second must come through the rewrite unchanged. Not static, because the
  // program records what it saw in the fixture's saw_.
  GrubTestAppliance::Program Mkconfig(std::string root_dev) {
    return [this, root_dev](GrubTestAppliance& a,
                            const std::vector<std::string>& argv) {
      saw_.defaults = a.Content("/etc/default/grub").value_or("");
      saw_.drop_in = a.Content("/etc/default/grub.d/50-local.cfg").value_or("");
      saw_.os_prober = a.Content("/usr/bin/os-prober").has_value();
      saw_.argv = argv;
      // Written below the step's calls: a failure injected into the step's
      // own write must not hit the tool's.
      auto grub2 = a.Raw("/boot/grub2");
      EXPECT_EQ(argv.back(), "/boot/grub2/grub.cfg");
      // Picks the real path behind /boot/grub2 itself: when that is the link to grub, the file
      // belongs in /boot/grub. Mode 0444 gives the step a read-only configuration to rewrite.
      a.AddFile(grub2 && grub2->kind == GrubTestAppliance::Node::kLink
                    ? "/boot/grub/grub.cfg"
                    : "/boot/grub2/grub.cfg",
                "linux /vmlinuz root=" + root_dev +
                    " ro quiet\n"
                    "linux /vmlinuz root=" +
                    root_dev + "0 ro\n",
                0444);
      return Result<std::string>(std::string());
    };
  }

  // The two limits differ from each other and from the defaults, so a swapped or ignored limit
  // shows up in g_.limits.
  Result<GrubApplianceOutcome> Run(bool nic = false) {
    GrubApplianceOptions o;
    o.needmodifynic = nic;
    o.install_limit = 111s;
    o.mkconfig_limit = 222s;
    return InstallGrub2InAppliance(g_, log::Logger(), o);
  }

  // Nothing the step moved aside for grub-mkconfig is left, and the guest's
  // defaults and os-prober are as they were.
  void ExpectGuestRestored() {
    // The step's saved copies carry "kestrova" in their names, so one search over the tree finds a
    // leftover anywhere. A test that gives the guest files with such names cannot use this helper.
    for (const auto& [path, node] : g_.tree()) {
      EXPECT_EQ(path.find("kestrova"), std::string::npos) << path;
    }
    EXPECT_EQ(g_.Content("/etc/default/grub"), kDefaults);
    EXPECT_EQ(g_.Content("/etc/default/grub.d/50-local.cfg"), kDropIn);
    EXPECT_EQ(g_.Content("/usr/bin/os-prober"), "prober");
    EXPECT_TRUE(g_.mounts.empty()) << "left mounted";
  }

  GrubTestAppliance g_;
  // Lives in the fixture rather than in g_, so it survives a replaced appliance: in a table test
  // it holds the values of the last row whose grub-mkconfig ran.
  MkconfigSaw saw_;
};

// The plain case from end to end: one partition, the guest's own tools, and each result of the
// step checked, from the mounts to the copy in /etc.
TEST_F(GrubApplianceTest, GuestInstallerThenConfigurationByUuid) {
  auto r = Run();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->installer, "/usr/sbin/grub-install");
  EXPECT_EQ(r->mkconfig, "/usr/sbin/grub-mkconfig");
  EXPECT_EQ(r->root_uuid, "1111-aaaa");

  EXPECT_EQ(g_.CallsStarting("mount "),
            std::vector<std::string>{"mount /dev/sda1 /"});
  // Both calls are compared in full and in order. "env -i" empties the environment, so the tool
  // sees just the variables named here, and the fixed PATH is the one on which os-prober has to be
  // hidden.
  EXPECT_EQ(g_.CallsStarting("command "),
            (std::vector<std::string>{
                "command /usr/sbin/grub-install --target=i386-pc "
                "--boot-directory=/boot /dev/sda",
                "command /usr/bin/env -i "
                "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:"
                "/bin LC_ALL=C GRUB_DISABLE_OS_PROBER=true "
                "/usr/sbin/grub-mkconfig -o /boot/grub2/grub.cfg"}));
  // The limits come in the order of the calls: 111 seconds for the installer, 222 for
  // grub-mkconfig.
  EXPECT_EQ(g_.limits, (std::vector<std::chrono::seconds>{111s, 222s}));

  // The old tree went; grub2 leads to the installed one.
  EXPECT_FALSE(g_.Raw("/boot/grub/grubenv"));
  EXPECT_TRUE(g_.Raw("/boot/grub/i386-pc/core.img"));
  ASSERT_TRUE(g_.Raw("/boot/grub2"));
  // Raw returns the link itself, not what it leads to. The target is the relative name "grub",
  // which stays right wherever the file system holding /boot is mounted.
  EXPECT_EQ(g_.Raw("/boot/grub2")->kind, GrubTestAppliance::Node::kLink);
  EXPECT_EQ(g_.Raw("/boot/grub2")->content, "grub");

  // grub-mkconfig read os-prober off last in every defaults file, and found
  // no os-prober.
  EXPECT_EQ(saw_.defaults,
            std::string(kDefaults) +
                "\n# The conversion keeps os-prober off and names the root by "
                "device.\nGRUB_DISABLE_OS_PROBER=true\n"
                "GRUB_DISABLE_LINUX_UUID=true\n"
                "GRUB_DISABLE_LINUX_PARTUUID=true\n");
  // The drop-in said false on its first line. The appended lines have to be the last ones, since
  // the last assignment read wins.
  EXPECT_TRUE(
      saw_.drop_in.ends_with("GRUB_DISABLE_OS_PROBER=true\n"
                             "GRUB_DISABLE_LINUX_UUID=true\n"
                             "GRUB_DISABLE_LINUX_PARTUUID=true\n"));
  EXPECT_FALSE(saw_.os_prober);

  // In the first entry "root=/dev/sda1" is followed by a blank and becomes the UUID. In the second
  // the next character is "0", so /dev/sda10 is another partition and stays.
  const std::string want =
      "linux /vmlinuz root=UUID=1111-aaaa ro quiet\n"
      "linux /vmlinuz root=/dev/sda10 ro\n";
  EXPECT_EQ(g_.Content("/boot/grub/grub.cfg"), want);
  // The guest had no /etc/grub2.cfg, so the step makes one, and it must hold the rewritten text
  // rather than what the tool wrote.
  EXPECT_EQ(g_.Content("/etc/grub2.cfg"), want);
  ExpectGuestRestored();
}

// Varies one property of the guest per row and compares mounts, installer and the first
// configuration line. Fields a row leaves out keep their defaults, and designated initializers
// must follow the order of declaration.
TEST_F(GrubApplianceTest, LayoutsInstallersAndNicNames) {
  struct Case {
    const char* name;
    bool separate_boot = false;
    bool guest_modules = true;
    bool guest_grub2_install = false;  // a system naming its directory grub2
    bool nic = false;
    // The root as the row's grub-mkconfig writes it. It has to fit the layout: with a separate
    // /boot the root is the second partition.
    const char* mkconfig_root = "/dev/sda1";
    // The mount calls in order, each followed by "|". The order matters, because /boot can be
    // mounted only once the root that holds its directory is there.
    const char* mounts;
    const char* installer;
    const char* cfg_line;
  };
  // With two partitions the first is /boot and the second the root, so the UUID changes to
  // 2222-bbbb. The NIC parameters belong right after the root parameter, before "ro". The last row
  // has nothing to replace, as the root is a UUID already, yet the NIC parameters must still be
  // added.
  const Case cases[] = {
      {.name = "separate boot partition",
       .separate_boot = true,
       .mkconfig_root = "/dev/sda2",
       .mounts = "mount /dev/sda2 /|mount /dev/sda1 /boot|",
       .installer = "/usr/sbin/grub-install",
       .cfg_line = "linux /vmlinuz root=UUID=2222-bbbb ro quiet\n"},
      {.name = "no GRUB for BIOS in the guest: the appliance's",
       .guest_modules = false,
       .mounts = "mount /dev/sda1 /|",
       .installer = "appliance",
       .cfg_line = "linux /vmlinuz root=UUID=1111-aaaa ro quiet\n"},
      {.name = "grub2-install writes grub2",
       .guest_grub2_install = true,
       .mounts = "mount /dev/sda1 /|",
       .installer = "/usr/sbin/grub2-install",
       .cfg_line = "linux /vmlinuz root=UUID=1111-aaaa ro quiet\n"},
      {.name = "classic NIC names",
       .nic = true,
       .mounts = "mount /dev/sda1 /|",
       .installer = "/usr/sbin/grub-install",
       .cfg_line = "linux /vmlinuz root=UUID=1111-aaaa net.ifnames=0 "
                   "biosdevname=0 ro quiet\n"},
      {.name = "the tool named the root by UUID anyway",
       .nic = true,
       .mkconfig_root = "UUID=1111-aaaa",
       .mounts = "mount /dev/sda1 /|",
       .installer = "/usr/sbin/grub-install",
       .cfg_line = "linux /vmlinuz root=UUID=1111-aaaa net.ifnames=0 "
                   "biosdevname=0 ro quiet\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework calls SetUp once for the whole test, not per row, so each row starts from a
    // new appliance and fills it by hand.
    g_ = GrubTestAppliance();
    SetUp();
    if (c.separate_boot) g_.partitions = {"/dev/sda1", "/dev/sda2"};
    if (!c.guest_modules) {
      (void)g_.RemoveAll("/usr/lib/grub");
      // Empties the call log after the removal above, so that the calls compared below come from
      // the step alone.
      g_.calls.clear();
    }
    if (c.guest_grub2_install) {
      // The guest's grub-install from SetUp stays in place, so this row also shows that
      // grub2-install is preferred when both exist.
      g_.AddFile("/usr/sbin/grub2-install", "", 0755);
      g_.SetProgram("/usr/sbin/grub2-install", Installer("/boot/grub2"));
    }
    g_.SetProgram("/usr/sbin/grub-mkconfig", Mkconfig(c.mkconfig_root));
    auto r = Run(c.nic);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->installer, c.installer);
    std::string mounts;
    for (const auto& m : g_.CallsStarting("mount ")) mounts += m + "|";
    EXPECT_EQ(mounts, c.mounts);
    // Reads through the name grub2, which works for both outcomes: a link to /boot/grub, or the
    // directory grub2-install filled.
    auto cfg = g_.Content("/boot/grub2/grub.cfg");
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->starts_with(c.cfg_line)) << *cfg;
    auto grub2 = g_.Raw("/boot/grub2");
    ASSERT_TRUE(grub2);
    EXPECT_EQ(grub2->kind, c.guest_grub2_install ? GrubTestAppliance::Node::kDir
                                                 : GrubTestAppliance::Node::kLink);
    if (!c.guest_modules) {
      // The appliance's installer is recorded as "grub-install <root> <disk>", without the
      // "command" prefix that the guest's programs get. The second check makes sure that the
      // guest's installer was not tried as well.
      EXPECT_EQ(g_.CallsStarting("grub-install "),
                std::vector<std::string>{"grub-install / /dev/sda"});
      EXPECT_TRUE(g_.CallsStarting("command /usr/sbin/grub-install").empty());
    }
    ExpectGuestRestored();
  }
}

// Breaks one step per row and expects that step's exact error text, with the guest's defaults,
// os-prober and mounts as they were before. The rows run from the layout check to the restoring of
// the saved files.
TEST_F(GrubApplianceTest, FailuresAreReportedAndTheGuestPutBack) {
  struct Case {
    const char* name;
    std::function<void(GrubTestAppliance&)> arrange;
    const char* error;
  };
  // Makes a program that fails with `text`. The rows using it expect the same text from the step,
  // so a tool's message must reach the caller unchanged.
  auto failing = [](std::string text) {
    return [text](GrubTestAppliance&, const std::vector<std::string>&) {
      return Result<std::string>(Error(text));
    };
  };
  const Case cases[] = {
      {"installer fails",
       [&](GrubTestAppliance& a) {
         a.SetProgram("/usr/sbin/grub-install",
                      failing("grub-install: error: disk not found"));
       },
       "grub-install: error: disk not found"},
      {"grub-mkconfig fails",
       [&](GrubTestAppliance& a) {
         a.SetProgram("/usr/sbin/grub-mkconfig",
                      failing("grub-mkconfig: syntax error"));
       },
       "grub-mkconfig: syntax error"},
      {"grub-mkconfig writes nothing",
       [&](GrubTestAppliance& a) {
         // The tool reports success but writes nothing. The old grub.cfg went with the old tree,
         // so it cannot be mistaken for a new one, and the step has to look for the file instead
         // of relying on the result.
         a.SetProgram("/usr/sbin/grub-mkconfig",
                      [](GrubTestAppliance&, const std::vector<std::string>&) {
                        return Result<std::string>(std::string());
                      });
       },
       "grub2-mkconfig: /usr/sbin/grub-mkconfig wrote no "
       "/boot/grub2/grub.cfg"},
      {"no grub-mkconfig",
       [](GrubTestAppliance& a) { (void)a.RemoveAll("/usr/sbin/grub-mkconfig"); },
       "grub2-mkconfig: the system has no grub2-mkconfig or grub-mkconfig"},
      {"installer writes nothing",
       [](GrubTestAppliance& a) {
         // The same for the installer: success with neither directory made must stop the step, as
         // the link and the configuration would have nowhere to go.
         a.SetProgram("/usr/sbin/grub-install",
                      [](GrubTestAppliance&, const std::vector<std::string>&) {
                        return Result<std::string>(std::string());
                      });
       },
       "grub install: the installer left no /boot/grub or /boot/grub2"},
      {"root file system without UUID",
       [](GrubTestAppliance& a) { a.uuids["/dev/sda1"] = ""; },
       "vfs-uuid /dev/sda1: the file system has no UUID"},
      {"configuration cannot be rewritten",
       [](GrubTestAppliance& a) { a.FailOn("write", "/boot/grub2/grub.cfg"); },
       "write /boot/grub2/grub.cfg: injected failure"},
      {"a defaults file cannot be put back",
       [](GrubTestAppliance& a) {
         // Fails the move that brings the saved defaults file back. An error while restoring
         // counts as a failure of the step even though the configuration was written.
         a.FailOn("mv", "/etc/default/grub.kestrova-saved");
       },
       "mv /etc/default/grub.kestrova-saved /etc/default/grub: injected "
       "failure"},
      {"no partition 1", [](GrubTestAppliance& a) { a.partitions = {"/dev/sdb1"}; },
       "install GRUB: /dev/sda has no partition 1"},
      {"boot partition cannot be mounted below the root",
       [](GrubTestAppliance& a) {
         // The root is mounted by the time /boot fails, so this row shows that a half-finished
         // mount is undone too.
         a.partitions = {"/dev/sda1", "/dev/sda2"};
         a.FailOn("mount", "/dev/sda1");
       },
       "mount /dev/sda1 /boot: injected failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_ = GrubTestAppliance();
    SetUp();
    // Runs after SetUp, so that a row's program or removal replaces what SetUp put there.
    c.arrange(g_);
    auto r = Run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    // Here the restoring itself was made to fail, so the saved copy cannot be back in its place
    // and the check below does not apply.
    if (std::string(c.name) == "a defaults file cannot be put back") continue;
    ExpectGuestRestored();
  }
}

TEST_F(GrubApplianceTest, NoBiosDriveIsRetriedAfterTheDeviceMapNamesTheDisk) {
  int runs = 0;
  g_.SetProgram("/usr/sbin/grub-install",
                [&](GrubTestAppliance& a, const std::vector<std::string>& argv) {
                  if (++runs == 1) {
                    // Written by the installer's first run because the step removes /boot/grub
                    // before it: a map placed in SetUp would be gone by then. The line has no line
                    // end, which the appending code must cope with.
                    a.AddFile("/boot/grub/device.map", "(hd0)\t/dev/fd0");
                    return Result<std::string>(
                        Error("grub-install: error: /dev/sda does not have any "
                              "corresponding BIOS drive."));
                  }
                  return Installer("/boot/grub")(a, argv);
                });
  auto r = Run();
  ASSERT_TRUE(r) << r.error().text();
  // Exactly two runs: the failed one and a single retry after the map was changed.
  EXPECT_EQ(runs, 2);
  // The highest drive in the map is hd0, so the disk becomes hd1. A line end is put after the old
  // entry first, otherwise the two would share a line.
  EXPECT_EQ(g_.Content("/boot/grub/device.map"),
            "(hd0)\t/dev/fd0\n(hd1)   /dev/sda\n");

  // Without a device.map the first failure stands, as the current step says.
  g_ = GrubTestAppliance();
  SetUp();
  // Fails each time and leaves no device.map. The caller then gets the error of the map step, not
  // the installer's own text.
  g_.SetProgram("/usr/sbin/grub-install",
                [](GrubTestAppliance&, const std::vector<std::string>&) {
                  return Result<std::string>(
                      Error("/dev/sda does not have any corresponding BIOS "
                            "drive."));
                });
  auto failed = Run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Can not find device.map file!");
}

TEST_F(GrubApplianceTest, KernelNamesInTheApplianceNeverReachTheWrongDisk) {
  // The appliance's kernel called the guest's disk sdb: the installer is
  // given a name that holds whatever the order, and the configuration its
  // grub-mkconfig wrote with the kernel's name gets the root's UUID.
  g_.program_devices["/dev/sda"] = "/dev/disk/by-id/hd0";
  // The appliance calls the partition sda1 while its kernel says sdb1, so a plain search for
  // root=/dev/sda1 would find nothing here.
  g_.SetProgram("/usr/sbin/grub-mkconfig", Mkconfig("/dev/sdb1"));
  int runs = 0;
  g_.SetProgram("/usr/sbin/grub-install",
                [&](GrubTestAppliance& a, const std::vector<std::string>& argv) {
                  if (++runs == 1) {
                    a.AddFile("/boot/grub/device.map", "(hd0)\t/dev/fd0");
                    return Result<std::string>(
                        Error("grub-install: error: /dev/disk/by-id/hd0 does "
                              "not have any corresponding BIOS drive."));
                  }
                  return Installer("/boot/grub")(a, argv);
                });
  auto r = Run();
  ASSERT_TRUE(r) << r.error().text();
  // Looks at the last run, the retry, which must get the same stable name as the first.
  EXPECT_EQ(g_.CallsStarting("command /usr/sbin/grub-install").back(),
            "command /usr/sbin/grub-install --target=i386-pc "
            "--boot-directory=/boot /dev/disk/by-id/hd0");
  // The map has to use the name the installer was given. An entry for /dev/sda would not match the
  // disk it looks up, and the retry would fail like the first run.
  EXPECT_EQ(g_.Content("/boot/grub/device.map"),
            "(hd0)\t/dev/fd0\n(hd1)   /dev/disk/by-id/hd0\n");
  // Any disk letters match, but the partition number must be whole: sdb1 becomes the UUID, sdb10
  // stays.
  EXPECT_EQ(g_.Content("/boot/grub/grub.cfg"),
            "linux /vmlinuz root=UUID=1111-aaaa ro quiet\n"
            "linux /vmlinuz root=/dev/sdb10 ro\n");
}

TEST(RootByKernelNameTest, ReplacesTheRootPartitionOfAnyDiskName) {
  struct Case {
    const char* cfg;
    const char* want;
  };
  const Case cases[] = {
      {"root=/dev/sdb2", "root=/dev/sda2"},
      {"a root=/dev/sdaa2 ro\nb root=/dev/sdc2\tquiet\n",
       "a root=/dev/sda2 ro\nb root=/dev/sda2\tquiet\n"},
      {"x='root=/dev/sdb2' y=\"root=/dev/sdb2\"",
       "x='root=/dev/sda2' y=\"root=/dev/sda2\""},
      // Another partition, a longer number, no disk letters, another family.
      {"root=/dev/sdb1 root=/dev/sdb20 root=/dev/sd2 root=/dev/vdb2",
       "root=/dev/sdb1 root=/dev/sdb20 root=/dev/sd2 root=/dev/vdb2"},
      {"root=/dev/sdb2x root=/dev/sd", "root=/dev/sdb2x root=/dev/sd"},
  };
  for (const Case& c : cases) {
    // Asks for partition 2. In "root=/dev/sdaa2 ro" the letters "aa" are followed by 2 and a
    // blank, so it matches; in "root=/dev/sdb20" a "0" follows the 2, so it does not.
    EXPECT_EQ(RootByKernelName(c.cfg, 2, "root=/dev/sda2"), c.want) << c.cfg;
  }
}

TEST_F(GrubApplianceTest, LinkedDefaultsFileIsNeverWrittenThrough) {
  // The guest's /etc/default/grub leads to another guest file: writing
  // through the link would change that file for good.
  (void)g_.RemoveAll("/etc/default/grub");
  g_.AddFile("/etc/grub-defaults-real", kDefaults);
  g_.AddLink("/etc/default/grub", "/etc/grub-defaults-real");
  auto r = Run();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(g_.Content("/etc/grub-defaults-real"), kDefaults);
  // The link must still be a link: a regular file of the same content in its place would read the
  // same but cut the guest's two names apart.
  EXPECT_EQ(g_.Raw("/etc/default/grub")->kind, GrubTestAppliance::Node::kLink);
  EXPECT_FALSE(saw_.os_prober);  // os-prober still moved aside
  EXPECT_EQ(g_.Content("/usr/bin/os-prober"), "prober");
}

TEST_F(GrubApplianceTest, GuestFilesUnderTheStepsNamesAreKept) {
  // Names the step would use for its saved copies already belong to the
  // guest: they are neither overwritten nor removed.
  g_.AddFile("/etc/default/grub.kestrova-saved", "the guest's own");
  // A link rather than a file, and one that leads to os-prober: it has to be found as a taken name
  // by looking at the entry itself.
  g_.AddLink("/usr/bin/os-prober.kestrova-off", "os-prober");
  auto r = Run();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(g_.Content("/etc/default/grub.kestrova-saved"), "the guest's own");
  EXPECT_EQ(g_.Raw("/usr/bin/os-prober.kestrova-off")->kind,
            GrubTestAppliance::Node::kLink);
  EXPECT_EQ(g_.Content("/etc/default/grub"), kDefaults);
  EXPECT_EQ(g_.Content("/usr/bin/os-prober"), "prober");
  // Copies under the same names with a number added must not stay behind either. These checks
  // stand in for ExpectGuestRestored, whose search would stop at the guest's own "kestrova" names.
  EXPECT_FALSE(g_.Raw("/etc/default/grub.kestrova-saved.1"));
  EXPECT_FALSE(g_.Raw("/usr/bin/os-prober.kestrova-off.1"));
  // A taken name must not make the step skip the file: the tool still read the appended settings
  // and found no os-prober.
  EXPECT_EQ(saw_.defaults, DefaultsForMkconfig(kDefaults));
  EXPECT_FALSE(saw_.os_prober);
}

TEST(ReplaceRootParameterTest, ReplacesOnlyWholeValues) {
  struct Case {
    const char* cfg;
    const char* want;
  };
  const Case cases[] = {
      {"root=/dev/sda1", "root=UUID=u"},
      {"a root=/dev/sda1 ro\nb root=/dev/sda1\tquiet\n",
       "a root=UUID=u ro\nb root=UUID=u\tquiet\n"},
      {"root=/dev/sda10 ro root=/dev/sda1x",
       "root=/dev/sda10 ro root=/dev/sda1x"},
      {"linux_args='root=/dev/sda1' x=\"root=/dev/sda1\"",
       "linux_args='root=UUID=u' x=\"root=UUID=u\""},
      {"no root here", "no root here"},
  };
  for (const Case& c : cases) {
    // A value counts as whole when the text ends there or a blank, line end or quote follows. That
    // is why the tab and both kinds of quote match, while "sda10" and "sda1x" stay as they are.
    EXPECT_EQ(ReplaceRootParameter(c.cfg, "root=/dev/sda1", "root=UUID=u"),
              c.want)
        << c.cfg;
  }
}


// A UEFI target's root disk: the ESP first (known by its GPT type), root
// after it; a Debian-like guest with its grub-mkconfig.
class GrubUefiTest : public ::testing::Test {
 protected:
  // Adds neither an installer nor GRUB files for UEFI, so that each test decides which source of a
  // loader the guest has. Like the BIOS fixture's, it is called again by hand after g_ is
  // replaced.
  void SetUp() override {
    g_.partitions = {"/dev/sda1", "/dev/sda2"};
    g_.part_types["/dev/sda"] = "gpt";
    // The type alone marks the ESP. A test takes the ESP away by giving this partition another
    // type, with the list of partitions unchanged.
    g_.gpt_types["/dev/sda1"] = std::string(kEspGptType);
    g_.gpt_types["/dev/sda2"] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
    g_.uuids["/dev/sda1"] = "ABCD-1234";
    g_.uuids["/dev/sda2"] = "2222-bbbb";
    // Makes the guest a Debian one, on which the package named in the warnings depends.
    g_.AddFile("/etc/debian_version", "12.5\n");
    g_.AddFile("/usr/sbin/grub-mkconfig", "", 0755);
    g_.AddFile("/usr/bin/env", "", 0755);
    g_.AddDir("/boot/efi");
    g_.AddFile("/boot/grub/grub.cfg", "old configuration");
    // Unlike on a BIOS target, this file must survive: the UEFI way removes nothing of the guest's
    // /boot/grub.
    g_.AddFile("/boot/grub/grubenv", "old env");
    g_.SetProgram("/usr/sbin/grub-mkconfig",
                  [](GrubTestAppliance& a, const std::vector<std::string>&) {
                    a.AddFile("/boot/grub/grub.cfg",
                              "linux /vmlinuz root=/dev/sda2 ro\n");
                    return Result<std::string>(std::string());
                  });
  }
  // Without an image, efi_image stays an empty function, which means that a guest with no GRUB for
  // UEFI has no source left.
  Result<GrubApplianceOutcome> Run(bool with_image = true) {
    GrubApplianceOptions o;
    o.firmware = "uefi";
    if (with_image) {
      o.efi_image = [] { return Result<std::string>(std::string("/host/BOOTX64.EFI")); };
    }
    return InstallGrub2InAppliance(g_, logs_.logger, o);
  }

  GrubTestAppliance g_;
  log::testing::LogCapture logs_;
};

TEST_F(GrubUefiTest, LoaderOnTheRemovablePathFromTheBestSource) {
  // Rows follow the order of preference. The first has a complete pair in both places and the
  // packaged one wins. The second has a packaged shim without its GRUB, so the step goes on to the
  // ESP and takes the pair in EFI/debian, not the one in EFI/BOOT, which is where the loader is to
  // be written. The third has modules and an installer, the last nothing.
  const struct {
    const char* name;
    std::map<std::string, std::string> files;  // added to the guest
    bool guest_installer;
    std::string installer;
    std::string loader;  // BOOTX64.EFI's content
    std::string grub;    // EFI/BOOT/grubx64.efi's content, "" none
  } cases[] = {
      {"packaged shim and GRUB",
       {{"/usr/lib/shim/shimx64.efi.signed", "pkg shim"},
        {"/usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed", "pkg grub"},
        {"/boot/efi/EFI/debian/shimx64.efi", "esp shim"},
        {"/boot/efi/EFI/debian/grubx64.efi", "esp grub"}},
       false, "/usr/lib/shim/shimx64.efi.signed", "pkg shim", "pkg grub"},
      {"the pair its installer left in the ESP",
       {{"/usr/lib/shim/shimx64.efi.signed", "pkg shim"},
        {"/boot/efi/EFI/BOOT/shimx64.efi", "old removable"},
        {"/boot/efi/EFI/BOOT/grubx64.efi", "old removable"},
        {"/boot/efi/EFI/debian/shimx64.efi", "esp shim"},
        {"/boot/efi/EFI/debian/grubx64.efi", "esp grub"}},
       false, "/boot/efi/EFI/debian/shimx64.efi", "esp shim", "esp grub"},
      {"unsigned: the guest's installer",
       {{"/usr/lib/grub/x86_64-efi/normal.mod", "mod"},
        {"/usr/sbin/grub-install", ""}},
       true, "/usr/sbin/grub-install", "guest grub", ""},
      {"no GRUB for UEFI: this machine's",
       {}, false, "appliance", "uploaded:/host/BOOTX64.EFI", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_ = GrubTestAppliance();
    // The log is replaced along with the appliance, or the warnings counted below would include
    // those of earlier rows.
    logs_ = log::testing::LogCapture();
    SetUp();
    for (const auto& [path, content] : c.files) g_.AddFile(path, content);
    std::vector<std::string> argv;
    if (c.guest_installer) {
      g_.SetProgram("/usr/sbin/grub-install",
                    [&argv](GrubTestAppliance& a,
                            const std::vector<std::string>& av) {
                      argv = av;
                      a.AddFile(kEfiRemovableLoader, "guest grub");
                      return Result<std::string>(std::string());
                    });
    }
    auto r = Run();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->installer, c.installer);
    EXPECT_EQ(r->root_uuid, "2222-bbbb");
    EXPECT_EQ(g_.Content(kEfiRemovableLoader), c.loader);
    if (!c.grub.empty()) {
      EXPECT_EQ(g_.Content("/boot/efi/EFI/BOOT/grubx64.efi"), c.grub);
    }
    if (c.guest_installer) {
      EXPECT_EQ(argv, (std::vector<std::string>{
                          "/usr/sbin/grub-install", "--target=x86_64-efi",
                          "--efi-directory=/boot/efi", "--boot-directory=/boot",
                          "--removable", "--no-nvram"}));
    }
    // The root comes first because the ESP is mounted on a directory inside it. The ESP is the
    // first partition here, yet it must not be taken for /boot.
    EXPECT_EQ(g_.CallsStarting("mount "),
              (std::vector<std::string>{"mount /dev/sda2 /",
                                        "mount /dev/sda1 /boot/efi"}));
    EXPECT_TRUE(g_.mounts.empty()) << "left mounted";
    // There is no separate /boot, so the stub names the root's UUID and the full path /boot/grub.
    // The file can still be read after the unmount because the fake keeps one tree for all file
    // systems.
    EXPECT_EQ(g_.Content("/boot/efi/EFI/BOOT/grub.cfg"),
              EfiStubConfig("2222-bbbb", "/boot/grub"));
    EXPECT_EQ(g_.Content("/boot/grub/grub.cfg"),
              "linux /vmlinuz root=UUID=2222-bbbb ro\n");
    EXPECT_EQ(g_.Content("/boot/grub/grubenv"), "old env")
        << "the guest's GRUB tree stays";
    // Matches just the appliance's installer. The guest's own run in the third row is recorded
    // with the "command" prefix and does not count.
    EXPECT_TRUE(g_.CallsStarting("grub-install").empty())
        << "no BIOS boot code on a UEFI target";
    auto warned = logs_.With(
        "the guest has no GRUB for UEFI of its own: its updates will not "
        "maintain the boot loader the conversion installed");
    // The warning belongs to this machine's loader alone, as the guest's updates maintain the
    // other three. It must appear once, with the package that would change that.
    if (c.installer == "appliance") {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0]["level"], "warn");
      EXPECT_EQ(warned[0]["package"], "grub-efi-amd64");
    } else {
      EXPECT_TRUE(warned.empty());
    }
  }
}

// Covers the layout with three partitions, then two failures that must stop the step early, each
// on a newly built guest.
TEST_F(GrubUefiTest, SeparateBootAndFailures) {
  // ESP, /boot, root: the stub names /boot's file system.
  g_.partitions = {"/dev/sda1", "/dev/sda2", "/dev/sda3"};
  g_.gpt_types["/dev/sda3"] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
  g_.uuids["/dev/sda3"] = "3333-cccc";
  g_.SetProgram("/usr/sbin/grub-mkconfig",
                [](GrubTestAppliance& a, const std::vector<std::string>&) {
                  a.AddFile("/boot/grub/grub.cfg",
                            "linux /vmlinuz root=/dev/sda3 ro\n");
                  return Result<std::string>(std::string());
                });
  auto r = Run();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(g_.CallsStarting("mount "),
            (std::vector<std::string>{"mount /dev/sda3 /",
                                      "mount /dev/sda2 /boot",
                                      "mount /dev/sda1 /boot/efi"}));
  // Two UUIDs are in play: the stub points to /boot's file system, 2222-bbbb, while the
  // configuration names the root, 3333-cccc. The directory is "/grub" because /boot is the top of
  // its own file system, so the prefix "/boot" does not exist there.
  EXPECT_EQ(g_.Content("/boot/efi/EFI/BOOT/grub.cfg"),
            EfiStubConfig("2222-bbbb", "/grub"));
  EXPECT_EQ(g_.Content("/boot/grub/grub.cfg"),
            "linux /vmlinuz root=UUID=3333-cccc ro\n");

  // No way to a loader: the step fails before any configuration.
  g_ = GrubTestAppliance();
  SetUp();
  auto none = Run(/*with_image=*/false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "grub install: the guest has no GRUB for UEFI and the conversion "
            "brought none");
  // Logged once, not again by each caller on the way out.
  EXPECT_EQ(logs_.With("grub install failed").size(), 1u);
  EXPECT_TRUE(g_.mounts.empty());

  // A disk without an ESP cannot boot with UEFI.
  g_ = GrubTestAppliance();
  SetUp();
  g_.gpt_types["/dev/sda1"] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
  auto no_esp = Run();
  ASSERT_FALSE(no_esp);
  EXPECT_EQ(no_esp.error().text(),
            "install GRUB: /dev/sda has no EFI System Partition");
  // The layout is judged before anything is mounted, so a disk without an ESP is refused with the
  // guest untouched.
  EXPECT_TRUE(g_.CallsStarting("mount ").empty());
}

// A UEFI source converted for BIOS: the appliance's boot code, and a
// warning that names the package the guest lacks.
TEST_F(GrubUefiTest, BiosTargetWithoutBiosGrubWarns) {
  // Drops the UEFI guest SetUp made, including its GPT layout, and builds one that lives on
  // /dev/sda1.
  g_ = GrubTestAppliance();
  g_.AddFile("/etc/debian_version", "12.5\n");
  // GRUB modules for UEFI only. The guest does have a grub-install, but without the BIOS modules
  // it cannot install for i386-pc, so the appliance's must run.
  g_.AddFile("/usr/lib/grub/x86_64-efi/normal.mod", "mod");
  g_.AddFile("/usr/sbin/grub-install", "", 0755);
  g_.AddFile("/usr/sbin/grub-mkconfig", "", 0755);
  g_.AddFile("/usr/bin/env", "", 0755);
  g_.uuids["/dev/sda1"] = "1111-aaaa";
  g_.SetProgram("grub-install@appliance",
                [](GrubTestAppliance& a, const std::vector<std::string>&) {
                  a.AddFile("/boot/grub/i386-pc/core.img", "core");
                  return Result<std::string>(std::string());
                });
  g_.SetProgram("/usr/sbin/grub-mkconfig",
                [](GrubTestAppliance& a, const std::vector<std::string>&) {
                  a.AddFile("/boot/grub/grub.cfg", "root=/dev/sda1\n");
                  return Result<std::string>(std::string());
                });
  // Default options mean firmware "bios" and no image, so this is a BIOS target although the guest
  // came from UEFI.
  auto r = InstallGrub2InAppliance(g_, logs_.logger, GrubApplianceOptions{});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->installer, "appliance");
  auto w = logs_.With(
      "the guest has no GRUB for BIOS of its own: its updates will not "
      "maintain the boot code the conversion installed");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["level"], "warn");
  EXPECT_EQ(w[0]["package"], "grub-pc");
}

}  // namespace
}  // namespace kestrova::convert
