// Opens the coders' protected state to the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/coder.h"

using namespace tonepack::internal;

// Wraps a coder so that tests can set its path and compare its internal state; the inherited
// constructors keep it interchangeable with Base.
template <class Base>
class Exposed : public Base {
 public:
  using Base::Base;
  using Base::delayLines;
  using Base::filterPath;
  using Base::filter_length;
  using Base::highPass;
  using Base::levelTable;
  using Base::lowPass;
  using Base::nodeCount;
  using Base::nodes;
  using Base::normaliser;
  using Base::tapCount;
  using FilterPath = typename Base::FilterPath;

  // Every delay element of every node.
  std::vector<double> Elements() const {
    // Reads the lines as one flat array, tapCount doubles per node, so Init must have succeeded
    // first.
    const auto* first = reinterpret_cast<const double*>(delayLines.get());
    return std::vector<double>(first, first + static_cast<size_t>(nodeCount) * tapCount);
  }
  std::vector<double> LowPass() const { return {lowPass.get(), lowPass.get() + tapCount}; }
  std::vector<double> HighPass() const { return {highPass.get(), highPass.get() + tapCount}; }

  int runs = 0;  // runs that FilterRun took on

 protected:
  // Passes the base's answer on unchanged, so counting doesn't alter the output; a refused run
  // isn't counted.
  bool FilterRun(FilterNode* node, const int32_t* input, int32_t* output, ptrdiff_t stride,
                 int32_t count) override {
    const bool taken = Base::FilterRun(node, input, output, stride, count);
    runs += taken ? 1 : 0;
    return taken;
  }
};
