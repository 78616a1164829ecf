// The C encoder: the encoding loop fed by the caller, writing through a
// stream over a path, the caller's sink or a growing memory buffer.
#include <stdio.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "encoder/encoding.h"
#include "encoder/levels_search.h"
#include "format/acm_format.h"
#include "io/output_file.h"
#include "io/sound_file.h"
#include "tonepack/tonepack.h"
#include "api/internal.h"

namespace ti = tonepack::internal;

struct tonepack_encoder {
  tonepack_encoder_options options = {};
  int32_t samples = 0;
  int32_t blockSize = 0;
  std::vector<unsigned char> memory;
  const tonepack_sink* sink = nullptr;
  void* sinkUser = nullptr;
  bool sinkFailed = false;
  std::unique_ptr<ti::OutputFile> output;  // a path's
  std::FILE* stream = nullptr;             // a sink's or memory's, owned
  ti::EncodingObserver observer;
  std::unique_ptr<ti::Encoding> encoding;
  tonepack_message_callback messages = nullptr;
  void* messagesUser = nullptr;
  bool finished = false;
  // levels -1: the levels are searched, from a reader, into chosen.
  bool search = false;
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

bool OptionsHold(const tonepack_encoder_options& o) {
  const bool budget = (o.percents > 1.0 && o.percents <= 100.0) || o.percents == -1.0;
  const bool design = o.design == 'D' || o.design == 'O' ||
                      (o.design == 'C' && o.taps != nullptr && o.tap_count > 0);
  const bool levels = (o.levels >= 0 && o.levels <= ti::kAcmMaxLevels) ||
                      (o.levels == -1 && o.high_quality == 1);
  return levels && o.subblocks >= 1 &&
         o.subblocks <= ti::kAcmMaxSubblocks && budget && design &&
         (o.filter_length == 0 || o.filter_length >= 3) && o.channels >= 1 && o.rate >= 1 &&
         (o.sample_bits == 8 || o.sample_bits == 16) &&
         (o.high_quality == 0 || o.high_quality == 1);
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
  settings.sampleBits = o.sample_bits;
  settings.highQuality = o.high_quality != 0;
  settings.channels = o.channels;
  settings.rate = o.rate;
  settings.samples = e.samples;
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

// Starts that encoding; with a limit, the quality encoder's error against
// the input is measured and the encoding stopped once it passes *limit.
// Under one budget for the whole file, as tonepack -hq makes it, the first
// pass reads planFrom, or was made before: planned.
tonepack_status Prepare(tonepack_encoder& e, const std::atomic<uint64_t>* limit = nullptr,
                        ReaderAgain* planFrom = nullptr, bool headerWritten = false,
                        const ti::RateChoice* planned = nullptr) {
  ti::EncodingSettings settings = SettingsOf(e);
  settings.headerWritten = headerWritten;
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
  switch (e.encoding->Start(settings, e.Out(), e.observer, limit)) {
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
  if (sampleCount < 0 || sampleCount > INT32_MAX || !OptionsHold(e->options)) {
    return TONEPACK_ERROR_ARGUMENT;
  }
  e->samples = static_cast<int32_t>(sampleCount);
  e->messages = messages;
  e->messagesUser = user;
  const ti::MessageSink lines(messages, user);
  switch (destination) {
    case Destination::kPath:
      e->output.reset(new (std::nothrow) ti::OutputFile);
      if (!e->output) return TONEPACK_ERROR_MEMORY;
      if (!e->output->Open(path, "")) return TONEPACK_ERROR_OPEN;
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
  if (!e->search) {
    if (const tonepack_status status = Prepare(*e); status != TONEPACK_OK) return status;
  }
  *out = e.release();
  return TONEPACK_OK;
}

// The search's tries in memory, each encoded from the reader afresh.
class MemoryTries : public ti::LevelsSearchHost {
 public:
  MemoryTries(const tonepack_encoder& base, tonepack_reader* source) : base(base), source(source) {}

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
    cookie_io_functions_t functions = {nullptr, MemoryWrite, nullptr, nullptr};
    t->stream = fopencookie(t.get(), "wb", functions);
    if (t->stream == nullptr) return Fail(TONEPACK_ERROR_MEMORY);
    const ti::RateChoice* choice = planned ? &choices[levels - ti::kSearchedLevels[0]] : nullptr;
    if (const tonepack_status s = Prepare(*t, &control.limit, nullptr, false, choice);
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

  const tonepack_encoder& base;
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
  o->channels = ti::kAcmWrittenChannels;
  o->rate = ti::kAcmWrittenRate;
  o->sample_bits = 16;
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
  if (e->finished || e->search || !e->encoding || e->encoding->Ended()) return TONEPACK_ERROR_STATE;
  const ti::MessageSink lines(e->messages, e->messagesUser);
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
  if (info.sample_count != e->samples) return TONEPACK_ERROR_ARGUMENT;
  // An encoding that could not begin again after a failed read leaves none.
  if (e->finished || e->searched || (!e->search && (!e->encoding || e->encoding->Ended()))) {
    return TONEPACK_ERROR_STATE;
  }
  const ti::MessageSink lines(e->messages, e->messagesUser);
  if (!e->search) {
    if (e->options.high_quality != 0 && e->options.percents != -1.0 && e->encoding->Given() == 0) {
      // Read twice: the encoding begins again, its header already out, with
      // one budget for the whole file, as tonepack -hq makes it.
      ReaderAgain again(source);
      e->encoding.reset();
      if (const tonepack_status s = Prepare(*e, nullptr, &again, true); s != TONEPACK_OK) {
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
  if (e->finished || (e->search && !e->searched) || (!e->search && !e->encoding)) {
    return TONEPACK_ERROR_STATE;
  }
  e->finished = true;
  const ti::MessageSink lines(e->messages, e->messagesUser);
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
