// Conversion runs: one supervisor knows every run of the service, bounds how
// many convert at once, and stops them when the service stops.
//
// A run is submitted by the AskTransportV2V handler after it set the task's
// IsV2VRunning. It starts at once while fewer than the limit run; otherwise
// it waits its turn in submission order (logged "conversion queued") and
// starts when a run ends (logged "queued conversion starting"); its 300
// notice goes out when it starts. Each run executes DoV2V on a thread of its
// own, which clears IsV2VRunning and sends the 301 before the run counts as
// ended.
//
// Stop (service shutdown): queued runs never start; their tasks' mark is
// cleared and the conductor is sent the 301 failure "conversion interrupted:
// service stopping" (one attempt). Running runs are stopped through their
// RunControl (convert/run_control.h) and send the same 301 themselves, unless
// they had already got past their last stoppable point (a commit under way
// finishes). Stop waits for them up to a deadline.
//
// Thread-safety: Submit and Stop may be called from any thread. A run's
// thread refers to nothing the supervisor's owner owns, so a run that
// outlives a bounded stop cannot touch freed memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "convert/run/context.h"
#include "server/services.h"
#include "task/task.h"

namespace kestrova::server {

namespace internal {
struct SupervisorState;
}  // namespace internal

// The Context of one run of `t`: the service's paths, its runner behind the
// tool directory, the task's logger, the conversion settings.
convert::Context ConversionContext(const Services& services,
                                   std::shared_ptr<task::Task> t);

// Conversions at once for a `max-conversions` value: the value itself when
// positive, else one per GiB of the memory left after the in-flight data
// budget (three quarters of `physical_bytes`), at least 1.
int MaxConversions(int32_t configured, uint64_t physical_bytes);
// This machine's physical memory in bytes (0 when unknown).
uint64_t PhysicalMemoryBytes();

class ConversionSupervisor {
 public:
  // `services` must outlive every Submit call; runs do not use it.
  ConversionSupervisor(const Services* services, int max_runs);
  ~ConversionSupervisor();
  ConversionSupervisor(const ConversionSupervisor&) = delete;
  ConversionSupervisor& operator=(const ConversionSupervisor&) = delete;

  // Starts or queues a run of `t`. Called with t->Mutex held: never takes
  // it. After Stop, the run is refused at once like a queued one.
  void Submit(std::shared_ptr<task::Task> t);

  // How many runs are writing their overlays into their targets right now.
  int CommitsUnderWay() const;

  // Stops every run as described above and waits until all running ones
  // ended or `deadline` passed. Returns true when none is left running.
  bool Stop(std::chrono::steady_clock::time_point deadline);

  int max_runs() const;

 private:
  const Services* services_;
  std::shared_ptr<internal::SupervisorState> state_;
};

}  // namespace kestrova::server
