// The run's own files: each a new one under a name no other file has, made
// with the mode asked for less the process's mask, and gone with its object.
#include "io/temporary_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include "tests/support/process.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::Names;
using testing_support::TempDir;

mode_t ModeOf(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(TemporaryFileTest, NewNamesWithTheModeLessTheMask) {
  TempDir dir;
  // A file of the pattern's own name is never opened.
  dir.Write("t-XXXXXX", {'o', 'l', 'd'});
  const mode_t old = umask(027);
  std::set<std::string> made;
  {
    std::unique_ptr<TemporaryFile[]> files(new TemporaryFile[200]);
    for (int i = 0; i < 200; ++i) {
      const int fd = files[i].Create(dir.File("t-XXXXXX"), i % 2 == 0 ? 0600 : 0666);
      ASSERT_GE(fd, 0) << i;
      EXPECT_EQ(ModeOf(fd), i % 2 == 0 ? 0600u : 0640u);
      close(fd);
      const std::string& path = files[i].path();
      EXPECT_EQ(path.substr(0, path.size() - 6), dir.File("t-"));
      EXPECT_NE(path.substr(path.size() - 6), "XXXXXX");
      made.insert(path.substr(dir.path().size() + 1));
    }
    EXPECT_EQ(made.size(), 200u);
    made.insert("t-XXXXXX");
    EXPECT_EQ(Names(dir.path()), made);
  }
  umask(old);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"t-XXXXXX"});

  // A pattern without its six letters to replace, or in a folder that is
  // not there, makes nothing.
  TemporaryFile bad;
  errno = 0;
  EXPECT_EQ(bad.Create(dir.File("t-XXXXX")), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(bad.Create(dir.File("nowhere/t-XXXXXX")), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(bad.path(), dir.File("nowhere/t-XXXXXX"));
  EXPECT_FALSE(bad.exists());
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"t-XXXXXX"});
}

}  // namespace
