// tonepack.hpp as a C++17 program sees it: every wrapper of the C calls
// without spans, the reader-fed encoder, progress as a callable, and the C
// handles, against what the C calls make of the same input.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tonepack/tonepack.hpp"

static_assert(__cplusplus == 201703L, "this test is compiled as C++17");

namespace {

using Bytes = std::vector<unsigned char>;

Bytes MemoryOf(const tonepack::Encoder& encoder) {
  const void* data = nullptr;
  size_t size = 0;
  if (encoder.Memory(&data, &size) != tonepack::Status::kOk) return {};
  return Bytes(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
}

TEST(Cpp17Test, WrappersMakeWhatTheCCallsMake) {
  tonepack::Reader reader;
  ASSERT_EQ(reader.OpenPath(TONEPACK_SAMPLE8_WAV, tonepack::Type::kWav), tonepack::Status::kOk);
  const tonepack::Info info = reader.GetInfo();
  EXPECT_EQ(info.sample_bits, 8);
  EXPECT_EQ(info.can_seek, 1);
  std::vector<int16_t> samples(static_cast<size_t>(info.sample_count));
  ASSERT_EQ(reader.Read(samples.data(), samples.size()), info.sample_count);
  EXPECT_EQ(reader.Tell(), info.sample_count);
  EXPECT_FALSE(reader.Damage().has_value());

  // The levels searched from the reader, progress to a lambda.
  tonepack::EncoderOptions options;
  options.high_quality = 1;
  options.levels = -1;
  options.threads = 2;
  int64_t calls = 0;
  int64_t last = -1;
  int64_t total = -1;
  auto progress = [&](int64_t done, int64_t all) {
    ++calls;
    EXPECT_GE(done, last);
    last = done;
    total = all;
  };
  options.SetProgress(progress);
  tonepack::Encoder encoder;
  ASSERT_EQ(encoder.OpenMemory(info.sample_count, options), tonepack::Status::kOk);
  EXPECT_EQ(encoder.Write(samples.data(), samples.size()), tonepack::Status::kState);
  ASSERT_EQ(encoder.WriteReader(reader), tonepack::Status::kOk);
  tonepack::EncoderResult result{};
  ASSERT_EQ(encoder.Finish(&result), tonepack::Status::kOk);
  const Bytes wrapped = MemoryOf(encoder);
  EXPECT_EQ(static_cast<size_t>(result.bytes), wrapped.size());
  EXPECT_GT(calls, 1);
  EXPECT_EQ(total, 4 * info.sample_count);
  EXPECT_EQ(last, total);

  // The same through the C calls on the wrappers' handles.
  tonepack_encoder_options plain;
  tonepack_encoder_options_init(&plain);
  plain.high_quality = 1;
  plain.levels = -1;
  tonepack_encoder* e = nullptr;
  ASSERT_EQ(tonepack_encoder_open_memory(&e, info.sample_count, &plain, nullptr, nullptr), TONEPACK_OK);
  ASSERT_EQ(tonepack_encoder_write_reader(e, reader.get()), TONEPACK_OK);
  ASSERT_EQ(tonepack_encoder_finish(e, nullptr), TONEPACK_OK);
  const void* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(tonepack_encoder_memory(e, &data, &size), TONEPACK_OK);
  EXPECT_TRUE(Bytes(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size) ==
              wrapped);
  tonepack_encoder_close(e);

  // Samples written, progress to a C function; the file read back from memory.
  tonepack::EncoderOptions written;
  written.percents = -1;
  written.levels = 0;  // no subbands: the samples come back exactly
  int64_t lastDone = -1;
  written.SetProgress([](void* user, int64_t done, int64_t) { *static_cast<int64_t*>(user) = done; },
                      &lastDone);
  tonepack::Encoder second;
  ASSERT_EQ(second.OpenMemory(info.sample_count, written), tonepack::Status::kOk);
  EXPECT_NE(second.get(), nullptr);
  ASSERT_EQ(second.Write(samples.data(), samples.size()), tonepack::Status::kOk);
  ASSERT_EQ(second.Finish(), tonepack::Status::kOk);
  EXPECT_GE(lastDone, info.sample_count);
  const Bytes acm = MemoryOf(second);
  tonepack::Reader back;
  ASSERT_EQ(back.OpenMemory(acm.data(), acm.size(), "memory", tonepack::Type::kAcm), tonepack::Status::kOk);
  EXPECT_EQ(back.GetInfo().sample_bits, 16);
  EXPECT_EQ(back.GetInfo().channels, 2u);
  std::vector<int16_t> decoded(samples.size());
  ASSERT_EQ(back.Read(decoded.data(), decoded.size()), info.sample_count);
  EXPECT_EQ(decoded, samples);
  ASSERT_EQ(back.Seek(10), tonepack::Status::kOk);
  EXPECT_EQ(back.Tell(), 10);
  EXPECT_STREQ(tonepack::StatusText(tonepack::Status::kState), tonepack_status_text(TONEPACK_ERROR_STATE));
}

}  // namespace
