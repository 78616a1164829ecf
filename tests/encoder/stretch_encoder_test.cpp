#include "encoder/stretch_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "analysis/precise_coder.h"
#include "coding/bit_writer.h"
#include "encoder/encoding.h"
#include "encoder/levels_search.h"
#include "rate/first_pass.h"
#include "tests/support/capture_stream.h"
#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using encoder_test::CaptureStream;
using encoder_test::Fields;
using encoder_test::MemoryStream;
using Bytes = std::vector<unsigned char>;

Bytes OneWriter(const Fields& fields) {
  CaptureStream stream;
  {
    BitWriter writer(stream.file());
    EXPECT_TRUE(writer.Init());
    for (const auto& [value, width] : fields) writer.Put(value, width);
    writer.Flush();
  }
  std::fflush(stream.file());
  return stream.bytes();
}

// Each piece written by a writer of its own and kept in memory, the pieces
// put into one writer: the stream of a writer of all the fields, whatever
// the cut. Pieces start after 0 to 7 bits of another stream.
TEST(BitWriterTest, PutsPiecesAsOneWriterWritesThem) {
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Fields fields;
    const int count = round % 10 == 9 ? 70000 : static_cast<int>(random() % 400);
    // Long runs of zero fields make zero bytes at the ends of pieces and
    // across the cuts.
    const bool sparse = round % 3 == 0;
    for (int i = 0; i < count; ++i) {
      const int width = static_cast<int>(random() % 33);
      const uint32_t value = sparse && random() % 8 != 0 ? 0 : static_cast<uint32_t>(random());
      fields.push_back({value, width});
    }
    std::vector<size_t> cuts = {0, fields.size()};
    for (int c = static_cast<int>(random() % 6); c > 0; --c) cuts.push_back(random() % (fields.size() + 1));
    std::sort(cuts.begin(), cuts.end());

    CaptureStream joined;
    int64_t written = 0;
    {
      BitWriter joiner(joined.file());
      ASSERT_TRUE(joiner.Init());
      for (size_t p = 0; p + 1 < cuts.size(); ++p) {
        BitWriter writer(nullptr);
        ASSERT_TRUE(writer.Init());
        const int skip = static_cast<int>((round + p) % 8);
        writer.Put(0x5A, skip);
        for (size_t i = cuts[p]; i < cuts[p + 1]; ++i) writer.Put(fields[i].first, fields[i].second);
        size_t size = 0;
        uint32_t tail = 0;
        int tailCount = 0;
        unsigned char* data = writer.Release(&size, &tail, &tailCount);
        ASSERT_TRUE(data != nullptr);
        Bytes piece(data, data + size);
        std::free(data);
        piece.push_back(static_cast<unsigned char>(tail));
        joiner.PutBits(piece.data(), piece.size(), skip,
                       static_cast<int64_t>(size) * 8 + tailCount - skip);
      }
      joiner.Flush();
      written = joiner.bytesWritten;
    }
    std::fflush(joined.file());
    const Bytes expected = OneWriter(fields);
    EXPECT_EQ(joined.bytes(), expected);
    EXPECT_EQ(written, static_cast<int64_t>(expected.size()));
  }
}

// The delay of the bank the settings make.
int32_t BankDelay(const EncodingSettings& s) {
  if (s.highQuality) {
    PreciseCoder coder(MakeDesign(s.design, 0), s.levels, 0);
    return coder.Init() ? coder.Delay() : -1;
  }
  const std::unique_ptr<CoderD> coder = MakeDesign(s.design, s.levels);
  return coder && coder->Init() ? coder->Delay() : -1;
}

std::vector<int16_t> Sound(size_t n, int kind) {
  std::vector<int16_t> s(n);
  uint32_t state = 3;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525 + 1013904223;
    double v = 0;
    switch (kind) {
      case 0:  // tones and noise
        v = 7000 * std::sin(i * 0.02) + 3000 * std::sin(i * 0.37) + (state >> 20) - 2048.0;
        break;
      case 1:  // full-scale square: the bank's values clip
        v = (i / 37) % 2 ? 32767 : -32768;
        break;
      case 2:  // silence with bursts
        v = (i / 50000) % 2 ? (state >> 17) - 16384.0 : 0;
        break;
    }
    s[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return s;
}

struct Encoded {
  Bytes bytes;
  int64_t size = 0;
  Clipping clipping;
  EncodingEnd end = EncodingEnd::Complete;
  uint64_t squaredError = 0;
  std::vector<int64_t> marks;  // what each ChunkDone was told
  int64_t blocksPacked = 0;
};

class Recorder : public EncodingObserver {
 public:
  explicit Recorder(Encoded* e) : e(e) {}
  bool BlockPacked() override {
    ++e->blocksPacked;
    return true;
  }
  void ChunkDone(int64_t fed, int64_t total) override {
    e->marks.push_back(fed);
    EXPECT_GT(total, 0);
  }

 private:
  Encoded* e;
};

// Encodes samples in pieces of piece samples.
Encoded Encode(const EncodingSettings& settings, const std::vector<int16_t>& samples,
               size_t piece, const std::atomic<uint64_t>* limit = nullptr) {
  // A buffered stream in memory: one byte a write call would be slow.
  MemoryStream memory;
  std::FILE* stream = memory.file();
  Encoded e;
  Recorder observer(&e);
  {
    Encoding encoding;
    EXPECT_EQ(encoding.Start(settings, stream, observer, limit), EncodingFault::None);
    for (size_t at = 0; at < samples.size() && !encoding.Ended(); at += piece) {
      encoding.Feed(samples.data() + at, std::min(piece, samples.size() - at));
    }
    e.end = encoding.FinishLoop();
    e.clipping = encoding.Tally().clipping;
    e.squaredError = encoding.SquaredError();
    if (e.end == EncodingEnd::Complete) {
      EXPECT_EQ(encoding.Tally().leftToPack, 0);
      e.size = encoding.Finish();
    }
  }
  e.bytes = memory.Take();
  return e;
}

// The shapes that go in stretches give the bytes, size and clipping of
// one thread, at every thread count and however the samples are handed
// over.
TEST(StretchEncoderTest, StretchesGiveTheBytesOfOneThread) {
  struct Case {
    int levels;
    int subblocks;
    double percents;
    char design;
    int length;
    size_t samples;
    int kind;
  };
  const Case cases[] = {
      {7, 16, 50, 'D', 11, 500001, 0},
      {7, 16, -1, 'D', 11, 400000, 0},
      {7, 16, 25, 'O', 11, 300000, 2},
      {0, 16, 50, 'D', 11, 300000, 0},
      {1, 1, 50, 'D', 11, 262145, 1},
      {12, 16, 50, 'D', 11, 800000, 0},
      {3, 4095, 50, 'D', 11, 400000, 0},
      {10, 16, 50, 'D', 70, 700000, 1},  // a delay beyond a chunk
      {15, 1, 50, 'D', 3, 1200000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "levels " << c.levels << " subblocks " << c.subblocks
                                    << " percents " << c.percents << " design " << c.design
                                    << c.length << " samples " << c.samples);
    EncodingSettings s;
    s.design.kind = c.design;
    s.design.length = c.length;
    s.levels = c.levels;
    s.subblocks = c.subblocks;
    s.percents = c.percents;
    s.samples = static_cast<int32_t>(c.samples);
    const std::vector<int16_t> samples = Sound(c.samples, c.kind);
    const Encoded one = Encode(s, samples, 65536);
    for (int threads : {2, 3, 16}) {
      s.threads = threads;
      ASSERT_TRUE(StretchEncoder::Suits(s, BankDelay(s))) << threads;
      for (size_t piece : {size_t{65536}, size_t{1000003}, size_t{4099}}) {
        const Encoded many = Encode(s, samples, piece);
        EXPECT_TRUE(many.bytes == one.bytes) << threads << " threads, pieces of " << piece;
        EXPECT_EQ(many.size, one.size);
        EXPECT_EQ(many.clipping.count, one.clipping.count);
        EXPECT_EQ(many.clipping.Reported(), one.clipping.Reported());
        EXPECT_EQ(many.marks, one.marks);
      }
    }
    s.threads = 1;
  }
}

// The quality encoder's workers analyse, quantise and guard each stretch
// ahead; its blocks are packed and measured in order here, as guarded
// ahead where that started from the state the stretch before left. Its
// bytes, error, marks and the point where a limit stops it are those of
// one thread: with the guard lowering rows at the ends of stretches (the
// full-scale square), and with a stream held to a bit limit part way.
TEST(StretchEncoderTest, QualityStretchesGiveTheBytesAndErrorOfOneThread) {
  struct Case {
    int levels;
    int subblocks;
    double percents;
    int length;
    size_t samples;
    int kind;
    double bitShare;  // above 0: lambda 20, the stream held to this share of its bits
  };
  const Case cases[] = {
      {7, 16, 50, 17, 500001, 0, 0},
      {4, 16, -1, 17, 300000, 1, 0},
      {5, 16, 25, 17, 400000, 2, 0},
      {6, 3, 50, 40, 350000, 0, 0},
      {5, 1, 50, 17, 300000, 1, 0},
      {6, 16, 50, 17, 600000, 0, 0.7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "levels " << c.levels << " subblocks " << c.subblocks
                                    << " percents " << c.percents << " length " << c.length
                                    << " samples " << c.samples);
    EncodingSettings s;
    s.design.length = c.length;
    s.levels = c.levels;
    s.subblocks = c.subblocks;
    s.percents = c.percents;
    s.highQuality = true;
    s.samples = static_cast<int32_t>(c.samples);
    const std::vector<int16_t> samples = Sound(c.samples, c.kind);
    const std::atomic<uint64_t> unlimited{UINT64_MAX};
    if (c.bitShare > 0) {
      s.lambda = 20.0;
      const Encoded free = Encode(s, samples, 65536, &unlimited);
      s.bitLimit = static_cast<int64_t>(static_cast<double>(free.size * 8) * c.bitShare);
    }
    const Encoded one = Encode(s, samples, 65536, &unlimited);
    ASSERT_EQ(one.end, EncodingEnd::Complete);
    // A limit that the error passes part way.
    const std::atomic<uint64_t> partWay{one.squaredError / 3};
    const Encoded oneStopped = Encode(s, samples, 65536, &partWay);
    ASSERT_EQ(oneStopped.end, EncodingEnd::Stopped);
    for (int threads : {2, 5}) {
      s.threads = threads;
      ASSERT_TRUE(StretchEncoder::Suits(s, BankDelay(s))) << threads;
      const Encoded many = Encode(s, samples, 30011, &unlimited);
      EXPECT_EQ(many.end, EncodingEnd::Complete);
      EXPECT_TRUE(many.bytes == one.bytes) << threads;
      EXPECT_EQ(many.size, one.size);
      EXPECT_EQ(many.squaredError, one.squaredError);
      EXPECT_EQ(many.clipping.count, one.clipping.count);
      EXPECT_EQ(many.marks, one.marks);
      const Encoded stopped = Encode(s, samples, 65536, &partWay);
      EXPECT_EQ(stopped.end, EncodingEnd::Stopped);
      EXPECT_EQ(stopped.squaredError, oneStopped.squaredError);
      EXPECT_EQ(stopped.blocksPacked, oneStopped.blocksPacked);
      EXPECT_EQ(stopped.marks, oneStopped.marks);
      EXPECT_EQ(stopped.clipping.count, oneStopped.clipping.count);
    }
    s.threads = 1;
  }
}

// Quality encodings of 4 to 7 levels side by side, through one bank of 7
// levels on the threads, each packed in order on a thread of its own: each
// gives the bytes, error and marks of its own encoding on one thread, also
// where a limit stops one of them part way and the rest go on.
TEST(StretchEncoderTest, TrialsShareABankAndPackAsEachAlone) {
  struct Case {
    double percents;
    size_t samples;
    int kind;
  };
  const Case cases[] = {{25, 500001, 0}, {-1, 400000, 1}, {50, 300000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "percents " << c.percents << " kind " << c.kind);
    const std::vector<int16_t> samples = Sound(c.samples, c.kind);
    std::vector<EncodingSettings> settings;
    std::vector<Encoded> alone;
    std::vector<Encoded> stoppedAlone;
    const std::atomic<uint64_t> unlimited{UINT64_MAX};
    for (int levels = 4; levels <= 7; ++levels) {
      EncodingSettings s;
      s.design.length = 17;
      s.levels = levels;
      s.percents = c.percents;
      s.highQuality = true;
      s.samples = static_cast<int32_t>(c.samples);
      settings.push_back(s);
      alone.push_back(Encode(s, samples, 65536, &unlimited));
      const std::atomic<uint64_t> partWay{alone.back().squaredError / 3};
      stoppedAlone.push_back(Encode(s, samples, 65536, &partWay));
    }
    for (int stopped = -1; stopped < 4; stopped += 4) {
      SCOPED_TRACE(stopped < 0 ? "all to the end" : "the last stopped part way");
      const int n = 4;
      MemoryStream memories[n];
      std::FILE* streams[n];
      Encoded got[n];
      std::vector<std::unique_ptr<Recorder>> observers;
      std::atomic<uint64_t> limits[n];
      std::vector<std::unique_ptr<Encoding>> encodings;
      StretchEncoder::Trial trials[n];
      for (int i = 0; i < n; ++i) {
        streams[i] = memories[i].file();
        observers.push_back(std::make_unique<Recorder>(&got[i]));
        limits[i].store(i == stopped ? alone[i].squaredError / 3 : UINT64_MAX);
        encodings.push_back(std::make_unique<Encoding>());
        ASSERT_EQ(encodings[i]->Prepare(settings[i], streams[i], *observers[i], &limits[i]),
                  EncodingFault::None);
        trials[i] = encodings[i]->AsTrial();
      }
      {
        StretchEncoder shared;
        ASSERT_TRUE(StretchEncoder::CanShare(n, trials));
        ASSERT_EQ(shared.StartTrials(5, n, trials), EncodingFault::None);
        std::vector<std::thread> consumers;
        for (int i = 0; i < n; ++i) {
          consumers.emplace_back([&, i] { got[i].end = shared.Consume(i); });
        }
        for (size_t at = 0; at < samples.size(); at += 30011) {
          shared.Feed(samples.data() + at, std::min<size_t>(30011, samples.size() - at));
        }
        shared.Finish();
        for (std::thread& t : consumers) t.join();
        for (int i = 0; i < n; ++i) {
          encodings[i]->SetTally(shared.TrialTally(i));
          got[i].clipping = encodings[i]->Tally().clipping;
          got[i].squaredError = encodings[i]->SquaredError();
          if (got[i].end == EncodingEnd::Complete) got[i].size = encodings[i]->Finish();
        }
      }
      for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(testing::Message() << "levels " << settings[i].levels);
        encodings[i].reset();
        got[i].bytes = memories[i].Take();
        const Encoded& want = i == stopped ? stoppedAlone[i] : alone[i];
        EXPECT_EQ(got[i].end, want.end);
        EXPECT_EQ(got[i].squaredError, want.squaredError);
        EXPECT_EQ(got[i].blocksPacked, want.blocksPacked);
        EXPECT_EQ(got[i].marks, want.marks);
        EXPECT_EQ(got[i].clipping.count, want.clipping.count);
        if (want.end == EncodingEnd::Complete) {
          EXPECT_TRUE(got[i].bytes == want.bytes);
          EXPECT_EQ(got[i].size, want.size);
        }
      }
    }
  }
}

// A file of 16-bit samples for the first pass to read.
struct RawFile : InputSource {
  explicit RawFile(const std::string& path) : path(path) {}
  SoundFilePtr Open() override { return SoundFilePtr(OpenSoundFile(path.c_str(), SoundFileType::Raw16)); }
  std::string path;
};

// The first pass for several levels at once, through one bank of the
// most, on one thread or on stretches: each level's choice is the one its
// own first pass makes.
TEST(StretchEncoderTest, OnePassPlansEveryLevelAsItsOwnWould) {
  struct Case {
    std::vector<int32_t> levels;
    double percents;
    size_t samples;
    int kind;
  };
  const Case cases[] = {
      {{4, 5, 6, 7}, 25, 600001, 0},
      {{4, 5, 6, 7}, 10, 400000, 2},
      {{7, 2}, 50, 300000, 1},
      {{9}, 30, 350000, 0},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.levels.size() << " levels from " << c.levels[0]
                                    << ", percents " << c.percents);
    const std::string path =
        dir.Write("input.raw", testing_support::Samples16(Sound(c.samples, c.kind)));
    RawFile file(path);
    EncodingSettings s;
    s.design.length = 17;
    s.highQuality = true;
    s.percents = c.percents;
    s.samples = static_cast<int32_t>(c.samples);
    const int count = static_cast<int>(c.levels.size());
    std::vector<RateChoice> own(c.levels.size());
    for (int i = 0; i < count; ++i) {
      s.levels = c.levels[static_cast<size_t>(i)];
      ASSERT_TRUE(PlanRate(s, file, &own[static_cast<size_t>(i)]));
    }
    for (const int threads : {1, 4}) {
      s.threads = threads;
      std::vector<RateChoice> shared(c.levels.size());
      ASSERT_TRUE(PlanRates(s, c.levels.data(), count, file, shared.data()));
      for (size_t i = 0; i < c.levels.size(); ++i) {
        SCOPED_TRACE(testing::Message() << threads << " threads, levels " << c.levels[i]);
        EXPECT_EQ(shared[i].lambda, own[i].lambda);
        EXPECT_EQ(shared[i].finerLambda, own[i].finerLambda);
        EXPECT_EQ(shared[i].finerBits, own[i].finerBits);
        EXPECT_EQ(shared[i].allowedBits, own[i].allowedBits);
      }
    }
  }
}

// On an input long enough, a few groups of blocks spread over it are
// measured first, and the pass over every block follows only the lambdas
// around where they say the file fits. The choices are those of following
// the whole ladder, on one thread or on stretches, also where the groups
// mislead: here the input is loud only at its start, the groups find
// silence, and the pass runs again over the whole ladder.
TEST(StretchEncoderTest, SampledGroupsNarrowTheFirstPassWithoutChangingItsChoices) {
  constexpr size_t kSamples = 1000000;
  std::vector<int16_t> misleading = Sound(kSamples, 0);
  for (size_t i = 20000; i < kSamples; ++i) misleading[i] = 0;
  struct Case {
    std::vector<int16_t> samples;
    double percents;
  };
  const Case cases[] = {{Sound(kSamples, 0), 25}, {Sound(kSamples, 2), 10}, {misleading, 3}};
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "percents " << c.percents);
    const std::string path = dir.Write("input.raw", testing_support::Samples16(c.samples));
    RawFile file(path);
    EncodingSettings s;
    s.design.length = 17;
    s.highQuality = true;
    s.percents = c.percents;
    s.samples = static_cast<int32_t>(c.samples.size());
    s.levels = kSearchedLevels[0];
    RateChoice whole[kSearchTrials];
    ASSERT_TRUE(PlanRates(s, kSearchedLevels, kSearchTrials, file, whole, false));
    for (const int threads : {1, 4}) {
      s.threads = threads;
      RateChoice sampled[kSearchTrials];
      ASSERT_TRUE(PlanRates(s, kSearchedLevels, kSearchTrials, file, sampled));
      for (int i = 0; i < kSearchTrials; ++i) {
        SCOPED_TRACE(testing::Message() << threads << " threads, levels " << kSearchedLevels[i]);
        EXPECT_EQ(sampled[i].lambda, whole[i].lambda);
        EXPECT_EQ(sampled[i].finerLambda, whole[i].finerLambda);
        EXPECT_EQ(sampled[i].finerBits, whole[i].finerBits);
      }
    }
  }
}

}  // namespace
