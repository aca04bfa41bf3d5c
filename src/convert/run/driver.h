// DoV2V: the conversion driver. Decides from the task record which steps
// apply (Linux or Windows guest, whole-disk or partition root, separate boot
// partition, boot-partition rebuild), runs them in their fixed order and
// reports the start (300) and the outcome (301) to the conductor.
//
// Runs on its own thread, started by the AskTransportV2V handler after it set
// the task's IsV2VRunning; clears IsV2VRunning on every way out. The real
// steps move that thread into a mount namespace of the run's own, so the
// thread must not be reused for anything else.
#pragma once

#include "convert/run/context.h"
#include "convert/run/steps.h"

namespace kestrova::convert {

// One whole conversion run of ctx.task through `steps`. Never throws; the
// outcome goes to the conductor (through steps.pushMsg) and the log.
void DoV2V(const Context& ctx, Steps& steps);

}  // namespace kestrova::convert
