/*
 * Accumulates size, time, count and peak latency per operation name and turns them into one
 * summary line. Record adds its sample first and then tests the interval, so the sample that
 * triggers a summary is included in it. The Locked methods take no lock themselves: their callers
 * must already hold ProfileMutex, which is not recursive.
 */
#include "server/ingest/profile.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace kestrova::server::ingest {
namespace {

// Operations per second with six decimals. A zero interval divides to an
// infinity, shown the way the summary has always shown it ("+Inf").
std::string Rate(int64_t count, int32_t interval_s) {
  // Dividing as doubles keeps a zero interval from being an integer division by zero; 20
  // operations over 10 seconds give "2.000000".
  double rate = static_cast<double>(count) / static_cast<double>(interval_s);
  if (std::isinf(rate)) return rate > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:f}", rate);
}

}  // namespace

void Profiles::UpdateLocked(const std::string& name, int64_t size,
                            int64_t time) {
  auto it = profiles.find(name);
  if (it == profiles.end()) {
    profiles.emplace(name, Profile{name, size, time, 1, time});
    return;
  }
  Profile& p = it->second;
  p.TotalSize += size;
  p.TotalTime += time;
  p.Count += 1;
  if (time > p.MaxLatency) p.MaxLatency = time;
}

std::string Profiles::SummaryLocked(int32_t interval_s) {
  std::string out;
  for (auto& [name, p] : profiles) {  // std::map: ascending names
    if (!out.empty()) out += ", ";
    auto it = std::back_inserter(out);
    // Names with no bytes show latency only. The count part ends in its own ", " because a latency
    // part follows in either branch below.
    if (p.TotalSize != 0) {
      if (p.Count != 0) {
        fmt::format_to(it, "{} count ps {}, avg {} size {}, ", name,
                       Rate(p.Count, interval_s), name, p.TotalSize / p.Count);
      } else {
        fmt::format_to(it, "{} count ps 0, avg {} size 0, ", name, name);
      }
    }
    if (p.Count != 0) {
      // Nanoseconds to whole microseconds, truncated: samples of 1000000 and 3000000 ns give
      // 4000000 / (2 * 1000) = 2000 average and 3000 maximum.
      fmt::format_to(it, "{} avg latency us {}, {} max lanetcy us {}", name,
                     p.TotalTime / (p.Count * 1000), name, p.MaxLatency / 1000);
    } else {
      fmt::format_to(it, "{} avg latency us 0, {} max lanetcy us 0", name,
                     name);
    }
    // The entry stays in the map, so a name idle until the next summary is still listed, with zero
    // latencies.
    p.TotalSize = p.TotalTime = p.Count = p.MaxLatency = 0;
  }
  return out;
}

void Profiles::Record(const std::string& name, int64_t size, int64_t time_ns,
                      int32_t interval_s, const log::Logger& logger,
                      Clock::time_point now) {
  std::lock_guard<std::mutex> lock(ProfileMutex);
  UpdateLocked(name, size, time_ns);
  if (now - laststatisticloggingtime > std::chrono::seconds(interval_s)) {
    logger.Info("profile", log::F("", SummaryLocked(interval_s)));
    laststatisticloggingtime = now;
  }
}

std::map<std::string, Profile> Profiles::Snapshot() const {
  std::lock_guard<std::mutex> lock(ProfileMutex);
  return profiles;
}

void UpdateProfile(const std::string& name, int64_t size, int64_t time,
                   Profiles& profiles) {
  std::lock_guard<std::mutex> lock(profiles.ProfileMutex);
  profiles.UpdateLocked(name, size, time);
}

// Clears the counters but leaves the logging time alone, so the next summary from Record covers
// only samples added after this call.
std::string ProfileToString(Profiles& profiles,
                            int32_t ProfileLoggingInterval) {
  std::lock_guard<std::mutex> lock(profiles.ProfileMutex);
  return profiles.SummaryLocked(ProfileLoggingInterval);
}

}  // namespace kestrova::server::ingest
