// Feeds arbitrary bytes to every reader through OpenSoundFile and reads the
// file to its end, checking the Read contract on every call: the return is
// within 0..count, everything after it is zero, samplesLeft drops by exactly
// the return and never below 0. The same bytes are then also read as the
// bit stream behind a valid ACM header whose shape the first bytes choose.
// Both go through the public reader too, from memory: its reads return
// 0..count and write nothing past what they return, the position is what
// they returned, damaged ACM data it reports lies within what was read and
// everything read from there is silence, and seeks back and forth give the
// samples of the reads from the start there.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "io/sound_file.h"
#include "tonepack/tonepack.h"

using namespace tonepack::internal;

namespace {

// A huge declared count must not turn one input into a timeout, nor a huge
// ACM block shape (up to 32768 x 4095 values) into one block that takes
// seconds to decode: such headers get fewer rows per block.
constexpr int64_t kMaxSamplesPerInput = 1 << 13;
constexpr int kMaxChunk = 70000;
constexpr int kMaxAcmBlock = 1 << 15;
constexpr uint32_t kAcmMagic = 0x01032897;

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
  int zeroCounts = 0;
  for (size_t call = 0; f.samplesLeft > 0 && delivered < kMaxSamplesPerInput; ++call) {
    // Chunk sizes vary with the input: 0, 1, odd sizes and the callers' own.
    const uint8_t pick = size > 0 ? data[call % size] : 0;
    static const int kSizes[] = {0, 1, 2, 3, 7, 100, 4095, 4096, 4097, 65536};
    int count = kSizes[pick % 10];
    // Input bytes that all pick 0 would otherwise never get to the end.
    if (count == 0 && ++zeroCounts > 100) count = 4096;
    // Whole-buffer fills and compares: per-element loops here would cost the
    // instrumented run more than the decoding it checks.
    std::memset(buffer.data(), 0x5A, sizeof(int16_t) * (count + 1));
    const int32_t before = f.samplesLeft;
    const int got = f.Read(buffer.data(), count);
    Check(got >= 0 && got <= count, "return out of range");
    // A short read may also end the data early (a file cut off inside it).
    Check(f.samplesLeft == before - got || (got < count && f.samplesLeft == 0),
          "samplesLeft not lowered by the return");
    Check(f.samplesLeft >= 0, "samplesLeft below 0");
    static const std::vector<int16_t> zeros(kMaxChunk);
    Check(std::memcmp(buffer.data() + got, zeros.data(), sizeof(int16_t) * (count - got)) == 0,
          "no zero fill");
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

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Rows per block for levels, at most subblocks, keeping the block in bounds.
int CappedSubblocks(int levels, int subblocks) {
  const int most = kMaxAcmBlock >> levels;
  return subblocks > most ? most : subblocks;
}

// Leaves an ACM header with an oversized block with fewer rows.
void CapAcmBlock(std::vector<uint8_t>& bytes) {
  if (bytes.size() < 14 || Le32(bytes.data()) != kAcmMagic) return;
  const int packed = bytes[12] | (bytes[13] << 8);
  const int levels = packed & 0xF;
  PutLe16(&bytes[12], static_cast<uint32_t>(levels | (CappedSubblocks(levels, packed >> 4) << 4)));
}

// A valid ACM header chosen by the first four input bytes (levels, rows,
// sample count), followed by the rest of the input as the bit stream.
std::vector<uint8_t> AcmShaped(const uint8_t* data, size_t size) {
  const int levels = data[0] & 0xF;
  const int subblocks = CappedSubblocks(levels, 1 + (data[1] | (data[2] << 8)) % 4095);
  // Now and then a count far beyond the stream, or none at all.
  const uint32_t count = data[3] < 8 ? 0x7FFFFFFF : data[3] < 16 ? 0 : (data[3] * 997u) % 300000;
  std::vector<uint8_t> file(14);
  PutLe16(&file[0], kAcmMagic & 0xFFFF);
  PutLe16(&file[2], kAcmMagic >> 16);
  PutLe16(&file[4], count & 0xFFFF);
  PutLe16(&file[6], count >> 16);
  PutLe16(&file[8], 2);
  PutLe16(&file[10], 22050);
  PutLe16(&file[12], static_cast<uint32_t>(levels | (subblocks << 4)));
  file.insert(file.end(), data + 4, data + size);
  return file;
}

void ReadThroughTheLibrary(const std::vector<uint8_t>& bytes, tonepack_type type,
                           const uint8_t* data, size_t size) {
  tonepack_reader* r = nullptr;
  if (tonepack_reader_open_memory(&r, bytes.data(), bytes.size(), "fuzz", type, nullptr,
                                  nullptr) != TONEPACK_OK) {
    Check(r == nullptr, "a reader from a failed open");
    return;
  }
  tonepack_info info{};
  Check(tonepack_reader_info(r, &info) == TONEPACK_OK && info.sample_count >= 0, "info");
  static std::vector<int16_t> buffer(kMaxChunk + 1);
  static std::vector<int16_t> first(4096);
  static std::vector<int16_t> all;
  all.clear();
  int64_t total = 0;
  int64_t firstCount = -1;
  for (size_t call = 0; total < kMaxSamplesPerInput; ++call) {
    static const size_t kSizes[] = {1, 3, 4096, 100, 65536, 7, 4097, 2};
    const size_t count = kSizes[(size > 0 ? data[call % size] : 0) % 8];
    std::memset(buffer.data(), 0x5A, sizeof(int16_t) * (count + 1));
    const int64_t got = tonepack_reader_read(r, buffer.data(), count);
    Check(got >= 0 && static_cast<size_t>(got) <= count, "library read out of range");
    Check(buffer[static_cast<size_t>(got)] == 0x5A5A, "library read writes past its return");
    if (firstCount < 0) {
      firstCount = std::min<int64_t>(got, 4096);
      std::memcpy(first.data(), buffer.data(), sizeof(int16_t) * static_cast<size_t>(firstCount));
    }
    total += got;
    all.insert(all.end(), buffer.begin(), buffer.begin() + got);
    Check(tonepack_reader_tell(r) == total && total <= info.sample_count, "library position");
    if (static_cast<size_t>(got) < count) break;
  }
  int64_t damaged = -1;
  if (tonepack_reader_damage(r, &damaged) != 0) {
    Check(damaged >= 0 && damaged <= total, "damage reported beyond the reads");
    Check(std::all_of(all.begin() + damaged, all.end(), [](int16_t v) { return v == 0; }),
          "sound after the damage");
  } else {
    Check(damaged == -1, "no damage, yet a position");
  }
  // Seeks here and there, back and forth, each read on from against the
  // reads from the start.
  for (size_t i = 0; i < 8 && total > 0; ++i) {
    const size_t at = size > 0 ? (7 * i) % size : 0;
    const uint32_t pick = size >= 4 && at + 4 <= size ? Le32(data + at) : static_cast<uint32_t>(i);
    const int64_t to = static_cast<int64_t>(pick % static_cast<uint32_t>(total + 1));
    Check(tonepack_reader_seek(r, to) == TONEPACK_OK && tonepack_reader_tell(r) == to,
          "a seek within the samples read fails");
    const size_t want = static_cast<size_t>(std::min<int64_t>(total - to, 1 + pick % 5000));
    Check(tonepack_reader_read(r, buffer.data(), want) == static_cast<int64_t>(want) &&
              std::memcmp(buffer.data(), all.data() + to, sizeof(int16_t) * want) == 0,
          "a seek gives other samples than the reads from the start");
  }
  if (firstCount > 0 && tonepack_reader_seek(r, 0) == TONEPACK_OK) {
    Check(tonepack_reader_read(r, buffer.data(), static_cast<size_t>(firstCount)) == firstCount &&
              std::memcmp(buffer.data(), first.data(), sizeof(int16_t) * firstCount) == 0,
          "a seek to the start gives other samples");
  }
  tonepack_reader_close(r);
}

bool Store(int fd, const std::vector<uint8_t>& bytes) {
  return ftruncate(fd, 0) == 0 &&
         pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("sound", 0);
  if (fd < 0) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  std::vector<uint8_t> file(data, data + size);
  CapAcmBlock(file);
  if (!Store(fd, file)) return 0;
  for (int type = static_cast<int>(SoundFileType::Auto); type <= static_cast<int>(SoundFileType::Acm);
       ++type) {
    SoundFilePtr f(OpenSoundFile(path, static_cast<SoundFileType>(type)));
    if (f) ReadToEnd(*f, data, size);
    ReadThroughTheLibrary(file, static_cast<tonepack_type>(type), data, size);
  }

  if (size < 4) return 0;
  const std::vector<uint8_t> shaped = AcmShaped(data, size);
  if (!Store(fd, shaped)) return 0;
  SoundFilePtr acm(OpenSoundFile(path, SoundFileType::Acm));
  // The header is valid: only a failed allocation may refuse it.
  if (acm) {
    Check(acm->Type() == SoundFileType::Acm, "ACM file opened as another type");
    ReadToEnd(*acm, data, size);
  }
  ReadThroughTheLibrary(shaped, TONEPACK_TYPE_ACM, data, size);
  return 0;
}
