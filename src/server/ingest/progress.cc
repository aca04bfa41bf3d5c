#include "server/ingest/progress.h"

#include <algorithm>
#include <limits>

namespace kestrova::server::ingest {
namespace {

// Every quantity here comes from a peer or a task file; wide arithmetic keeps
// absurd values from overflowing.
__extension__ typedef __int128 Wide;

int64_t Clamp(Wide v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<int64_t>(v);
}

}  // namespace

ProgressUpdate UpdateProgress(PredictState& state, int64_t AlreadySend,
                              int64_t SnapshotSize, int64_t now,
                              int64_t period) {
  ProgressUpdate u;
  u.sent =
      std::max({AlreadySend, state.MaxAlreadySend, state.LastReceivedSize});
  state.MaxAlreadySend = u.sent;
  // Until the source reports the cycle's size it is 0 and no percentage
  // exists. We say 0 % with no estimate (-1), never 100 %: the conductor
  // waits for 100 % before it asks for the conversion, and an unsized cycle
  // is not finished. What still reaches it, once per period, is the amount
  // sent so far, so it can see the transfer is alive.
  const int64_t progress =
      SnapshotSize > 0 ? Clamp(Wide(u.sent) * 100 / SnapshotSize) : 0;
  const bool raised = state.Progress < progress;
  if (raised) state.Progress = progress;
  // What the task holds was reported when it was reached (or is the 100 of
  // an empty snapshot); a restart may have left it above what `sent` gives.
  u.progress = state.Progress;
  u.duration = Clamp(Wide(now) - state.LastPredictDoneRecordTime);

  if (u.duration < period || u.progress > 99) {
    if (u.progress == 100) {
      state.LastPredictDoneRecordTime = now;
      state.LastReceivedSize = u.sent;
      u.doneTime = 0;
    } else {
      u.doneTime = -1;
    }
    u.report = raised || u.progress == 100;
    return u;
  }

  // Reached only with progress <= 99, so sent < SnapshotSize when the size
  // is known and any estimate made is >= 0. No time passed (a period of 0),
  // no new bytes or fewer bytes than seconds give no rate: no estimate then.
  const Wide speed =
      u.duration > 0 ? (Wide(u.sent) - state.LastReceivedSize) / u.duration : 0;
  u.doneTime = (SnapshotSize > 0 && speed > 0)
                   ? Clamp((Wide(SnapshotSize) - u.sent) / speed)
                   : -1;
  state.LastPredictDoneRecordTime = now;
  state.LastReceivedSize = u.sent;
  u.report = true;
  return u;
}

}  // namespace kestrova::server::ingest
