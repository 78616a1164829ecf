// Decoding an ACM file as the reader does, stopping short of the reader's
// last step, so that tests can see a sample that would wrap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct Synthesised {
  int levels = 0;
  // Every block of the file unpacked and synthesised, before the shift by
  // levels and the reduction to 16 bits; empty when the file cannot be read.
  std::vector<int32_t> values;
  // Values whose sample (value >> levels) leaves -32768 .. 32767, over the
  // first count values (the samples the reader delivers).
  int WrappedSamples(size_t count) const;
};

Synthesised SynthesiseAcmFile(const std::string& path);

}  // namespace testing_support
