// The levels search of the quality encoder: which levels it tries, in what
// order, when it gives a trial up and which one it keeps. Where the trials go
// and how the input is read again are the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "encoder/encoding_pipeline.h"

namespace tonepack::internal {

// What one encoding of the whole input came to.
struct PreciseEncoding {
  int32_t levels = 0;
  int32_t filterLength = 0;
  int64_t size = 0;  // bytes, the header included
  int64_t leftToPack = 0;
  Clipping clipping;
  // Over every sample, the squared difference between what the decoder
  // will deliver and the input (when measured).
  uint64_t squaredError = 0;
  // Given up once squaredError passed the limit: the encoding is unfinished.
  bool abandoned = false;
  // Stopped where its stream could no longer be written: unfinished too.
  bool unwritten = false;
};

// How one trial is run: given up as soon as its error passes limit, which
// may be lowered while it runs. With record, the trial prints no marks; it
// notes its error after each chunk instead, so that the marks of the
// one-after-another search can be counted afterwards.
struct TrialControl {
  std::atomic<uint64_t> limit{UINT64_MAX};
  bool record = false;

  // The chunk just run, with the error so far; false when it could not be
  // noted for want of memory.
  bool ChunkDone(uint64_t error);
  int64_t Chunks() const { return chunks; }
  uint64_t ChunkError(int64_t i) const { return chunkErrors.get()[i]; }
  bool Failed() const { return failed; }

 private:
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint64_t, Free> chunkErrors;
  int64_t capacity = 0;
  int64_t chunks = 0;
  bool failed = false;
};

class LevelsSearchHost {
 public:
  virtual ~LevelsSearchHost() = default;
  // Encodes the whole input afresh with levels into its own trial, measured
  // and given up as described by control; false on a failure. With
  // parallel searches, trials of different levels run at once on separate
  // threads.
  virtual bool EncodeTrial(int32_t levels, TrialControl& control, PreciseEncoding* e) = 0;
  // The trial of these levels ran to the end and is the new best; false on
  // a failure.
  virtual bool KeepTrial(int32_t levels) = 0;
  // The trial of these levels is not kept.
  virtual void DropTrial(int32_t levels) = 0;
  // Before trials run side by side, on the calling thread: makes what the
  // trial of these levels, run under control, needs (its file, say); false,
  // having said why, on a failure.
  virtual bool PrepareTrial(int32_t levels, TrialControl& control) {
    (void)levels;
    (void)control;
    return true;
  }
  // Once every trial side by side is prepared: *shared when they now share
  // one reading of the input and one bank, which FeedTrials feeds while
  // they run (each still packed in EncodeTrial); false, having said why, on
  // a failure.
  virtual bool ShareTrials(bool* shared) {
    *shared = false;
    return true;
  }
  // With shared trials, on the searching thread while they run on theirs.
  virtual void FeedTrials() {}
  // The marks the trials run one after another would have printed, after a
  // parallel search.
  virtual void PrintMarks(int64_t count) { (void)count; }
};

// The levels the search tries, in its order.
inline constexpr int kSearchTrials = 4;
inline constexpr int32_t kSearchedLevels[kSearchTrials] = {4, 5, 6, 7};

// Tries 4, 5, 6 and 7 levels and keeps the one whose decoded output is
// closest to the input, the larger levels on a tie, in *best. With
// parallel the four run at once, each given up once its error passes that
// of a finished trial of fewer levels; the trial kept, its file and the
// marks are those of the trials run one after another, as they are run when no
// four threads can be had. False when the host failed.
bool SearchLevels(LevelsSearchHost& host, PreciseEncoding* best, bool parallel = false);

}  // namespace tonepack::internal
