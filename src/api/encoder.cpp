// The C encoder: the encoding loop fed by the caller, writing through a
// stream over a path, the caller's sink or a growing memory buffer.
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <memory>
#include <new>
#include <vector>

#include "encoder/encoding.h"
#include "analysis/precise_coder.h"
#include "encoder/levels_search.h"
#include "format/acm_format.h"
#include "io/messages.h"
#include "io/output_file.h"
#include "io/sound_file.h"
#include "tonepack/tonepack.h"
#include "api/internal.h"

namespace ti = tonepack::internal;

namespace {

// As the tonepack program: more threads than this stop paying on one file.
constexpr int kDefaultThreads = 16;
constexpr int kMaxThreads = 256;

// The encoding's chunks handed on to the caller's progress. In a levels
// search each try is given a quarter of a run of four times the input.
class ProgressReport : public ti::EncodingObserver {
 public:
  void ChunkDone(int64_t fed, int64_t all) override {
    if (share < 0) {
      Tell(fed, all);
    } else {
      const int64_t part = all > 0 ? fed * samples / all : samples;
      Tell(share * samples + part, ti::kSearchTries * samples);
    }
  }
  void Tell(int64_t done, int64_t total) {
    told = done;
    toldTotal = total;
    if (callback != nullptr) callback(user, done, total);
  }
  // The last call, unless made: done equal to total (total, the one given
  // when nothing was told yet).
  void End(int64_t total) {
    if (told < 0) {
      Tell(total, total);
    } else if (told != toldTotal) {
      Tell(toldTotal, toldTotal);
    }
  }

  tonepack_progress_callback callback = nullptr;
  void* user = nullptr;
  int share = -1;  // the try's place in a levels search, or -1
  int64_t samples = 0;

 private:
  int64_t told = -1;
  int64_t toldTotal = 0;
};

}  // namespace

struct tonepack_encoder {
  tonepack_encoder_options options = {};
  // The header's fields and the samples' width once known: the options',
  // else the reader's or, for samples written, the program's defaults.
  uint16_t channels = 0;
  uint16_t rate = 0;
  int sampleBits = 0;
  int threads = 1;
  bool headed = false;  // the encoding has begun, its header out
  int32_t samples = 0;
  int32_t blockSize = 0;
  std::vector<unsigned char> memory;
  const tonepack_sink* sink = nullptr;
  void* sinkUser = nullptr;
  bool sinkFailed = false;
  std::unique_ptr<ti::OutputFile> output;  // a path's
  std::FILE* stream = nullptr;             // a sink's or memory's, owned
  ProgressReport observer;
  std::unique_ptr<ti::Encoding> encoding;
  tonepack_message_callback messages = nullptr;
  void* messagesUser = nullptr;
  bool finished = false;
  // levels -1: the levels are searched, from a reader, into chosen.
  bool search = false;
  // The input is read twice (a search, or one budget planned for the file).
  bool twice = false;
  bool searched = false;
  ti::PreciseEncoding chosen;

  ~tonepack_encoder() {
    encoding.reset();  // may still write into the stream
    if (stream != nullptr) std::fclose(stream);
  }
  std::FILE* Out() const { return output ? output->stream() : stream; }
};

namespace {

ssize_t MemoryWrite(void* cookie, const char* data, size_t size) {
  auto* e = static_cast<tonepack_encoder*>(cookie);
  try {
    e->memory.insert(e->memory.end(), data, data + size);
  } catch (...) {
    return -1;
  }
  return static_cast<ssize_t>(size);
}

ssize_t SinkWrite(void* cookie, const char* data, size_t size) {
  auto* e = static_cast<tonepack_encoder*>(cookie);
  const size_t taken = e->sink->write(e->sinkUser, data, size);
  if (taken < size) {
    e->sinkFailed = true;
    return -1;
  }
  return static_cast<ssize_t>(size);
}

// Whether the options can be encoded; if not, the first one out of range
// says so in the program's words.
bool OptionsHold(const tonepack_encoder_options& o) {
  const char* refused = nullptr;
  char line[96];
  if (!((o.levels >= 0 && o.levels <= ti::kAcmMaxLevels) ||
        (o.levels == -1 && o.high_quality == 1))) {
    std::snprintf(line, sizeof line, "'levels' should be between 0 and %d, or -1 with high_quality",
                  ti::kAcmMaxLevels);
    refused = line;
  } else if (o.subblocks < 1 || o.subblocks > ti::kAcmMaxSubblocks) {
    std::snprintf(line, sizeof line, "'subblocks' should be between 1 and %d", ti::kAcmMaxSubblocks);
    refused = line;
  } else if (!((o.percents > 1.0 && o.percents <= 100.0) || o.percents == -1.0)) {
    refused = "'percents' should be between 1 and 100, or -1";
  } else if (o.design != 'D' && o.design != 'O' && o.design != 'C') {
    refused = "'design' should be 'D', 'O' or 'C'";
  } else if (o.design == 'C' && (o.taps == nullptr || o.tap_count < 1)) {
    refused = "'taps' should hold 'tap_count' magnitudes, at least one, for design 'C'";
  } else if (o.filter_length != 0 && o.filter_length < 3) {
    refused = "'filter_length' should be greater than 2, or 0";
  } else if (o.high_quality != 0 && o.high_quality != 1) {
    refused = "'high_quality' should be 0 or 1";
  } else if (o.rate > 65535) {
    refused = "'rate' should be between 1 and 65535, or 0";
  } else if (o.sample_bits != 0 && o.sample_bits != 8 && o.sample_bits != 16) {
    refused = "'sample_bits' should be 8 or 16, or 0";
  } else if (o.threads < 0 || o.threads > kMaxThreads) {
    std::snprintf(line, sizeof line, "'threads' should be between 1 and %d, or 0", kMaxThreads);
    refused = line;
  }
  if (refused != nullptr) ti::ReportLine(refused);
  return refused == nullptr;
}

// Whether the bank of the design can be made, as tonepack tries it before
// it reads its input; if not, says so.
bool DesignHolds(const ti::EncodingSettings& s) {
  if (s.highQuality) {
    ti::PreciseCoder probe(ti::MakeDesign(s.design, 0), s.levels < 0 ? 7 : s.levels, 0);
    if (probe.Init()) return true;
  } else {
    const std::unique_ptr<ti::CoderD> coder = ti::MakeDesign(s.design, s.levels);
    if (coder && coder->Init()) return true;
  }
  ti::ReportError("Cannot create coder", nullptr);
  return false;
}

// The threads the options ask for: 0 gives the processors online, as many
// as tonepack takes by default.
int ThreadsOf(const tonepack_encoder_options& o) {
  if (o.threads > 0) return o.threads;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online < 1 ? 1 : (online > kDefaultThreads ? kDefaultThreads : static_cast<int>(online));
}

// The settings of the encoding tonepack makes with these options.
ti::EncodingSettings SettingsOf(const tonepack_encoder& e) {
  const tonepack_encoder_options& o = e.options;
  ti::EncodingSettings settings;
  settings.design.kind = o.design;
  settings.design.length = o.filter_length != 0 ? o.filter_length : (o.high_quality ? 17 : 11);
  settings.design.taps = o.taps;
  settings.design.tapCount = o.tap_count;
  settings.levels = o.levels;
  settings.subblocks = o.subblocks;
  settings.percents = o.percents;
  settings.sampleBits = e.sampleBits;
  settings.highQuality = o.high_quality != 0;
  settings.channels = e.channels;
  settings.rate = e.rate;
  settings.samples = e.samples;
  settings.threads = e.threads;
  return settings;
}

// The reader's input, opened afresh.
class ReaderAgain : public ti::InputSource {
 public:
  explicit ReaderAgain(tonepack_reader* reader) : reader(reader) {}
  ti::SoundFilePtr Open() override {
    ti::SoundFilePtr input(ti::ReopenReaderSource(reader));
    failed |= !input;
    return input;
  }
  bool failed = false;

 private:
  tonepack_reader* reader;
};

// Starts that encoding, header first, telling observer of its chunks; with
// a limit, the quality encoder's error against the input is measured and
// the encoding stopped once it passes *limit. Under one budget for the
// whole file, as tonepack -hq makes it, the first pass reads planFrom, or
// was made before: planned.
tonepack_status Prepare(tonepack_encoder& e, ti::EncodingObserver& observer,
                        const std::atomic<uint64_t>* limit = nullptr,
                        ReaderAgain* planFrom = nullptr, const ti::RateChoice* planned = nullptr) {
  ti::EncodingSettings settings = SettingsOf(e);
  if (planned != nullptr) {
    planned->ApplyTo(&settings);
  } else if (planFrom != nullptr && settings.highQuality && settings.percents != -1.0) {
    ti::RateChoice choice;
    if (!ti::PlanRate(settings, *planFrom, &choice)) {
      return planFrom->failed ? TONEPACK_ERROR_SEEK : TONEPACK_ERROR_MEMORY;
    }
    choice.ApplyTo(&settings);
  }
  e.encoding.reset(new (std::nothrow) ti::Encoding);
  if (!e.encoding) return TONEPACK_ERROR_MEMORY;
  e.headed = true;
  switch (e.encoding->Start(settings, e.Out(), observer, limit)) {
    case ti::EncodingFault::None:
      return TONEPACK_OK;
    case ti::EncodingFault::Coder:
      return TONEPACK_ERROR_ARGUMENT;
    case ti::EncodingFault::Packer:
    case ti::EncodingFault::Memory:
      break;
  }
  return TONEPACK_ERROR_MEMORY;
}

// The header's fields and the width the options leave 0: the reader's, or
// with none the program's defaults. False, having said why, for a reader's
// rate the header cannot hold.
bool Settle(tonepack_encoder& e, const tonepack_info* reader) {
  const tonepack_encoder_options& o = e.options;
  uint32_t rate = o.rate != 0 ? o.rate : reader != nullptr ? reader->rate : ti::kAcmWrittenRate;
  uint32_t channels = o.channels != 0 ? o.channels
                      : reader != nullptr ? reader->channels
                                          : ti::kAcmWrittenChannels;
  if (rate < 1 || rate > 65535) {
    char line[96];
    std::snprintf(line, sizeof line, "The reader's rate, %lu, should be between 1 and 65535",
                  static_cast<unsigned long>(rate));
    ti::ReportLine(line);
    return false;
  }
  if (channels < 1 || channels > 65535) {
    char line[96];
    std::snprintf(line, sizeof line, "The reader's channels, %lu, should be between 1 and 65535",
                  static_cast<unsigned long>(channels));
    ti::ReportLine(line);
    return false;
  }
  e.rate = static_cast<uint16_t>(rate);
  e.channels = static_cast<uint16_t>(channels);
  e.sampleBits = o.sample_bits != 0 ? o.sample_bits : reader != nullptr ? reader->sample_bits : 16;
  return true;
}

// The encoder fed samples begins, the program's defaults in its header.
tonepack_status BeginWritten(tonepack_encoder& e) {
  if (e.headed) return TONEPACK_OK;
  Settle(e, nullptr);
  return Prepare(e, e.observer);
}

enum class Destination { kPath, kSink, kMemory };

tonepack_status Open(tonepack_encoder** out, Destination destination, const char* path,
                     const tonepack_sink* sink, void* sinkUser, int64_t sampleCount,
                     const tonepack_encoder_options* options, tonepack_message_callback messages,
                     void* user) {
  if (out == nullptr) return TONEPACK_ERROR_ARGUMENT;
  *out = nullptr;
  std::unique_ptr<tonepack_encoder> e(new (std::nothrow) tonepack_encoder);
  if (!e) return TONEPACK_ERROR_MEMORY;
  if (options != nullptr) {
    e->options = *options;
  } else {
    tonepack_encoder_options_init(&e->options);
  }
  e->messages = messages;
  e->messagesUser = user;
  const ti::MessageSink lines(messages, user);
  if (sampleCount < 0 || sampleCount > INT32_MAX) {
    ti::ReportLine("'sample_count' should be between 0 and 2147483647");
    return TONEPACK_ERROR_ARGUMENT;
  }
  if (!OptionsHold(e->options)) return TONEPACK_ERROR_ARGUMENT;
  e->samples = static_cast<int32_t>(sampleCount);
  e->threads = ThreadsOf(e->options);
  e->observer.callback = e->options.progress;
  e->observer.user = e->options.progress_user;
  e->observer.samples = e->samples;
  // The header waits for the fields a reader may give; a design whose bank
  // cannot be made is refused now, as tonepack refuses it before reading.
  if (!DesignHolds(SettingsOf(*e))) return TONEPACK_ERROR_ARGUMENT;
  switch (destination) {
    case Destination::kPath:
      e->output.reset(new (std::nothrow) ti::OutputFile);
      if (!e->output) return TONEPACK_ERROR_MEMORY;
      if (!e->output->Open(path)) return TONEPACK_ERROR_OPEN;
      break;
    case Destination::kSink:
    case Destination::kMemory: {
      e->sink = sink;
      e->sinkUser = sinkUser;
      cookie_io_functions_t functions = {nullptr, destination == Destination::kSink ? SinkWrite : MemoryWrite,
                                         nullptr, nullptr};
      e->stream = fopencookie(e.get(), "wb", functions);
      if (e->stream == nullptr) return TONEPACK_ERROR_MEMORY;
      break;
    }
  }
  e->search = e->options.levels == -1;
  e->twice = e->search || (e->options.high_quality != 0 && e->options.percents != -1.0);
  *out = e.release();
  return TONEPACK_OK;
}

// The search's tries in memory, each encoded from the reader afresh, one
// after another on the encoder's threads.
class MemoryTries : public ti::LevelsSearchHost {
 public:
  MemoryTries(tonepack_encoder& base, tonepack_reader* source) : base(base), source(source) {}

  // Under a budget: every try's first pass, made at once.
  bool Plan() {
    if (base.options.percents == -1.0) return true;
    ReaderAgain again(source);
    ti::EncodingSettings settings = SettingsOf(base);
    settings.levels = ti::kSearchedLevels[0];
    if (!ti::PlanRates(settings, ti::kSearchedLevels, ti::kSearchTries, again, choices)) {
      return Fail(again.failed ? TONEPACK_ERROR_SEEK : TONEPACK_ERROR_MEMORY);
    }
    planned = true;
    return true;
  }

  bool EncodeTry(int32_t levels, ti::TryControl& control, ti::PreciseEncoding* out) override {
    std::unique_ptr<tonepack_encoder> t(new (std::nothrow) tonepack_encoder);
    if (!t) return Fail(TONEPACK_ERROR_MEMORY);
    t->options = base.options;
    t->options.levels = levels;
    t->samples = base.samples;
    t->channels = base.channels;
    t->rate = base.rate;
    t->sampleBits = base.sampleBits;
    t->threads = base.threads;
    cookie_io_functions_t functions = {nullptr, MemoryWrite, nullptr, nullptr};
    t->stream = fopencookie(t.get(), "wb", functions);
    if (t->stream == nullptr) return Fail(TONEPACK_ERROR_MEMORY);
    const int share = levels - ti::kSearchedLevels[0];
    const ti::RateChoice* choice = planned ? &choices[share] : nullptr;
    base.observer.share = share;
    if (const tonepack_status s = Prepare(*t, base.observer, &control.limit, nullptr, choice);
        s != TONEPACK_OK) {
      return Fail(s);
    }
    std::unique_ptr<ti::SoundFile> input(ti::ReopenReaderSource(source));
    if (!input) return Fail(TONEPACK_ERROR_SEEK);
    t->encoding->FeedFrom(*input);
    // A read of the input that failed gave samples that are not its own.
    if (input->StreamFailed()) return Fail(TONEPACK_ERROR_OPEN);
    const ti::EncodingEnd end = t->encoding->FinishLoop();
    if (end != ti::EncodingEnd::Complete && end != ti::EncodingEnd::Stopped) {
      return Fail(TONEPACK_ERROR_MEMORY);
    }
    *out = ti::PreciseEncoding{};
    out->levels = levels;
    out->filterLength = t->encoding->FilterLength();
    out->leftToPack = t->encoding->Tally().leftToPack;
    out->clipping = t->encoding->Tally().clipping;
    out->squaredError = t->encoding->SquaredError();
    out->abandoned = end == ti::EncodingEnd::Stopped;
    if (!out->abandoned) {
      out->size = t->encoding->Finish();
      const bool failed = std::fflush(t->stream) != 0 || std::ferror(t->stream) != 0;
      if (failed) return Fail(TONEPACK_ERROR_MEMORY);
      current.swap(t->memory);
    }
    return true;
  }
  // The search runs its tries in turn: the try is the one just encoded.
  bool KeepTry(int32_t) override {
    best.swap(current);
    return true;
  }
  void DropTry(int32_t) override { current.clear(); }

  const std::vector<unsigned char>& Best() const { return best; }
  tonepack_status status = TONEPACK_OK;

 private:
  bool Fail(tonepack_status s) {
    status = s;
    return false;
  }

  tonepack_encoder& base;
  tonepack_reader* source;
  std::vector<unsigned char> best;
  std::vector<unsigned char> current;
  ti::RateChoice choices[ti::kSearchTries];
  bool planned = false;
};

}  // namespace

extern "C" {

void tonepack_encoder_options_init(tonepack_encoder_options* o) {
  if (o == nullptr) return;
  *o = tonepack_encoder_options{};
  o->levels = 7;
  o->subblocks = 16;
  o->percents = 50.0;
  o->design = 'D';
}

tonepack_status tonepack_encoder_open_path(tonepack_encoder** encoder, const char* path,
                                           int64_t sample_count,
                                           const tonepack_encoder_options* options,
                                           tonepack_message_callback messages, void* user) {
  if (path == nullptr) {
    if (encoder != nullptr) *encoder = nullptr;
    return TONEPACK_ERROR_ARGUMENT;
  }
  return Open(encoder, Destination::kPath, path, nullptr, nullptr, sample_count, options, messages,
              user);
}

tonepack_status tonepack_encoder_open_sink(tonepack_encoder** encoder, const tonepack_sink* sink,
                                           void* sink_user, int64_t sample_count,
                                           const tonepack_encoder_options* options,
                                           tonepack_message_callback messages, void* user) {
  if (sink == nullptr || sink->write == nullptr) {
    if (encoder != nullptr) *encoder = nullptr;
    return TONEPACK_ERROR_ARGUMENT;
  }
  return Open(encoder, Destination::kSink, nullptr, sink, sink_user, sample_count, options,
              messages, user);
}

tonepack_status tonepack_encoder_open_memory(tonepack_encoder** encoder, int64_t sample_count,
                                             const tonepack_encoder_options* options,
                                             tonepack_message_callback messages, void* user) {
  return Open(encoder, Destination::kMemory, nullptr, nullptr, nullptr, sample_count, options,
              messages, user);
}

tonepack_status tonepack_encoder_write(tonepack_encoder* e, const int16_t* samples,
                                       size_t count) {
  if (e == nullptr || (samples == nullptr && count > 0)) return TONEPACK_ERROR_ARGUMENT;
  // No file holds more than INT32_MAX samples: a count above is no count of
  // samples at all (a negative one cast, say) and must not reach the signed
  // counts of the encoding.
  if (count > static_cast<size_t>(INT32_MAX)) return TONEPACK_ERROR_ARGUMENT;
  const ti::MessageSink lines(e->messages, e->messagesUser);
  if (e->twice && !e->headed) {
    // Fed block by block it would make other bytes than tonepack makes.
    ti::ReportLine(e->search
                       ? "A levels search reads its input once a try: give it a reader"
                       : "The quality encoder under a budget reads its input twice: give it a reader");
    return TONEPACK_ERROR_STATE;
  }
  if (e->finished || e->search) return TONEPACK_ERROR_STATE;
  if (!e->headed) {
    if (const tonepack_status s = BeginWritten(*e); s != TONEPACK_OK) return s;
  }
  if (!e->encoding || e->encoding->Ended()) return TONEPACK_ERROR_STATE;
  if (!e->encoding->Feed(samples, static_cast<int64_t>(count))) {
    return e->encoding->Ended() ? TONEPACK_ERROR_MEMORY : TONEPACK_ERROR_STATE;
  }
  if (e->output) e->output->CheckWrites();
  return e->sinkFailed ? TONEPACK_ERROR_WRITE : TONEPACK_OK;
}

tonepack_status tonepack_encoder_write_reader(tonepack_encoder* e, tonepack_reader* source) {
  if (e == nullptr || source == nullptr) return TONEPACK_ERROR_ARGUMENT;
  tonepack_info info{};
  tonepack_reader_info(source, &info);
  const ti::MessageSink lines(e->messages, e->messagesUser);
  if (info.sample_count != e->samples) {
    char line[128];
    std::snprintf(line, sizeof line, "The reader holds %lld samples, the encoder %ld",
                  static_cast<long long>(info.sample_count), static_cast<long>(e->samples));
    ti::ReportLine(line);
    return TONEPACK_ERROR_ARGUMENT;
  }
  // An encoding that could not begin again after a failed read leaves none.
  if (e->finished || e->searched || (e->headed && (!e->encoding || e->encoding->Ended()))) {
    return TONEPACK_ERROR_STATE;
  }
  if (!e->headed && !Settle(*e, &info)) return TONEPACK_ERROR_ARGUMENT;
  if (!e->search) {
    if (!e->headed) {
      // Under one budget for the whole file, as tonepack -hq makes it, a
      // first pass reads the input before the encoding begins.
      ReaderAgain again(source);
      if (const tonepack_status s = Prepare(*e, e->observer, nullptr, &again); s != TONEPACK_OK) {
        e->encoding.reset();
        return s;
      }
    }
    std::unique_ptr<ti::SoundFile> input(ti::ReopenReaderSource(source));
    if (!input) return TONEPACK_ERROR_SEEK;
    // Samples written before would make the count too many.
    if (!e->encoding->FeedFrom(*input)) return TONEPACK_ERROR_STATE;
    // Samples read after a failed read are not the input's: no file is
    // made of them.
    if (input->StreamFailed()) {
      e->encoding.reset();
      return TONEPACK_ERROR_OPEN;
    }
    return e->encoding->Ended() ? TONEPACK_ERROR_MEMORY : TONEPACK_OK;
  }
  // The search's tries go to memory; the output has nothing until the best
  // is known.
  e->headed = true;
  MemoryTries tries(*e, source);
  if (!tries.Plan() || !ti::SearchLevels(tries, &e->chosen)) return tries.status;
  e->searched = true;
  const std::vector<unsigned char>& bytes = tries.Best();
  const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), e->Out());
  if (e->output) e->output->CheckWrites();
  return written == bytes.size() && !e->sinkFailed ? TONEPACK_OK : TONEPACK_ERROR_WRITE;
}

tonepack_status tonepack_encoder_finish(tonepack_encoder* e, tonepack_encoder_result* result) {
  if (e == nullptr) return TONEPACK_ERROR_ARGUMENT;
  const ti::MessageSink lines(e->messages, e->messagesUser);
  // An encoding that reads its input twice has none without a reader.
  if (e->finished || (e->search && !e->searched) || (e->twice && !e->headed)) {
    return TONEPACK_ERROR_STATE;
  }
  if (!e->headed) {
    if (const tonepack_status s = BeginWritten(*e); s != TONEPACK_OK) return s;
  }
  if (!e->search && !e->encoding) return TONEPACK_ERROR_STATE;
  e->finished = true;
  int64_t bytes = e->chosen.size;
  if (!e->search) {
    if (e->encoding->FinishLoop() != ti::EncodingEnd::Complete) return TONEPACK_ERROR_MEMORY;
    bytes = e->encoding->Finish();
    e->chosen.levels = e->options.levels;
    e->chosen.clipping = e->encoding->Tally().clipping;
    e->chosen.filterLength = e->encoding->FilterLength();
  }
  if (e->output) {
    if (!e->output->Close()) return TONEPACK_ERROR_WRITE;
  } else {
    const bool failed = std::fflush(e->stream) != 0 || std::ferror(e->stream) != 0;
    std::fclose(e->stream);
    e->stream = nullptr;
    if (failed || e->sinkFailed) return TONEPACK_ERROR_WRITE;
  }
  e->observer.End(e->search ? int64_t{ti::kSearchTries} * e->samples : e->samples);
  if (result != nullptr) {
    const ti::Clipping& clipping = e->chosen.clipping;
    result->bytes = bytes;
    result->clipped = clipping.count;
    result->largest_clipped = clipping.count > 0 ? clipping.Reported() : 0;
    result->filter_length = e->chosen.filterLength;
    result->levels = e->chosen.levels;
  }
  return TONEPACK_OK;
}

tonepack_status tonepack_encoder_memory(const tonepack_encoder* e, const void** data,
                                        size_t* size) {
  if (e == nullptr || data == nullptr || size == nullptr) return TONEPACK_ERROR_ARGUMENT;
  if (!e->finished || e->sink != nullptr || e->output) return TONEPACK_ERROR_STATE;
  *data = e->memory.data();
  *size = e->memory.size();
  return TONEPACK_OK;
}

void tonepack_encoder_close(tonepack_encoder* e) { delete e; }

}  // extern "C"
