#include "convert/boot_check/boot_verdict.h"

#include <array>
#include <cstdint>
#include <cstdlib>

namespace kestrova::convert {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool Has(std::string_view line, std::string_view needle) {
  return line.find(needle) != std::string_view::npos;
}

struct Rule {
  BootVerdict verdict;
  std::string_view text;
};

// Texts that decide a boot on their own, from firmware to init. Failures
// come before "came up" so a line carrying both words (systemd's
// "Reached target Emergency Mode") is a failure.
constexpr std::array kRules{
    // Firmware and the master boot record's own messages.
    Rule{BootVerdict::kNoBootCode, "No bootable device"},
    Rule{BootVerdict::kNoBootCode, "Boot failed: not a bootable disk"},
    Rule{BootVerdict::kNoBootCode, "Boot failed: could not read the boot disk"},
    Rule{BootVerdict::kNoBootCode, "Missing operating system"},
    Rule{BootVerdict::kNoBootCode, "Operating system not found"},
    Rule{BootVerdict::kNoBootCode, "Invalid partition table"},
    // GRUB: its rescue and command shells, and the errors that stop an entry.
    Rule{BootVerdict::kBootLoaderStopped, "grub rescue>"},
    Rule{BootVerdict::kBootLoaderStopped,
         "Minimal BASH-like line editing is supported"},
    Rule{BootVerdict::kBootLoaderStopped, "error: unknown filesystem"},
    Rule{BootVerdict::kBootLoaderStopped, "error: no such partition"},
    Rule{BootVerdict::kBootLoaderStopped,
         "error: you need to load the kernel first"},
    Rule{BootVerdict::kBootLoaderStopped, "error: invalid arch-dependent ELF"},
    Rule{BootVerdict::kBootLoaderStopped,
         "error: attempt to read or write outside of"},
    Rule{BootVerdict::kBootLoaderStopped, "Geom Error"},
    Rule{BootVerdict::kBootLoaderStopped, "Hard Disk Error"},
    // The kernel.
    Rule{BootVerdict::kKernelPanic, "Kernel panic - not syncing"},
    // initramfs-tools and dracut giving up on the root device.
    Rule{BootVerdict::kInitramfsShell, "ALERT!"},
    Rule{BootVerdict::kInitramfsShell, "Gave up waiting for root"},
    Rule{BootVerdict::kInitramfsShell, "Dropping to a shell"},
    Rule{BootVerdict::kInitramfsShell, "Dropping to debug shell"},
    Rule{BootVerdict::kInitramfsShell, "dracut-initqueue timeout"},
    Rule{BootVerdict::kInitramfsShell, "rdsosreport.txt"},
    Rule{BootVerdict::kInitramfsShell,
         "Entering emergency mode. Exit the shell to continue."},
    // The init system's emergency and rescue modes.
    Rule{BootVerdict::kEmergencyMode, "You are in emergency mode"},
    Rule{BootVerdict::kEmergencyMode, "You are in rescue mode"},
    Rule{BootVerdict::kEmergencyMode, "Welcome to emergency mode"},
    Rule{BootVerdict::kEmergencyMode, "Give root password for maintenance"},
    Rule{BootVerdict::kEmergencyMode, "the root account is locked"},
    Rule{BootVerdict::kEmergencyMode,
         "Dependency failed for Local File Systems"},
    Rule{BootVerdict::kEmergencyMode, "Dependency failed for local-fs.target"},
    Rule{BootVerdict::kEmergencyMode, "Reached target Emergency Mode"},
    Rule{BootVerdict::kEmergencyMode, "Reached target emergency.target"},
    Rule{BootVerdict::kEmergencyMode, "Reached target Rescue Mode"},
    Rule{BootVerdict::kEmergencyMode, "Reached target rescue.target"},
    // Came up: init reached its normal target, or started the first-boot
    // stage (rc.local, which runs the staged first-boot script). Deciding at
    // that start means the check never waits for the script's initramfs
    // rebuild; the overlay it would write to is thrown away with the run.
    Rule{BootVerdict::kCameUp, "Reached target Multi-User System"},
    Rule{BootVerdict::kCameUp, "Reached target multi-user.target"},
    Rule{BootVerdict::kCameUp, "Reached target Graphical Interface"},
    Rule{BootVerdict::kCameUp, "Reached target graphical.target"},
    Rule{BootVerdict::kCameUp, "Starting rc-local.service"},
    Rule{BootVerdict::kCameUp, "rc.local Compatibility"},
};

// GRUB's "error: file `/boot/vmlinuz' not found." (older releases quote
// with a backquote, newer ones with a plain quote).
bool GrubFileNotFound(std::string_view line) {
  size_t at = line.find("error: file ");
  return at != std::string_view::npos &&
         line.find("not found", at) != std::string_view::npos;
}

// "<hostname> login:" as a getty prints it.
bool LoginPrompt(std::string_view line) {
  line = Trim(line);
  constexpr std::string_view kLogin = " login:";
  if (line.size() <= kLogin.size() || !line.ends_with(kLogin)) return false;
  std::string_view host = line.substr(0, line.size() - kLogin.size());
  return host.find_first_of(" \t") == std::string_view::npos;
}

BootDecision Decided(BootVerdict v, std::string_view line) {
  return {v, std::string(VerdictName(v)) + ": " + std::string(Trim(line))};
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// "($root)/boot/vmlinuz" and "(hd0,msdos1)/vmlinuz" name a file on a device;
// the check reads it from the file system that holds the configuration.
std::string StripDevice(std::string_view path) {
  if (path.starts_with("(")) {
    size_t close = path.find(')');
    if (close != std::string_view::npos) path.remove_prefix(close + 1);
  }
  return std::string(path);
}

std::string Unquote(std::string_view s) {
  s = Trim(s);
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') &&
      s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  return std::string(s);
}

}  // namespace

Result<BootCheckMode> ParseBootCheckMode(std::string_view text) {
  if (text == "off") return BootCheckMode::kOff;
  if (text == "report") return BootCheckMode::kReport;
  if (text == "require") return BootCheckMode::kRequire;
  return Error("boot-check \"" + std::string(text) +
                   "\" is not one of \"off\", \"report\", \"require\"",
               Errc::kInvalid);
}

std::string_view VerdictName(BootVerdict v) {
  switch (v) {
    case BootVerdict::kUndecided:
      return "undecided";
    case BootVerdict::kCameUp:
      return "came up";
    case BootVerdict::kNoBootCode:
      return "no boot code";
    case BootVerdict::kBootLoaderStopped:
      return "boot loader stopped";
    case BootVerdict::kKernelPanic:
      return "kernel panic";
    case BootVerdict::kInitramfsShell:
      return "initramfs emergency shell";
    case BootVerdict::kEmergencyMode:
      return "init system emergency mode";
    case BootVerdict::kTimedOut:
      return "no decision in time";
    case BootVerdict::kNotChecked:
      return "not checked";
  }
  return "undecided";
}

std::vector<std::string> ConsoleLines(std::string_view raw) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == 0x1b) {
      // ESC [ params final, ESC ] ... BEL/ST, or ESC and one byte.
      if (i + 1 < raw.size() && raw[i + 1] == '[') {
        i += 2;
        while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7e)) ++i;
      } else if (i + 1 < raw.size() && raw[i + 1] == ']') {
        i += 2;
        while (i < raw.size() && raw[i] != '\a' &&
               !(raw[i] == 0x1b && i + 1 < raw.size() && raw[i + 1] == '\\'))
          ++i;
        if (i < raw.size() && raw[i] == 0x1b) ++i;
      } else if (i + 1 < raw.size() && raw[i + 1] >= 0x20 &&
                 raw[i + 1] < 0x7f) {
        ++i;  // a two-byte sequence such as ESC c (reset)
      }
      // Anything else: only the ESC goes (systemd's ellipsis can cut a
      // sequence in two, leaving ESC before a UTF-8 byte).
      continue;
    }
    if (c == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (c == '\t' || c >= 0x20) cur.push_back(static_cast<char>(c));
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

BootDecision DecideLine(std::string_view line) {
  for (const Rule& rule : kRules) {
    if (rule.verdict == BootVerdict::kCameUp) break;
    if (Has(line, rule.text)) return Decided(rule.verdict, line);
  }
  if (GrubFileNotFound(line) || Trim(line).starts_with("grub>") ||
      Trim(line) == "grub>") {
    return Decided(BootVerdict::kBootLoaderStopped, line);
  }
  if (Trim(line).starts_with("(initramfs)")) {
    return Decided(BootVerdict::kInitramfsShell, line);
  }
  for (const Rule& rule : kRules) {
    if (rule.verdict == BootVerdict::kCameUp && Has(line, rule.text))
      return Decided(rule.verdict, line);
  }
  if (LoginPrompt(line)) return Decided(BootVerdict::kCameUp, line);
  return {};
}

BootDecision DecideConsole(std::string_view raw) {
  for (const std::string& line : ConsoleLines(raw)) {
    BootDecision d = DecideLine(line);
    if (d.verdict != BootVerdict::kUndecided) return d;
  }
  return {};
}

BootDecision DecideAtBound(std::string_view raw, int64_t seconds) {
  std::string last;
  for (const std::string& line : ConsoleLines(raw)) {
    if (!Trim(line).empty()) last = std::string(Trim(line));
  }
  // The firmware's serial console flushes lazily: when the boot sector
  // it jumped into never returns, its line may stop short of the dots.
  static constexpr std::string_view kBooting = "Booting from Hard Disk...";
  if (last.starts_with(kBooting.substr(0, 17)) &&
      (last.starts_with(kBooting) || kBooting.starts_with(last))) {
    return {BootVerdict::kNoBootCode,
            "no boot code: nothing after \"" + last + "\""};
  }
  std::string reason = "no decision within " + std::to_string(seconds) + " s";
  if (last.empty()) {
    reason += " (the console stayed silent)";
  } else {
    reason += " (last console line: \"" + last + "\")";
  }
  return {BootVerdict::kTimedOut, reason};
}

std::string LastConsoleLines(std::string_view raw, size_t n) {
  std::vector<std::string> lines;
  for (std::string& line : ConsoleLines(raw)) {
    if (!Trim(line).empty()) lines.push_back(std::move(line));
  }
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<BootEntry> DefaultBootEntry(std::string_view cfg) {
  std::optional<BootEntry> entry;
  auto done = [&]() { return entry && !entry->kernel.empty(); };
  size_t pos = 0;
  while (pos <= cfg.size()) {
    size_t nl = cfg.find('\n', pos);
    if (nl == std::string_view::npos) nl = cfg.size();
    std::string_view line = Trim(cfg.substr(pos, nl - pos));
    pos = nl + 1;
    std::vector<std::string_view> w = Words(line);
    if (w.empty() || w[0].starts_with("#")) continue;
    const std::string_view cmd = w[0];
    if (cmd == "menuentry" || cmd == "title") {
      if (done()) break;
      entry = BootEntry{};
      if (cmd == "title") {
        entry->title = std::string(Trim(line.substr(5)));
      } else if (w.size() > 1) {
        // menuentry 'Debian GNU/Linux' --class ... {
        std::string_view rest = Trim(line.substr(9));
        char q = rest.empty() ? 0 : rest.front();
        size_t end = (q == '\'' || q == '"') ? rest.find(q, 1)
                                             : rest.find_first_of(" \t{");
        entry->title = Unquote(rest.substr(
            0, end == std::string_view::npos ? rest.size() : end + 1));
      }
      continue;
    }
    if (!entry) continue;
    if (cmd == "}" && done()) break;
    if ((cmd == "linux" || cmd == "linux16" || cmd == "linuxefi" ||
         cmd == "kernel") &&
        w.size() > 1 && entry->kernel.empty()) {
      entry->kernel = StripDevice(w[1]);
      std::string args;
      for (size_t i = 2; i < w.size(); ++i) {
        if (!args.empty()) args += ' ';
        args += std::string(w[i]);
      }
      entry->cmdline = args;
    } else if ((cmd == "initrd" || cmd == "initrd16" || cmd == "initrdefi") &&
               w.size() > 1) {
      // Early microcode images come first; the initramfs is the last one.
      entry->initrd = StripDevice(w.back());
    }
  }
  if (!done()) return Error("no boot entry with a kernel", Errc::kNotFound);
  return *entry;
}

std::string CheckCmdline(std::string_view cmdline) {
  std::string out(Trim(cmdline));
  if (!out.empty()) out += ' ';
  out += "console=ttyS0,115200 systemd.show_status=1";
  return out;
}

bool KernelRunning(std::string_view registers) {
  size_t at = registers.find("RIP=");
  if (at == std::string_view::npos || registers.size() < at + 4 + 16)
    return false;
  std::string hex(registers.substr(at + 4, 16));
  char* end = nullptr;
  unsigned long long rip = std::strtoull(hex.c_str(), &end, 16);
  if (end != hex.c_str() + 16) return false;
  size_t cs = registers.find("CS =");
  if (cs == std::string_view::npos) return false;
  size_t eol = registers.find('\n', cs);
  std::string_view cs_line = registers.substr(
      cs, eol == std::string_view::npos ? std::string_view::npos : eol - cs);
  return Has(cs_line, "CS64") && rip >= 0xffffffff80000000ULL;
}

}  // namespace kestrova::convert
