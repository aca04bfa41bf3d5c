/*
 * Connects a stop request to the tool that is running. Stop and Guard share one mutex, so a stop
 * that comes before registration is caught by the guard's constructor and a later one by Stop
 * itself.
 */
#include "convert/run/run_control.h"

namespace kestrova::convert {

Error Interrupted() {
  return Error("conversion interrupted: service stopping");
}

void RunControl::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_.store(true);
  if (kill_) kill_();
}

RunControl::Guard::Guard(RunControl* control, proc::Child* child)
    : Guard(control, [child] { (void)child->Kill(); }) {}

RunControl::Guard::Guard(RunControl* control, std::function<void()> kill)
    : control_(control) {
  std::lock_guard<std::mutex> lock(control_->mu_);
  control_->kill_ = std::move(kill);
  if (control_->stopping_.load()) control_->kill_();
}

RunControl::Guard::~Guard() {
  // Waits for a kill in progress, so the callback cannot run once its guard is gone.
  std::lock_guard<std::mutex> lock(control_->mu_);
  control_->kill_ = nullptr;
}

}  // namespace kestrova::convert
