#include "io/wav_sound_file.h"

#include <algorithm>
#include <climits>
#include <cstring>


namespace tonepack::internal {

namespace {

uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// False when the file ends (or cannot be read) before size bytes: a header
// cut short is as unusable as one with wrong content at that place.
bool ReadFully(InputStream* f, unsigned char* area, size_t size) {
  return f->Read(area, 1, size) == size;
}

}  // namespace

// Printed whatever report says: the file is a WAV file, just not one we read.
bool WavSoundFile::Refuse() {
  ReportFailure(Failure::Content, "Unsupported WAV format", path.get());
  refused = true;
  return false;
}

bool WavSoundFile::OpenFile(bool report) {
  int64_t size = 0;
  if (!OpenAndMeasure(report, &size)) return false;
  InputStream* f = file.get();

  unsigned char riff[12];
  if (!ReadFully(f, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    if (report) ReportFailure(Failure::Content, "Not a WAV file", path.get());
    return false;
  }

  unsigned char chunk[8];
  if (!ReadFully(f, chunk, sizeof chunk)) return Refuse();
  const uint32_t formatSize = Le32(chunk + 4);
  if (std::memcmp(chunk, "fmt ", 4) != 0 || formatSize > 20) return Refuse();

  // Fields beyond a chunk declared shorter than 16 bytes read as 0.
  unsigned char format[20] = {};
  if (!ReadFully(f, format, formatSize)) return Refuse();
  if (Le16(format) != 1) return Refuse();
  // 0 is what a format chunk shorter than 16 bytes reads as; it stays 8-bit.
  const uint16_t bits = Le16(format + 14);
  if (bits != 16 && bits != 8 && bits != 0) return Refuse();
  is16Bit = bits == 16 ? 1 : 0;
  channels = Le16(format + 2);
  rate = Le32(format + 4);

  if (!ReadFully(f, chunk, sizeof chunk)) return Refuse();
  if (std::memcmp(chunk, "fact", 4) == 0) {
    // Seeking past the end is allowed; the header after it then reads short.
    if (f->Seek(static_cast<int64_t>(Le32(chunk + 4)), SEEK_CUR) != 0) return Refuse();
    if (!ReadFully(f, chunk, sizeof chunk)) return Refuse();
  }
  if (std::memcmp(chunk, "data", 4) != 0) return Refuse();

  // Trust the declared size only as far as the file bears it out: a cut-off
  // file, or 0xFFFFFFFF left by a streaming writer, must not promise samples
  // that Read can never deliver.
  dataStart = f->Tell();
  int64_t bytes = Le32(chunk + 4);
  // (A source without a size is taken at its word: its reads end early
  // where its data does.)
  const int64_t present = dataStart < 0 || dataStart > size ? 0 : size - dataStart;
  if (size >= 0 && present < bytes) bytes = present;
  // A streaming writer's "unknown" size (0xFFFFFFFF) counts no more
  // samples than a file can hold.
  if (size < 0) bytes = std::min<int64_t>(bytes, int64_t{INT32_MAX} * (is16Bit ? 2 : 1));
  return TakeDataBytes(bytes);
}

}  // namespace tonepack::internal
