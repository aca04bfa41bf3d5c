// Boot verdicts from captured console transcripts (tests/data/boot_check:
// files without "written" in their name were captured from qemu here; the
// "written" ones reproduce the texts of the tools named, for guests this
// machine cannot boot in a test), the boot entry parser on captured GRUB
// configurations, and the qemu argument vector.

#include "convert/boot_check/boot_verdict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fs.h"
#include "convert/boot_check/boot_check.h"

namespace kestrova::convert {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string SourceDir() {
  const char* root = std::getenv("KESTROVA_SOURCE_DIR");
  return root ? root : KESTROVA_SOURCE_DIR_DEFAULT;
}

std::string Data(const std::string& name) {
  auto text = fs::ReadFile(SourceDir() + "/tests/data/" + name);
  EXPECT_TRUE(text) << name << ": " << text.error().text();
  return text ? *text : "";
}

TEST(BootVerdictTest, TranscriptsDecide) {
  static const struct {
    const char* file;
    BootVerdict verdict;
    const char* reason;
  } cases[] = {
      {"seabios_no_bootable_device.txt", BootVerdict::kNoBootCode,
       "no boot code: Boot failed: not a bootable disk"},
      {"grub_rescue_unknown_filesystem.txt", BootVerdict::kBootLoaderStopped,
       "boot loader stopped: error: unknown filesystem."},
      {"grub_kernel_file_not_found.txt", BootVerdict::kBootLoaderStopped,
       "boot loader stopped: error: file `/boot/vmlinuz-missing' not found."},
      {"kernel_panic_no_root_fs.txt", BootVerdict::kKernelPanic,
       "Kernel panic - not syncing: VFS: Unable to mount root fs on "
       "unknown-block(0,0)"},
      {"initramfs_tools_alert_written.txt", BootVerdict::kInitramfsShell,
       "initramfs emergency shell: Gave up waiting for root file system "
       "device."},
      // "Reached target Basic System" inside the initramfs decides nothing.
      {"dracut_initqueue_timeout_written.txt", BootVerdict::kInitramfsShell,
       "dracut-initqueue timeout - starting timeout scripts"},
      // The device timeout and "Reached target ... Emergency Mode" are not
      // taken for anything else.
      {"systemd_emergency_bad_fstab_written.txt", BootVerdict::kEmergencyMode,
       "init system emergency mode: [DEPEND] Dependency failed for "
       "local-fs.target - Local File Systems."},
      // Decided when the first-boot stage starts, not after it.
      {"systemd_first_boot_stage_written.txt", BootVerdict::kCameUp,
       "came up: Starting rc-local.service - /etc/rc.local Compatibility"},
      {"centos7_multi_user_written.txt", BootVerdict::kCameUp,
       "came up: [  OK  ] Reached target Multi-User System."},
      // A quiet guest shows only its login prompt (no line feed after it).
      {"debian12_login_quiet_written.txt", BootVerdict::kCameUp,
       "came up: kestrova-guest login:"},
      // The boot proof's Debian 12 guest without a serial console, as the
      // check recorded it: GRUB on the firmware's console, then the kernel
      // boot with systemd's status (an ellipsis cuts an escape sequence).
      {"debian12_no_serial_console_came_up.txt", BootVerdict::kCameUp,
       "came up: Starting rc-local.service\xe2\x80\xa6m - /etc/rc.local "
       "Compatibility..."},
      {"test_guest_serial_came_up.txt", BootVerdict::kCameUp,
       "came up: Starting rc-local.service - /etc/rc.local Compatibility..."},
      // OVMF (Debian's OVMF_CODE_4M.fd, a fresh OVMF_VARS_4M.fd, one virtio
      // disk): an empty disk, a GPT disk whose ESP has no
      // EFI/BOOT/BOOTX64.EFI, and an msdos disk with GRUB's BIOS boot code.
      // Each fails its one boot option and ends in the firmware's shell.
      {"ovmf_empty_disk_shell.txt", BootVerdict::kNoBootCode,
       "no boot code: BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" "
       "from PciRoot(0x0)/Pci(0x3,0x0): Not Found"},
      {"ovmf_esp_without_loader_shell.txt", BootVerdict::kNoBootCode,
       "no boot code: BdsDxe: failed to load Boot0001"},
      {"ovmf_bios_boot_code_only_shell.txt", BootVerdict::kNoBootCode,
       "no boot code: BdsDxe: failed to load Boot0001"},
      // GRUB for x86_64-efi started by OVMF with 256 MiB: its text console
      // comes through the firmware's, escapes and all.
      {"ovmf_grub_efi_out_of_memory.txt", BootVerdict::kBootLoaderStopped,
       "boot loader stopped: error: you need to load the kernel first."},
  };
  for (const auto& c : cases) {
    BootDecision d = DecideConsole(Data(std::string("boot_check/") + c.file));
    EXPECT_EQ(VerdictName(d.verdict), VerdictName(c.verdict)) << c.file;
    EXPECT_THAT(d.reason, HasSubstr(c.reason)) << c.file;
  }
}

TEST(BootVerdictTest, LinesThatDecideNothing) {
  for (const char* line : {
           "error: no such device: 3b7e4c1a-5d2f-4e8b-9a61-0c2d4e6f8a10.",
           "[ TIME ] Timed out waiting for device dev-sdb1.device.",
           "[  OK  ] Reached target basic.target - Basic System.",
           "Booting from Hard Disk...",
           "Welcome to GRUB!",
           "Last login: Mon Dec 14 10:00:00 on ttyS0",
           "login: ",
           "Please enter the login: name here",
           // OVMF on its way to a loader that is there.
           "BdsDxe: loading Boot0001 \"UEFI Misc Device\" from "
           "PciRoot(0x0)/Pci(0x3,0x0)",
           "BdsDxe: starting Boot0001 \"UEFI Misc Device\" from "
           "PciRoot(0x0)/Pci(0x3,0x0)",
           "error: no suitable video mode found.",
       }) {
    EXPECT_EQ(DecideLine(line).verdict, BootVerdict::kUndecided) << line;
  }
}

TEST(BootVerdictTest, ConsoleLinesDropEscapesAndCarriageReturns) {
  EXPECT_THAT(ConsoleLines("\x1b"
                           "c\x1b[?7l\x1b[2J\x1b[0mSeaBIOS\r\n"
                           "\x1b[0;30;47mWelcome\r\n\x1b]0;title\aend"),
              ElementsAre("SeaBIOS", "Welcome", "end"));
  // systemd's ellipsis inside an escape sequence (captured).
  EXPECT_THAT(
      ConsoleLines("Starting \x1b[0;1;39mrc-local.service\x1b\xe2\x80\xa6m - "
                   "/etc/rc.local Compatibility...\r\r\n"),
      ElementsAre("Starting rc-local.service\xe2\x80\xa6m - "
                  "/etc/rc.local Compatibility..."));
}

TEST(BootVerdictTest, AtTheBound) {
  static const struct {
    const char* console;
    BootVerdict verdict;
    const char* reason;
  } cases[] = {
      {"\x1b[0mSeaBIOS (version 1.16.2)\r\nBooting from Hard Disk...\r\n",
       BootVerdict::kNoBootCode,
       "no boot code: nothing after \"Booting from Hard Disk...\""},
      // Cut short by the firmware's lazy console (seen on a fast host).
      {"SeaBIOS (version 1.16.2)\r\nBooting from Hard Disk..",
       BootVerdict::kNoBootCode,
       "no boot code: nothing after \"Booting from Hard Disk..\""},
      {"SeaBIOS (version 1.16.2)\r\nBooting from Hard",
       BootVerdict::kNoBootCode,
       "no boot code: nothing after \"Booting from Hard\""},
      {"Booting from Hard Disk...\r\nBooting from", BootVerdict::kTimedOut,
       "no decision within 300 s (last console line: \"Booting from\")"},
      {"", BootVerdict::kTimedOut,
       "no decision within 300 s (the console stayed silent)"},
      {"[  OK  ] Started foo.\r\n[ ***  ] A start job is running\r\n\r\n",
       BootVerdict::kTimedOut,
       "no decision within 300 s (last console line: \"[ ***  ] A start job "
       "is running\")"},
  };
  for (const auto& c : cases) {
    BootDecision d = DecideAtBound(c.console, 300);
    EXPECT_EQ(VerdictName(d.verdict), VerdictName(c.verdict)) << c.console;
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST(BootVerdictTest, LastConsoleLinesSkipsBlankLines) {
  EXPECT_EQ(LastConsoleLines("a\r\n\r\nb\n  \nc", 2), "b\nc");
  EXPECT_EQ(LastConsoleLines("only", 5), "only");
}

TEST(BootVerdictTest, ModeNames) {
  EXPECT_EQ(*ParseBootCheckMode("off"), BootCheckMode::kOff);
  EXPECT_EQ(*ParseBootCheckMode("report"), BootCheckMode::kReport);
  EXPECT_EQ(*ParseBootCheckMode("require"), BootCheckMode::kRequire);
  auto bad = ParseBootCheckMode("Require");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(Errc::kInvalid));
}

TEST(BootEntryTest, DefaultEntryOfCapturedConfigurations) {
  static const struct {
    const char* file;
    const char* kernel;
    const char* initrd;
    const char* cmdline_start;
  } cases[] = {
      {"grub_written_rhel7_bios.cfg", "/vmlinuz-3.10.0-957.el7.x86_64",
       "/initramfs-3.10.0-957.el7.x86_64.img",
       "root=UUID=0a1b2c3d-1111-2222-3333-444455556666 ro crashkernel=auto"},
      {"grub_written_centos6_legacy.conf", "/vmlinuz-2.6.32-754.el6.x86_64",
       "/initramfs-2.6.32-754.el6.x86_64.img",
       "ro root=/dev/mapper/VolGroup-lv_root"},
  };
  for (const auto& c : cases) {
    auto e = DefaultBootEntry(Data(c.file));
    ASSERT_TRUE(e) << c.file << ": " << e.error().text();
    EXPECT_EQ(e->kernel, c.kernel) << c.file;
    EXPECT_EQ(e->initrd, c.initrd) << c.file;
    EXPECT_THAT(e->cmdline, ::testing::StartsWith(c.cmdline_start)) << c.file;
  }
}

TEST(BootEntryTest, DevicePrefixesMicrocodeAndMissingKernels) {
  auto e = DefaultBootEntry(
      "set default=0\n"
      "menuentry 'Ubuntu' --class ubuntu {\n"
      "  search --set=root --fs-uuid 1234\n"
      "  linux ($root)/boot/vmlinuz-6.8 root=UUID=1234 ro quiet splash\n"
      "  initrd (hd0,msdos1)/boot/intel-ucode.img /boot/initrd.img-6.8\n"
      "}\n"
      "menuentry 'Other' {\n  linux /boot/other\n}\n");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->title, "Ubuntu");
  EXPECT_EQ(e->kernel, "/boot/vmlinuz-6.8");
  EXPECT_EQ(e->initrd, "/boot/initrd.img-6.8");
  EXPECT_EQ(e->cmdline, "root=UUID=1234 ro quiet splash");

  // An entry without a kernel (a chainloader) is passed over.
  e = DefaultBootEntry(
      "menuentry 'Windows' {\n  chainloader +1\n}\n"
      "menuentry 'Linux' {\n  linux /vmlinuz root=/dev/vda1\n}\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kernel, "/vmlinuz");
  EXPECT_EQ(e->initrd, "");

  auto none = DefaultBootEntry("set timeout=5\n# linux /vmlinuz\n");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(Errc::kNotFound));
}

TEST(BootEntryTest, EspStubsHandOverToTheRootsConfiguration) {
  static const struct {
    const char* file;
    const char* uuid;
    const char* path;
  } cases[] = {
      {"grub_written_ubuntu_efi_stub.cfg",
       "4b5c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d", "/boot/grub/grub.cfg"},
      // A separate /boot, searched into a variable of its own.
      {"grub_written_rhel9_efi_stub.cfg",
       "6f7e8d9c-0b1a-4c2d-8e3f-4a5b6c7d8e9f", "/grub2/grub.cfg"},
  };
  for (const auto& c : cases) {
    std::string cfg = Data(c.file);
    EXPECT_FALSE(DefaultBootEntry(cfg)) << c.file;
    auto h = ConfigHandover(cfg);
    ASSERT_TRUE(h) << c.file;
    EXPECT_EQ(h->uuid, c.uuid) << c.file;
    EXPECT_EQ(h->path, c.path) << c.file;
  }
  // A device GRUB names by its own disk numbering: the path only.
  auto h = ConfigHandover("configfile (hd0,gpt2)/boot/grub/grub.cfg\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->uuid, "");
  EXPECT_EQ(h->path, "/boot/grub/grub.cfg");
  // A variable set after the search replaces what it found.
  h = ConfigHandover(
      "search --fs-uuid --set=root 1111\nset root='hd0,gpt3'\n"
      "configfile ($root)/grub.cfg\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->uuid, "");
  EXPECT_EQ(h->path, "/grub.cfg");
  for (const char* none :
       {"set timeout=5\n", "configfile $undefined/grub.cfg\n",
        "configfile (hd0,gpt2\n"}) {
    EXPECT_FALSE(ConfigHandover(none)) << none;
  }
}

TEST(BootEntryTest, AnEspEntryNamesTheFileSystemOfItsKernel) {
  auto e = DefaultBootEntry(Data("grub_written_rhel7_efi_full.cfg"));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->kernel, "/vmlinuz-3.10.0-1160.el7.x86_64");
  EXPECT_EQ(e->root_uuid, "1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5");
  e = DefaultBootEntry(
      "menuentry 'x' {\n  search.fs_uuid 2222 root hd0,gpt2\n"
      "  linux /vmlinuz\n}\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->root_uuid, "2222");
  // A search into another variable says nothing of the kernel's.
  e = DefaultBootEntry(
      "menuentry 'x' {\n  search --fs-uuid --set=boot 3333\n"
      "  linux /vmlinuz\n}\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->root_uuid, "");
}

TEST(BootEntryTest, CheckCmdlineAddsTheSerialConsoleLast) {
  EXPECT_EQ(CheckCmdline("root=/dev/vda1 ro quiet "),
            "root=/dev/vda1 ro quiet console=ttyS0,115200 "
            "systemd.show_status=1");
}

TEST(BootEntryTest, KernelRunningFromMonitorRegisters) {
  EXPECT_FALSE(
      KernelRunning(Data("boot_check/monitor_registers_firmware.txt")));
  EXPECT_TRUE(KernelRunning(Data("boot_check/monitor_registers_kernel.txt")));
  EXPECT_FALSE(KernelRunning(""));
  // 64-bit code below the kernel's half: the decompressor or a boot loader.
  EXPECT_FALSE(KernelRunning(
      "RIP=0000000001000200 RFL=00000046\nCS =0010 0000000000000000 "
      "ffffffff 00af9b00 DPL=0 CS64 [-RA]\n"));
}

TEST(QemuArgsTest, DiskBootAndKernelBoot) {
  QemuBoot disk{.accel = "tcg",
                .memory_mib = 1024,
                .overlay = "/w/overlay.qcow2",
                .console = "/w/disk.console",
                .monitor = "/w/monitor",
                .sercon = "/w/sercon"};
  EXPECT_THAT(
      QemuArgs(disk),
      ElementsAre("-nodefaults", "-no-user-config", "-accel", "tcg", "-m",
                  "1024", "-smp", "1", "-display", "none", "-vga", "std",
                  "-nic", "none", "-no-reboot", "-serial",
                  "file:/w/disk.console", "-monitor",
                  "unix:/w/monitor,server=on,wait=off", "-drive",
                  "file=/w/overlay.qcow2,format=qcow2,if=virtio,cache=unsafe",
                  "-fw_cfg", "name=etc/sercon-port,file=/w/sercon"));
  QemuBoot kernel{.accel = "kvm",
                  .memory_mib = 512,
                  .overlay = "/w/o.qcow2",
                  .console = "/w/k.console",
                  .kernel = "/w/vmlinuz",
                  .initrd = "/w/initrd",
                  .append = "root=/dev/vda1 console=ttyS0,115200"};
  auto args = QemuArgs(kernel);
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  EXPECT_THAT(joined, HasSubstr("-monitor none "));
  EXPECT_THAT(joined, HasSubstr("-kernel /w/vmlinuz -initrd /w/initrd -append "
                                "root=/dev/vda1 console=ttyS0,115200 "));
  EXPECT_THAT(joined, ::testing::Not(HasSubstr("sercon")));
  EXPECT_THAT(joined, ::testing::Not(HasSubstr("pflash")));

  // UEFI: the firmware's code read-only, the boot's own variable store.
  QemuBoot uefi{.overlay = "/w/o.qcow2",
                .console = "/w/d.console",
                .firmware_code = "/fw/CODE.fd",
                .firmware_vars = "/w/disk.vars"};
  joined.clear();
  for (const auto& a : QemuArgs(uefi)) joined += a + " ";
  EXPECT_THAT(joined,
              HasSubstr("-drive if=pflash,format=raw,unit=0,readonly=on,"
                        "file=/fw/CODE.fd -drive if=pflash,format=raw,unit=1,"
                        "file=/w/disk.vars "));
}

}  // namespace
}  // namespace kestrova::convert
