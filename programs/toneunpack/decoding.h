// One run of toneunpack: any supported sound file to a PCM WAV file.
#pragma once

namespace tonepack::internal {

// Returns the exit status: 0 after a completed decoding, 1 when it could not
// be prepared, its output could not be written or (without -k) the input is
// a damaged ACM file, 2 after the usage text or a range message.
int RunUnpacker(int argc, char** argv);

}  // namespace tonepack::internal
