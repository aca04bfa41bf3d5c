// Boot verdicts: what a converted guest's serial console says about its boot,
// and the guest's default boot entry read from its GRUB configuration.
//
// Everything here is pure (text in, values out) so every rule is tested
// against captured console transcripts (tests/data/boot_check/).
//
// Thread-safety: free functions without shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kestrova::convert {

// The `boot-check` setting.
enum class BootCheckMode { kOff, kReport, kRequire };

// "off", "report" or "require" (exact). Anything else: an Errc::kInvalid
// error naming the value and the accepted ones.
Result<BootCheckMode> ParseBootCheckMode(std::string_view text);

enum class BootVerdict {
  kUndecided,          // nothing decisive yet
  kCameUp,             // login prompt, or init reached its normal target
  kNoBootCode,         // the firmware found nothing to boot
  kBootLoaderStopped,  // GRUB rescue shell, file or file system not found
  kKernelPanic,        // the kernel gave up (e.g. root fs not mountable)
  kInitramfsShell,     // the initramfs did not find the root device
  kEmergencyMode,      // init went to emergency mode (e.g. a bad fstab line)
  kTimedOut,           // no decision within the bound
  kNotChecked,         // the check could not run (reason says why)
};

// "came up", "no boot code", "boot loader stopped", "kernel panic",
// "initramfs emergency shell", "init system emergency mode",
// "no decision in time", "not checked" (and "undecided").
std::string_view VerdictName(BootVerdict v);

struct BootDecision {
  BootVerdict verdict = BootVerdict::kUndecided;
  // "<verdict name>: <the console line that decided>"; empty while
  // undecided.
  std::string reason;
};

// Console bytes as text lines: drops terminal escape sequences (the
// firmware's serial console emits them), carriage returns and other control
// bytes except tab. Splits at '\n'; a last unterminated piece is a line.
std::vector<std::string> ConsoleLines(std::string_view raw);

// The decision one cleaned console line makes on its own, in the order the
// guest prints them: the first decisive line of a boot is its verdict.
BootDecision DecideLine(std::string_view line);

// The decision of a whole transcript (ConsoleLines of it): the first
// decisive line, or kUndecided.
BootDecision DecideConsole(std::string_view raw);

// The verdict when the bound passed without a decision: kNoBootCode when the
// firmware's "Booting from Hard Disk..." is the last thing printed,
// otherwise kTimedOut naming `seconds` and the last non-empty line.
BootDecision DecideAtBound(std::string_view raw, int64_t seconds);

// The last `n` non-empty cleaned lines of `raw`, joined by '\n'.
std::string LastConsoleLines(std::string_view raw, size_t n);

// The guest's default boot entry: the first `menuentry` of a GRUB 2
// configuration (or the first `title` of a GRUB legacy one) with its kernel,
// initramfs and command line. Paths are as GRUB names them on the file
// system that holds the configuration, device prefixes ("($root)",
// "(hd0,msdos1)") removed.
struct BootEntry {
  std::string title;
  std::string kernel;
  std::string initrd;  // empty when the entry loads none
  std::string cmdline;
  // The file system UUID the entry's `search --fs-uuid` (or
  // `search.fs_uuid`) sets `root` to: where its kernel lives when that is
  // not the configuration's own file system (an EFI System Partition's
  // configuration). Empty when the entry searches for none.
  std::string root_uuid;
};

// Parses `cfg`. Errors: Errc::kNotFound "no boot entry with a kernel" when no
// entry loads a kernel.
Result<BootEntry> DefaultBootEntry(std::string_view cfg);

// Where a GRUB configuration without an entry of its own hands over: the
// stub an EFI System Partition usually holds (`search.fs_uuid <uuid> root`,
// `set prefix=($root)'/boot/grub'`, `configfile $prefix/grub.cfg`). `uuid`
// is the file system UUID the device of the `configfile` path was searched
// by (empty when the configuration names it otherwise), `path` the file on
// it ("/boot/grub/grub.cfg").
struct GrubHandover {
  std::string uuid;
  std::string path;
};

// The first `configfile` of `cfg` resolved against the `search` and `set`
// commands before it; nullopt when there is none or its path is not an
// absolute path once the variables set before it are expanded.
std::optional<GrubHandover> ConfigHandover(std::string_view cfg);

// The command line the check boots the guest's kernel with: the entry's own
// plus "console=ttyS0,115200" (last, so /dev/console is the serial port the
// check reads) and "systemd.show_status=1" (init reports its progress even
// under "quiet"; other inits ignore a parameter with a dot). Neither changes
// what the guest does, only what it tells.
std::string CheckCmdline(std::string_view cmdline);

// From the text of a monitor's "info registers": true when the CPU runs
// 64-bit code in the kernel's upper half (the boot loader handed over to the
// kernel proper).
bool KernelRunning(std::string_view registers);

}  // namespace kestrova::convert
