// The public reader, over each kind of source, against what the programs'
// readers deliver; seeking, statuses, and readers on two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "io/sound_file.h"
#include "tests/support/acm_support.h"
#include "tests/support/test_support.h"
#include "tonepack/tonepack.h"
#include "tonepack/tonepack.hpp"

using namespace tonepack::internal;

namespace {

using testing_support::Bytes;
using testing_support::MakeWav;
using testing_support::ReadFileBytes;
using testing_support::Samples16;
using testing_support::TempDir;
using testing_support::TestData;
using testing_support::WavFormat;

// What compare reads of a file: every sample its reads deliver, in order.
std::vector<int16_t> ReadAsCompareDoes(const std::string& path, SoundFileType type) {
  // Goes through the internal reader, which gives the tests a second way to the samples. The loop
  // relies on Read lowering samplesLeft. A file that cannot be opened gives an empty result, the
  // same as an empty file.
  SoundFilePtr f(OpenSoundFile(path.c_str(), type));
  std::vector<int16_t> all;
  if (!f) return all;
  int16_t chunk[4096];
  while (f->samplesLeft > 0) {
    const int got = f->Read(chunk, 4096);
    all.insert(all.end(), chunk, chunk + got);
  }
  return all;
}

// The caller's source of the io cases: bytes in memory behind callbacks.
// It may refuse every seek, as a pipe does, and its reads may stop or fail
// at limit while its size still counts every byte.
struct Stream {
  Bytes bytes;
  size_t at = 0;
  bool seeks = true;
  size_t limit = SIZE_MAX;
  bool failsAtLimit = false;
};
const tonepack_io kStreamIo = {
    [](void* user, void* buffer, size_t size) -> size_t {
      auto* s = static_cast<Stream*>(user);
      const size_t end = std::min(s->limit, s->bytes.size());
      if (s->at >= end && s->failsAtLimit) return static_cast<size_t>(-1);
      const size_t n = std::min(size, end - std::min(s->at, end));
      if (n > 0) std::memcpy(buffer, s->bytes.data() + s->at, n);
      s->at += n;
      return n;
    },
    [](void* user, int64_t offset) -> int {
      auto* s = static_cast<Stream*>(user);
      if (offset < 0 || !s->seeks) return -1;
      s->at = static_cast<size_t>(offset);
      return 0;
    },
    [](void* user) -> int64_t { return static_cast<int64_t>(static_cast<Stream*>(user)->bytes.size()); },
};

enum class Source { kPath, kMemory, kIo, kPipe, kShort, kFailing, kShortPipe };
const char* SourceName(Source s) {
  switch (s) {
    case Source::kPath:
      return "path";
    case Source::kMemory:
      return "memory";
    case Source::kIo:
      return "io";
    case Source::kPipe:
      return "io that cannot seek";
    case Source::kShort:
      return "io whose reads stop at a third";
    case Source::kFailing:
      return "io whose reads fail at a third";
    case Source::kShortPipe:
      return "io that cannot seek, whose reads stop at a third";
  }
  return "";
}

// An opened reader with what it needs kept alive, and its messages.
struct Opened {
  // Filled by OpenFrom and kept on the heap, because the reader is handed the addresses of
  // messages, bytes and the stream, and these must not move while it is in use.
  tonepack::Reader reader;
  tonepack::Status status = tonepack::Status::kOk;
  std::string messages;
  std::unique_ptr<Stream> stream;
  Bytes bytes;
};

void Collect(void* user, const char* line) {
  *static_cast<std::string*>(user) += std::string(line) + "\n";
}

std::unique_ptr<Opened> OpenFrom(Source source, const std::string& path, tonepack::Type type) {
  auto o = std::make_unique<Opened>();
  if (source != Source::kPath) o->bytes = ReadFileBytes(path);
  switch (source) {
    case Source::kPath:
      o->status = o->reader.OpenPath(path.c_str(), type, Collect, &o->messages);
      break;
    case Source::kMemory:
      o->status = o->reader.OpenMemory(std::as_bytes(std::span(o->bytes)), path.c_str(), type,
                                       Collect, &o->messages);
      break;
    case Source::kIo:
    case Source::kPipe:
    case Source::kShort:
    case Source::kFailing:
    case Source::kShortPipe:
      o->stream = std::make_unique<Stream>();
      o->stream->bytes = o->bytes;
      o->stream->seeks = source != Source::kPipe && source != Source::kShortPipe;
      if (source == Source::kShort || source == Source::kFailing || source == Source::kShortPipe) {
        o->stream->limit = o->bytes.size() / 3;
      }
      o->stream->failsAtLimit = source == Source::kFailing;
      o->status = o->reader.OpenIo(kStreamIo, o->stream.get(), path.c_str(), type, Collect,
                                   &o->messages);
      break;
  }
  return o;
}

// Reads chunk by chunk until a read comes up short. With chunk 1000, 2500 samples take three
// reads; 2000 also take three, as the last full chunk is followed by a read of 0.
std::vector<int16_t> ReadAll(tonepack::Reader& reader, size_t chunk) {
  std::vector<int16_t> all;
  std::vector<int16_t> buffer(chunk);
  for (;;) {
    const int64_t got = reader.Read(buffer);
    EXPECT_GE(got, 0);
    if (got <= 0) break;
    all.insert(all.end(), buffer.begin(), buffer.begin() + got);
    if (static_cast<size_t>(got) < chunk) break;
  }
  return all;
}

struct Input {
  const char* name;
  std::string path;
  SoundFileType type;
  tonepack_type found;
  int bits;  // the samples' own width
};

std::vector<Input> Inputs(const TempDir& dir) {
  const std::string vectors = TestData("vectors/");
  WavFormat cut;
  cut.dataSize = 5000;  // more than follow
  WavFormat stereo;
  stereo.channels = 2;
  stereo.rate = 48000;
  std::vector<int16_t> tones(3001);
  for (size_t i = 0; i < tones.size(); ++i) tones[i] = static_cast<int16_t>(i * 37 % 20000 - 10000);
  return {
      {"raw16 vector", vectors + "default-raw16/input.raw", SoundFileType::Auto, TONEPACK_TYPE_RAW16, 16},
      {"raw8 vector", vectors + "l0-s7-raw8/input.raw", SoundFileType::Raw8, TONEPACK_TYPE_RAW8, 8},
      {"wav vector", vectors + "q0-wav/input.wav", SoundFileType::Auto, TONEPACK_TYPE_WAV, 16},
      {"8-bit wav vector", vectors + "fo5-l3-wav8/input.wav", SoundFileType::Auto, TONEPACK_TYPE_WAV, 8},
      {"acm vector", vectors + "q25-l5-s10-wav/expected.acm", SoundFileType::Auto, TONEPACK_TYPE_ACM, 16},
      {"acm vector typed", vectors + "fd12-l2-s1-stereo/expected.acm", SoundFileType::Acm,
       TONEPACK_TYPE_ACM, 16},
      // Made from 8-bit samples, decoded to 16 bits.
      {"acm of 8-bit samples", vectors + "fo5-l3-wav8/expected.acm", SoundFileType::Auto,
       TONEPACK_TYPE_ACM, 16},
      {"the sample", TestData("../../data/sample.wav"), SoundFileType::Auto, TONEPACK_TYPE_WAV, 16},
      {"stereo wav", dir.Write("stereo.wav", MakeWav(stereo, Samples16(tones))), SoundFileType::Wav,
       TONEPACK_TYPE_WAV, 16},
      {"cut wav", dir.Write("cut.wav", MakeWav(cut, Samples16(tones))), SoundFileType::Auto,
       TONEPACK_TYPE_WAV, 16},
      {"empty", dir.Write("empty.raw", {}), SoundFileType::Auto, TONEPACK_TYPE_RAW16, 16},
  };
}

TEST(ReaderTest, EverySourceReadsWhatTheProgramsRead) {
  TempDir dir;
  for (const Input& input : Inputs(dir)) {
    const std::vector<int16_t> want = ReadAsCompareDoes(input.path, input.type);
    SoundFilePtr reference(OpenSoundFile(input.path.c_str(), input.type));
    ASSERT_TRUE(reference) << input.name;
    for (Source source : {Source::kPath, Source::kMemory, Source::kIo}) {
      for (size_t chunk : {size_t{1000}, size_t{4097}, size_t{1} << 20}) {
        SCOPED_TRACE(testing::Message() << input.name << ", " << SourceName(source) << ", chunk "
                                        << chunk);
        auto o = OpenFrom(source, input.path, static_cast<tonepack::Type>(input.type));
        ASSERT_EQ(o->status, tonepack::Status::kOk) << o->messages;
        EXPECT_EQ(o->messages, "");
        const tonepack::Info info = o->reader.GetInfo();
        EXPECT_EQ(info.sample_count, reference->sampleCount);
        EXPECT_EQ(info.channels, reference->channels);
        EXPECT_EQ(info.rate, reference->rate);
        EXPECT_EQ(info.type, input.found);
        EXPECT_EQ(info.sample_bits, input.bits);
        EXPECT_EQ(info.can_seek, 1);
        EXPECT_EQ(ReadAll(o->reader, chunk), want);
        EXPECT_EQ(o->reader.Tell(), static_cast<int64_t>(want.size()));
      }
    }
  }
}

TEST(ReaderTest, AcmHeaderFigures) {
  tonepack::Reader reader;
  ASSERT_EQ(reader.OpenPath(TestData("vectors/q25-l5-s10-wav/expected.acm").c_str()),
            tonepack::Status::kOk);
  const tonepack::Info info = reader.GetInfo();
  // The levels and subblocks are those the encoder tests pass for this vector, -l 5 and -s 10,
  // read back here from the file's header.
  EXPECT_EQ(info.levels, 5);
  EXPECT_EQ(info.subblocks, 10);
  EXPECT_EQ(info.channels, 2u);
  EXPECT_EQ(info.rate, 22050u);
}

// Failures give a status and the programs' own lines, and no reader.
TEST(ReaderTest, FailuresSayWhy) {
  TempDir dir;
  WavFormat floating;
  floating.formatTag = 3;
  const std::string refused = dir.Write("float.wav", MakeWav(floating, Samples16({1, 2})));
  const std::string text = dir.Write("text.acm", {'h', 'e', 'l', 'l', 'o'});
  const struct {
    const char* name;
    std::string path;
    tonepack::Type type;
    tonepack::Status status;
    std::string messages;
  } cases[] = {
      {"refused wav", refused, tonepack::Type::kAuto, tonepack::Status::kFormat,
       "Error: Unsupported WAV format: '" + refused + "'\n"},
      {"not acm", text, tonepack::Type::kAcm, tonepack::Status::kFormat,
       "Error: Not an ACM file: '" + text + "'\n"},
      {"missing, typed", dir.File("missing"), tonepack::Type::kWav, tonepack::Status::kOpen,
       "Error: No such file or directory: '" + dir.File("missing") + "'\n"},
      {"missing, detected", dir.File("missing"), tonepack::Type::kAuto, tonepack::Status::kOpen, ""},
      {"a directory, typed", dir.path(), tonepack::Type::kRaw16, tonepack::Status::kOpen,
       "Error: Is a directory: '" + dir.path() + "'\n"},
  };
  for (const auto& c : cases) {
    for (Source source : {Source::kPath, Source::kMemory, Source::kIo}) {
      if (source != Source::kPath && c.status == tonepack::Status::kOpen) continue;
      SCOPED_TRACE(testing::Message() << c.name << ", " << SourceName(source));
      auto o = OpenFrom(source, c.path, c.type);
      EXPECT_EQ(o->status, c.status);
      EXPECT_EQ(o->messages, c.messages);
      EXPECT_FALSE(o->reader);
    }
  }
  // Without a callback the lines go nowhere: the library never prints.
  testing::internal::CaptureStderr();
  tonepack_reader* silent = nullptr;
  EXPECT_EQ(tonepack_reader_open_path(&silent, refused.c_str(), TONEPACK_TYPE_AUTO, nullptr, nullptr),
            TONEPACK_ERROR_FORMAT);
  tonepack::internal::ReportError("Not a WAV file", "x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  tonepack_reader* reader = reinterpret_cast<tonepack_reader*>(1);
  EXPECT_EQ(tonepack_reader_open_path(&reader, nullptr, TONEPACK_TYPE_AUTO, nullptr, nullptr),
            TONEPACK_ERROR_ARGUMENT);
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(tonepack_reader_open_path(&reader, refused.c_str(), static_cast<tonepack_type>(9),
                                      nullptr, nullptr),
            TONEPACK_ERROR_ARGUMENT);
  EXPECT_EQ(tonepack_reader_open_memory(nullptr, "", 0, nullptr, TONEPACK_TYPE_AUTO, nullptr,
                                        nullptr),
            TONEPACK_ERROR_ARGUMENT);
  // A size past INT64_MAX cannot be a position in the data.
  EXPECT_EQ(tonepack_reader_open_memory(&reader, "", SIZE_MAX, nullptr, TONEPACK_TYPE_AUTO, nullptr,
                                        nullptr),
            TONEPACK_ERROR_ARGUMENT);
  EXPECT_EQ(reader, nullptr);
}

// After a seek, reads go on as a read from the start would, forward or
// back, over every kind of source.
TEST(ReaderTest, SeeksGiveWhatAReadFromTheStartGives) {
  const std::string path = TestData("vectors/q25-l5-s10-wav/expected.acm");
  const std::vector<int16_t> all = ReadAsCompareDoes(path, SoundFileType::Acm);
  // Makes sure that every position tried below, 777 among them, lies inside the file.
  ASSERT_GT(all.size(), 1000u);
  const int64_t count = static_cast<int64_t>(all.size());
  for (Source source : {Source::kPath, Source::kMemory, Source::kIo}) {
    auto o = OpenFrom(source, path, tonepack::Type::kAuto);
    ASSERT_EQ(o->status, tonepack::Status::kOk);
    // The order matters, as each seek starts where the last read stopped: to the middle, back to
    // the start, on to the last sample, back again, to the very end and back. count itself is a
    // valid position, from which a read gives 0 samples; from count - 1 it gives one.
    for (int64_t at : {count / 2, int64_t{0}, count - 1, int64_t{777}, count, int64_t{3}}) {
      SCOPED_TRACE(testing::Message() << SourceName(source) << " at " << at);
      ASSERT_EQ(o->reader.Seek(at), tonepack::Status::kOk);
      EXPECT_EQ(o->reader.Tell(), at);
      std::vector<int16_t> got(300);
      const int64_t n = o->reader.Read(got);
      EXPECT_EQ(n, std::min<int64_t>(300, count - at));
      // A negative n would turn into a huge size in the cast, so it is raised to 0 and the check
      // above reports it.
      got.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
      EXPECT_EQ(got, std::vector<int16_t>(all.begin() + at, all.begin() + at + got.size()));
    }
    // One past the end position is refused, though the end itself was accepted above.
    EXPECT_EQ(o->reader.Seek(count + 1), tonepack::Status::kArgument);
    EXPECT_EQ(o->reader.Seek(-1), tonepack::Status::kArgument);
  }
}

// A damaged ACM file reads the same in reads of any size and seeks, with
// silence from the damaged block on, and the reader says where.
TEST(ReaderTest, DamagedAcmDataIsSilenceWhateverTheReadsAndIsReported) {
  TempDir dir;
  constexpr int64_t kCount = 100000;
  constexpr int64_t kDamagedAt = 3200;
  const int damagedBlock = kDamagedAt / testing_support::kDamagedAcmBlock;
  const std::string path = dir.Write("d.acm", testing_support::DamagedAcmFile(kCount, damagedBlock));
  // The samples before the damage, as compare's first read gives them.
  std::vector<int16_t> want(kCount, 0);
  {
    SoundFilePtr f(OpenSoundFile(path.c_str(), SoundFileType::Acm));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Read(want.data(), 4096), kDamagedAt);
    EXPECT_NE(std::vector<int16_t>(want.begin(), want.begin() + kDamagedAt),
              std::vector<int16_t>(kDamagedAt, 0));
  }
  for (Source source : {Source::kPath, Source::kMemory, Source::kIo}) {
    for (size_t chunk : {size_t{1}, size_t{4096}, size_t{65536}, size_t{kCount}}) {
      SCOPED_TRACE(testing::Message() << SourceName(source) << ", chunk " << chunk);
      auto o = OpenFrom(source, path, tonepack::Type::kAuto);
      ASSERT_EQ(o->status, tonepack::Status::kOk) << o->messages;
      EXPECT_EQ(o->reader.Damage(), std::nullopt);
      EXPECT_EQ(ReadAll(o->reader, chunk), want);
      EXPECT_EQ(o->reader.Damage(), std::optional<int64_t>(kDamagedAt));
      EXPECT_EQ(o->messages, "");
    }
    // Seeks past the damage, back before it and into it.
    auto o = OpenFrom(source, path, tonepack::Type::kAcm);
    ASSERT_EQ(o->status, tonepack::Status::kOk);
    for (int64_t at : {kCount - 10, int64_t{100}, kDamagedAt - 5, int64_t{0}, kDamagedAt + 1}) {
      SCOPED_TRACE(testing::Message() << SourceName(source) << " at " << at);
      ASSERT_EQ(o->reader.Seek(at), tonepack::Status::kOk);
      std::vector<int16_t> got(300);
      const int64_t n = o->reader.Read(got);
      EXPECT_EQ(n, std::min<int64_t>(300, kCount - at));
      got.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
      EXPECT_EQ(got, std::vector<int16_t>(want.begin() + at, want.begin() + at + got.size()));
      // Once met, the damage stays reported, before it as after it.
      EXPECT_EQ(o->reader.Damage(), std::optional<int64_t>(kDamagedAt));
    }
  }

  // An encoder fed from the reader encodes the samples its reads give.
  const auto encode = [&](bool fromReader) {
    tonepack_encoder* e = nullptr;
    tonepack_reader* r = nullptr;
    std::vector<unsigned char> bytes;
    if (tonepack_encoder_open_memory(&e, kCount, nullptr, nullptr, nullptr) == TONEPACK_OK &&
        tonepack_reader_open_path(&r, path.c_str(), TONEPACK_TYPE_ACM, nullptr, nullptr) ==
            TONEPACK_OK &&
        (fromReader ? tonepack_encoder_write_reader(e, r)
                    : tonepack_encoder_write(e, want.data(), want.size())) == TONEPACK_OK &&
        tonepack_encoder_finish(e, nullptr) == TONEPACK_OK) {
      const void* data = nullptr;
      size_t size = 0;
      if (tonepack_encoder_memory(e, &data, &size) == TONEPACK_OK) {
        bytes.assign(static_cast<const unsigned char*>(data),
                     static_cast<const unsigned char*>(data) + size);
      }
    }
    tonepack_reader_close(r);
    tonepack_encoder_close(e);
    return bytes;
  };
  const std::vector<unsigned char> written = encode(false);
  EXPECT_FALSE(written.empty());
  EXPECT_EQ(encode(true), written);

  // An undamaged file, read to its end, reports none; neither does no reader.
  auto valid = OpenFrom(Source::kPath, TestData("vectors/q25-l5-s10-wav/expected.acm"),
                        tonepack::Type::kAuto);
  ASSERT_EQ(valid->status, tonepack::Status::kOk);
  EXPECT_FALSE(ReadAll(valid->reader, 4096).empty());
  EXPECT_EQ(valid->reader.Damage(), std::nullopt);
  int64_t sample = 5;
  EXPECT_EQ(tonepack_reader_damage(nullptr, &sample), 0);
  EXPECT_EQ(sample, -1);
}

// The first count samples a fresh reader of the source reads from its start;
// fewer where its data ends or fails.
std::vector<int16_t> FreshPrefix(Source source, const std::string& path, tonepack::Type type,
                                 int64_t count) {
  auto o = OpenFrom(source, path, type);
  std::vector<int16_t> got(static_cast<size_t>(count));
  size_t at = 0;
  while (o->status == tonepack::Status::kOk && at < got.size()) {
    const int64_t n = o->reader.Read(std::span(got).subspan(at, std::min<size_t>(1000, got.size() - at)));
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  got.resize(at);
  return got;
}

// Every kind of source, each way of moving on it: a seek gives OK only at
// its position, with the samples a read from the start gives there; one
// that fails leaves the position, and reads go on from it or fail with the
// seek's status. A read that fails is never a clean end.
TEST(ReaderTest, SeeksAndReadsOnEveryKindOfSource) {
  using tonepack::Status;
  struct Outcome {
    Status status;
    bool goesOn = true;  // after a failure: reads go on from where it stood
  };
  const Outcome ok{Status::kOk};
  const Outcome noRewind{Status::kSeek};
  const Outcome cut{Status::kSeek};
  const Outcome cutForGood{Status::kSeek, false};
  const Outcome failing{Status::kOpen};
  constexpr int64_t kAll = -1;
  const std::string acm = TestData("vectors/q25-l5-s10-wav/expected.acm");
  const std::string wav = TestData("vectors/q0-wav/input.wav");
  // A third of the WAV file's 60044 bytes, less its 44-byte header.
  const int64_t wavThird = (60044 / 3 - 44) / 2;
  const struct {
    const std::string* path;
    tonepack::Type type;
    Source source;
    Outcome forward, back, end, read;
    int64_t delivered;  // by reads to the end, when they end cleanly
  } cases[] = {
      // ACM bits past the data's end decode as zeros: a cut file still
      // holds every sample its header counts.
      {&acm, tonepack::Type::kAcm, Source::kPath, ok, ok, ok, ok, kAll},
      {&acm, tonepack::Type::kAcm, Source::kMemory, ok, ok, ok, ok, kAll},
      {&acm, tonepack::Type::kAcm, Source::kIo, ok, ok, ok, ok, kAll},
      {&acm, tonepack::Type::kAcm, Source::kPipe, ok, noRewind, ok, ok, kAll},
      {&acm, tonepack::Type::kAcm, Source::kShort, ok, ok, ok, ok, kAll},
      // A seek to its end needs none of its bits: the source's failure
      // shows in a read.
      {&acm, tonepack::Type::kAcm, Source::kFailing, failing, ok, ok, failing, 0},
      {&acm, tonepack::Type::kAcm, Source::kShortPipe, ok, noRewind, ok, ok, kAll},
      {&wav, tonepack::Type::kAuto, Source::kPath, ok, ok, ok, ok, kAll},
      {&wav, tonepack::Type::kAuto, Source::kMemory, ok, ok, ok, ok, kAll},
      {&wav, tonepack::Type::kAuto, Source::kIo, ok, ok, ok, ok, kAll},
      {&wav, tonepack::Type::kAuto, Source::kPipe, ok, noRewind, ok, ok, kAll},
      {&wav, tonepack::Type::kAuto, Source::kShort, cut, ok, cut, ok, wavThird},
      {&wav, tonepack::Type::kAuto, Source::kFailing, failing, ok, failing, failing, 0},
      {&wav, tonepack::Type::kAuto, Source::kShortPipe, cutForGood, noRewind, cutForGood, ok, wavThird},
  };
  enum class Move { kForward, kBack, kEnd, kRead };
  for (const auto& c : cases) {
    for (Move move : {Move::kForward, Move::kBack, Move::kEnd, Move::kRead}) {
      SCOPED_TRACE(testing::Message() << *c.path << ", " << SourceName(c.source) << ", move "
                                      << static_cast<int>(move));
      auto o = OpenFrom(c.source, *c.path, c.type);
      if (o->status != Status::kOk) {
        ADD_FAILURE() << "not opened: " << o->messages;
        continue;
      }
      const int64_t count = o->reader.GetInfo().sample_count;
      ASSERT_EQ(count, 30000);
      // The next 300 samples, against a fresh reader's at the same place.
      const auto readsOnFrom = [&](int64_t at) {
        std::vector<int16_t> got(300);
        const int64_t n = o->reader.Read(got);
        ASSERT_EQ(n, 300);
        const std::vector<int16_t> fresh = FreshPrefix(c.source, *c.path, c.type, at + 300);
        ASSERT_EQ(fresh.size(), static_cast<size_t>(at + 300));
        EXPECT_EQ(got, std::vector<int16_t>(fresh.begin() + at, fresh.end()));
      };
      if (move == Move::kRead) {
        std::vector<int16_t> buffer(1000);
        int64_t total = 0;
        int64_t last = 0;
        while ((last = o->reader.Read(buffer)) > 0) total += last;
        if (c.read.status == Status::kOk) {
          EXPECT_EQ(last, 0);
          EXPECT_EQ(total, c.delivered == kAll ? count : c.delivered);
          EXPECT_EQ(o->reader.Tell(), total);
        } else {
          EXPECT_EQ(last, -static_cast<int64_t>(c.read.status));
          EXPECT_LT(total, count);
          EXPECT_EQ(o->reader.Tell(), total);
          EXPECT_EQ(o->reader.Read(buffer), last) << "a failed reader stays failed";
        }
        continue;
      }
      int64_t from = 0;
      int64_t to = move == Move::kForward ? count / 2 : count;
      if (move == Move::kBack) {
        std::vector<int16_t> first(static_cast<size_t>(count / 8));
        ASSERT_EQ(o->reader.Read(first), count / 8);
        from = count / 8;
        to = count / 16;
      }
      const Outcome& want = move == Move::kForward ? c.forward : move == Move::kBack ? c.back : c.end;
      EXPECT_EQ(o->reader.Seek(to), want.status);
      if (want.status == Status::kOk) {
        EXPECT_EQ(o->reader.Tell(), to);
        if (to < count) readsOnFrom(to);
        continue;
      }
      EXPECT_EQ(o->reader.Tell(), from);
      if (want.goesOn) {
        readsOnFrom(from);
      } else {
        std::vector<int16_t> buffer(10);
        EXPECT_EQ(o->reader.Read(buffer), -static_cast<int64_t>(want.status));
        EXPECT_EQ(o->reader.Tell(), from);
      }
    }
  }
}

// Detection reads each byte of a caller's source once: every type tried
// reads the first bytes from what the reader keeps, so that a source that
// cannot seek, and one with neither seek nor size, is detected and read
// forward. Headerless samples need the size, which alone counts them.
TEST(ReaderTest, DetectionOnASourceThatCannotSeekBack) {
  const std::string acm = TestData("vectors/q25-l5-s10-wav/expected.acm");
  const std::string wav = TestData("vectors/q0-wav/input.wav");
  const std::string raw = TestData("vectors/default-raw16/input.raw");
  const tonepack_io forwardOnly = {kStreamIo.read, nullptr, nullptr};
  const struct {
    const std::string* path;
    tonepack::Type type;
    bool sized;
  } cases[] = {
      {&acm, tonepack::Type::kAcm, true},  {&wav, tonepack::Type::kWav, true},
      {&raw, tonepack::Type::kRaw16, true}, {&acm, tonepack::Type::kAcm, false},
      {&wav, tonepack::Type::kWav, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << *c.path << (c.sized ? ", sized" : ", neither seek nor size"));
    for (const tonepack::Type asked : {tonepack::Type::kAuto, c.type}) {
      Stream pipe;
      pipe.bytes = ReadFileBytes(*c.path);
      pipe.seeks = false;
      std::string messages;
      tonepack::Reader reader;
      ASSERT_EQ(reader.OpenIo(c.sized ? kStreamIo : forwardOnly, &pipe, c.path->c_str(), asked,
                              Collect, &messages),
                tonepack::Status::kOk)
          << messages;
      EXPECT_EQ(reader.GetInfo().type, static_cast<tonepack_type>(c.type));
      // The reader tells it, for an encoder that would read it twice.
      EXPECT_EQ(reader.GetInfo().can_seek, 0);
      EXPECT_EQ(ReadAll(reader, 4096), ReadAsCompareDoes(*c.path, static_cast<SoundFileType>(c.type)));
      EXPECT_EQ(reader.Seek(0), tonepack::Status::kSeek) << "no going back";
    }
  }
  Stream pipe;
  pipe.bytes = ReadFileBytes(raw);
  std::string messages;
  tonepack::Reader reader;
  EXPECT_EQ(reader.OpenIo(forwardOnly, &pipe, "in.raw", tonepack::Type::kRaw16, Collect, &messages),
            tonepack::Status::kOpen);
  EXPECT_EQ(messages, "Error: Illegal seek: 'in.raw'\n");

  // A source that fails while the types are tried is refused with why.
  Stream failing;
  failing.bytes = ReadFileBytes(raw);
  failing.limit = 5;
  failing.failsAtLimit = true;
  messages.clear();
  EXPECT_EQ(reader.OpenIo(kStreamIo, &failing, "in.raw", tonepack::Type::kAuto, Collect, &messages),
            tonepack::Status::kOpen);
  EXPECT_EQ(messages, "Error: Input/output error: 'in.raw'\n");
  EXPECT_FALSE(reader);
}

std::vector<int16_t> Noise(size_t count, uint32_t seed) {
  std::vector<int16_t> s(count);
  for (int16_t& v : s) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<int16_t>(seed >> 16);
  }
  return s;
}

// A read that fails leaves the reader failing until a seek succeeds: the
// first seek once the source reads again finds its place.
TEST(ReaderTest, ASeekAfterAFailedReadFindsItsPlace) {
  const std::string acm = TestData("vectors/q25-l5-s10-wav/expected.acm");
  Stream source;
  source.bytes = ReadFileBytes(acm);
  source.limit = source.bytes.size() * 3 / 4;
  source.failsAtLimit = true;
  tonepack::Reader reader;
  ASSERT_EQ(reader.OpenIo(kStreamIo, &source, "acm"), tonepack::Status::kOk);
  std::vector<int16_t> all(30000);
  EXPECT_EQ(reader.Read(all), -static_cast<int64_t>(TONEPACK_ERROR_OPEN));
  source.limit = SIZE_MAX;  // the source reads again
  ASSERT_EQ(reader.Seek(1000), tonepack::Status::kOk);
  std::vector<int16_t> got(500);
  ASSERT_EQ(reader.Read(got), 500);
  const std::vector<int16_t> want = ReadAsCompareDoes(acm, SoundFileType::Acm);
  EXPECT_EQ(got, std::vector<int16_t>(want.begin() + 1000, want.begin() + 1500));
}

// A streaming writer's WAV header, whose data size says "unknown", from a
// source without a size: 8 bits as 16, it opens and reads to the data's end.
TEST(ReaderTest, AStreamingWavFromASourceWithoutASize) {
  const tonepack_io forwardOnly = {kStreamIo.read, nullptr, nullptr};
  for (const uint16_t bits : {8, 16}) {
    SCOPED_TRACE(bits);
    WavFormat format;
    format.bits = bits;
    const Bytes data(3001, 0x90);
    Stream pipe;
    pipe.bytes = MakeWav(format, data);
    // The data chunk's size, after the 12-byte RIFF header and the 24-byte
    // format chunk, says "unknown".
    for (size_t i = 40; i < 44; ++i) pipe.bytes[i] = 0xFF;
    tonepack::Reader reader;
    ASSERT_EQ(reader.OpenIo(forwardOnly, &pipe, "stream.wav"), tonepack::Status::kOk);
    EXPECT_EQ(reader.GetInfo().sample_count, INT32_MAX);
    EXPECT_EQ(ReadAll(reader, 4096).size(), bits == 8 ? 3001u : 1500u);
  }
}

// A source that can seek is moved only where a read needs another place:
// reading a file through, after the open, calls seek no more.
TEST(ReaderTest, ASourceIsNotSeekedBeforeEveryRead) {
  static int seeks = 0;
  const tonepack_io counted = {kStreamIo.read,
                               [](void* user, int64_t offset) {
                                 ++seeks;
                                 return kStreamIo.seek(user, offset);
                               },
                               kStreamIo.size};
  const std::vector<int16_t> sound = Noise(400000, 3);
  for (const bool wav : {false, true}) {
    Stream source;
    source.bytes = wav ? MakeWav({}, Samples16(sound)) : Samples16(sound);
    tonepack::Reader reader;
    ASSERT_EQ(reader.OpenIo(counted, &source, "s", wav ? tonepack::Type::kAuto : tonepack::Type::kRaw16),
              tonepack::Status::kOk);
    seeks = 0;
    EXPECT_EQ(ReadAll(reader, 4096), sound);
    EXPECT_EQ(seeks, 0);
  }
}

TEST(ReaderTest, EveryStatusHasItsText) {
  std::vector<std::string> texts;
  // Relies on the statuses being numbered without gaps from TONEPACK_OK to TONEPACK_ERROR_STATE;
  // one added after that needs the bound moved, or its text goes unchecked.
  for (int s = TONEPACK_OK; s <= TONEPACK_ERROR_STATE; ++s) {
    const std::string text = tonepack_status_text(static_cast<tonepack_status>(s));
    EXPECT_NE(text, "unknown status") << s;
    // No two statuses may share a text, so each one is looked up among those already seen.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 0) << text;
    texts.push_back(text);
  }
  EXPECT_STREQ(tonepack_status_text(static_cast<tonepack_status>(99)), "unknown status");
  EXPECT_STREQ(tonepack_version(), "1.0");
}

// The C++ types from end to end: a WAV file read, encoded into memory, and
// the ACM file read back from there.
TEST(ReaderTest, CppReaderAndEncoderRoundTrip) {
  tonepack::Reader wav;
  ASSERT_EQ(wav.OpenPath(TestData("vectors/q0-wav/input.wav").c_str()), tonepack::Status::kOk);
  std::vector<int16_t> samples(static_cast<size_t>(wav.GetInfo().sample_count));
  ASSERT_EQ(wav.Read(samples), static_cast<int64_t>(samples.size()));
  tonepack::EncoderOptions options;
  // The value the encoder tests pair with the program's -q0.
  options.percents = -1;
  options.levels = 0;  // no subbands: the samples come back exactly
  tonepack::Encoder encoder;
  ASSERT_EQ(encoder.OpenMemory(static_cast<int64_t>(samples.size()), options), tonepack::Status::kOk);
  ASSERT_EQ(encoder.Write(samples), tonepack::Status::kOk);
  tonepack::EncoderResult result{};
  ASSERT_EQ(encoder.Finish(&result), tonepack::Status::kOk);
  EXPECT_EQ(static_cast<size_t>(result.bytes), encoder.Memory().size());
  // Declared after encoder and so destroyed before it, which keeps the encoder's bytes in place
  // for as long as this reader exists.
  tonepack::Reader acm;
  ASSERT_EQ(acm.OpenMemory(encoder.Memory()), tonepack::Status::kOk);
  EXPECT_EQ(acm.GetInfo().type, TONEPACK_TYPE_ACM);
  EXPECT_EQ(ReadAll(acm, 999), samples);
}

// Two readers and two encoders on two threads give what one does alone.
std::vector<std::byte> EncodeToMemory(const std::vector<int16_t>& samples) {
  tonepack::EncoderOptions options;
  options.high_quality = 1;
  options.percents = -1;  // under a budget it would need a reader
  tonepack::Encoder encoder;
  if (encoder.OpenMemory(static_cast<int64_t>(samples.size()), options) != tonepack::Status::kOk ||
      encoder.Write(samples) != tonepack::Status::kOk || encoder.Finish() != tonepack::Status::kOk) {
    return {};
  }
  const std::span<const std::byte> bytes = encoder.Memory();
  return {bytes.begin(), bytes.end()};
}

TEST(ReaderTest, ReadersAndEncodersOnTwoThreadsAreIndependent) {
  const std::string path = TestData("../../data/sample.wav");
  const std::string acm = TestData("vectors/q0-wav/expected.acm");
  // The expected samples and bytes are made on this thread alone, before the others start.
  const std::vector<int16_t> wantWav = ReadAsCompareDoes(path, SoundFileType::Auto);
  const std::vector<int16_t> wantAcm = ReadAsCompareDoes(acm, SoundFileType::Auto);
  const std::vector<std::byte> wantWavBytes = EncodeToMemory(wantWav);
  const std::vector<std::byte> wantAcmBytes = EncodeToMemory(wantAcm);
  // A failed encoding is empty too, so without this check two failures would count as a match.
  ASSERT_FALSE(wantWavBytes.empty());
  struct Outcome {
    std::vector<int16_t> samples;
    std::vector<std::byte> bytes;
  } gotWav, gotAcm;
  // Each round opens a new reader and a new encoder, so the two threads share no object. If the
  // first open fails, the outcome stays empty and the comparisons below catch it.
  const auto run = [](const std::string& p, Outcome* got) {
    for (int i = 0; i < 5; ++i) {
      tonepack::Reader reader;
      if (reader.OpenPath(p.c_str()) != tonepack::Status::kOk) return;
      got->samples = ReadAll(reader, 777);
      got->bytes = EncodeToMemory(got->samples);
    }
  };
  std::thread a(run, path, &gotWav);
  std::thread b(run, acm, &gotAcm);
  // Both threads have to end before their outcomes are read; the joins are the only thing that
  // orders those reads after the writes.
  a.join();
  b.join();
  EXPECT_EQ(gotWav.samples, wantWav);
  EXPECT_EQ(gotAcm.samples, wantAcm);
  EXPECT_TRUE(gotWav.bytes == wantWavBytes);
  EXPECT_TRUE(gotAcm.bytes == wantAcmBytes);
}

}  // namespace
