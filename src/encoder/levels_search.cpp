// The levels search: the trials in turn, or side by side on a thread each,
// keeping the one the search in turn keeps.
#include "encoder/levels_search.h"

#include <mutex>
#include <new>
#include <string>

#include "encoder/thread_pool.h"
#include "io/messages.h"

namespace tonepack::internal {

bool TrialControl::ChunkDone(uint64_t error) {
  if (chunks == capacity) {
    const int64_t grown = capacity == 0 ? 64 : 2 * capacity;
    void* more = std::realloc(chunkErrors.get(), sizeof(uint64_t) * static_cast<size_t>(grown));
    if (more == nullptr) {
      failed = true;
      return false;
    }
    chunkErrors.release();
    chunkErrors.reset(static_cast<uint64_t*>(more));
    capacity = grown;
  }
  chunkErrors.get()[chunks++] = error;
  return true;
}

namespace {

// Hands lines collected as text on, one by one; each is ended in place, as
// a copy could fail for want of memory.
void ReportLines(std::string& text) {
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    text[end] = '\0';
    ReportLine(text.c_str() + from);
    from = end + 1;
  }
}

bool SearchInTurn(LevelsSearchHost& host, PreciseEncoding* best) {
  // Fewer levels usually decode closer and cost less, so they go first: a
  // later trial is then mostly given up part way, as soon as its error passes
  // the best one's.
  uint64_t limit = UINT64_MAX;
  for (const int32_t levels : kSearchedLevels) {
    PreciseEncoding e;
    TrialControl control;
    control.limit.store(limit);
    if (!host.EncodeTrial(levels, control, &e)) return false;
    if (e.abandoned) {
      host.DropTrial(levels);
      continue;
    }
    // A trial that ran to the end never passed the best one's error, so it is
    // the new best: on a tie the later, larger levels win.
    if (!host.KeepTrial(levels)) return false;
    *best = e;
    limit = e.squaredError;
  }
  return true;
}

}  // namespace

bool SearchLevels(LevelsSearchHost& host, PreciseEncoding* best, bool parallel) {
  if (!parallel) return SearchInTurn(host, best);
  // One after another, trial k is given up once its error passes the least of
  // the finished trials before it; here each trial is given that limit as soon
  // as a trial before it finishes. Errors only grow, so a trial given up here
  // would have been given up there, and the one kept is the same.
  TrialControl controls[kSearchTrials];
  PreciseEncoding results[kSearchTrials];
  bool ok[kSearchTrials] = {};
  for (TrialControl& c : controls) c.record = true;
  // Each trial's error lines wait, so that only those the search in turn
  // would print are printed, in its order.
  // A line that could not be kept for want of memory is told as that.
  struct Lines {
    std::string text;
    bool lost = false;
  };
  Lines lines[kSearchTrials];
  const auto collect = [](void* user, const char* line) {
    Lines& l = *static_cast<Lines*>(user);
    try {
      l.text += line;
      l.text += '\n';
    } catch (...) {
      l.lost = true;
    }
  };
  std::mutex mutex;
  auto run = [&](int, int i) {
    {
      const MessageSink sink(collect, &lines[i]);
      ok[i] = host.EncodeTrial(kSearchedLevels[i], controls[i], &results[i]);
    }
    if (!ok[i] || results[i].abandoned) return;
    const std::lock_guard<std::mutex> lock(mutex);
    for (int later = i + 1; later < kSearchTrials; ++later) {
      if (results[i].squaredError < controls[later].limit.load()) {
        controls[later].limit.store(results[i].squaredError);
      }
    }
  };
  // Every trial needs a thread of its own, since shared trials wait for each
  // other. Without them all the search runs in turn, which keeps the same
  // trial: they are had before anything is prepared, so nothing is undone.
  ThreadPool threads;
  if (!threads.Start(kSearchTrials, kSearchTrials, run) || threads.Threads() < kSearchTrials) {
    threads.Stop();
    return SearchInTurn(host, best);
  }
  for (int i = 0; i < kSearchTrials; ++i) {
    if (!host.PrepareTrial(kSearchedLevels[i], controls[i])) {
      for (int j = 0; j < i; ++j) host.DropTrial(kSearchedLevels[j]);
      return false;
    }
  }
  bool shared = false;
  if (!host.ShareTrials(&shared)) {
    for (int j = 0; j < kSearchTrials; ++j) host.DropTrial(kSearchedLevels[j]);
    return false;
  }
  for (int i = 0; i < kSearchTrials; ++i) threads.Queue(i);
  if (shared) host.FeedTrials();
  threads.Finish();
  for (int i = 0; i < kSearchTrials; ++i) {
    if (!ok[i] || controls[i].Failed()) {
      for (int j = 0; j <= i; ++j) {
        ReportLines(lines[j].text);
        if (lines[j].lost) ReportNoMemory();
      }
      if (ok[i]) ReportNoMemory();
      for (int j = 0; j < kSearchTrials; ++j) host.DropTrial(kSearchedLevels[j]);
      return false;
    }
  }
  // The search in turn: the limit each trial would have had, the marks it
  // would have printed before it was given up, and the best.
  uint64_t limit = UINT64_MAX;
  int chosen = -1;
  int64_t marks = 0;
  for (int i = 0; i < kSearchTrials; ++i) {
    const TrialControl& c = controls[i];
    const bool finished = !results[i].abandoned && results[i].squaredError <= limit;
    if (finished) {
      marks += c.Chunks();
      chosen = i;
      limit = results[i].squaredError;
    } else {
      // A chunk is marked once every block in it has been packed within
      // the limit.
      int64_t n = 0;
      while (n < c.Chunks() && c.ChunkError(n) <= limit) ++n;
      marks += n;
    }
  }
  host.PrintMarks(marks);
  for (int i = 0; i < kSearchTrials; ++i) {
    if (i != chosen) host.DropTrial(kSearchedLevels[i]);
  }
  if (chosen < 0) return true;
  if (!host.KeepTrial(kSearchedLevels[chosen])) return false;
  *best = results[chosen];
  return true;
}

}  // namespace tonepack::internal
