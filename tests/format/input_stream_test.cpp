#include "format/input_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::Bytes;
using tonepack::internal::InputStream;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + i / 251) & 0xFF);
  return b;
}

// A caller's source over bytes, whose reads fail once at failAt.
struct Source {
  Bytes bytes;
  size_t at = 0;
  size_t failAt = SIZE_MAX;
  int reads = 0;
  int seeks = 0;
};

InputStream::Functions Over() {
  InputStream::Functions f;
  f.read = [](void* cookie, char* to, size_t n) -> ptrdiff_t {
    auto* s = static_cast<Source*>(cookie);
    ++s->reads;
    if (s->at == s->failAt) {
      s->failAt = SIZE_MAX;
      return -1;
    }
    const size_t stop = s->failAt > s->at ? std::min(s->failAt, s->bytes.size()) : s->bytes.size();
    const size_t got = std::min(n, stop - s->at);
    std::memcpy(to, s->bytes.data() + s->at, got);
    s->at += got;
    return static_cast<ptrdiff_t>(got);
  };
  f.seek = [](void* cookie, int64_t* offset, int whence) -> int {
    auto* s = static_cast<Source*>(cookie);
    ++s->seeks;
    const int64_t base = whence == SEEK_SET ? 0
                         : whence == SEEK_CUR ? static_cast<int64_t>(s->at)
                                              : static_cast<int64_t>(s->bytes.size());
    if (base + *offset < 0) return -1;
    s->at = static_cast<size_t>(base + *offset);
    *offset = static_cast<int64_t>(s->at);
    return 0;
  };
  return f;
}

// Reads of every size across the buffer's edges, bytes one at a time and
// moves back, forward, to the end and within what is held give the bytes
// there, from a file and from a caller's source alike.
TEST(InputStreamTest, ReadsAndMovesGiveTheBytesThere) {
  testing_support::TempDir dir;
  const Bytes all = Pattern(300001);
  const std::string path = dir.Write("bytes", all);
  for (const bool fromFile : {true, false}) {
    SCOPED_TRACE(fromFile ? "file" : "functions");
    Source source{all};
    std::unique_ptr<InputStream> s = fromFile ? InputStream::OverFile(std::fopen(path.c_str(), "rb"))
                                              : InputStream::OverFunctions(&source, Over());
    ASSERT_TRUE(s);
    size_t at = 0;
    const auto expect = [&](size_t n) {
      Bytes got(n);
      const size_t read = s->Read(got.data(), 1, n);
      const size_t want = std::min(n, all.size() - at);
      ASSERT_EQ(read, want) << "at " << at;
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(want), all.begin() + static_cast<long>(at)));
      at += want;
      EXPECT_EQ(s->Tell(), static_cast<int64_t>(at));
    };
    for (size_t n : {1, 7, 4096, 131071, 1, 131072, 200000}) expect(n);
    EXPECT_EQ(s->GetByte(), EOF);  // at the end, and it stays there
    EXPECT_EQ(s->GetByte(), EOF);
    ASSERT_EQ(s->Seek(-5, SEEK_END), 0);
    at = all.size() - 5;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s->GetByte(), all[at + i]);
    EXPECT_EQ(s->GetByte(), EOF);
    ASSERT_EQ(s->Seek(140000, SEEK_SET), 0);
    at = 140000;
    expect(10);
    ASSERT_EQ(s->Seek(-8, SEEK_CUR), 0);  // within what is held
    at -= 8;
    const int seeksBefore = source.seeks;
    expect(100);
    EXPECT_EQ(source.seeks, seeksBefore);
    // Items of two bytes: a last odd byte is taken, not counted.
    ASSERT_EQ(s->Seek(static_cast<int64_t>(all.size()) - 3, SEEK_SET), 0);
    int16_t pair[2];
    EXPECT_EQ(s->Read(pair, 2, 2), 1u);
    EXPECT_EQ(s->GetByte(), EOF);
    EXPECT_FALSE(s->Failed());
    EXPECT_EQ(s->Seek(-1, SEEK_SET), -1);
  }
}

// A failed read is seen, and the next read tries the source again; a source
// without seek refuses moves with ESPIPE.
TEST(InputStreamTest, FailuresAreSeenAndTriedAgain) {
  Source source{Pattern(1000)};
  source.failAt = 600;
  std::unique_ptr<InputStream> s = InputStream::OverFunctions(&source, Over());
  Bytes got(1000);
  EXPECT_EQ(s->Read(got.data(), 1, 1000), 600u);
  EXPECT_TRUE(s->Failed());
  EXPECT_EQ(s->Read(got.data() + 600, 1, 400), 400u);
  EXPECT_EQ(got, Pattern(1000));

  Source pipe{Pattern(10)};
  InputStream::Functions forward = Over();
  forward.seek = nullptr;
  std::unique_ptr<InputStream> p = InputStream::OverFunctions(&pipe, forward);
  errno = 0;
  EXPECT_EQ(p->Seek(0, SEEK_END), -1);
  EXPECT_EQ(errno, ESPIPE);
  EXPECT_EQ(p->GetByte(), Pattern(10)[0]);
}

}  // namespace
