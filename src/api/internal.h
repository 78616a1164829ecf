// What the public encoder takes from the public reader.
#pragma once

#include "io/sound_file.h"
#include "tonepack/tonepack.h"

namespace tonepack::internal {

// The reader's source opened afresh, at its start, as the reader opened it;
// none when it cannot be (the reason reported to this thread's sink).
SoundFile* ReopenReaderSource(tonepack_reader* reader);

}  // namespace tonepack::internal
