// The analysis filter bank of Coder with the values kept in double precision
// from level to level: the same tree of nodes, the same round-robin dealing,
// start-up drop and Delay, and the taps of a CoderD design, but a node hands on
// the accumulated double instead of a truncated integer, and each value is
// rounded to the nearest integer only after the last level. The decoder's
// synthesis then undoes the bank almost exactly.
#pragma once

#include <cstdint>
#include <memory>

#include "analysis/coder.h"
#include "kernels/isa.h"

namespace tonepack::internal {

class PreciseCoder {
 public:
  // design supplies the taps; it is initialised by Init with no levels of its
  // own, so it obtains nothing but the taps. maxCount bounds the count of a
  // Process call. isa is the build of the kernels to run (every build gives
  // the same values), by default the machine's.
  PreciseCoder(std::unique_ptr<CoderD> design, int32_t levels, int32_t maxCount,
               Isa isa = MachineIsa());
  ~PreciseCoder();
  PreciseCoder(const PreciseCoder&) = delete;
  PreciseCoder& operator=(const PreciseCoder&) = delete;

  // Designs the taps and obtains all storage; false at the first failure.
  // design must have been made with levels 0.
  bool Init();
  // After a failed Init: whether the bank's storage could not be had.
  bool OutOfMemory() const { return outOfMemory; }
  // filter_length x (2^levels - 1), as for Coder.
  int32_t Delay() const;
  int32_t FilterLength() const { return design->FilterLength(); }
  // As Coder::Process: count (at most maxCount) samples of the stream in,
  // the values that come out at the front of output, rounded to the nearest
  // integer (halves away from zero) and held to the int32 range.
  int32_t Process(const int16_t* input, int32_t count, int32_t* output);
  // Process, giving the values after every L levels (0 to levels) whose
  // outputs[L] is not null there, and their count in counts[L]: the levels
  // before the last are those of a bank of fewer levels, so its values are
  // exactly those that bank gives.
  void ProcessLevels(const int16_t* input, int32_t count, int32_t* const* outputs,
                     int32_t* counts);
  // Back to the state after Init: every history zero, nothing taken, every
  // level at its first node.
  void Reset();

  // What a node knows of its input stream: its last tapCount - 1 values
  // (zeros before the first) and how many it has taken.
  struct Node {
    double* history;
    int64_t inputCount;
  };

 private:
  // Filters level j's n values in place, node by node, and returns how many
  // it keeps: for the levels wider than gridWidth.
  int32_t FilterLevel(int32_t j, double* values, int32_t n);
  // As FilterLevel, for a level of 1 to gridWidth nodes, the kept values
  // going to the front of out. values must have tapCount - 1 rows of the
  // level's width free before it and the rest of a row after the n values;
  // out room for the n values and the rest of a row.
  int32_t FilterLevelInGrid(int32_t j, double* values, int32_t n, double* out);
  // To the nearest integer, as Process gives them.
  void Round(const double* values, int32_t n, int32_t* output) const;

  std::unique_ptr<CoderD> design;
  int32_t levels;
  int32_t maxCount;
  int32_t tapCount = 0;
  int32_t filterLength = 0;
  Isa isa;
  bool useAvx2 = false;
  bool outOfMemory = false;
  std::unique_ptr<double[]> histories;      // tapCount - 1 per node
  std::unique_ptr<Node[]> nodes;            // level 0's node, level 1's two, ...
  std::unique_ptr<int32_t[]> currentIndex;  // per level, the node taking the next input
  // taps[f][k], four lanes: for four outputs side by side, the first of
  // phase f, tap k of their inputs, whose phases are f - k, f - k + 1, ...
  // (phase 0 takes lowPass, 1 highPass).
  std::unique_ptr<double[]> laneTaps;
  std::unique_ptr<double[]> work;     // maxCount values, with a grid's room around them
  std::unique_ptr<double[]> spare;    // as work: the outputs of a grid
  std::unique_ptr<double[]> results;  // maxCount values: one output per input
  std::unique_ptr<double[]> line;     // a node's history and inputs, maxCount + tapCount
  std::unique_ptr<uint8_t[]> kept;    // maxCount flags: the output is not dropped
  int32_t gridWidth = 0;                // the widest level filtered in its grid
  // taps[pattern][q][k], four lanes: for four nodes whose phases are the
  // bits of pattern, tap k of the output rows r with r & 1 == q.
  std::unique_ptr<double[]> groupTaps;
  std::unique_ptr<const double*[]> gridGroupTaps;  // per group of 4 columns, its table
  std::unique_ptr<Node*[]> gridNodes;  // per column of a grid, its node
};

}  // namespace tonepack::internal
