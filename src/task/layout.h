// Volume layout: how each target disk is labelled and partitioned, as exact
// partition-tool argument vectors. Task::SetupVolumes (layout.cc) runs them;
// the builders below are pure so the sequences can be checked without disks.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kestrova::task {

// A size strictly below this gets an msdos label, otherwise gpt (2 TiB).
inline constexpr int64_t kLabelLimit = int64_t{1} << 41;

// The largest disk Linux can address (its size is a signed 64-bit byte
// offset; a gpt label could describe more). The volumes laid out on one disk
// must add up to no more.
inline constexpr int64_t kMaxDiskSize = std::numeric_limits<int64_t>::max();

// The smallest whole number of MiB not below `capacity` bytes, computed in
// double precision the way the stored layouts were always computed.
int64_t MiBSize(int64_t capacity);

// "msdos" below kLabelLimit, "gpt" from it on.
const char* LabelFor(int64_t size);

// Arguments (after the program) of the partition-tool commands.
std::vector<std::string> MklabelArgs(const std::string& dev, int64_t size);
// `fs_type` empty leaves the file-system type out ("mkpart primary <start>
// <end>").
std::vector<std::string> MkpartArgs(const std::string& dev,
                                    const std::string& fs_type,
                                    const std::string& start,
                                    const std::string& end);
std::vector<std::string> SetBootArgs(const std::string& dev);

// "<n>MiB".
std::string MiB(int64_t n);

}  // namespace kestrova::task
