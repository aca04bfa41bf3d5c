// Fuzz target for the readers of tool output and of files found on a copied
// system: dmidecode reports, `fdisk -l` listings, blkid listings and GRUB
// files. Their text comes from whatever the source machine holds, so any
// bytes must be read without crashing. The first input byte picks the
// reader; the checks are the promises each reader makes about its result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/blkid.h"
#include "platform/dmidecode.h"
#include "platform/fdisk_scan.h"
#include "platform/grub.h"

namespace {

namespace platform = kestrova::platform;
using kestrova::fuzz::Check;

bool Within(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void Dmidecode(uint8_t, std::string_view text) {
  auto data = platform::ParseDmidecodeOutput(text);
  if (!data) {
    Check(data.error().text() == "unable to parse 'dmidecode' output",
          "dmidecode error text");
    return;
  }
  Check(!data->empty(), "a parsed report has a record");
  for (const auto& [handle, records] : *data) {
    for (const platform::Record& r : records) {
      Check(r.contains("DMIType") && r.contains("DMISize") &&
                r.contains("DMIName"),
            "every record has its section fields");
    }
  }
}

// The probe's answer comes from the selector byte, so the fuzzer reaches the
// "no GRUB here", "GRUB here" and "probe failed" paths alike.
void Fdisk(uint8_t selector, std::string_view text) {
  const int probe_mode = selector / 4 % 3;
  const std::string usb_disk = selector & 0x80 ? "/dev/sdb" : "";
  platform::BootCandidateProbe probe =
      [probe_mode](const std::string&) -> kestrova::Result<bool> {
    if (probe_mode == 2) return kestrova::Error("probe failed");
    return probe_mode == 1;
  };
  auto scan = platform::ScanFdiskListing(text, usb_disk, probe);
  if (!scan) {
    Check(probe_mode == 2 && scan.error().text() == "probe failed",
          "the scan fails only with the probe's error");
    return;
  }
  Check(scan->boot_type == "BIOS" || scan->boot_type == "UEFI",
        "boot type is BIOS or UEFI");
}

void Blkid(uint8_t, std::string_view text) {
  if (auto dev = platform::FirstDeviceWith(text, "UUID=")) {
    Check(Within(text, *dev), "FirstDeviceWith names a device of the listing");
  }
  if (auto dev = platform::EfiPartitionFromBlkid(text)) {
    Check(Within(text, *dev), "the EFI partition is a device of the listing");
  }
  const std::string usb = platform::UsbDiskFromBlkid(text);
  Check(Within(text, usb), "the USB disk is a prefix of a listed device");
  const std::string filtered =
      platform::FilterBlkidListing(text, {"/dev/sda", "/dev/loop3", usb});
  Check(filtered.size() <= text.size() + 1, "filtering only drops lines");
}

void Grub(uint8_t, std::string_view text) {
  const platform::UefiGrubSearch search = platform::ParseUefiGrubCfg(text);
  Check(Within(text, search.uuid), "the search UUID comes from the file");
  Check(!search.plain_search || !search.uuid.empty(),
        "plain search only with a UUID");

  platform::GrubBootEntry entry;
  platform::ParseGrubCfgBootLine(text, &entry);
  platform::ParseGrubEnv(text, &entry);
  Check(entry.root_prefix.empty() || entry.root_prefix == "root=" ||
            entry.root_prefix == "root=UUID=" ||
            entry.root_prefix == "root=LABEL=",
        "root prefix is one of the three forms");
  Check(Within(text, entry.kernel) && Within(text, entry.root),
        "kernel and root come from the file");
}

using Reader = void (*)(uint8_t, std::string_view);
constexpr Reader kReaders[] = {Dmidecode, Fdisk, Blkid, Grub};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kReaders[data[0] % 4](
      data[0],
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
