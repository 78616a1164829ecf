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

class PreciseCoder {
 public:
  // design supplies the taps; it is initialised by Init with no levels of its
  // own, so it obtains nothing but the taps. maxCount bounds the count of a
  // Process call.
  PreciseCoder(std::unique_ptr<CoderD> design, int32_t levels, int32_t maxCount);
  ~PreciseCoder();
  PreciseCoder(const PreciseCoder&) = delete;
  PreciseCoder& operator=(const PreciseCoder&) = delete;

  // Designs the taps and obtains all storage; false at the first failure.
  // design must have been made with levels 0.
  bool Init();
  // filter_length x (2^levels - 1), as for Coder.
  int32_t Delay() const;
  int32_t FilterLength() const { return design->FilterLength(); }
  // As Coder::Process: count (at most maxCount) samples of the stream in,
  // the values that come out at the front of output, rounded to the nearest
  // integer (halves away from zero) and held to the int32 range.
  int32_t Process(const int16_t* input, int32_t count, int32_t* output);

 private:
  struct Node {
    double* line;       // capacity doubles; the live window starts at slot
    int32_t slot;
    int32_t phase;      // 0: the next input takes lowPass, 1 highPass
    int64_t inputCount;
  };
  // Adds v's contributions to the node's window and returns its first
  // element, which then leaves the window.
  double Step(Node* node, double v);

  std::unique_ptr<CoderD> design;
  int32_t levels;
  int32_t maxCount;
  int32_t tapCount = 0;
  int32_t filterLength = 0;
  // A node's line is a straight window of tapCount elements that slides along
  // capacity elements and is moved back to the front when it reaches the end,
  // so that the taps are added over consecutive elements.
  int32_t capacity = 0;
  std::unique_ptr<double[]> lines;
  std::unique_ptr<Node[]> nodes;            // level 0's node, level 1's two, ...
  std::unique_ptr<int32_t[]> currentIndex;  // per level, the node taking the next input
  std::unique_ptr<double[]> work;           // maxCount values
};
