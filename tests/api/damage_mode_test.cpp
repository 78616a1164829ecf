// A reader set to go on after damaged ACM data gives, read by read, what the
// format's reader gives for reads of that size; and the names of the types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/acm_sound_file.h"
#include "tests/support/acm_support.h"
#include "tests/support/test_support.h"
#include "tonepack/tonepack.hpp"

namespace {

constexpr uint32_t kCount = 9000;
constexpr int kDamagedBlock = 50;  // sample 1600

// Every read's samples, zeros filling it, in reads of size: the reader's,
// and the format's reader's as it reads without stopping at damage.
std::vector<std::vector<int16_t>> ReaderReads(tonepack::Reader& reader, size_t size) {
  std::vector<std::vector<int16_t>> reads;
  while (reader.Tell() < kCount) {
    std::vector<int16_t> read(size, 7);
    const int64_t got = reader.Read(read.data(), size);
    EXPECT_GE(got, 0);
    if (got < 0) break;
    // A read that ends early there fills the rest of its count with zeros.
    if (reader.Tell() < kCount) {
      for (size_t i = static_cast<size_t>(got); i < size; ++i) EXPECT_EQ(read[i], 0) << i;
    }
    read.resize(static_cast<size_t>(got));
    reads.push_back(read);
  }
  return reads;
}

std::vector<std::vector<int16_t>> FormatReads(const std::string& path, int size) {
  AcmSoundFile f(path.c_str());
  EXPECT_TRUE(f.Open());
  std::vector<std::vector<int16_t>> reads;
  while (f.samplesLeft > 0) {
    std::vector<int16_t> read(static_cast<size_t>(size));
    read.resize(static_cast<size_t>(f.Read(read.data(), size)));
    reads.push_back(read);
  }
  return reads;
}

TEST(DamageModeTest, GoingOnReadsAsTheFormatsReaderForEachReadSize) {
  const testing_support::TempDir dir;
  const std::string path = dir.Write("d.acm", testing_support::DamagedAcmFile(kCount, kDamagedBlock));
  std::vector<int16_t> joined[2];
  const int sizes[] = {4096, 1000};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(sizes[k]);
    tonepack::Reader reader;
    ASSERT_EQ(reader.OpenPath(path.c_str()), tonepack::Status::kOk);
    ASSERT_EQ(reader.SetDamage(tonepack::DamageMode::kGoOn), tonepack::Status::kOk);
    const auto reads = ReaderReads(reader, static_cast<size_t>(sizes[k]));
    EXPECT_EQ(reads, FormatReads(path, sizes[k]));
    // The read that met the damage ended early; the position still reaches
    // the count, and nothing is reported as lost.
    ASSERT_GE(reads.size(), 2u);
    EXPECT_LT(reads[kDamagedBlock * testing_support::kDamagedAcmBlock / sizes[k]].size(),
              static_cast<size_t>(sizes[k]));
    EXPECT_EQ(reader.Tell(), kCount);
    EXPECT_EQ(reader.Damage(), std::nullopt);
    // As a caller that reads into consecutive buffers sees them: each read
    // with the zeros that filled it.
    for (const auto& read : reads) {
      joined[k].insert(joined[k].end(), read.begin(), read.end());
      joined[k].resize((joined[k].size() + sizes[k] - 1) / sizes[k] * sizes[k]);
    }
    // Back to the start reads the same again; elsewhere cannot be found.
    EXPECT_EQ(reader.Seek(10), tonepack::Status::kState);
    ASSERT_EQ(reader.Seek(0), tonepack::Status::kOk);
    EXPECT_EQ(ReaderReads(reader, static_cast<size_t>(sizes[k])), reads);
  }
  // Where the samples after the damage stand depends on the reads.
  joined[0].resize(kCount);
  joined[1].resize(kCount);
  EXPECT_NE(joined[0], joined[1]);
}

TEST(DamageModeTest, IsSetBeforeTheFirstReadOnly) {
  const testing_support::TempDir dir;
  const std::string path = dir.Write("d.acm", testing_support::DamagedAcmFile(kCount, kDamagedBlock));
  tonepack::Reader reader;
  ASSERT_EQ(reader.OpenPath(path.c_str()), tonepack::Status::kOk);
  EXPECT_EQ(tonepack_reader_set_damage(nullptr, TONEPACK_DAMAGE_GO_ON), TONEPACK_ERROR_ARGUMENT);
  // Set and set back: the default again, silence from the damaged block on.
  ASSERT_EQ(reader.SetDamage(tonepack::DamageMode::kGoOn), tonepack::Status::kOk);
  ASSERT_EQ(reader.SetDamage(tonepack::DamageMode::kStop), tonepack::Status::kOk);
  std::vector<int16_t> all(kCount);
  ASSERT_EQ(reader.Read(all.data(), all.size()), kCount);
  EXPECT_EQ(reader.Damage(), std::optional<int64_t>(kDamagedBlock * testing_support::kDamagedAcmBlock));
  EXPECT_EQ(reader.SetDamage(tonepack::DamageMode::kGoOn), tonepack::Status::kState);
}

TEST(TypeNameTest, NamesAsTheProgramsPrintThem) {
  const std::pair<tonepack_type, const char*> names[] = {
      {TONEPACK_TYPE_RAW8, "RAW8"}, {TONEPACK_TYPE_RAW16, "RAW16"}, {TONEPACK_TYPE_WAV, "WAV"},
      {TONEPACK_TYPE_ACM, "ACM"},   {TONEPACK_TYPE_AUTO, "AUTO"},
      {static_cast<tonepack_type>(7), "unknown type"}};
  for (const auto& [type, name] : names) EXPECT_STREQ(tonepack_type_name(type), name) << type;
  EXPECT_STREQ(tonepack::TypeName(tonepack::Type::kWav), "WAV");
}

}  // namespace
