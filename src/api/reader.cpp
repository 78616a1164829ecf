// The C reader: the library's sound readers behind opaque handles, over a
// path, memory or the caller's functions, with the readers' messages handed
// to the caller instead of printed.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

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
  std::string location;  // where a path's file is opened, when not at name
  const unsigned char* data = nullptr;
  size_t size = 0;
  const tonepack_io* io = nullptr;
  void* ioUser = nullptr;
  SoundFileType type = SoundFileType::Auto;
  std::unique_ptr<SoundFile> file;
  int64_t position = 0;
  tonepack_info info = {};
  // Where the caller's source stands by the reader's count, from its start
  // (where it stands before its first read); kLost after a read that
  // failed.
  static constexpr int64_t kLost = -1;
  int64_t ioAt = 0;
  // The source's first bytes, kept from its start while the reader opens
  // (keepPrefix) so that each type tried reads them from here: the source
  // is read once, and one that cannot seek can be detected. Read-only once
  // open, and read from again by every later open of the source.
  std::vector<unsigned char> prefix;
  bool keepPrefix = false;
  static constexpr size_t kMostPrefix = size_t{1} << 20;
  // The last failure of the caller's functions: a seek that a source which
  // cannot seek needed, or a read.
  enum class Fault { kNone, kSeek, kRead };
  Fault fault = Fault::kNone;
  // Not OK once a read failed, or a seek could not put the reader back
  // where it stood: reads give this status until a seek succeeds.
  tonepack_status failed = TONEPACK_OK;
  int64_t damagedAt = -1;  // the first sample of damaged ACM data the reads met
  tonepack_damage damage = TONEPACK_DAMAGE_STOP;
  bool begun = false;  // a read or a seek has been made
  // A levels search reads the source from several threads: the caller's
  // functions, over one position, are called one at a time.
  mutable std::mutex ioCalls;
};

namespace {

// A stream position of its own over memory or the caller's functions, so
// that every open starts at the beginning whatever the others did.
struct Cursor {
  tonepack_reader* reader;
  int64_t at = 0;
};

int64_t SourceSize(const tonepack_reader& r) {
  if (r.source == tonepack_reader::Source::kMemory) return static_cast<int64_t>(r.size);
  if (r.io->size == nullptr) {
    errno = ESPIPE;
    return -1;
  }
  const std::lock_guard<std::mutex> calls(r.ioCalls);
  return r.io->size(r.ioUser);
}

// A failure of the caller's source, as the stream's error with an errno of
// its kind.
ptrdiff_t SourceFailed(tonepack_reader& r, tonepack_reader::Fault fault) {
  r.fault = fault;
  errno = fault == tonepack_reader::Fault::kSeek ? ESPIPE : EIO;
  return -1;
}

// Reads on from where the caller's source stands (under its lock), keeping
// the bytes while the reader opens.
ptrdiff_t ReadSource(tonepack_reader& r, void* buffer, size_t size) {
  const size_t n = r.io->read(r.ioUser, buffer, size);
  // (size_t)-1, or any count beyond what was asked, is the source's error.
  if (n > size) {
    r.ioAt = tonepack_reader::kLost;
    return SourceFailed(r, tonepack_reader::Fault::kRead);
  }
  // Past what is worth keeping, types tried later find a source that
  // cannot seek unable to give its start again.
  if (r.keepPrefix && r.prefix.size() + n > tonepack_reader::kMostPrefix) r.keepPrefix = false;
  if (r.keepPrefix) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    try {
      r.prefix.insert(r.prefix.end(), bytes, bytes + n);
    } catch (...) {
      r.keepPrefix = false;
    }
  }
  r.ioAt += static_cast<int64_t>(n);
  return static_cast<ptrdiff_t>(n);
}

ptrdiff_t CursorRead(void* cookie, char* buffer, size_t size) {
  auto* c = static_cast<Cursor*>(cookie);
  tonepack_reader& r = *c->reader;
  if (r.source == tonepack_reader::Source::kMemory) {
    const size_t left = c->at < static_cast<int64_t>(r.size) ? r.size - static_cast<size_t>(c->at) : 0;
    const size_t n = size < left ? size : left;
    if (n > 0) std::memcpy(buffer, r.data + c->at, n);
    c->at += static_cast<int64_t>(n);
    return static_cast<ptrdiff_t>(n);
  }
  if (c->at < static_cast<int64_t>(r.prefix.size())) {
    const size_t n = std::min(size, r.prefix.size() - static_cast<size_t>(c->at));
    std::memcpy(buffer, r.prefix.data() + c->at, n);
    c->at += static_cast<int64_t>(n);
    return static_cast<ptrdiff_t>(n);
  }
  // The caller's source has one position for every stream over it: it is
  // moved only when a stream reads elsewhere, and one that cannot seek is
  // read on to a place ahead.
  const std::lock_guard<std::mutex> calls(r.ioCalls);
  if (c->at != r.ioAt) {
    if (r.io->seek != nullptr && r.io->seek(r.ioUser, c->at) == 0) {
      r.ioAt = c->at;
      r.keepPrefix = false;  // the bytes kept would no longer run on
    } else if (r.ioAt < 0 || c->at < r.ioAt) {
      return SourceFailed(r, tonepack_reader::Fault::kSeek);
    }
    unsigned char skipped[4096];
    while (r.ioAt < c->at) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(c->at - r.ioAt, sizeof skipped));
      const ptrdiff_t got = ReadSource(r, skipped, want);
      if (got <= 0) return got;
    }
  }
  const ptrdiff_t n = ReadSource(r, buffer, size);
  if (n > 0) c->at += n;
  return n;
}

int CursorSeek(void* cookie, int64_t* offset, int whence) {
  auto* c = static_cast<Cursor*>(cookie);
  int64_t base = 0;
  if (whence == SEEK_CUR) base = c->at;
  if (whence == SEEK_END) {
    base = SourceSize(*c->reader);
    if (base < 0) return -1;
  }
  int64_t to = 0;
  if (__builtin_add_overflow(base, *offset, &to) || to < 0) return -1;
  c->at = to;
  *offset = to;
  return 0;
}

// Runs when the stream is closed, so the stream owns its Cursor from the moment fopencookie
// succeeds.
int CursorClose(void* cookie) {
  delete static_cast<Cursor*>(cookie);
  return 0;
}

std::unique_ptr<tonepack::internal::InputStream> OpenCursor(void* context) {
  auto* c = new (std::nothrow) Cursor{static_cast<tonepack_reader*>(context)};
  if (c == nullptr) return nullptr;
  tonepack::internal::InputStream::Functions functions;
  functions.read = CursorRead;
  functions.seek = CursorSeek;
  functions.close = CursorClose;
  return tonepack::internal::InputStream::OverFunctions(c, functions);
}

// Leaves the reader's fields as they are: the encoder's levels search opens
// a memory or path source on several threads at once.
SoundFile* OpenFile(tonepack_reader& r) {
  SoundFile* f = r.source == tonepack_reader::Source::kPath
                     ? tonepack::internal::OpenSoundFile(
                           r.name.c_str(), r.type, r.location.empty() ? nullptr : r.location.c_str())
                     : tonepack::internal::OpenSoundStream(r.name.c_str(), r.type, OpenCursor, &r);
  // Unless asked to go on, silence from damaged ACM data on, so that the
  // samples do not depend on the sizes of the reads.
  if (auto* acm = dynamic_cast<AcmSoundFile*>(f)) acm->StopAtDamage(r.damage == TONEPACK_DAMAGE_STOP);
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

// What a failed stream of the reader's means: a source that could not be
// moved where the stream needed it, or one that cannot be read.
tonepack_status StreamStatus(const tonepack_reader& r) {
  return r.fault == tonepack_reader::Fault::kSeek ? TONEPACK_ERROR_SEEK : TONEPACK_ERROR_OPEN;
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
  // The caller's source can be read again when its seek goes back to the
  // start; asked before any read, where every source stands at its start.
  r->info.can_seek = r->source != tonepack_reader::Source::kIo ||
                     (r->io->seek != nullptr && r->io->seek(r->ioUser, 0) == 0);
  {
    const MessageSink sink(callback, user);
    r->fault = tonepack_reader::Fault::kNone;
    r->keepPrefix = r->source == tonepack_reader::Source::kIo;
    r->file.reset(OpenFile(*r));
    r->keepPrefix = false;
    if (r->fault != tonepack_reader::Fault::kNone) return StreamStatus(*r);
    if (!r->file) return sink.Reported() ? StatusOf(sink.FirstFailure()) : TONEPACK_ERROR_OPEN;
  }
  const SoundFile& f = *r->file;
  r->info.sample_count = f.sampleCount;
  r->info.channels = f.channels;
  r->info.rate = f.rate;
  r->info.type = TypeOf(f);
  // ACM data decodes to 16 bits whatever the sound it was made from.
  r->info.sample_bits = f.is16Bit != 0 || r->info.type == TONEPACK_TYPE_ACM ? 16 : 8;
  if (const auto* acm = dynamic_cast<const AcmSoundFile*>(&f)) {
    r->info.levels = acm->Levels();
    r->info.subblocks = acm->Subblocks();
  }
  *out = r.release();
  return TONEPACK_OK;
}

// Reads and seeks alike tell of damage they met.
void NoteDamage(tonepack_reader& r, const SoundFile& f) {
  if (const auto* acm = dynamic_cast<const AcmSoundFile*>(&f);
      acm != nullptr && acm->DamagedAt() >= 0 && r.damagedAt < 0) {
    r.damagedAt = acm->DamagedAt();
  }
}

// Stores the next samples of f, at most count, and returns how many: fewer
// only at the end of its data; a negative status when the source fails.
int64_t ReadFrom(tonepack_reader& r, SoundFile& f, int16_t* samples, size_t count) {
  size_t delivered = 0;
  // Damaged ACM data reads as silence to the end (StopAtDamage) and bits
  // past the end decode as zeros, so an ACM file always reaches its count.
  while (delivered < count && f.samplesLeft > 0) {
    // No more than are left: a reader fills the rest of what it is asked
    // for with zeros, which must not land past the samples delivered.
    size_t want = count - delivered < (size_t{1} << 20) ? count - delivered : size_t{1} << 20;
    if (want > static_cast<size_t>(f.samplesLeft)) want = static_cast<size_t>(f.samplesLeft);
    const int got = f.Read(samples + delivered, static_cast<int>(want));
    delivered += static_cast<size_t>(got);
    // A source that fails is no end of the data: what came after the
    // failure is not the file's.
    if (f.StreamFailed()) return -StreamStatus(r);
    // Going on after damage, the request that met it ends there, zeros in
    // the rest of it.
    if (got < static_cast<int>(want) && r.damage == TONEPACK_DAMAGE_GO_ON && f.samplesLeft > 0) {
      std::memset(samples + delivered, 0, sizeof(int16_t) * (count - delivered));
      break;
    }
  }
  NoteDamage(r, f);
  return static_cast<int64_t>(delivered);
}

// Decodes the next count samples of f and drops them; TONEPACK_ERROR_SEEK
// when its data ends before them, the source's status when it fails.
tonepack_status Pass(tonepack_reader& r, SoundFile& f, int64_t count) {
  int16_t skipped[4096];
  while (count > 0) {
    const size_t n = count < 4096 ? static_cast<size_t>(count) : 4096;
    const int64_t got = ReadFrom(r, f, skipped, n);
    if (got < 0) return static_cast<tonepack_status>(-got);
    if (got == 0) return TONEPACK_ERROR_SEEK;
    count -= got;
  }
  return TONEPACK_OK;
}

// The reader's source opened afresh, quietly, and decoded to sample, in
// *out; the reader's own file is left as it is.
tonepack_status Reopen(tonepack_reader& r, int64_t sample, std::unique_ptr<SoundFile>* out) {
  // Of a source that cannot seek, only the bytes kept as it opened could be
  // read again, and reading on past them would fail.
  if (!r.info.can_seek) return TONEPACK_ERROR_SEEK;
  std::unique_ptr<SoundFile> again;
  {
    const MessageSink quiet(nullptr, nullptr);
    r.fault = tonepack_reader::Fault::kNone;
    again.reset(OpenFile(r));
  }
  if (!again) return r.fault == tonepack_reader::Fault::kRead ? TONEPACK_ERROR_OPEN : TONEPACK_ERROR_SEEK;
  if (const tonepack_status status = Pass(r, *again, sample); status != TONEPACK_OK) return status;
  *out = std::move(again);
  return TONEPACK_OK;
}

// After a move that failed part way, with status: the old position found
// again from the start, or, where it cannot be, reads failing with status
// until a seek succeeds. Returns status.
tonepack_status Recover(tonepack_reader& r, tonepack_status status) {
  std::unique_ptr<SoundFile> back;
  if (Reopen(r, r.position, &back) == TONEPACK_OK) {
    r.file = std::move(back);
  } else {
    r.failed = status;
  }
  return status;
}

// Opens a new reader over the source that setup gives it, once the
// arguments hold.
template <class Setup>
tonepack_status OpenNew(tonepack_reader** out, bool argumentsHold, tonepack_type type,
                        tonepack_message_callback messages, void* user, Setup setup) {
  if (out == nullptr) return TONEPACK_ERROR_ARGUMENT;
  *out = nullptr;
  if (!argumentsHold) return TONEPACK_ERROR_ARGUMENT;
  std::unique_ptr<tonepack_reader> r(new (std::nothrow) tonepack_reader);
  if (!r) return TONEPACK_ERROR_MEMORY;
  setup(*r);
  return Open(std::move(r), type, out, messages, user);
}

}  // namespace

// Reading through the result does not disturb the reader's own file or position. Over the caller's
// functions both streams share one source, which works because CursorRead seeks before each read.
SoundFile* tonepack::internal::ReopenReaderSource(tonepack_reader* reader) {
  return OpenFile(*reader);
}

bool tonepack::internal::ReaderAtEnd(const tonepack_reader* reader) {
  return reader->file->samplesLeft <= 0;
}

extern "C" {

tonepack_status tonepack_reader_open_path(tonepack_reader** reader, const char* path,
                                          tonepack_type type,
                                          tonepack_message_callback messages, void* user) {
  return OpenNew(reader, path != nullptr, type, messages, user,
                 [&](tonepack_reader& r) { r.name = path; });
}

tonepack_status tonepack_reader_open_memory(tonepack_reader** reader, const void* data,
                                            size_t size, const char* name, tonepack_type type,
                                            tonepack_message_callback messages, void* user) {
  // Positions in the data are signed 64-bit.
  const bool holds = (data != nullptr || size == 0) && size <= static_cast<size_t>(INT64_MAX);
  return OpenNew(reader, holds, type, messages, user, [&](tonepack_reader& r) {
    r.source = tonepack_reader::Source::kMemory;
    r.name = name != nullptr ? name : "memory";
    r.data = static_cast<const unsigned char*>(data);
    r.size = size;
  });
}

tonepack_status tonepack_reader_open_path_named(tonepack_reader** reader, const char* path,
                                                const char* name, tonepack_type type,
                                                tonepack_message_callback messages, void* user) {
  return OpenNew(reader, path != nullptr && name != nullptr, type, messages, user,
                 [&](tonepack_reader& r) {
                   r.name = name;
                   r.location = path;
                 });
}

tonepack_status tonepack_reader_open_io(tonepack_reader** reader, const tonepack_io* io,
                                        void* io_user, const char* name, tonepack_type type,
                                        tonepack_message_callback messages, void* user) {
  const bool holds = io != nullptr && io->read != nullptr;
  return OpenNew(reader, holds, type, messages, user, [&](tonepack_reader& r) {
    r.source = tonepack_reader::Source::kIo;
    r.name = name != nullptr ? name : "stream";
    r.io = io;
    r.ioUser = io_user;
  });
}

tonepack_status tonepack_reader_info(const tonepack_reader* reader, tonepack_info* info) {
  if (reader == nullptr || info == nullptr) return TONEPACK_ERROR_ARGUMENT;
  *info = reader->info;
  return TONEPACK_OK;
}

int64_t tonepack_reader_read(tonepack_reader* reader, int16_t* samples, size_t count) {
  if (reader == nullptr || (samples == nullptr && count > 0)) return -TONEPACK_ERROR_ARGUMENT;
  reader->begun = true;
  if (reader->failed != TONEPACK_OK) return -reader->failed;
  const int64_t delivered = ReadFrom(*reader, *reader->file, samples, count);
  if (delivered < 0) {
    reader->failed = static_cast<tonepack_status>(-delivered);
    return delivered;
  }
  reader->position += delivered;
  return delivered;
}

int64_t tonepack_reader_read_float(tonepack_reader* reader, float* samples, size_t count) {
  if (reader == nullptr || (samples == nullptr && count > 0)) return -TONEPACK_ERROR_ARGUMENT;
  tonepack_reader& r = *reader;
  r.begun = true;
  if (r.failed != TONEPACK_OK) return -r.failed;
  // Read as 16-bit samples a piece at a time; the position moves only once
  // the whole read has succeeded, as for those.
  int16_t piece[4096];
  size_t done = 0;
  while (done < count) {
    const size_t n = count - done < 4096 ? count - done : 4096;
    const int64_t got = ReadFrom(r, *r.file, piece, n);
    if (got < 0) {
      r.failed = static_cast<tonepack_status>(-got);
      return got;
    }
    for (int64_t i = 0; i < got; ++i) samples[done + static_cast<size_t>(i)] = piece[i] / 32768.0f;
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) == n) continue;
    // Going on after damage, the rest of the request is zeros, as there.
    if (r.damage == TONEPACK_DAMAGE_GO_ON && r.file->samplesLeft > 0) {
      std::fill(samples + done, samples + count, 0.0f);
    }
    break;
  }
  r.position += static_cast<int64_t>(done);
  return static_cast<int64_t>(done);
}

tonepack_status tonepack_reader_set_damage(tonepack_reader* reader, tonepack_damage damage) {
  if (reader == nullptr || (damage != TONEPACK_DAMAGE_STOP && damage != TONEPACK_DAMAGE_GO_ON)) {
    return TONEPACK_ERROR_ARGUMENT;
  }
  if (reader->begun) return TONEPACK_ERROR_STATE;
  reader->damage = damage;
  if (auto* acm = dynamic_cast<AcmSoundFile*>(reader->file.get())) {
    acm->StopAtDamage(damage == TONEPACK_DAMAGE_STOP);
  }
  return TONEPACK_OK;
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
  tonepack_reader& r = *reader;
  r.begun = true;
  // Where the samples after damage stand depends on the reads that met it:
  // going on, only the start can be found again.
  if (r.damage == TONEPACK_DAMAGE_GO_ON && sample != 0) return TONEPACK_ERROR_STATE;
  // Where the reader finds the sample itself (an ACM file from its
  // checkpoints, raw and WAV data at its place), nothing is read again; a
  // source that cannot seek is only read on.
  if (r.info.can_seek && r.failed == TONEPACK_OK) {
    if (r.file->Seek(static_cast<int32_t>(sample))) {
      r.position = sample;
      NoteDamage(r, *r.file);
      return TONEPACK_OK;
    }
    // The source failed on the way.
    if (r.file->StreamFailed()) return Recover(r, StreamStatus(r));
  }
  // A source that cannot seek cannot give what it gave before.
  if (!r.info.can_seek && sample < r.position) return TONEPACK_ERROR_SEEK;
  // Forward from where the reader stands needs no rewind.
  if (sample >= r.position && r.failed == TONEPACK_OK) {
    const tonepack_status status = Pass(r, *r.file, sample - r.position);
    if (status == TONEPACK_OK) {
      r.position = sample;
      return TONEPACK_OK;
    }
    // The samples passed over are gone from this file.
    return Recover(r, status);
  }
  // Until the new file reaches the position, the old one stands as it was.
  std::unique_ptr<SoundFile> again;
  if (const tonepack_status status = Reopen(r, sample, &again); status != TONEPACK_OK) {
    return status;
  }
  r.file = std::move(again);
  r.position = sample;
  r.failed = TONEPACK_OK;
  return TONEPACK_OK;
}

tonepack_status tonepack_reader_build_index(tonepack_reader* reader,
                                            tonepack_progress_callback progress, void* user) {
  if (reader == nullptr) return TONEPACK_ERROR_ARGUMENT;
  tonepack_reader& r = *reader;
  if (r.damage == TONEPACK_DAMAGE_GO_ON || !r.info.can_seek) return TONEPACK_ERROR_STATE;
  auto* acm = dynamic_cast<AcmSoundFile*>(r.file.get());
  if (acm == nullptr) return TONEPACK_OK;
  if (r.failed != TONEPACK_OK) return r.failed;
  r.begun = true;
  if (acm->BuildIndex(progress, user)) {
    NoteDamage(r, *acm);
    return TONEPACK_OK;
  }
  // As a seek that failed.
  return Recover(r, acm->StreamFailed() ? StreamStatus(r) : TONEPACK_ERROR_SEEK);
}

int64_t tonepack_reader_tell(const tonepack_reader* reader) {
  return reader != nullptr ? reader->position : -TONEPACK_ERROR_ARGUMENT;
}

// Null is allowed. The caller's memory or functions are left to the caller.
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
      return "cannot read the source again from its start, or reach the position";
    case TONEPACK_ERROR_WRITE:
      return "cannot write the output";
    case TONEPACK_ERROR_STATE:
      return "not possible at this point of the encoding";
  }
  return "unknown status";
}

const char* tonepack_version(void) { return TONEPACK_PROJECT_VERSION; }

}  // extern "C"
