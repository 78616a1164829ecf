// Reading the input a chunk at a time, as every pass over it does: each
// read is of kEncodingChunk samples but the last, since a damaged file may
// deliver less in one read than the next would, and the passes must see the
// same samples.
#pragma once

#include <algorithm>
#include <cstdint>

#include "encoder/encoding_pipeline.h"
#include "io/sound_file.h"

namespace tonepack::internal {

class ChunkReader {
 public:
  ChunkReader(SoundFile& input, int64_t samples) : input(input), samples(samples) {}

  // The samples of the next chunk; 0 once every one is read.
  int32_t Next() const {
    return static_cast<int32_t>(std::min<int64_t>(kEncodingChunk, samples - at));
  }
  // Where the next chunk starts.
  int64_t At() const { return at; }
  // Reads the next chunk into to, with room for Next() samples.
  void ReadTo(int16_t* to) {
    const int32_t n = Next();
    input.Read(to, n);
    at += n;
  }
  // Passes over the next chunk; scratch has room for Next() samples.
  void Skip(int16_t* scratch) {
    const int32_t n = Next();
    input.Skip(scratch, n);
    at += n;
  }

 private:
  SoundFile& input;
  int64_t samples;
  int64_t at = 0;
};

}  // namespace tonepack::internal
