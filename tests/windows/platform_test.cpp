// What the Windows platform layer does that the programs' runs do not show.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "io/temporary_file.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace {

namespace platform = tonepack::platform;
using testing_support::TempDir;

// A run's file can be removed while it is still open, as the Ctrl-C
// handler does from its own thread, and is gone once it closes.
TEST(WindowsPlatformTest, AnOpenTemporaryFileCanBeRemoved) {
  TempDir dir;
  tonepack::internal::TemporaryFile file;
  const int fd = file.Create(dir.File(".out.acm.XXXXXX"));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(platform::WriteDescriptor(fd, "bytes", 5), 5);
  EXPECT_EQ(platform::Remove(file.path().c_str()), 0);
  platform::CloseDescriptor(fd);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WindowsPlatformTest, NamesWindowsCannotMake) {
  const struct {
    const char* path;
    const char* why;
  } cases[] = {
      {"CON", "Reserved device name"},       {"dir/aux.wav", "Reserved device name"},
      {"C:\\x\\LPT9", "Reserved device name"}, {"com0.acm", nullptr},
      {"COM10", nullptr},                    {"console.acm", nullptr},
      {"NUL", nullptr},                      {"out.", "File name ends in a dot or a space"},
      {"out ", "File name ends in a dot or a space"}, {"..", nullptr},
      {"a.b/c.acm", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const char* why = platform::UnusableName(c.path);
    EXPECT_EQ(why == nullptr ? std::string("none") : std::string(why),
              c.why == nullptr ? std::string("none") : std::string(c.why));
  }
}

// A path past the system's 260 characters is made, written, read, replaced
// and removed.
TEST(WindowsPlatformTest, LongPathsWork) {
  TempDir dir;
  const std::string folder = dir.File(std::string(200, 'f'));
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string path = folder + "/" + std::string(120, 'p') + ".acm";
  tonepack::internal::TemporaryFile made;
  const int fd = made.Create(path + ".XXXXXX");
  ASSERT_GE(fd, 0) << errno;
  ASSERT_EQ(platform::WriteDescriptor(fd, "abc", 3), 3);
  platform::CloseDescriptor(fd);
  ASSERT_TRUE(made.RenameTo(path.c_str()));
  std::FILE* f = platform::OpenFile(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char got[4] = {};
  EXPECT_EQ(std::fread(got, 1, 3, f), 3u);
  std::fclose(f);
  EXPECT_EQ(std::string(got), "abc");
  platform::FileStatus status;
  ASSERT_TRUE(platform::StatusOfPath(path.c_str(), &status));
  EXPECT_EQ(status.kind, platform::FileKind::kRegular);
  EXPECT_EQ(platform::Remove(path.c_str()), 0);
}

}  // namespace
