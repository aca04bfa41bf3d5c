// RunControl: how the owner of a conversion run stops it. A stop is
// cooperative between steps (the driver looks before each step that would
// change the target) and immediate inside the virtio step and the
// appliance, which register here while they run: Stop kills the tool (and
// every process it started) or the appliance, and the run then drops its
// overlays. The overlay's commit is
// never registered, so a commit under way always finishes.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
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

  // Marks the run's commit of its overlays under way for the guard's life:
  // the service's stop waits for it (a half-written target is neither the
  // source nor the conversion).
  class CommitGuard {
   public:
    explicit CommitGuard(RunControl* control) : control_(control) {
      control_->committing_.store(true);
    }
    ~CommitGuard() { control_->committing_.store(false); }
    CommitGuard(const CommitGuard&) = delete;
    CommitGuard& operator=(const CommitGuard&) = delete;

   private:
    RunControl* control_;
  };
  bool committing() const { return committing_.load(); }

  // Registers `child` as the run's stoppable tool until the guard goes away;
  // kills it at once when the run is already stopping. `child` must outlive
  // the guard.
  class Guard {
   public:
    Guard(RunControl* control, proc::Child* child);
    // The same for anything else that can be ended at once from another
    // thread (the appliance's Kill); `kill` must stay callable while the
    // guard lives.
    Guard(RunControl* control, std::function<void()> kill);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    RunControl* control_;
  };

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<bool> committing_{false};
  std::mutex mu_;
  std::function<void()> kill_;  // guarded by mu_
};

}  // namespace kestrova::convert
