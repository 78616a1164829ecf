// The C reader: the library's sound readers behind opaque handles, over a
// path, memory or the caller's functions, with the readers' messages handed
// to the caller instead of printed.
#include <stdio.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "io/acm_sound_file.h"
#include "io/sound_file.h"
#include "tonepack/tonepack.h"
#include "api/internal.h"

using tonepack::internal::AcmSoundFile;
using tonepack::internal::Failure;
using tonepack::internal::MessageSink;
using tonepack::internal::SoundFile;
using tonepack::internal::SoundFileType;

struct tonepack_reader {
  enum class Source { kPath, kMemory, kIo };
  Source source = Source::kPath;
  std::string name;  // the path, or the name given for messages
  const unsigned char* data = nullptr;
  size_t size = 0;
  const tonepack_io* io = nullptr;
  void* ioUser = nullptr;
  SoundFileType type = SoundFileType::Auto;
  std::unique_ptr<SoundFile> file;
  int64_t position = 0;
  tonepack_info info = {};
  int64_t damagedAt = -1;  // the first sample of damaged ACM data the reads met
};

namespace {

// A stream position of its own over memory or the caller's functions, so
// that every open starts at the beginning whatever the others did.
struct Cursor {
  const tonepack_reader* reader;
  int64_t at = 0;
};

int64_t SourceSize(const tonepack_reader& r) {
  if (r.source == tonepack_reader::Source::kMemory) return static_cast<int64_t>(r.size);
  return r.io->size != nullptr ? r.io->size(r.ioUser) : -1;
}

ssize_t CursorRead(void* cookie, char* buffer, size_t size) {
  auto* c = static_cast<Cursor*>(cookie);
  const tonepack_reader& r = *c->reader;
  if (r.source == tonepack_reader::Source::kMemory) {
    const size_t left = c->at < static_cast<int64_t>(r.size) ? r.size - static_cast<size_t>(c->at) : 0;
    const size_t n = size < left ? size : left;
    if (n > 0) std::memcpy(buffer, r.data + c->at, n);
    c->at += static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
  }
  // The caller's source has one position for every stream over it.
  if (r.io->seek == nullptr || r.io->seek(r.ioUser, c->at) != 0) return -1;
  const size_t n = r.io->read(r.ioUser, buffer, size);
  c->at += static_cast<int64_t>(n);
  return static_cast<ssize_t>(n);
}

int CursorSeek(void* cookie, off64_t* offset, int whence) {
  auto* c = static_cast<Cursor*>(cookie);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = c->at;
  if (whence == SEEK_END) {
    base = SourceSize(*c->reader);
    if (base < 0) return -1;
  }
  const int64_t to = base + *offset;
  if (to < 0) return -1;
  c->at = to;
  *offset = to;
  return 0;
}

int CursorClose(void* cookie) {
  delete static_cast<Cursor*>(cookie);
  return 0;
}

std::FILE* OpenCursor(void* context) {
  auto* c = new (std::nothrow) Cursor{static_cast<const tonepack_reader*>(context)};
  if (c == nullptr) return nullptr;
  cookie_io_functions_t functions = {CursorRead, nullptr, CursorSeek, CursorClose};
  std::FILE* f = fopencookie(c, "rb", functions);
  if (f == nullptr) delete c;
  return f;
}

SoundFile* OpenFile(tonepack_reader& r) {
  SoundFile* f = r.source == tonepack_reader::Source::kPath
                     ? tonepack::internal::OpenSoundFile(r.name.c_str(), r.type)
                     : tonepack::internal::OpenSoundStream(r.name.c_str(), r.type, OpenCursor, &r);
  // Silence from damaged ACM data on, so that the samples do not depend on
  // the sizes of the reads.
  if (auto* acm = dynamic_cast<AcmSoundFile*>(f)) acm->StopAtDamage();
  return f;
}

tonepack_status StatusOf(Failure failure) {
  switch (failure) {
    case Failure::Content:
      return TONEPACK_ERROR_FORMAT;
    case Failure::Memory:
      return TONEPACK_ERROR_MEMORY;
    case Failure::System:
      break;
  }
  return TONEPACK_ERROR_OPEN;
}

// The public codes are the reader's own.
static_assert(TONEPACK_TYPE_RAW8 == static_cast<int>(SoundFileType::Raw8) &&
              TONEPACK_TYPE_RAW16 == static_cast<int>(SoundFileType::Raw16) &&
              TONEPACK_TYPE_WAV == static_cast<int>(SoundFileType::Wav) &&
              TONEPACK_TYPE_ACM == static_cast<int>(SoundFileType::Acm));
tonepack_type TypeOf(const SoundFile& f) { return static_cast<tonepack_type>(f.Type()); }

tonepack_status Open(std::unique_ptr<tonepack_reader> r, tonepack_type type,
                     tonepack_reader** out, tonepack_message_callback callback, void* user) {
  if (type < TONEPACK_TYPE_AUTO || type > TONEPACK_TYPE_ACM) return TONEPACK_ERROR_ARGUMENT;
  r->type = static_cast<SoundFileType>(type);
  {
    const MessageSink sink(callback, user);
    r->file.reset(OpenFile(*r));
    if (!r->file) return sink.Reported() ? StatusOf(sink.FirstFailure()) : TONEPACK_ERROR_OPEN;
  }
  const SoundFile& f = *r->file;
  r->info.sample_count = f.sampleCount;
  r->info.channels = f.channels;
  r->info.rate = f.rate;
  r->info.type = TypeOf(f);
  if (const auto* acm = dynamic_cast<const AcmSoundFile*>(&f)) {
    r->info.levels = acm->Levels();
    r->info.subblocks = acm->Subblocks();
  }
  *out = r.release();
  return TONEPACK_OK;
}

std::unique_ptr<tonepack_reader> NewReader() {
  return std::unique_ptr<tonepack_reader>(new (std::nothrow) tonepack_reader);
}

}  // namespace

SoundFile* tonepack::internal::ReopenReaderSource(tonepack_reader* reader) {
  return OpenFile(*reader);
}

extern "C" {

tonepack_status tonepack_reader_open_path(tonepack_reader** reader, const char* path,
                                          tonepack_type type,
                                          tonepack_message_callback messages, void* user) {
  if (reader == nullptr) return TONEPACK_ERROR_ARGUMENT;
  *reader = nullptr;
  if (path == nullptr) return TONEPACK_ERROR_ARGUMENT;
  std::unique_ptr<tonepack_reader> r = NewReader();
  if (!r) return TONEPACK_ERROR_MEMORY;
  r->name = path;
  return Open(std::move(r), type, reader, messages, user);
}

tonepack_status tonepack_reader_open_memory(tonepack_reader** reader, const void* data,
                                            size_t size, const char* name, tonepack_type type,
                                            tonepack_message_callback messages, void* user) {
  if (reader == nullptr) return TONEPACK_ERROR_ARGUMENT;
  *reader = nullptr;
  if (data == nullptr && size > 0) return TONEPACK_ERROR_ARGUMENT;
  std::unique_ptr<tonepack_reader> r = NewReader();
  if (!r) return TONEPACK_ERROR_MEMORY;
  r->source = tonepack_reader::Source::kMemory;
  r->name = name != nullptr ? name : "memory";
  r->data = static_cast<const unsigned char*>(data);
  r->size = size;
  return Open(std::move(r), type, reader, messages, user);
}

tonepack_status tonepack_reader_open_io(tonepack_reader** reader, const tonepack_io* io,
                                        void* io_user, const char* name, tonepack_type type,
                                        tonepack_message_callback messages, void* user) {
  if (reader == nullptr) return TONEPACK_ERROR_ARGUMENT;
  *reader = nullptr;
  if (io == nullptr || io->read == nullptr || io->seek == nullptr || io->size == nullptr) {
    return TONEPACK_ERROR_ARGUMENT;
  }
  std::unique_ptr<tonepack_reader> r = NewReader();
  if (!r) return TONEPACK_ERROR_MEMORY;
  r->source = tonepack_reader::Source::kIo;
  r->name = name != nullptr ? name : "stream";
  r->io = io;
  r->ioUser = io_user;
  return Open(std::move(r), type, reader, messages, user);
}

tonepack_status tonepack_reader_info(const tonepack_reader* reader, tonepack_info* info) {
  if (reader == nullptr || info == nullptr) return TONEPACK_ERROR_ARGUMENT;
  *info = reader->info;
  return TONEPACK_OK;
}

int64_t tonepack_reader_read(tonepack_reader* reader, int16_t* samples, size_t count) {
  if (reader == nullptr || (samples == nullptr && count > 0)) return -TONEPACK_ERROR_ARGUMENT;
  SoundFile& f = *reader->file;
  size_t delivered = 0;
  // Damaged ACM data reads as silence to the end (StopAtDamage) and bits
  // past the end decode as zeros, so an ACM file always reaches its count.
  while (delivered < count && f.samplesLeft > 0) {
    // No more than are left: a reader fills the rest of what it is asked
    // for with zeros, which must not land past the samples delivered.
    size_t want = count - delivered < (size_t{1} << 20) ? count - delivered : size_t{1} << 20;
    if (want > static_cast<size_t>(f.samplesLeft)) want = static_cast<size_t>(f.samplesLeft);
    delivered += static_cast<size_t>(f.Read(samples + delivered, static_cast<int>(want)));
  }
  reader->position += static_cast<int64_t>(delivered);
  if (const auto* acm = dynamic_cast<const AcmSoundFile*>(&f);
      acm != nullptr && acm->DamagedAt() >= 0 && reader->damagedAt < 0) {
    reader->damagedAt = acm->DamagedAt();
  }
  return static_cast<int64_t>(delivered);
}

int tonepack_reader_damage(const tonepack_reader* reader, int64_t* sample) {
  const int64_t at = reader != nullptr ? reader->damagedAt : -1;
  if (sample != nullptr) *sample = at;
  return at >= 0 ? 1 : 0;
}

tonepack_status tonepack_reader_seek(tonepack_reader* reader, int64_t sample) {
  if (reader == nullptr || sample < 0 || sample > reader->info.sample_count) {
    return TONEPACK_ERROR_ARGUMENT;
  }
  if (sample < reader->position) {
    std::unique_ptr<SoundFile> again;
    {
      const MessageSink quiet(nullptr, nullptr);
      again.reset(OpenFile(*reader));
    }
    if (!again) return TONEPACK_ERROR_SEEK;
    reader->file = std::move(again);
    reader->position = 0;
  }
  int16_t skipped[4096];
  while (reader->position < sample) {
    const int64_t left = sample - reader->position;
    const size_t n = left < 4096 ? static_cast<size_t>(left) : 4096;
    if (tonepack_reader_read(reader, skipped, n) == 0) break;
  }
  return TONEPACK_OK;
}

int64_t tonepack_reader_tell(const tonepack_reader* reader) {
  return reader != nullptr ? reader->position : -TONEPACK_ERROR_ARGUMENT;
}

void tonepack_reader_close(tonepack_reader* reader) { delete reader; }

const char* tonepack_status_text(tonepack_status status) {
  switch (status) {
    case TONEPACK_OK:
      return "success";
    case TONEPACK_ERROR_ARGUMENT:
      return "invalid argument";
    case TONEPACK_ERROR_OPEN:
      return "cannot open or read the file";
    case TONEPACK_ERROR_FORMAT:
      return "not a file of the type asked for, or one that cannot be used";
    case TONEPACK_ERROR_MEMORY:
      return "cannot allocate memory";
    case TONEPACK_ERROR_SEEK:
      return "cannot read the source again from its start";
    case TONEPACK_ERROR_WRITE:
      return "cannot write the output";
    case TONEPACK_ERROR_STATE:
      return "not possible at this point of the encoding";
  }
  return "unknown status";
}

const char* tonepack_version(void) { return TONEPACK_PROJECT_VERSION; }

}  // extern "C"
