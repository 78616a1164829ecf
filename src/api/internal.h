// What the public encoder and the comparison take from the public reader.
#pragma once

#include "io/sound_file.h"
#include "tonepack/tonepack.h"

namespace tonepack::internal {

// The reader's source opened afresh, at its start, as the reader opened it;
// none when it cannot be (the reason reported to this thread's sink).
SoundFile* ReopenReaderSource(tonepack_reader* reader);

// True once the reader's file has nothing left to deliver: its data has
// ended, also where it fell short of the sample count, which a read that
// went on after damage cannot tell by its count.
bool ReaderAtEnd(const tonepack_reader* reader);

}  // namespace tonepack::internal
