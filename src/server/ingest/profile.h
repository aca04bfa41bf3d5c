// Write-throughput counters shared by every data request of the process, and
// the summary line they produce at a fixed interval.
//
// One Profiles object lives for the whole process (held by the server's
// Services). Thread-safe: every counter is guarded by ProfileMutex; the test
// of the interval, the summary and the restart of the interval are one step
// under that lock, so concurrent writers of any tasks produce one summary per
// interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "log/logger.h"

namespace kestrova::server::ingest {

// Counters of one operation name since the last summary.
struct Profile {
  std::string Name;
  int64_t TotalSize = 0;   // bytes
  int64_t TotalTime = 0;   // nanoseconds
  int64_t Count = 0;       // operations
  int64_t MaxLatency = 0;  // nanoseconds, longest single operation
};

class Profiles {
 public:
  using Clock = std::chrono::steady_clock;

  // The first interval starts at `start` (the process start, normally).
  explicit Profiles(Clock::time_point start = Clock::now())
      : laststatisticloggingtime(start) {}
  Profiles(const Profiles&) = delete;
  Profiles& operator=(const Profiles&) = delete;

  // Adds one sample of `name` (UpdateProfile), then, when more than
  // `interval_s` seconds have passed since the last summary, logs it at info
  // level as "profile" with one field whose key is empty, and restarts the
  // interval at `now`.
  void Record(const std::string& name, int64_t size, int64_t time_ns,
              int32_t interval_s, const log::Logger& logger,
              Clock::time_point now = Clock::now());

  // A copy of the counters; for tests and diagnostics.
  std::map<std::string, Profile> Snapshot() const;

 private:
  friend void UpdateProfile(const std::string& name, int64_t size, int64_t time,
                            Profiles& profiles);
  friend std::string ProfileToString(Profiles& profiles,
                                     int32_t ProfileLoggingInterval);

  void UpdateLocked(const std::string& name, int64_t size, int64_t time);
  std::string SummaryLocked(int32_t interval_s);

  mutable std::mutex ProfileMutex;
  std::map<std::string, Profile> profiles;     // guarded by ProfileMutex
  Clock::time_point laststatisticloggingtime;  // guarded by ProfileMutex
};

// Adds one sample: `size` bytes taking `time` nanoseconds.
void UpdateProfile(const std::string& name, int64_t size, int64_t time,
                   Profiles& profiles);

// The summary of every profile, names in ascending order, for an interval of
// `ProfileLoggingInterval` seconds, e.g. "write count ps 2.000000, avg write
// size 1048576, write avg latency us 2000, write max lanetcy us 9000"; empty
// when nothing was ever recorded. Resets the counters (the names stay).
std::string ProfileToString(Profiles& profiles, int32_t ProfileLoggingInterval);

}  // namespace kestrova::server::ingest
