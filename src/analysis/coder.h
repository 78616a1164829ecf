// Subband analysis: a streaming tree of two-band filter nodes. Level 0 has one
// node splitting the samples into a low and a high band; every further level
// splits every band of the level before, so level j has 2^j nodes and the last
// level yields 2^levels bands. A level's input stream is dealt round robin to
// its nodes and every node alternates low and high outputs, so the outputs come
// out interleaved as the rows of an ACM block: each run of 2^levels values is
// one row, one value per subband, and bit b of a value's column is 1 when it
// took the high band at level b.
//
// Every node drops its first filter_length outputs, so the bank swallows Delay()
// values in all; fed Delay() zeros beyond N samples it delivers exactly N.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "format/acm_format.h"

namespace tonepack::internal {

// State of one node. The delay line is circular: the element at offset k from
// currentSlot (wrapping at the end of the line) accumulates the node's output
// k inputs ahead.
struct FilterNode {
  unsigned char* delayLine = nullptr;    // first element of the node's line
  unsigned char* currentSlot = nullptr;  // accumulates the next output
  int32_t slotIndex = 0;                 // of currentSlot, 0 to tapCount - 1
  int64_t inputCount = 0;                // values taken since Reset
  int32_t phase = 0;                     // taps for the next input: 0 low, 1 high
};

// One level: its nodes are consecutive in the node array.
struct FilterLevel {
  FilterNode* firstNode = nullptr;
  int32_t levelWidth = 0;  // 2^j nodes at level j
  FilterNode* currentNode = nullptr;  // takes the level's next input
  int32_t currentIndex = 0;           // of currentNode within the level
};

// The bank's structure and streaming; a delay element is known only by its
// size, the arithmetic belongs to the subclass.
class Coder {
 public:
  static constexpr int32_t kMaxLevels = kAcmMaxLevels;

  virtual ~Coder();

  // Designs the filters and obtains all storage; false at the first failure
  // (a design may have printed why). Called once, before anything else.
  bool Init();
  // filter_length x nodeCount: the values the bank swallows before its first
  // output. Valid after Init, which guarantees it fits.
  int32_t Delay() const;
  // The half length L of the filters and their tap count 2L - 1, valid after
  // Init (design C reads L from its file).
  int32_t FilterLength() const { return filter_length; }
  int32_t Levels() const { return levels; }
  int32_t TapCount() const { return tapCount; }
  // Filters count samples of the stream, continuing where the last call ended.
  // output needs room for count values and is the working space too; returns
  // the number of values at its front.
  int32_t Process(const int16_t* input, int32_t count, int32_t* output);
  // Back to the starting state: delay lines zero, every node at slot 0 with
  // nothing taken and phase 0, every level at its first node.
  void Reset();

 protected:
  Coder(int32_t levels, int32_t filter_length);

  // Size in bytes of one delay-line element.
  virtual size_t ElementSize() const = 0;
  // Fills the taps (and may set filter_length and tapCount); true on success.
  virtual bool DesignFilters() = 0;
  // Adds value's contributions to the node's delay line and returns the
  // element at currentSlot as an integer. Process does the bookkeeping.
  virtual int32_t FilterStep(int32_t value, FilterNode* node) = 0;
  // Filters count values that the node keeps, taken from input[0], input[stride],
  // ... and stored at the same steps from output (which may lie over input, at
  // or before it), with the node's bookkeeping done: the same as FilterStep and
  // Process would do value by value. Returns false, having changed nothing,
  // when the coder has no such faster way; the answer is the same for every
  // node.
  virtual bool FilterRun(FilterNode* node, const int32_t* input, int32_t* output,
                         ptrdiff_t stride, int32_t count);

  int32_t tapCount = 0;  // 2 x filter_length - 1
  int32_t filter_length;
  int32_t levels;
  int32_t nodeCount = 0;  // 2^levels - 1
  // nodeCount x tapCount elements; node i's line begins at element i x tapCount.
  std::unique_ptr<unsigned char[]> delayLines;
  std::unique_ptr<FilterNode[]> nodes;  // level 0's node, level 1's two, ...
  std::unique_ptr<FilterLevel[]> levelTable;

 private:
  // Filters the rest of a level with FilterRun, node by node, when that is safe
  // in place; false, having changed nothing, when it is not.
  bool ProcessLevelInRuns(FilterLevel* level, int32_t* output, int32_t* read, int32_t* write,
                          int32_t n);
  // Room for values in the scratch area; false when it cannot be had.
  bool Scratch(size_t values);

  std::unique_ptr<int32_t[]> scratch;  // a wide level's runs, a row a node
  size_t scratchSize = 0;
};

// Filters with double delay elements and a pair of symmetric tap arrays; design
// D: magnitudes 1, 2, 5, 12, 29, ... (each twice the last plus the one before),
// divided by the sum of the last two.
class CoderD : public Coder {
 public:
  // Which loop filters the values. All give the same results; kPlain is one
  // FilterStep per value in stream order, the others filter whole runs of one
  // node in blocks, kAvx2 with 256-bit vectors.
  enum class FilterPath { kPlain, kPortable, kAvx2 };

  // Runs go in blocks of 4 consecutive inputs of a node, over a window of the
  // line that must hold tapCount + 3 elements.
  static constexpr int kBlock = 4;
  static constexpr int kMaxWindow = 32;

  CoderD(int32_t levels, int32_t filter_length);
  ~CoderD() override;

  // The designed taps, TapCount() of each, valid after Init succeeded.
  const double* LowPassTaps() const { return lowPass.get(); }
  const double* HighPassTaps() const { return highPass.get(); }

 protected:
  size_t ElementSize() const override;
  bool DesignFilters() override;
  int32_t FilterStep(int32_t value, FilterNode* node) override;
  bool FilterRun(FilterNode* node, const int32_t* input, int32_t* output, ptrdiff_t stride,
                 int32_t count) override;

  // Obtains both tap arrays (tapCount doubles each); false when it cannot.
  bool ObtainTaps();
  // The last step of every design: with lowPass[0] (outermost) to
  // lowPass[filter_length - 1] (centre) holding magnitudes, gives them the sign
  // (-1)^(d div 2) at distance d from the centre, mirrors them into the full
  // symmetric filter, divides by normaliser and derives the high-pass, which
  // negates the taps at an odd distance from the centre.
  void CompleteTaps();

  std::unique_ptr<double[]> lowPass;
  std::unique_ptr<double[]> highPass;
  double normaliser = 1.0;

  // The fastest path this machine has, unless changed.
  FilterPath filterPath;

  // blockTaps[p][i][e]: the tap that input i of a block starting at phase p adds
  // to window element e, 0 where it adds nothing. Made by CompleteTaps when
  // tapCount + 3 <= kMaxWindow.
  alignas(32) double blockTaps[2][kBlock][kMaxWindow] = {};
  bool blockTapsReady = false;
  // No sum the bank can form from 16-bit samples leaves the int32 range (the
  // taps' absolute sum, raised to the number of levels, keeps it inside), so
  // block outputs need no saturation. Set by CompleteTaps.
  bool sumsFitInt32 = false;
};

// Design O: magnitudes from a nested recurrence, divided by half the product of
// the two outermost.
class CoderO : public CoderD {
 public:
  CoderO(int32_t levels, int32_t filter_length);

 protected:
  bool DesignFilters() override;
};

// Design C: the magnitudes read from a text file, a count n and then n numbers
// from the outermost tap to the centre (signs ignored), used unnormalised; the
// count becomes filter_length.
class CoderC : public CoderD {
 public:
  // filterFile is referred to, not copied.
  CoderC(int32_t levels, int32_t filter_length, const char* filterFile);
  // The count and magnitudes that a taps file holds, given directly;
  // magnitudes is referred to, not copied.
  CoderC(int32_t levels, const double* magnitudes, int32_t count);

 protected:
  bool DesignFilters() override;
  // The magnitudes into lowPass, and the taps completed; false on a count
  // or value that cannot be used.
  bool TakeMagnitudes(const double* magnitudes, int32_t count);

  const char* filterFile = nullptr;
  const double* magnitudes = nullptr;
  int32_t magnitudeCount = 0;
};

}  // namespace tonepack::internal
