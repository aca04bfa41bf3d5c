#include "convert/run/run_control.h"

namespace kestrova::convert {

Error Interrupted() {
  return Error("conversion interrupted: service stopping");
}

void RunControl::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_.store(true);
  if (child_ != nullptr) (void)child_->Kill();
}

RunControl::Guard::Guard(RunControl* control, proc::Child* child)
    : control_(control) {
  std::lock_guard<std::mutex> lock(control_->mu_);
  control_->child_ = child;
  if (control_->stopping_.load()) (void)child->Kill();
}

RunControl::Guard::~Guard() {
  std::lock_guard<std::mutex> lock(control_->mu_);
  control_->child_ = nullptr;
}

}  // namespace kestrova::convert
