// Readers of an installed system's GRUB files: the EFI stub configuration,
// the boot entry of grub.cfg and the grubenv block. Pure functions;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::platform {

// What an EFI system partition's grub.cfg says about the boot file system.
struct UefiGrubSearch {
  std::string uuid;  // file-system UUID of the first `search ... root` line;
                     // empty: none
  bool plain_search = false;  // that line's command is exactly "search"
};

// Reads `content` line by line (trimmed, "#" lines skipped): the first line
// beginning "search" and containing "root" that holds a UUID-like piece (more
// than three '-', no "--") gives the result.
UefiGrubSearch ParseUefiGrubCfg(std::string_view content);

// The kernel version and root file system of the installed system.
struct GrubBootEntry {
  std::string kernel;       // text after "vmlinuz-"
  std::string root;         // text after root_prefix
  std::string root_prefix;  // "root=", "root=UUID=" or "root=LABEL="

  bool complete() const { return !kernel.empty() && !root.empty(); }
};

// Fills `entry` from the first grub.cfg line (trimmed, "#" lines skipped)
// that holds "vmlinuz-" and a "root=/dev/", "root=UUID=" or "root=LABEL="
// parameter (the later form in that list decides the prefix).
void ParseGrubCfgBootLine(std::string_view content, GrubBootEntry* entry);

// Fills what `entry` still lacks from a grubenv block: the kernel from the
// text after the first '-' of a "saved_entry" line, the root from any field
// holding the root prefix (updated from each line's root parameter).
void ParseGrubEnv(std::string_view content, GrubBootEntry* entry);

}  // namespace kestrova::platform
