// RunControl: how the owner of a conversion run stops it. A stop is
// cooperative between steps (the driver looks before each step that would
// change the target) and immediate inside the virtio step, whose tool the
// step registers here while it converts: Stop kills it (and every process it
// started), and the step then drops its overlay. The overlay's commit is
// never registered, so a commit under way always finishes.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>

#include "common/error.h"
#include "proc/runner.h"

namespace kestrova::convert {

// The outcome of a run stopped because the service is stopping.
Error Interrupted();

class RunControl {
 public:
  // Marks the run stopping and kills the registered tool, if any. Repeated
  // calls change nothing more.
  void Stop();
  bool stopping() const { return stopping_.load(); }

  // Registers `child` as the run's stoppable tool until the guard goes away;
  // kills it at once when the run is already stopping. `child` must outlive
  // the guard.
  class Guard {
   public:
    Guard(RunControl* control, proc::Child* child);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    RunControl* control_;
  };

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  proc::Child* child_ = nullptr;  // guarded by mu_
};

}  // namespace kestrova::convert
