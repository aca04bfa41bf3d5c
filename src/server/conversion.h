// Starting a conversion run: builds the run's Context from the service's
// settings and runs the driver with the real steps on a detached thread.
// Nobody waits for a run; shutdown takes off what it left mounted
// (convert/leftovers.h).
#pragma once

#include <memory>

#include "convert/context.h"
#include "server/services.h"
#include "task/task.h"

namespace kestrova::server {

// The Context of one run of `t`: the service's paths, its runner behind the
// tool directory, the task's logger, the conversion settings.
convert::Context ConversionContext(const Services& services,
                                   std::shared_ptr<task::Task> t);

// Starts DoV2V for `t` on its own thread. Does not take t->Mutex (the
// handler holds it).
void StartConversion(const Services& services, std::shared_ptr<task::Task> t);

}  // namespace kestrova::server
