#include "convert/boot_check/boot_verdict.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>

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
    // UEFI firmware (OVMF): the disk's boot option found no loader (an
    // empty disk, an EFI System Partition without EFI/BOOT/BOOTX64.EFI, a
    // disk with BIOS boot code only). The check's machine has that one disk,
    // no network and a fresh variable store, so the disk is its only boot
    // option before the firmware's own shell, and the first failure decides.
    Rule{BootVerdict::kNoBootCode, "BdsDxe: failed to load Boot"},
    // The firmware's shell is where it ends when every option failed.
    Rule{BootVerdict::kNoBootCode, "UEFI Interactive Shell"},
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

// `search.fs_uuid <uuid> [<var>]` or `search ... --fs-uuid ... <uuid>`:
// the variable it sets ("root" unless named) and the UUID it looks for.
std::optional<std::pair<std::string, std::string>> SearchFsUuid(
    const std::vector<std::string_view>& w) {
  if (w.empty()) return std::nullopt;
  if (w[0] == "search.fs_uuid") {
    if (w.size() < 2) return std::nullopt;
    return std::pair{std::string(w.size() > 2 ? w[2] : "root"),
                     std::string(w[1])};
  }
  if (w[0] != "search") return std::nullopt;
  bool by_uuid = false;
  std::string var = "root";
  std::string uuid;
  for (size_t i = 1; i < w.size(); ++i) {
    std::string_view a = w[i];
    if (a == "--fs-uuid" || a == "-u") {
      by_uuid = true;
    } else if (a.starts_with("--set=")) {
      var = std::string(a.substr(6));
    } else if (!a.starts_with("-") && uuid.empty()) {
      uuid = std::string(a);
    }
  }
  if (!by_uuid || uuid.empty() || var.empty()) return std::nullopt;
  return std::pair{var, uuid};
}

// `value` with GRUB's quotes dropped and `$name` / `${name}` replaced from
// `vars` (names not set stay as they are: a device variable a search set).
std::string ExpandGrubWord(std::string_view value,
                           const std::map<std::string, std::string>& vars) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\'' || c == '"') continue;
    if (c == '$' && i + 1 < value.size()) {
      size_t start = i + 1;
      bool braced = value[start] == '{';
      if (braced) ++start;
      size_t end = start;
      while (end < value.size() &&
             (std::isalnum(static_cast<unsigned char>(value[end])) ||
              value[end] == '_'))
        ++end;
      std::string name(value.substr(start, end - start));
      auto it = vars.find(name);
      if (!name.empty() && it != vars.end() &&
          (!braced || (end < value.size() && value[end] == '}'))) {
        out += it->second;
        i = braced ? end : end - 1;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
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
    } else if (auto search = SearchFsUuid(w);
               search && search->first == "root" && entry->root_uuid.empty()) {
      entry->root_uuid = search->second;
    } else if ((cmd == "initrd" || cmd == "initrd16" || cmd == "initrdefi") &&
               w.size() > 1) {
      // Early microcode images come first; the initramfs is the last one.
      entry->initrd = StripDevice(w.back());
    }
  }
  if (!done()) return Error("no boot entry with a kernel", Errc::kNotFound);
  return *entry;
}

std::optional<GrubHandover> ConfigHandover(std::string_view cfg) {
  std::map<std::string, std::string> vars;      // set name=value
  std::map<std::string, std::string> searched;  // device variable -> UUID
  size_t pos = 0;
  while (pos <= cfg.size()) {
    size_t nl = cfg.find('\n', pos);
    if (nl == std::string_view::npos) nl = cfg.size();
    std::string_view line = Trim(cfg.substr(pos, nl - pos));
    pos = nl + 1;
    std::vector<std::string_view> w = Words(line);
    if (w.empty() || w[0].starts_with("#")) continue;
    if (auto s = SearchFsUuid(w)) {
      searched[s->first] = s->second;
      vars.erase(s->first);
      continue;
    }
    if (w[0] == "set" && w.size() > 1) {
      std::string_view a = w[1];
      size_t eq = a.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string name(a.substr(0, eq));
      vars[name] = ExpandGrubWord(a.substr(eq + 1), vars);
      searched.erase(name);
      continue;
    }
    if (w[0] != "configfile" || w.size() < 2) continue;
    std::string target = ExpandGrubWord(w[1], vars);
    GrubHandover h;
    std::string device = "$root";
    if (target.starts_with("(")) {
      size_t close = target.find(')');
      if (close == std::string::npos) return std::nullopt;
      device = target.substr(1, close - 1);
      target = target.substr(close + 1);
    }
    if (device.starts_with("$")) {
      std::string name = device.substr(1);
      if (name.starts_with("{") && name.ends_with("}"))
        name = name.substr(1, name.size() - 2);
      auto it = searched.find(name);
      if (it != searched.end()) h.uuid = it->second;
    }
    if (!target.starts_with("/")) return std::nullopt;
    h.path = target;
    return h;
  }
  return std::nullopt;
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
