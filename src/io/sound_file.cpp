#include "io/sound_file.h"

#include <strings.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "io/acm_sound_file.h"
#include "io/wav_sound_file.h"
#include "platform/platform.h"

namespace tonepack::internal {

namespace {
}  // namespace

SoundFile::SoundFile(const char* p) {
  const size_t n = std::strlen(p) + 1;
  path.reset(new (std::nothrow) char[n]);
  if (path) std::memcpy(path.get(), p, n);
}

SoundFile::~SoundFile() = default;

bool SoundFile::SetLocation(const char* where) {
  const size_t n = std::strlen(where) + 1;
  location.reset(new (std::nothrow) char[n]);
  if (location) std::memcpy(location.get(), where, n);
  return location != nullptr;
}

bool SoundFile::Open() { return OpenFile(true); }

RawSoundFile::RawSoundFile(const char* p, int bits) : SoundFile(p) {
  is16Bit = bits == 16 ? 1 : 0;
}

SoundFileType RawSoundFile::Type() const {
  return is16Bit ? SoundFileType::Raw16 : SoundFileType::Raw8;
}

bool SoundFile::OpenForReading(bool report) {
  std::FILE* opened = nullptr;
  if (opener != nullptr) {
    file = opener(openerContext);
  } else if ((opened = platform::OpenFile(location ? location.get() : path.get(), "rb"))) {
    file = InputStream::OverFile(opened);
  }
  if (!file) {
    if (opened != nullptr) {
      ReportNoMemory();  // the file opened, its stream could not be made
    } else if (report) {
      ReportSystemError(path.get());
    }
    return false;
  }
  platform::FileStatus info;
  if (file->Descriptor() >= 0 && platform::StatusOfDescriptor(file->Descriptor(), &info) &&
      info.kind == platform::FileKind::kDirectory) {
    errno = EISDIR;
    if (report) ReportSystemError(path.get());
    return false;
  }
  return true;
}

bool RawSoundFile::OpenAndMeasure(bool report, int64_t* size) {
  if (!OpenForReading(report)) return false;
  if (file->Seek(0, SEEK_END) != 0) {
    // A stream over a caller's source without a size has no end to find.
    if (opener != nullptr && errno == ESPIPE && !file->Failed()) {
      *size = -1;
      return true;
    }
    if (report) ReportSystemError(path.get());
    return false;
  }
  const int64_t end = file->Tell();
  if (end < 0 || file->Seek(0, SEEK_SET) != 0) {
    if (report) ReportSystemError(path.get());
    return false;
  }
  *size = end;
  return true;
}

bool RawSoundFile::OpenFile(bool report) {
  int64_t size = 0;
  if (!OpenAndMeasure(report, &size)) return false;
  // Headerless samples are counted by the size alone.
  if (size < 0) {
    errno = ESPIPE;
    if (report) ReportSystemError(path.get());
    return false;
  }
  return TakeDataBytes(size);
}

bool RawSoundFile::TakeDataBytes(int64_t bytes) {
  const int64_t count = is16Bit ? bytes / 2 : bytes;
  if (count > INT32_MAX) {
    ReportFailure(Failure::Content, "File too large", path.get());
    return false;
  }
  sampleCount = static_cast<int32_t>(count);
  samplesLeft = sampleCount;
  return true;
}

int RawSoundFile::Read(int16_t* buffer, int count) {
  if (count <= 0) return 0;
  const int n = samplesLeft > 0 ? (count < samplesLeft ? count : samplesLeft) : 0;
  int got = 0;
  if (n > 0 && file) {
    got = static_cast<int>(file->Read(buffer, is16Bit ? 2 : 1, static_cast<size_t>(n)));
    if (is16Bit) {
      if constexpr (std::endian::native == std::endian::big) {
        for (int i = 0; i < got; ++i) {
          const auto u = static_cast<uint16_t>(buffer[i]);
          buffer[i] = static_cast<int16_t>((u >> 8) | (u << 8));
        }
      }
    } else {
      // Widen in place from the last byte down, so no byte is overwritten
      // before it is read: b becomes (b - 128) * 256.
      const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
      for (int i = got - 1; i >= 0; --i) {
        buffer[i] = static_cast<int16_t>((bytes[i] - 128) * 256);
      }
    }
  }
  std::memset(buffer + got, 0, sizeof(int16_t) * static_cast<size_t>(count - got));
  // A short read means the data has ended (end of file or a read error):
  // no caller should wait for samples that cannot come.
  samplesLeft = got < n ? 0 : samplesLeft - got;
  return got;
}

void RawSoundFile::Skip(int16_t* scratch, int count) {
  const int n = samplesLeft > 0 ? (count < samplesLeft ? count : samplesLeft) : 0;
  // Past the end of a shorter file the next read finds nothing, as after
  // reading to that end; a stream that cannot seek is read.
  if (n > 0 && file && file->Seek(static_cast<int64_t>(n) * (is16Bit ? 2 : 1), SEEK_CUR) == 0) {
    samplesLeft -= n;
    return;
  }
  Read(scratch, count);
}

bool RawSoundFile::Seek(int32_t sample) {
  InputStream* f = file.get();
  if (sample < 0 || sample > sampleCount || f == nullptr || f->Failed()) return false;
  const int64_t was = f->Tell();
  const int64_t byte = dataStart + int64_t{sample} * (is16Bit ? 2 : 1);
  // The byte before the position read, so that data that ends before it
  // (a source shorter than its size said) is found here, not by the reads.
  const int64_t from = sample > 0 ? byte - 1 : byte;
  if (was < 0 || f->Seek(from, SEEK_SET) != 0) return false;
  if (from < byte && f->GetByte() == EOF) {
    if (!f->Failed()) f->Seek(was, SEEK_SET);
    return false;
  }
  samplesLeft = sampleCount - sample;
  return true;
}

namespace {

using Maker = SoundFile* (*)(const char* path);

SoundFile* MakeRaw8(const char* path) { return new (std::nothrow) RawSoundFile(path, 8); }
SoundFile* MakeRaw16(const char* path) { return new (std::nothrow) RawSoundFile(path, 16); }
SoundFile* MakeWav(const char* path) { return new (std::nothrow) WavSoundFile(path); }
SoundFile* MakeAcm(const char* path) { return new (std::nothrow) AcmSoundFile(path); }

// Indexed by SoundFileType; Auto has no reader of its own.
constexpr Maker kMakers[] = {nullptr, MakeRaw8, MakeRaw16, MakeWav, MakeAcm};
constexpr SoundFileType kDetectionOrder[] = {SoundFileType::Wav, SoundFileType::Acm, SoundFileType::Raw16};

// Where a reader opens its file: a path, or a stream opener.
struct Origin {
  const char* location = nullptr;
  SoundFile::StreamOpener opener = nullptr;
  void* context = nullptr;
};

SoundFilePtr Make(SoundFileType type, const char* path, const Origin& origin) {
  SoundFilePtr f(kMakers[static_cast<int>(type)](path));
  if (!f || f->Path() == nullptr ||
      (origin.location != nullptr && !f->SetLocation(origin.location))) {
    ReportNoMemory();
    return nullptr;
  }
  if (origin.opener != nullptr) f->SetOpener(origin.opener, origin.context);
  return f;
}

SoundFile* Open(const char* path, SoundFileType type, const Origin& origin) {
  if (path == nullptr || type < SoundFileType::Auto || type > SoundFileType::Acm) return nullptr;
  if (type != SoundFileType::Auto) {
    SoundFilePtr f = Make(type, path, origin);
    if (!f) return nullptr;
    if (!f->Open()) {
      // The reader's own line tells what it found; this one why.
      if (f->StreamFailed()) ReportSystemError(path);
      return nullptr;
    }
    return f.release();
  }
  for (SoundFileType attempt : kDetectionOrder) {
    SoundFilePtr f = Make(attempt, path, origin);
    if (!f) continue;
    const bool opened = f->OpenFile(false);
    // What a failed read left says nothing of the file's kind, and the
    // next reader would find no better.
    if (f->StreamFailed()) {
      ReportSystemError(path);
      return nullptr;
    }
    if (opened) return f.release();
    // A RIFF WAVE or ACM file that its reader refuses has been named as
    // such; reading its header as raw samples would report nonsense as
    // success.
    if (f->Refused()) return nullptr;
  }
  return nullptr;
}

}  // namespace

SoundFile* OpenSoundFile(const char* path, SoundFileType type, const char* location) {
  return Open(path, type, Origin{location});
}

SoundFile* OpenSoundStream(const char* name, SoundFileType type, SoundFile::StreamOpener opener,
                           void* context) {
  return Open(name, type, Origin{nullptr, opener, context});
}

}  // namespace tonepack::internal
