// The C encoder: the encoding loop fed by the caller, writing through a
// stream over a path, the caller's sink or a growing memory buffer, and the
// levels search of the quality encoder, whose trials are kept in hidden files
// beside a path's output, or in memory.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "analysis/precise_coder.h"
#include "api/internal.h"
#include "encoder/encoding.h"
#include "encoder/levels_search.h"
#include "format/acm_format.h"
#include "io/messages.h"
#include "io/output_file.h"
#include "io/sound_file.h"
#include "io/temporary_file.h"
#include "platform/platform.h"
#include "rate/first_pass.h"
#include "tonepack/tonepack.h"

namespace ti = tonepack::internal;

namespace {

// As the tonepack program: more threads than this stop paying on one file.
constexpr int kDefaultThreads = 16;
constexpr int kMaxThreads = 256;

// The caller's progress, and what it was told last, so that the last call
// can have done equal to total.
struct ProgressTold {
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
  int64_t samples = 0;

 private:
  int64_t told = -1;
  int64_t toldTotal = 0;
};

// One encoding's part in the loop: a failed write stops it, as what follows
// could not be written, its errno kept while it still tells why; each chunk
// goes to the caller's progress. In a levels search each trial is given a
// quarter of a run of four times the input; a trial run beside others tells
// nothing and notes its error after each chunk instead, for the marks to be
// counted at the end.
class Observer : public ti::EncodingObserver {
 public:
  bool BlockPacked() override {
    if (output != nullptr) {
      output->CheckWrites();
      return std::ferror(output->stream()) == 0;
    }
    if (stream == nullptr || std::ferror(stream) == 0) return true;
    if (writeErrno != nullptr && *writeErrno == 0) *writeErrno = errno != 0 ? errno : EIO;
    return false;
  }
  void ChunkDone(int64_t fed, int64_t all) override {
    if (control != nullptr) {
      control->ChunkDone(measured->SquaredError());
    } else if (share < 0) {
      progress->Tell(fed, all);
    } else {
      const int64_t samples = progress->samples;
      const int64_t part = all > 0 ? fed * samples / all : samples;
      progress->Tell(share * samples + part, ti::kSearchTrials * samples);
    }
  }

  ProgressTold* progress = nullptr;
  int share = -1;                        // the trial's place in a levels search, or -1
  ti::TrialControl* control = nullptr;   // of a trial run beside others
  const ti::Encoding* measured = nullptr;
  ti::OutputFile* output = nullptr;      // the path's output written, or
  std::FILE* stream = nullptr;           // the stream written
  int* writeErrno = nullptr;
};

// One encoding of the input into a stream: the encoding goes after its
// observer, which it may still tell as it ends.
struct Run {
  Observer observer;
  ti::SoundFilePtr reader;
  ti::Encoding encoding;
  int32_t levels = 0;
  // Packed as trial `trial` of the trials' shared bank, or on its own.
  ti::StretchEncoder* shared = nullptr;
  int trial = -1;
};

ptrdiff_t MemoryWrite(void* cookie, const char* data, size_t size) {
  auto* bytes = static_cast<std::vector<unsigned char>*>(cookie);
  try {
    bytes->insert(bytes->end(), data, data + size);
  } catch (...) {
    return -1;
  }
  return static_cast<ptrdiff_t>(size);
}

// A stream that appends to bytes; none for want of memory.
std::FILE* OpenMemoryStream(std::vector<unsigned char>* bytes) {
  tonepack::platform::WriteFunctions functions;
  functions.write = MemoryWrite;
  return tonepack::platform::OpenWriteStream(bytes, functions);
}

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
  int64_t written = 0;  // samples taken by write
  // Opened with the count unknown: the samples written are held as
  // little-endian samples (in memory, then in a file once they pass
  // kHeldInMemory) and encoded by finish, which then knows it.
  bool countUnknown = false;
  std::vector<int16_t> held;
  ti::TemporaryFile heldFile;
  std::FILE* heldStream = nullptr;
  int64_t heldCount = 0;
  std::vector<unsigned char> memory;
  const tonepack_sink* sink = nullptr;
  void* sinkUser = nullptr;
  bool sinkFailed = false;
  std::unique_ptr<ti::OutputFile> output;  // a path's
  std::FILE* stream = nullptr;             // a sink's or memory's, owned
  ProgressTold progress;
  std::unique_ptr<Run> run;  // the encoding into the output
  bool looped = false;       // its loop has ended, every value packed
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
    run.reset();  // may still write into the stream
    if (stream != nullptr) tonepack::platform::CloseStream(stream);
    if (heldStream != nullptr) std::fclose(heldStream);
  }
  std::FILE* Out() const { return output ? output->stream() : stream; }
};

namespace {

ptrdiff_t SinkWrite(void* cookie, const char* data, size_t size) {
  auto* e = static_cast<tonepack_encoder*>(cookie);
  const size_t taken = e->sink->write(e->sinkUser, data, size);
  if (taken < size) {
    e->sinkFailed = true;
    return -1;
  }
  return static_cast<ptrdiff_t>(size);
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
  } else if (o.design == 'C' && o.taps_file == nullptr && (o.taps == nullptr || o.tap_count < 1)) {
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

// Whether the bank of the design can be made, as tonepack trials it before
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
  const int online = tonepack::platform::ProcessorCount();
  return online > kDefaultThreads ? kDefaultThreads : online;
}

// The settings of the encoding tonepack makes with these options and levels.
ti::EncodingSettings SettingsOf(const tonepack_encoder& e, int32_t levels) {
  const tonepack_encoder_options& o = e.options;
  ti::EncodingSettings settings;
  settings.design.kind = o.design;
  settings.design.length = o.filter_length != 0 ? o.filter_length : (o.high_quality ? 17 : 11);
  settings.design.tapsFile = o.taps_file;
  settings.design.taps = o.taps;
  settings.design.tapCount = o.tap_count;
  settings.levels = levels;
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
    // Stays set over several opens, so that after a failed plan the caller can tell an input that
    // would not open from a lack of memory.
    failed |= !input;
    return input;
  }
  bool failed = false;

 private:
  tonepack_reader* reader;
};

tonepack_status StatusOf(ti::EncodingFault fault) {
  switch (fault) {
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

// Starts the encoding of levels into out, header first, as run. With a
// trial's control its error against the input is measured and the encoding
// given up once it passes the control's limit; a trial run beside others is
// only prepared, to be begun once it is known whether the trials share a
// bank. The settings follow planned, a first pass made before, or under one
// budget for the whole file, as tonepack -hq makes it, a first pass reading
// planFrom. writeErrno: where the first failed write's errno goes.
tonepack_status StartRun(tonepack_encoder& e, int32_t levels, std::FILE* out, Run* run,
                         ti::TrialControl* control = nullptr, int* writeErrno = nullptr,
                         const ti::RateChoice* planned = nullptr,
                         tonepack_reader* planFrom = nullptr) {
  run->levels = levels;
  Observer& observer = run->observer;
  observer.progress = &e.progress;
  if (out == e.Out()) {
    observer.output = e.output.get();
  } else {
    observer.share = levels - ti::kSearchedLevels[0];
  }
  observer.stream = out;
  observer.writeErrno = writeErrno;
  const bool beside = control != nullptr && control->record;
  if (beside) {
    observer.control = control;
    observer.measured = &run->encoding;
  }
  ti::EncodingSettings settings = SettingsOf(e, levels);
  // Trials side by side share the threads.
  if (beside) settings.threads = std::max(1, e.threads / 4);
  if (planned != nullptr) {
    planned->ApplyTo(&settings);
  } else if (planFrom != nullptr && settings.highQuality && settings.percents != -1.0) {
    ReaderAgain again(planFrom);
    ti::RateChoice choice;
    if (!ti::PlanRate(settings, again, &choice)) {
      return again.failed ? TONEPACK_ERROR_SEEK : TONEPACK_ERROR_MEMORY;
    }
    choice.ApplyTo(&settings);
  }
  const std::atomic<uint64_t>* limit = control != nullptr ? &control->limit : nullptr;
  if (beside) return StatusOf(run->encoding.Prepare(settings, out, observer, limit));
  return StatusOf(run->encoding.Start(settings, out, observer, limit));
}

// Runs a trial's encoding to its end, from its own reading or as its trial
// of the shared bank, and tells what it came to.
tonepack_status FinishRun(Run& run, ti::PreciseEncoding* e) {
  *e = ti::PreciseEncoding{};
  e->levels = run.levels;
  ti::Encoding& encoding = run.encoding;
  e->filterLength = encoding.FilterLength();
  ti::EncodingEnd end;
  if (run.shared != nullptr) {
    end = run.shared->Consume(run.trial);
    encoding.SetTally(run.shared->TrialTally(run.trial));
  } else {
    encoding.FeedFrom(*run.reader);
    // A read of the input that failed gave samples that are not its own.
    if (run.reader->StreamFailed()) return TONEPACK_ERROR_OPEN;
    end = encoding.FinishLoop();
  }
  if (end == ti::EncodingEnd::Failed) {
    ti::ReportNoMemory();
    return TONEPACK_ERROR_MEMORY;
  }
  // Stopped at a failed write, which the stream's owner reports.
  e->unwritten = end == ti::EncodingEnd::Halted;
  e->clipping = encoding.Tally().clipping;
  e->leftToPack = encoding.Tally().leftToPack;
  e->squaredError = encoding.SquaredError();
  // Given up: its error passed the best one's, so it can no longer win.
  e->abandoned = end == ti::EncodingEnd::Stopped;
  if (!e->abandoned && !e->unwritten) e->size = encoding.Finish();
  return TONEPACK_OK;
}

// The encoding into the output, once its loop has ended: whether every
// value was packed; otherwise the status, after its cause's lines (for a
// failed write, those of closing the output).
tonepack_status EndOfLoop(tonepack_encoder& e, ti::EncodingEnd end, int64_t leftToPack) {
  if (end == ti::EncodingEnd::Complete && leftToPack == 0) {
    e.looped = true;
    return TONEPACK_OK;
  }
  if (end == ti::EncodingEnd::Halted) {
    // The packer goes first, as it may still write; closing tells why the
    // write failed.
    e.run.reset();
    if (e.output) e.output->Close();
    return TONEPACK_ERROR_WRITE;
  }
  if (end == ti::EncodingEnd::Complete) {
    // Values the loop never packed would leave a short stream.
    char line[64];
    std::snprintf(line, sizeof line, "Something went wrong: left_to_pack=%lld",
                  static_cast<long long>(leftToPack));
    ti::ReportError(line, nullptr);
  } else {
    ti::ReportNoMemory();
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
  for (const auto& [field, value] : {std::pair{"rate", rate}, std::pair{"channels", channels}}) {
    if (value >= 1 && value <= 65535) continue;
    char line[96];
    std::snprintf(line, sizeof line, "The reader's %s, %lu, should be between 1 and 65535", field,
                  static_cast<unsigned long>(value));
    ti::ReportLine(line);
    return false;
  }
  e.rate = static_cast<uint16_t>(rate);
  e.channels = static_cast<uint16_t>(channels);
  e.sampleBits = o.sample_bits != 0 ? o.sample_bits : reader != nullptr ? reader->sample_bits : 16;
  return true;
}

// Begins the encoding into the output; planFrom as for StartRun.
tonepack_status BeginOutput(tonepack_encoder& e, tonepack_reader* planFrom = nullptr) {
  e.run.reset(new (std::nothrow) Run);
  if (!e.run) {
    ti::ReportNoMemory();
    return TONEPACK_ERROR_MEMORY;
  }
  e.headed = true;
  const tonepack_status s =
      StartRun(e, e.options.levels, e.Out(), e.run.get(), nullptr, nullptr, nullptr, planFrom);
  if (s != TONEPACK_OK) e.run.reset();
  return s;
}

// The encoder fed samples begins, the program's defaults in its header.
tonepack_status BeginWritten(tonepack_encoder& e) {
  if (e.headed) return TONEPACK_OK;
  Settle(e, nullptr);
  return BeginOutput(e);
}

struct FileCloser {
  void operator()(std::FILE* f) const { tonepack::platform::CloseStream(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The levels search's trials. A path's are kept in hidden files beside the
// output (".NAME.hq-XXXXXX", out of sight should a SIGKILL leave one), or in
// the temporary directory when none can be made there or the output is
// written directly; the best so far is kept in a file of its own in the same
// place, which becomes the output or is copied into it. A sink's or
// memory's are kept in memory. On several threads the trials run side by
// side, sharing one bank where they can.
class Trials : public ti::LevelsSearchHost {
 public:
  Trials(tonepack_encoder& e, tonepack_reader* source) : e(e), source(source) {}

  // The best's name is reserved first, so that renaming onto it replaces
  // only a file of this run's own. Then, under a budget, every trial's first
  // pass, made at once.
  bool Init() {
    if (e.output) {
      inFiles = true;
      prefix = e.output->Beside();
      if (prefix.empty() || !CreateFile(&bestFile, false)) {
        prefix = ti::TemporaryDirectory() + "/.tonepack";
        if (!CreateFile(&bestFile, true)) return Fail(TONEPACK_ERROR_OPEN);
      }
      beside = prefix == e.output->Beside();
    }
    if (e.options.percents == -1.0) return true;
    ReaderAgain again(source);
    if (!ti::PlanRates(SettingsOf(e, ti::kSearchedLevels[0]), ti::kSearchedLevels,
                       ti::kSearchTrials, again, choices)) {
      return Fail(again.failed ? TONEPACK_ERROR_SEEK : TONEPACK_ERROR_MEMORY);
    }
    planned = true;
    return true;
  }

  // Trials run side by side have their files made before, on the thread
  // that handles the signals' cleanup, and their encodings started: their
  // memory is then this thread's, where the first pass let its own go.
  bool PrepareTrial(int32_t levels, ti::TrialControl& control) override {
    TrialOutput& t = OutputOf(levels);
    if (!OpenTrial(t)) return false;
    t.run.reset(new (std::nothrow) Run);
    if (!t.run) return NoMemory();
    return Started(StartRun(e, levels, t.file.get(), t.run.get(), &control, &t.writeErrno,
                            ChoiceOf(levels)));
  }
  // The trials' banks shared where they can be: one reading of the input
  // through one bank of the most levels, on every thread.
  bool ShareTrials(bool* shared) override {
    *shared = false;
    ti::StretchEncoder::Trial setups[ti::kSearchTrials];
    for (int i = 0; i < ti::kSearchTrials; ++i) setups[i] = outputs[i].run->encoding.AsTrial();
    if (e.threads > 1 && ti::StretchEncoder::CanShare(ti::kSearchTrials, setups)) {
      together.reset(new (std::nothrow) ti::StretchEncoder);
      if (!together) return NoMemory();
      const ti::EncodingFault fault = together->StartTrials(e.threads, ti::kSearchTrials, setups);
      if (fault == ti::EncodingFault::Memory) ti::ReportNoMemory();
      if (fault != ti::EncodingFault::None) return Fail(TONEPACK_ERROR_MEMORY);
      input.reset(ti::ReopenReaderSource(source));
      if (!input) return Fail(TONEPACK_ERROR_SEEK);
      for (int i = 0; i < ti::kSearchTrials; ++i) {
        outputs[i].run->shared = together.get();
        outputs[i].run->trial = i;
      }
      *shared = true;
      return true;
    }
    for (TrialOutput& t : outputs) {
      t.run->reader.reset(ti::ReopenReaderSource(source));
      if (!t.run->reader) return Fail(TONEPACK_ERROR_SEEK);
      if (!Started(StatusOf(t.run->encoding.Begin()))) return false;
    }
    return true;
  }
  void FeedTrials() override {
    together->FeedFrom(*input);
    together->Finish();
  }
  bool EncodeTrial(int32_t levels, ti::TrialControl& control, ti::PreciseEncoding* result) override {
    TrialOutput& t = OutputOf(levels);
    tonepack_status s;
    if (t.run) {
      const std::unique_ptr<Run> run = std::move(t.run);
      s = FinishRun(*run, result);
    } else {
      if (!t.file && !OpenTrial(t)) return false;
      Run run;
      s = StartRun(e, levels, t.file.get(), &run, &control, &t.writeErrno, ChoiceOf(levels));
      if (s == TONEPACK_OK) {
        run.reader.reset(ti::ReopenReaderSource(source));
        s = run.reader ? FinishRun(run, result) : TONEPACK_ERROR_SEEK;
      }
    }
    if (s != TONEPACK_OK) return Fail(s);
    if (!result->unwritten) return true;
    // A trial that could not be written fails the search, as it would once kept.
    CloseTrial(t);
    return false;
  }
  bool KeepTrial(int32_t levels) override {
    TrialOutput& t = OutputOf(levels);
    if (!CloseTrial(t)) return false;
    if (!inFiles) {
      best.swap(t.bytes);
      return true;
    }
    if (!t.temporary.RenameTo(bestFile.path().c_str())) {
      ti::ReportCannotWrite(Shown(bestFile));
      return Fail(TONEPACK_ERROR_WRITE);
    }
    return true;
  }
  void DropTrial(int32_t levels) override {
    TrialOutput& t = OutputOf(levels);
    t.run.reset();  // before its stream
    t.file.reset();
    t.temporary.Remove();
    std::vector<unsigned char>().swap(t.bytes);
  }
  void PrintMarks(int64_t count) override {
    // The calls the trials run one after another would have made.
    const int64_t total = int64_t{ti::kSearchTrials} * e.samples;
    for (int64_t i = 1; i <= count; ++i) e.progress.Tell(total * i / count, total);
  }

  // Puts the best into the output: beside it, the best becomes the output;
  // elsewhere it is copied. A failed write shows when the output is closed.
  bool Place() {
    if (!inFiles) {
      const size_t written = std::fwrite(best.data(), 1, best.size(), e.Out());
      return written == best.size() && !e.sinkFailed ? true : Fail(TONEPACK_ERROR_WRITE);
    }
    if (e.output->Adopt(bestFile)) return true;
    FilePtr chosen(tonepack::platform::OpenFile(bestFile.path().c_str(), "rb"));
    if (!chosen) {
      ti::ReportCannotWrite(Shown(bestFile));
      return Fail(TONEPACK_ERROR_WRITE);
    }
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[ti::kEncodingChunk]);
    if (!buffer) return NoMemory();
    size_t n;
    while ((n = std::fread(buffer.get(), 1, ti::kEncodingChunk, chosen.get())) > 0) {
      const size_t copied = std::fwrite(buffer.get(), 1, n, e.Out());
      (void)copied;  // a failed write shows up when the stream is closed
      e.output->CheckWrites();
    }
    return true;
  }

  // The first failure's; trials side by side may fail at once.
  std::atomic<tonepack_status> status{TONEPACK_OK};

 private:
  struct TrialOutput {
    ti::TemporaryFile temporary;
    std::vector<unsigned char> bytes;  // in memory, what the stream writes
    FilePtr file;
    int writeErrno = 0;
    std::unique_ptr<Run> run;  // started beforehand
  };
  TrialOutput& OutputOf(int32_t levels) { return outputs[(levels - ti::kSearchedLevels[0]) & 3]; }
  const ti::RateChoice* ChoiceOf(int32_t levels) const {
    return planned ? &choices[levels - ti::kSearchedLevels[0]] : nullptr;
  }

  bool Fail(tonepack_status s) {
    tonepack_status none = TONEPACK_OK;
    status.compare_exchange_strong(none, s);
    return false;
  }
  bool NoMemory() {
    ti::ReportNoMemory();
    return Fail(TONEPACK_ERROR_MEMORY);
  }
  bool Started(tonepack_status s) { return s == TONEPACK_OK || Fail(s); }

  // A failure beside the output is the output's, and named so; one in the
  // temporary directory names the file there.
  const char* Shown(const ti::TemporaryFile& f) const {
    return beside ? e.output->Path() : f.path().c_str();
  }

  // Creates a new file of the search, named prefix.hq-XXXXXX with a name no
  // other file has (an existing file, or a link planted there, is never
  // opened), for writing. Reports and returns none when it cannot.
  FilePtr CreateFile(ti::TemporaryFile* temp, bool report) {
    const int fd = temp->Create(prefix + ".hq-XXXXXX");
    FilePtr file(fd >= 0 ? tonepack::platform::StreamOnDescriptor(fd, "wb") : nullptr);
    if (!file) {
      if (fd >= 0) tonepack::platform::CloseDescriptor(fd);
      if (report) {
        ti::ReportCannotOpen(temp->path().c_str());
      }
      temp->Remove();
    }
    return file;
  }
  bool OpenTrial(TrialOutput& t) {
    t.writeErrno = 0;
    if (inFiles) {
      t.file = CreateFile(&t.temporary, true);
      return t.file ? true : Fail(TONEPACK_ERROR_OPEN);
    }
    t.bytes.clear();
    t.file.reset(OpenMemoryStream(&t.bytes));
    return t.file ? true : NoMemory();
  }
  // Closes a trial's stream; false, after the error lines, when it could not
  // be written.
  bool CloseTrial(TrialOutput& t) {
    const bool failed = std::ferror(t.file.get()) != 0;
    const bool closed = tonepack::platform::CloseStream(t.file.release()) == 0;
    if (!failed && closed) return true;
    if (!inFiles) return NoMemory();
    if (t.writeErrno != 0) errno = t.writeErrno;
    ti::ReportCannotWrite(Shown(t.temporary));
    return Fail(TONEPACK_ERROR_WRITE);
  }

  tonepack_encoder& e;
  tonepack_reader* source;
  bool inFiles = false;
  std::string prefix;
  bool beside = false;
  TrialOutput outputs[ti::kSearchTrials];
  ti::TemporaryFile bestFile;
  std::vector<unsigned char> best;  // in memory
  ti::RateChoice choices[ti::kSearchTrials];
  bool planned = false;
  std::unique_ptr<ti::StretchEncoder> together;  // the trials' shared bank
  ti::SoundFilePtr input;                        // and its reading
};

// A float sample in 16 bits: x 32768, rounded (halves away from zero) and
// clipped; NaN is 0.
int16_t SampleOf(float f) {
  const double x = std::round(static_cast<double>(f) * 32768.0);
  if (x != x) return 0;
  return static_cast<int16_t>(x >= 32767.0 ? 32767.0 : x <= -32768.0 ? -32768.0 : x);
}

enum class Destination { kPath, kSink, kMemory };

tonepack_status Open(tonepack_encoder** out, Destination destination, const char* path,
                     const tonepack_sink* sink, void* sinkUser, int64_t sampleCount,
                     const tonepack_encoder_options* options, tonepack_message_callback messages,
                     void* user) {
  if (out == nullptr) return TONEPACK_ERROR_ARGUMENT;
  *out = nullptr;
  if ((destination == Destination::kPath && path == nullptr) ||
      (destination == Destination::kSink && (sink == nullptr || sink->write == nullptr))) {
    return TONEPACK_ERROR_ARGUMENT;
  }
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
  const bool unknown = sampleCount == TONEPACK_UNKNOWN_SAMPLE_COUNT;
  if (!unknown && (sampleCount < 0 || sampleCount > INT32_MAX)) {
    ti::ReportLine(
        "'sample_count' should be between 0 and 2147483647, or TONEPACK_UNKNOWN_SAMPLE_COUNT");
    return TONEPACK_ERROR_ARGUMENT;
  }
  if (!OptionsHold(e->options)) return TONEPACK_ERROR_ARGUMENT;
  e->countUnknown = unknown;
  e->samples = unknown ? 0 : static_cast<int32_t>(sampleCount);
  e->threads = ThreadsOf(e->options);
  e->progress.callback = e->options.progress;
  e->progress.user = e->options.progress_user;
  e->progress.samples = e->samples;
  switch (destination) {
    case Destination::kPath:
      e->output.reset(new (std::nothrow) ti::OutputFile);
      if (!e->output) return TONEPACK_ERROR_MEMORY;
      if (!e->output->Open(path)) return TONEPACK_ERROR_OPEN;
      break;
    case Destination::kSink: {
      e->sink = sink;
      e->sinkUser = sinkUser;
      tonepack::platform::WriteFunctions functions;
      functions.write = SinkWrite;
      e->stream = tonepack::platform::OpenWriteStream(e.get(), functions);
      if (e->stream == nullptr) return TONEPACK_ERROR_MEMORY;
      break;
    }
    case Destination::kMemory:
      e->stream = OpenMemoryStream(&e->memory);
      if (e->stream == nullptr) return TONEPACK_ERROR_MEMORY;
      break;
  }
  // The header waits for the fields a reader may give; a design whose bank
  // cannot be made is refused now, once the output is open, as tonepack
  // refuses it before reading.
  if (!DesignHolds(SettingsOf(*e, e->options.levels))) return TONEPACK_ERROR_ARGUMENT;
  e->search = e->options.levels == -1;
  e->twice = e->search || (e->options.high_quality != 0 && e->options.percents != -1.0);
  *out = e.release();
  return TONEPACK_OK;
}

tonepack_status EncodeFrom(tonepack_encoder& encoder, tonepack_reader* source, bool fields) {
  tonepack_encoder* e = &encoder;
  tonepack_info info{};
  tonepack_reader_info(source, &info);
  if (info.sample_count != e->samples) {
    char line[128];
    std::snprintf(line, sizeof line, "The reader holds %lld samples, the encoder %lld",
                  static_cast<long long>(info.sample_count), static_cast<long long>(e->samples));
    ti::ReportLine(line);
    return TONEPACK_ERROR_ARGUMENT;
  }
  // An encoding that could not begin again after a failed read leaves none.
  if (e->finished || e->searched || e->looped ||
      (e->headed && (!e->run || e->run->encoding.Ended()))) {
    return TONEPACK_ERROR_STATE;
  }
  if (!e->headed && !Settle(*e, fields ? &info : nullptr)) return TONEPACK_ERROR_ARGUMENT;
  if (e->twice && info.can_seek == 0) {
    ti::ReportLine("This encoding reads its input twice: give it a reader whose source can seek");
    return TONEPACK_ERROR_SEEK;
  }
  if (!e->search) {
    // Under one budget for the whole file, as tonepack -hq makes it, a
    // first pass reads the input before the encoding begins.
    if (!e->headed) {
      if (const tonepack_status s = BeginOutput(*e, source); s != TONEPACK_OK) return s;
    }
    std::unique_ptr<ti::SoundFile> input(ti::ReopenReaderSource(source));
    if (!input) return TONEPACK_ERROR_SEEK;
    ti::Encoding& encoding = e->run->encoding;
    // Samples written before would make the count too many.
    if (!encoding.FeedFrom(*input)) return TONEPACK_ERROR_STATE;
    // Samples read after a failed read are not the input's: no file is
    // made of them.
    if (input->StreamFailed()) {
      e->run.reset();
      return TONEPACK_ERROR_OPEN;
    }
    // The reader gave every sample: the loop ends here.
    const ti::EncodingEnd end = encoding.FinishLoop();
    return EndOfLoop(*e, end, encoding.Tally().leftToPack);
  }
  // The output has nothing until the best trial is known.
  e->headed = true;
  Trials trials(*e, source);
  if (!trials.Init() || !ti::SearchLevels(trials, &e->chosen, e->threads > 1) || !trials.Place()) {
    // A search that failed by itself ran out of memory.
    const tonepack_status s = trials.status;
    return s != TONEPACK_OK ? s : TONEPACK_ERROR_MEMORY;
  }
  if (e->output) e->output->CheckWrites();
  const tonepack_status s = EndOfLoop(*e, ti::EncodingEnd::Complete, e->chosen.leftToPack);
  e->searched = s == TONEPACK_OK;
  return s;
}

// n samples as little-endian 16-bit values; false when they cannot be
// written.
bool WriteLittleEndian(std::FILE* f, const int16_t* samples, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::fwrite(samples, sizeof(int16_t), n, f) == n;
  }
  for (size_t i = 0; i < n; ++i) {
    const auto u = static_cast<uint16_t>(samples[i]);
    const unsigned char b[2] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8)};
    if (std::fwrite(b, 1, 2, f) != 2) return false;
  }
  return true;
}

tonepack_status HeldUnwritten(tonepack_encoder& e) {
  ti::ReportCannotWrite(e.heldFile.path().c_str());
  return TONEPACK_ERROR_WRITE;
}

// Holds samples written to an encoder opened with the count unknown, in
// memory up to kHeldInMemory, then in a temporary file (removed on signals
// as the output's is), as headerless little-endian samples.
constexpr size_t kHeldInMemory = size_t{4} << 20;

tonepack_status Hold(tonepack_encoder& e, const int16_t* samples, size_t count) {
  if (static_cast<int64_t>(count) > INT32_MAX - e.heldCount) {
    ti::ReportLine("No file holds more than 2147483647 samples");
    return TONEPACK_ERROR_ARGUMENT;
  }
  if (e.heldStream == nullptr && e.held.size() + count > kHeldInMemory) {
    const int fd = e.heldFile.Create(ti::TemporaryDirectory() + "/.tonepack.held-XXXXXX");
    e.heldStream = fd >= 0 ? tonepack::platform::StreamOnDescriptor(fd, "w+b") : nullptr;
    if (e.heldStream == nullptr) {
      if (fd >= 0) tonepack::platform::CloseDescriptor(fd);
      ti::ReportCannotOpen(e.heldFile.path().c_str());
      return TONEPACK_ERROR_OPEN;
    }
    // The samples in memory are already in file order.
    if (std::fwrite(e.held.data(), sizeof(int16_t), e.held.size(), e.heldStream) != e.held.size()) {
      return HeldUnwritten(e);
    }
    std::vector<int16_t>().swap(e.held);
  }
  if (e.heldStream != nullptr) {
    if (!WriteLittleEndian(e.heldStream, samples, count)) return HeldUnwritten(e);
  } else {
    try {
      e.held.insert(e.held.end(), samples, samples + count);
      if constexpr (std::endian::native == std::endian::big) {
        // Read back as headerless little-endian samples.
        for (size_t i = e.held.size() - count; i < e.held.size(); ++i) {
          e.held[i] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(e.held[i])));
        }
      }
    } catch (...) {
      ti::ReportNoMemory();
      return TONEPACK_ERROR_MEMORY;
    }
  }
  e.heldCount += static_cast<int64_t>(count);
  return TONEPACK_OK;
}

// The held samples encoded, their count now known, with the program's
// defaults in the header as for samples written.
tonepack_status EncodeHeld(tonepack_encoder& e) {
  e.countUnknown = false;
  e.samples = static_cast<int32_t>(e.heldCount);
  e.progress.samples = e.samples;
  tonepack_reader* reader = nullptr;
  tonepack_status s;
  if (e.heldStream != nullptr) {
    if (std::fflush(e.heldStream) != 0) return HeldUnwritten(e);
    s = tonepack_reader_open_path(&reader, e.heldFile.path().c_str(), TONEPACK_TYPE_RAW16,
                                  e.messages, e.messagesUser);
  } else {
    s = tonepack_reader_open_memory(&reader, e.held.data(), e.held.size() * sizeof(int16_t),
                                    "samples", TONEPACK_TYPE_RAW16, e.messages, e.messagesUser);
  }
  if (s == TONEPACK_OK) s = EncodeFrom(e, reader, false);
  tonepack_reader_close(reader);
  return s;
}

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
  return Open(encoder, Destination::kPath, path, nullptr, nullptr, sample_count, options, messages,
              user);
}

tonepack_status tonepack_encoder_open_sink(tonepack_encoder** encoder, const tonepack_sink* sink,
                                           void* sink_user, int64_t sample_count,
                                           const tonepack_encoder_options* options,
                                           tonepack_message_callback messages, void* user) {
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
  if (e->countUnknown) return e->finished ? TONEPACK_ERROR_STATE : Hold(*e, samples, count);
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
  if (!e->run || e->looped || e->run->encoding.Ended()) return TONEPACK_ERROR_STATE;
  ti::Encoding& encoding = e->run->encoding;
  if (!encoding.Feed(samples, static_cast<int64_t>(count))) {
    return encoding.Ended() ? TONEPACK_ERROR_MEMORY : TONEPACK_ERROR_STATE;
  }
  e->written += static_cast<int64_t>(count);
  if (e->output) e->output->CheckWrites();
  return e->sinkFailed ? TONEPACK_ERROR_WRITE : TONEPACK_OK;
}

tonepack_status tonepack_encoder_write_float(tonepack_encoder* e, const float* samples,
                                             size_t count) {
  if (e == nullptr || (samples == nullptr && count > 0)) return TONEPACK_ERROR_ARGUMENT;
  if (count > static_cast<size_t>(INT32_MAX)) return TONEPACK_ERROR_ARGUMENT;
  // All or none: a count beyond those left is refused before any is taken.
  if (!e->countUnknown && static_cast<int64_t>(count) > e->samples - e->written) {
    return TONEPACK_ERROR_STATE;
  }
  int16_t piece[4096];
  size_t done = 0;
  do {
    const size_t n = count - done < 4096 ? count - done : 4096;
    for (size_t i = 0; i < n; ++i) piece[i] = SampleOf(samples[done + i]);
    if (const tonepack_status s = tonepack_encoder_write(e, piece, n); s != TONEPACK_OK) return s;
    done += n;
  } while (done < count);
  return TONEPACK_OK;
}

tonepack_status tonepack_encoder_write_reader(tonepack_encoder* e, tonepack_reader* source) {
  if (e == nullptr || source == nullptr) return TONEPACK_ERROR_ARGUMENT;
  const ti::MessageSink lines(e->messages, e->messagesUser);
  if (e->countUnknown) {
    // The reader's count is the encoder's, unless samples were written.
    if (e->heldCount > 0 || e->finished) return TONEPACK_ERROR_STATE;
    tonepack_info info{};
    tonepack_reader_info(source, &info);
    e->countUnknown = false;
    e->samples = static_cast<int32_t>(info.sample_count);
    e->progress.samples = e->samples;
    const tonepack_status s = EncodeFrom(*e, source, true);
    // Refused before it began, the encoder still takes samples of a count
    // unknown.
    if (s != TONEPACK_OK && !e->headed) {
      e->countUnknown = true;
      e->samples = 0;
      e->progress.samples = 0;
    }
    return s;
  }
  return EncodeFrom(*e, source, true);
}

tonepack_status tonepack_encoder_finish(tonepack_encoder* e, tonepack_encoder_result* result) {
  if (e == nullptr) return TONEPACK_ERROR_ARGUMENT;
  const ti::MessageSink lines(e->messages, e->messagesUser);
  if (e->countUnknown && !e->finished) {
    if (const tonepack_status s = EncodeHeld(*e); s != TONEPACK_OK) {
      e->finished = true;
      return s;
    }
  }
  // An encoding that reads its input twice has none without a reader.
  if (e->finished || (e->search && !e->searched) || (e->twice && !e->headed)) {
    return TONEPACK_ERROR_STATE;
  }
  if (!e->headed) {
    if (const tonepack_status s = BeginWritten(*e); s != TONEPACK_OK) return s;
  }
  if (!e->search && !e->run) return TONEPACK_ERROR_STATE;
  if (!e->looped) {
    ti::Encoding& encoding = e->run->encoding;
    const ti::EncodingEnd end = encoding.FinishLoop();
    if (const tonepack_status s = EndOfLoop(*e, end, encoding.Tally().leftToPack);
        s != TONEPACK_OK) {
      e->finished = true;
      return s;
    }
  }
  e->finished = true;
  int64_t bytes = e->chosen.size;
  if (!e->search) {
    ti::Encoding& encoding = e->run->encoding;
    bytes = encoding.Finish();
    e->chosen.levels = e->options.levels;
    e->chosen.clipping = encoding.Tally().clipping;
    e->chosen.filterLength = encoding.FilterLength();
  }
  e->run.reset();  // its packer may still write
  if (e->output) {
    if (!e->output->Close()) return TONEPACK_ERROR_WRITE;
  } else {
    const bool flushed = std::fflush(e->stream) == 0 && std::ferror(e->stream) == 0;
    const bool closed = tonepack::platform::CloseStream(e->stream) == 0;
    e->stream = nullptr;
    const bool failed = !flushed || !closed;
    if (failed || e->sinkFailed) return TONEPACK_ERROR_WRITE;
  }
  e->progress.End(e->search ? int64_t{ti::kSearchTrials} * e->samples : e->samples);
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
  // Before finish, part of the bytes may still be in the stream's buffer. The pointer handed out
  // belongs to the encoder and is good until close.
  if (!e->finished || e->sink != nullptr || e->output) return TONEPACK_ERROR_STATE;
  *data = e->memory.data();
  *size = e->memory.size();
  return TONEPACK_OK;
}

// Null is allowed. Closing without finish can still call the sink, from the destructor's fclose,
// so the sink must be alive here.
void tonepack_encoder_close(tonepack_encoder* e) { delete e; }

}  // extern "C"
