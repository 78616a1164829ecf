// Integer inverse subband transform of ACM blocks: turns a block of
// 2^levels columns of amplitudes, in place, into 2^levels x subblocks values
// that become samples after an arithmetic shift right by levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace tonepack::internal {

class SubbandSynthesis {
 public:
  // Stores levels (0..15); allocates nothing.
  explicit SubbandSynthesis(int levels);
  virtual ~SubbandSynthesis();
  SubbandSynthesis(const SubbandSynthesis&) = delete;
  SubbandSynthesis& operator=(const SubbandSynthesis&) = delete;

  // Allocates the zeroed carries (none when levels is 0); false on failure.
  bool Init();

  // Transforms block (2^levels x subblocks values, row-major) in place. Pass
  // l views the block as rows of 2^(levels-l) values and turns every column
  // pair (x, y), with the pair (pe, po) above it, into (x + pe + 2 po,
  // 2 x - y - po). The pairs above the first rows come from the previous
  // block. Arithmetic wraps modulo 2^32.
  void Synthesize(int32_t* block, int subblocks);

  // The carries, all the transform keeps from one block to the next:
  // CarryWords() words to save, and to put back with SetCarries.
  size_t CarryWords() const { return scratchStart; }
  const uint32_t* Carries() const { return carries.get(); }
  void SetCarries(const uint32_t* words) {
    if (scratchStart > 0) std::memcpy(carries.get(), words, sizeof(uint32_t) * scratchStart);
  }

 private:
  int levels;
  int columns;
  // The last pair of inputs of every column of every pass, carried to the
  // next block: pass 1 first, one word per column with the even-row value in
  // the low and the odd-row value in the high 16 bits (pass-1 inputs are
  // amplitudes, so nothing is lost); then each further pass with two words
  // per column, even-row value first. 3 x columns / 2 - 2 words in all,
  // followed in the same allocation by two scratch rows for the pass at work.
  std::unique_ptr<uint32_t[]> carries;
  size_t scratchStart = 0;
  size_t scratchRow = 0;
};

}  // namespace tonepack::internal
