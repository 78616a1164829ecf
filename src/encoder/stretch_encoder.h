// The plain encoder on several threads. Every value of the bank depends on a
// finite window of input (its delay elements start at zero and take a fixed
// run of products, and each level hands integers to the next), and every
// block of the plain encoder has the same budget and bits of its own. So the
// input is cut into stretches of whole blocks; each is analysed by a bank
// started afresh a window before it, clipped and packed on a worker, and the
// stretches' bit streams are joined in order by shifting. The bytes are
// those of the one-thread loop.
//
// The quality encoder packs every block after the one before it (its guard
// runs the decoder across blocks). The decoder's state after a row depends
// on that row and the one before alone, so the workers analyse, quantise
// and guard each stretch ahead from the state the stretch before leaves
// when its last rows stand as quantised; the stages plugged in take the
// stretches in order on the calling thread and guard one again themselves
// where that state does not hold. Encodings of several levels side
// by side share the workers and one bank of the most levels, whose values
// after fewer levels are those of a bank of fewer; each is packed in order
// on a thread of its own.
//
// The first pass of the quality encoder only measures blocks, so its sums
// are the same however the input is cut: its stretches are every one of
// the input, or groups sampled one in every few, on one thread or many.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "encoder/encoding_pipeline.h"

namespace tonepack::internal {

struct EncodingSettings;
struct LevelPlans;

class StretchEncoder {
 public:
  StretchEncoder();
  ~StretchEncoder();
  StretchEncoder(const StretchEncoder&) = delete;
  StretchEncoder& operator=(const StretchEncoder&) = delete;

  // Whether the encoding of these settings, with a bank of this delay,
  // gains from threads: more than one thread, a block small enough to keep
  // several stretches in memory, and an input of more than one stretch.
  static bool Suits(const EncodingSettings& settings, int32_t delay);
  // The blocks of a stretch, whatever the threads.
  static int64_t StretchBlocks(const EncodingSettings& settings, int32_t delay);

  // One of the quality encodings side by side: its settings (its levels,
  // budget and lambda), the stages that pack and measure it in order, and
  // what sees its progress.
  struct Trial {
    EncodingSettings settings;
    PreciseStages* packing = nullptr;
    EncodingObserver* observer = nullptr;
  };
  static constexpr int kMaxTrials = 4;
  // Whether these encodings of one input (1 to kMaxTrials, the most levels
  // last) can share one bank on threads: each would gain from threads on
  // its own, and their stretches agree.
  static bool CanShare(int count, const Trial* trials);

  // Makes the workers' banks (the caller has made one of the design, so a
  // failure here is for memory) and starts threads workers; out is past the
  // header. With packing, the quality encoder's stages, which pack and
  // measure in order the blocks the workers analysed and quantised;
  // without, the workers pack.
  EncodingFault Start(const EncodingSettings& settings, std::FILE* out,
                      EncodingObserver& observer, PreciseStages* packing = nullptr);
  // The groups the input cuts into for a first pass that samples it: of
  // whole blocks, each at least twice its bank's warm-up.
  static int64_t Groups(const EncodingSettings& settings, int32_t delay);
  // Starts the first pass of the quality encoder under one budget for each
  // of the plans' levels, the settings' levels their most: the workers'
  // bank gives the values of every fewer levels on the way, the workers
  // measure every block of each, and Finish adds what they gathered to the
  // plans. With every above 1, only one group of Groups in every (from the
  // middle of the first every) is measured, coarsely. Coder, having said
  // so, when the bank cannot be made; Memory when memory runs out.
  EncodingFault StartMeasure(const EncodingSettings& settings, const LevelPlans& plans,
                             int64_t every = 1);
  // After Finish of a measure: the blocks of plan i measured.
  int64_t Measured(int i) const;
  // The encodings of CanShare side by side on threads workers (their
  // settings' threads ignored), each packed in order by Consume on a
  // thread of its own while this one feeds them.
  EncodingFault StartTrials(int threads, int count, const Trial* trials);
  // With trials: packs trial i in order, up to its end, on the calling
  // thread; how it ended. Its tally is TrialTally(i).
  EncodingEnd Consume(int i);
  const EncodingTally& TrialTally(int i) const;
  // The next n samples of the count; false once the encoding has ended or
  // when more come than the count.
  bool Feed(const int16_t* samples, int64_t n);
  bool FeedFrom(SoundFile& input);
  // Makes up the count with zeros, waits for every stretch and ends the
  // stream (with trials: until every trial is packed or has ended); Failed
  // when memory ran out on the way.
  EncodingEnd Finish();
  bool Ended() const;
  const EncodingTally& Tally() const;
  // After a complete Finish of an encoding the workers packed: the bytes
  // after the header.
  int64_t Bytes() const;
  // Whether the workers pack the stream (all but the quality encoder),
  // so that Bytes tells its size.
  bool WorkersPack() const;

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace tonepack::internal
