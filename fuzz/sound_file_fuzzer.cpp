// Feeds arbitrary bytes to every reader through OpenSoundFile and reads the
// file to its end, checking the Read contract on every call: the return is
// within 0..count, everything after it is zero, samplesLeft drops by exactly
// the return and never below 0.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sound/sound_file.h"

namespace {

// A huge declared count must not turn one input into a timeout.
constexpr int64_t kMaxSamplesPerInput = 1 << 21;
constexpr int kMaxChunk = 70000;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "Read contract broken: %s\n", what);
    std::abort();
  }
}

void ReadToEnd(SoundFile& f, const uint8_t* data, size_t size) {
  Check(f.samplesLeft == f.sampleCount && f.sampleCount >= 0, "counts after open");
  static std::vector<int16_t> buffer(kMaxChunk + 1);
  int64_t delivered = 0;
  int emptyReads = 0;
  for (size_t call = 0; f.samplesLeft > 0 && delivered < kMaxSamplesPerInput; ++call) {
    // Chunk sizes vary with the input: 0, 1, odd sizes and the callers' own.
    const uint8_t pick = size > 0 ? data[call % size] : 0;
    static const int kSizes[] = {0, 1, 2, 3, 7, 100, 4095, 4096, 4097, 65536};
    const int count = kSizes[pick % 10];
    for (int i = 0; i <= count; ++i) buffer[i] = 0x5A5A;
    const int32_t before = f.samplesLeft;
    const int got = f.Read(buffer.data(), count);
    Check(got >= 0 && got <= count, "return out of range");
    // A short read may also end the data early (a file cut off inside it).
    Check(f.samplesLeft == before - got || (got < count && f.samplesLeft == 0),
          "samplesLeft not lowered by the return");
    Check(f.samplesLeft >= 0, "samplesLeft below 0");
    for (int i = got; i < count; ++i) Check(buffer[i] == 0, "no zero fill");
    Check(buffer[count] == 0x5A5A, "write past count");
    delivered += got;
    // A reader may stall for one call (damaged block) but not for ever.
    if (got == 0 && count > 0) {
      Check(++emptyReads < 1000000, "Read never ends");
    }
  }
  for (int i = 0; i < 16; ++i) buffer[i] = 0x5A5A;
  if (f.samplesLeft == 0) {
    Check(f.Read(buffer.data(), 16) == 0, "samples after the end");
    for (int i = 0; i < 16; ++i) Check(buffer[i] == 0, "no zero fill after the end");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("sound", 0);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  for (int type = Auto; type <= Acm; ++type) {
    SoundFilePtr f(OpenSoundFile(path, static_cast<SoundFileType>(type)));
    if (f) ReadToEnd(*f, data, size);
  }
  return 0;
}
