#include "tonepack/conversion.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "analysis/precise_coder.h"
#include "cli/console.h"
#include "cli/same_file.h"
#include "cli/staged_input.h"
#include "encoder/encoding.h"
#include "encoder/encoding_pipeline.h"
#include "encoder/levels_search.h"
#include "format/acm_format.h"
#include "io/output_file.h"
#include "io/sound_file.h"
#include "io/temporary_file.h"
#include "tonepack/command_line.h"

namespace tonepack::internal {

namespace {

constexpr const char* kVersion = "v1.0 beta";
constexpr int32_t kChunk = kEncodingChunk;

// The run's side of the encoding loop: write errors caught while their
// errno still tells why, a mark a chunk, and the progress line.
// A try of a search run beside others prints nothing; it notes its error
// after each chunk for the marks to be counted at the end.
class Marks : public EncodingObserver {
 public:
  Marks(OutputFile* output, Progress& progress, double from, double span)
      : output(output), progress(progress), from(from), span(span) {}
  void Record(TryControl* control, const Encoding* encoding) {
    tryControl = control;
    measured = encoding;
  }
  // Keeps the errno of the first failed write to file in *firstErrno while
  // it still tells why.
  void Watch(std::FILE* file, int* firstErrno) {
    watched = file;
    watchedErrno = firstErrno;
  }
  // A failed write stops the encoding: what follows could not be written.
  bool BlockPacked() override {
    bool written = true;
    if (output != nullptr) {
      output->CheckWrites();
      written = std::ferror(output->stream()) == 0;
    }
    if (watched != nullptr && std::ferror(watched) != 0) {
      if (*watchedErrno == 0) *watchedErrno = errno != 0 ? errno : EIO;
      written = false;
    }
    return written;
  }
  void ChunkDone(int64_t fed, int64_t total) override {
    if (tryControl != nullptr) {
      tryControl->ChunkDone(measured->SquaredError());
      return;
    }
    std::printf("#");
    progress.Show(from + span * static_cast<double>(fed) / static_cast<double>(total));
  }

 private:
  OutputFile* output;  // none when the encoding goes elsewhere
  Progress& progress;
  double from;
  double span;
  TryControl* tryControl = nullptr;
  const Encoding* measured = nullptr;
  std::FILE* watched = nullptr;
  int* watchedErrno = nullptr;
};

class Conversion {
 public:
  explicit Conversion(const ConverterSettings& settings) : s(settings) {}
  ~Conversion() { Release(); }

  bool Prepare();
  // Streams the whole input through the coder into packed blocks and prints
  // the report; false when the output could not be written.
  bool Run();

 private:
  // The design of the settings.
  Design TheDesign() const;
  // An encoding of the input with levels levels.
  EncodingSettings EncodingFor(int32_t levels) const;
  class SearchFiles;
  // The input, opened afresh.
  class InputAgain : public InputSource {
   public:
    explicit InputAgain(const Conversion& c) : c(c) {}
    SoundFilePtr Open() override {
      SoundFilePtr reader(OpenSoundFile(c.s.inputPath, c.s.inputType, c.source.Location()));
      if (!reader) {
        std::fflush(stdout);
        ReportLine("Cannot open input file.");
      }
      return reader;
    }

   private:
    const Conversion& c;
  };
  // -hq: encodes with the levels the settings give, or with each of 4, 5, 6
  // and 7 keeping the one whose decoded output is closest to the input.
  bool RunPrecisely();
  // The end of a run with -hq, once the output holds the best encoding.
  bool EndPrecisely(const PreciseEncoding& best);
  // Encodes the input, read afresh, with levels into out, header first;
  // with a try's control the result is decoded block by block and compared
  // with a second read of the input, and the encoding is abandoned as soon
  // as its squared error exceeds the control's limit. False after the
  // failure's lines.
  bool EncodePrecisely(int32_t levels, std::FILE* out, TryControl* control, PreciseEncoding* e,
                       int* writeErrno = nullptr);
  // EncodePrecisely in two parts: up to the start of the encoding, which
  // makes its bank, packer and buffers, and the rest.
  struct PreciseRun {
    std::unique_ptr<Marks> marks;
    SoundFilePtr reader;
    Encoding encoding;  // goes first, as it may still tell marks
    int32_t levels = 0;
    // Packed as side `side` of the tries' shared bank, or on its own.
    StretchEncoder* shared = nullptr;
    int side = -1;
  };
  bool StartPrecisely(int32_t levels, std::FILE* out, TryControl* control, int* writeErrno,
                      PreciseRun* run);
  bool FinishPrecisely(PreciseRun& run, PreciseEncoding* e);
  // Whether the loop packed every value; otherwise false, after its cause's
  // lines (for a failed write, those of closing the output).
  bool Ended(EncodingEnd end, int64_t leftToPack);
  void PrintResult(int64_t size, const Clipping& clipping) const;
  // Ends the output: the packer goes first, since its destructor may still
  // write. False, after the error lines, when the stream failed.
  bool CloseOutput();
  void Release();

  const ConverterSettings& s;
  StagedInput source;
  SoundFilePtr input;
  OutputFile output;
  // On a terminal, for long runs: the share of the input fed so far, over
  // every encoding the run makes.
  Progress progress;
  double progressFrom = 0.0;
  double progressSpan = 1.0;
  // Under a budget, the levels search's first passes, made at once.
  RateChoice searchChoices[kSearchTries];
  bool searchPlanned = false;
  Marks plainMarks{&output, progress, 0.0, 1.0};
  std::unique_ptr<Encoding> plain;  // without -hq
  int32_t samples = 0;
};

Design Conversion::TheDesign() const {
  Design design;
  design.kind = s.filterDesign;
  // A length beyond the coder's 32-bit field stays too long to build.
  design.length = s.filter_length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s.filter_length);
  design.tapsFile = s.filterFile;
  return design;
}

EncodingSettings Conversion::EncodingFor(int32_t levels) const {
  EncodingSettings e;
  e.design = TheDesign();
  e.levels = levels;
  e.subblocks = s.subblocks;
  e.percents = s.percents;
  e.sampleBits = input->is16Bit ? 16 : 8;
  e.highQuality = s.highQuality;
  e.channels = s.channels;
  e.rate = s.rate;
  e.samples = samples;
  e.threads = s.threads;
  return e;
}

bool Conversion::Prepare() {
  if (source.Stage(s.inputPath)) {
    input.reset(OpenSoundFile(s.inputPath, s.inputType, source.Location()));
  }
  if (!input) {
    std::fflush(stdout);
    std::fprintf(stderr, "Cannot open input file.\n");
    return false;
  }
  if (!CheckNotSameFile(source.Location(), s.outputPath) || !output.Open(s.outputPath)) return false;
  samples = input->samplesLeft;
  if (s.highQuality) {
    // Each encoding makes its own bank; a design that cannot be made fails
    // here, as without -hq.
    PreciseCoder probe(MakeDesign(TheDesign(), 0), s.levels, 0);
    if (!probe.Init()) {
      ReportError("Cannot create coder", nullptr);
      return false;
    }
    return true;
  }
  plain.reset(new (std::nothrow) Encoding);
  if (!plain) {
    ReportNoMemory();
    return false;
  }
  return plain->Start(EncodingFor(s.levels), output.stream(), plainMarks) == EncodingFault::None;
}

bool Conversion::Run() {
  std::printf("Input type: %s\t%ld samples\n", input->TypeName(),
              static_cast<long>(input->sampleCount));
  if (s.highQuality) return RunPrecisely();
  plain->FeedFrom(*input);
  const EncodingEnd end = plain->FinishLoop();
  const EncodingTally tally = plain->Tally();
  progress.Clear();
  if (!Ended(end, tally.leftToPack)) return false;
  std::printf("#\n");
  const int64_t size = plain->Finish();
  if (!CloseOutput()) return false;
  PrintResult(size, tally.clipping);
  return true;
}

bool Conversion::Ended(EncodingEnd end, int64_t leftToPack) {
  if (end == EncodingEnd::Complete && leftToPack == 0) return true;
  // The marks' line ends before the error.
  std::printf("\n");
  std::fflush(stdout);
  if (end == EncodingEnd::Halted) {
    CloseOutput();  // tells why the write failed
  } else if (end == EncodingEnd::Complete) {
    // Values the loop never packed would leave a short stream.
    char line[64];
    std::snprintf(line, sizeof line, "Something went wrong: left_to_pack=%ld",
                  static_cast<long>(leftToPack));
    ReportError(line, nullptr);
  } else {
    ReportNoMemory();
  }
  return false;
}

void Conversion::PrintResult(int64_t size, const Clipping& clipping) const {
  std::printf("Output file size: %ld\n", static_cast<long>(size));
  const double bits = input->is16Bit ? 16 : 8;
  const double rate = samples > 0 ? size * 8.0 / samples : 0.0;
  std::printf("Compression rate: %6.3f bits per sample (%6.2f%% of original file)\n", rate,
              rate / bits * 100);
  if (clipping.count > 0) {
    std::printf("Warning: %ld coefficients were truncated. Max. truncated value: %ld\n",
                static_cast<long>(clipping.count), static_cast<long>(clipping.Reported()));
    std::printf("Fade out your signal to fit into [-32768;+32767] interval.\n");
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Creates a new file of the levels search, named prefix.hq-XXXXXX with a
// name no other file has (an existing file, or a link planted there, is
// never opened), for writing; prefix starts its name with a dot, so that
// one a SIGKILL leaves stays out of sight. Reports and returns none when it
// cannot.
FilePtr CreateSearchFile(const std::string& prefix, TemporaryFile* temp, bool report) {
  const int fd = temp->Create(prefix + ".hq-XXXXXX");
  FilePtr file(fd >= 0 ? fdopen(fd, "wb") : nullptr);
  if (!file) {
    if (fd >= 0) close(fd);
    if (report) {
      std::fflush(stdout);
      ReportSystemError(temp->path().c_str());
      ReportLine("Cannot open output file.");
    }
    temp->Remove();
  }
  return file;
}

// Closes a file of the levels search; false, after the error lines naming
// shown, when it could not be written. writeErrno: why a write failed
// before, if known.
bool CloseSearchFile(FilePtr* file, const char* shown, int writeErrno) {
  const bool failed = std::ferror(file->get()) != 0;
  const bool closed = std::fclose(file->release()) == 0;
  if (failed || !closed) {
    if (writeErrno != 0) errno = writeErrno;
    std::fflush(stdout);
    ReportSystemError(shown);
    ReportLine("Cannot write output file.");
    return false;
  }
  return true;
}

bool Conversion::StartPrecisely(int32_t levels, std::FILE* out, TryControl* control,
                                int* writeErrno, PreciseRun* run) {
  run->levels = levels;
  // The input is read afresh for every pass of every encoding.
  InputAgain again(*this);
  run->marks.reset(new (std::nothrow) Marks(out == output.stream() ? &output : nullptr, progress,
                                            progressFrom, progressSpan));
  if (!run->marks) {
    ReportNoMemory();
    return false;
  }
  Marks& marks = *run->marks;
  if (control != nullptr && control->record) marks.Record(control, &run->encoding);
  if (writeErrno != nullptr) marks.Watch(out, writeErrno);
  EncodingSettings settings = EncodingFor(levels);
  // Tries side by side share the threads.
  if (control != nullptr && control->record) settings.threads = std::max(1, s.threads / 4);
  if (searchPlanned) {
    searchChoices[levels - kSearchedLevels[0]].ApplyTo(&settings);
  } else if (s.percents != -1.0) {
    // One budget for the whole file: a first pass over the input finds
    // the lambda at which it fits.
    RateChoice choice;
    if (!PlanRate(settings, again, &choice)) return false;
    choice.ApplyTo(&settings);
  }
  const std::atomic<uint64_t>* limit = control != nullptr ? &control->limit : nullptr;
  // Tries side by side begin, and open their input, once it is known
  // whether they share a bank and its reading.
  if (control != nullptr && control->record) {
    return run->encoding.Prepare(settings, out, marks, limit) == EncodingFault::None;
  }
  run->reader = again.Open();
  return run->reader && run->encoding.Start(settings, out, marks, limit) == EncodingFault::None;
}

bool Conversion::FinishPrecisely(PreciseRun& run, PreciseEncoding* e) {
  *e = PreciseEncoding{};
  e->levels = run.levels;
  Encoding& encoding = run.encoding;
  e->filterLength = encoding.FilterLength();
  EncodingEnd end;
  if (run.shared != nullptr) {
    end = run.shared->Consume(run.side);
    encoding.SetTally(run.shared->SideTally(run.side));
  } else {
    encoding.FeedFrom(*run.reader);
    end = encoding.FinishLoop();
  }
  if (end == EncodingEnd::Failed) {
    ReportNoMemory();
    return false;
  }
  // Stopped at a failed write, which the stream's owner reports.
  e->unwritten = end == EncodingEnd::Halted;
  e->clipping = encoding.Tally().clipping;
  e->leftToPack = encoding.Tally().leftToPack;
  e->squaredError = encoding.SquaredError();
  // Given up: its error passed the best one's, so it can no longer win.
  e->abandoned = end == EncodingEnd::Stopped;
  if (!e->abandoned && !e->unwritten) e->size = encoding.Finish();
  return true;
}

bool Conversion::EncodePrecisely(int32_t levels, std::FILE* out, TryControl* control,
                                 PreciseEncoding* e, int* writeErrno) {
  PreciseRun run;
  return StartPrecisely(levels, out, control, writeErrno, &run) && FinishPrecisely(run, e);
}

// The levels search's tries, in hidden files beside the output, or in the
// temporary directory when none can be made there (or the output is a
// device); the best so far is kept in a file of its own in the same place.
class Conversion::SearchFiles : public LevelsSearchHost {
 public:
  explicit SearchFiles(Conversion& c) : c(c) {}

  // The best's name is reserved first, so that renaming onto it replaces
  // only a file of this run's own.
  bool Init() {
    prefix = c.output.Beside();
    if (prefix.empty() || !CreateSearchFile(prefix, &bestFile, false)) {
      prefix = TemporaryDirectory() + "/.tonepack";
      if (!CreateSearchFile(prefix, &bestFile, true)) return false;
    }
    beside = prefix == c.output.Beside();
    c.progressSpan = 0.25;
    return true;
  }
  // A failure beside the output is the output's, and named so; one in the
  // temporary directory names the file there.
  const char* Shown(const TemporaryFile& f) const {
    return beside ? c.s.outputPath : f.path().c_str();
  }
  TemporaryFile& Best() { return bestFile; }

  // Tries run side by side have their files made before, on the thread
  // that handles the signals' cleanup, and their encodings started: their
  // memory is then this thread's, where the first pass let its own go.
  bool PrepareTry(int32_t levels, TryControl& control) override {
    Try& t = TryOf(levels);
    t.file = CreateSearchFile(prefix, &t.temporary, true);
    if (!t.file) return false;
    t.writeErrno = 0;
    t.run.reset(new (std::nothrow) PreciseRun);
    if (!t.run) {
      ReportNoMemory();
      return false;
    }
    return c.StartPrecisely(levels, t.file.get(), &control, &t.writeErrno, t.run.get());
  }
  // The tries' banks shared where they can be: one reading of the input
  // through one bank of the most levels, on every thread.
  bool ShareTries(bool* shared) override {
    *shared = false;
    StretchEncoder::Side sides[kSearchTries];
    for (int i = 0; i < kSearchTries; ++i) sides[i] = tries[i].run->encoding.AsSide();
    if (c.s.threads > 1 && StretchEncoder::CanShare(kSearchTries, sides)) {
      together.reset(new (std::nothrow) StretchEncoder);
      if (!together) {
        ReportNoMemory();
        return false;
      }
      const EncodingFault fault = together->StartSides(c.s.threads, kSearchTries, sides);
      if (fault == EncodingFault::Memory) ReportNoMemory();
      if (fault != EncodingFault::None) return false;
      InputAgain again(c);
      input = again.Open();
      if (!input) return false;
      for (int i = 0; i < kSearchTries; ++i) {
        tries[i].run->shared = together.get();
        tries[i].run->side = i;
      }
      *shared = true;
      return true;
    }
    for (Try& t : tries) {
      InputAgain again(c);
      t.run->reader = again.Open();
      if (!t.run->reader || t.run->encoding.Begin() != EncodingFault::None) return false;
    }
    return true;
  }
  void FeedTries() override {
    together->FeedFrom(*input);
    together->Finish();
  }
  bool EncodeTry(int32_t levels, TryControl& control, PreciseEncoding* e) override {
    Try& t = TryOf(levels);
    // Tries run side by side show no progress.
    if (!control.record) c.progressFrom = (levels - 4) * c.progressSpan;
    bool done;
    if (t.run) {
      const std::unique_ptr<PreciseRun> run = std::move(t.run);
      done = c.FinishPrecisely(*run, e);
    } else {
      if (!t.file) t.file = CreateSearchFile(prefix, &t.temporary, true);
      t.writeErrno = 0;
      done = t.file && c.EncodePrecisely(levels, t.file.get(), &control, e, &t.writeErrno);
    }
    if (!done || !e->unwritten) return done;
    // A try that could not be written fails the search, as it would once kept.
    CloseSearchFile(&t.file, Shown(t.temporary), t.writeErrno);
    return false;
  }
  bool KeepTry(int32_t levels) override {
    Try& t = TryOf(levels);
    if (!CloseSearchFile(&t.file, Shown(t.temporary), t.writeErrno)) return false;
    if (!t.temporary.RenameTo(bestFile.path().c_str())) {
      std::fflush(stdout);
      ReportSystemError(Shown(bestFile));
      ReportLine("Cannot write output file.");
      return false;
    }
    return true;
  }
  void DropTry(int32_t levels) override {
    Try& t = TryOf(levels);
    t.run.reset();  // before its file
    t.file.reset();
    t.temporary.Remove();
  }
  void PrintMarks(int64_t count) override {
    for (int64_t i = 0; i < count; ++i) std::putchar('#');
  }

 private:
  struct Try {
    TemporaryFile temporary;
    FilePtr file;
    int writeErrno = 0;
    std::unique_ptr<PreciseRun> run;  // started beforehand
  };
  Try& TryOf(int32_t levels) { return tries[(levels - 4) & 3]; }

  Conversion& c;
  std::string prefix;
  bool beside = false;
  Try tries[4];
  TemporaryFile bestFile;
  std::unique_ptr<StretchEncoder> together;  // the tries' shared bank
  SoundFilePtr input;                        // and its reading
};

bool Conversion::RunPrecisely() {
  PreciseEncoding best;
  if (s.levelsGiven) {
    if (!EncodePrecisely(s.levels, output.stream(), nullptr, &best)) return false;
    if (best.unwritten) {
      progress.Clear();
      return Ended(EncodingEnd::Halted, 0);
    }
  } else {
    // The best becomes the output at the end.
    SearchFiles files(*this);
    if (!files.Init()) return false;
    if (s.percents != -1.0) {
      // One first pass for every try, on every thread.
      InputAgain again(*this);
      if (!PlanRates(EncodingFor(kSearchedLevels[0]), kSearchedLevels, kSearchTries, again,
                     searchChoices)) {
        return false;
      }
      searchPlanned = true;
    }
    if (!SearchLevels(files, &best, s.threads > 1)) return false;
    TemporaryFile& bestFile = files.Best();
    const auto shown = [&](const TemporaryFile& f) { return files.Shown(f); };
    // Beside the output, the best becomes the output; elsewhere it is copied.
    if (output.Adopt(bestFile)) return EndPrecisely(best);
    FilePtr chosen(std::fopen(bestFile.path().c_str(), "rb"));
    if (!chosen) {
      std::fflush(stdout);
      ReportSystemError(shown(bestFile));
      std::fprintf(stderr, "Cannot write output file.\n");
      return false;
    }
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kChunk]);
    if (!buffer) {
      ReportNoMemory();
      return false;
    }
    size_t n;
    while ((n = std::fread(buffer.get(), 1, kChunk, chosen.get())) > 0) {
      const size_t copied = std::fwrite(buffer.get(), 1, n, output.stream());
      (void)copied;  // a failed write shows up when the stream is closed
      output.CheckWrites();
    }
  }
  return EndPrecisely(best);
}

bool Conversion::EndPrecisely(const PreciseEncoding& best) {
  progress.Clear();
  if (!Ended(EncodingEnd::Complete, best.leftToPack)) return false;
  std::printf("#\n");
  if (!CloseOutput()) return false;
  std::printf("High quality: levels %d, filter length %d\n", best.levels, best.filterLength);
  PrintResult(best.size, best.clipping);
  return true;
}

bool Conversion::CloseOutput() {
  plain.reset();
  return output.Close();
}

// An output not closed by then is discarded with the conversion; the
// encoding goes first, since its packer may still write.
void Conversion::Release() {
  plain.reset();
  input.reset();
}

}  // namespace

namespace {

int Convert(int argc, char** argv) {
  if (int status; AnswerInfoRequest(argc, argv, PrintConverterHelp, &status)) return status;
  const int given = argc;
  argc = TakeQuietSwitch(argc, argv);
  const bool quiet = argc < given;
  if (!quiet) std::printf("Sound to ACM converter %s\n", kVersion);
  ConverterSettings settings;
  const int parsed = ParseCommandLine(argc, argv, &settings);
  if (parsed == 0) PrintConverterUsage();
  if (parsed != 1) return 2;
  // What cli's SetUpConsole does, through the internals this program's
  // encoding and output use.
  RemoveTemporaryFilesOnSignals();
  // Nothing has flushed standard output yet, so the banner goes aside too.
  if (NamesStandardOutput(settings.outputPath)) SetStandardOutputAside();
  if (quiet) SilenceStandardOutput();
  Conversion conversion(settings);
  if (!conversion.Prepare()) return 1;
  return conversion.Run() ? 0 : 1;
}

}  // namespace

int RunConverter(int argc, char** argv) {
  // The internals' error lines on standard error.
  SetProcessMessages(PrintLibraryLine, nullptr);
  return RunProgram(argc, argv, Convert);
}

}  // namespace tonepack::internal
