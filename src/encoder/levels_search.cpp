#include "encoder/levels_search.h"

namespace tonepack::internal {

bool SearchLevels(LevelsSearchHost& host, PreciseEncoding* best) {
  // Fewer levels usually decode closer and cost less, so they go first: a
  // later try is then mostly given up part way, as soon as its error passes
  // the best one's.
  uint64_t limit = UINT64_MAX;
  for (const int32_t levels : {4, 5, 6, 7}) {
    PreciseEncoding e;
    if (!host.EncodeTry(levels, limit, &e)) return false;
    if (e.abandoned) {
      host.DropTry();
      continue;
    }
    // A try that ran to the end never passed the best one's error, so it is
    // the new best: on a tie the later, larger levels win.
    if (!host.KeepTry()) return false;
    *best = e;
    limit = e.squaredError;
  }
  return true;
}

}  // namespace tonepack::internal
