// Progress and completion-time prediction of a task's transfer cycle.
//
// Pure arithmetic on a copy of the task's fields, so the caller holds the
// task's lock only around the copy in and out. Stateless; safe from any
// thread.
#pragma once

#include <cstdint>

namespace kestrova::server::ingest {

// The task fields the prediction reads and moves on.
struct PredictState {
  int64_t Progress = 0;                   // highest percentage reached
  int64_t LastPredictDoneRecordTime = 0;  // Unix seconds of the last estimate
  int64_t LastReceivedSize = 0;           // amount sent at the last estimate
  int64_t MaxAlreadySend = 0;             // largest AlreadySend of the cycle
};

struct ProgressUpdate {
  // Percentage to report: never below one reported earlier in the cycle.
  int64_t progress = 0;
  // Seconds left: 0 when finished, -1 when no estimate is made, else >= 0.
  int64_t doneTime = -1;
  int64_t duration = 0;  // seconds since the previous estimate
  int64_t sent = 0;      // amount sent to report: the largest of the cycle
  bool report = false;   // tell the conductor
};

// Computes the progress of a request that says the cycle has reached
// `AlreadySend` bytes of `SnapshotSize` at Unix time `now`, with a new
// estimate at most every `period` seconds, and moves `state` on. Requests of
// one cycle run in parallel, so a late one may carry less than one already
// answered: the amount taken is the largest seen in the cycle
// (MaxAlreadySend, and LastReceivedSize after a restart), so neither the
// percentage nor the amount reported goes back and the speed is never
// negative. Never divides by zero and never overflows: where no estimate can
// be made doneTime is -1.
ProgressUpdate UpdateProgress(PredictState& state, int64_t AlreadySend,
                              int64_t SnapshotSize, int64_t now,
                              int64_t period);

}  // namespace kestrova::server::ingest
