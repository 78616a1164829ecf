// Encodings whose threads cannot all be started: the work left over runs on
// the threads that did start, or on the calling one, and the bytes are those
// of a run that had every thread it asked for.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "encoder/thread_start.h"
#include "tests/support/process.h"
#include "tests/support/test_support.h"
#include "tonepack/conversion.h"

namespace {

using testing_support::Bytes;
using testing_support::ReadFileBytes;
using testing_support::ReadFileText;
using testing_support::TempDir;

// Starts still allowed; each start asked for takes one.
std::atomic<int> startsLeft{0};
bool TakeStart() { return startsLeft.fetch_sub(1) > 0; }

struct ChildRun {
  int status = -1;
  std::string err;
  bool refused = false;  // some start was refused: the check reached the encoder
};

// tonepack in a child process, with at most allowed threads started (none
// counted when below 0), its temporary directory tmp; the child's console
// and signal handlers stay its own.
ChildRun Tonepack(const std::vector<std::string>& args, int allowed, const TempDir& dir,
                  const std::string& tmp) {
  const std::string errPath = dir.File("err.txt");
  const std::string refusedPath = dir.File("refused.txt");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::freopen("/dev/null", "w", stdout);
    FILE* err = std::freopen(errPath.c_str(), "w", stderr);
    if (out == nullptr || err == nullptr || setenv("TMPDIR", tmp.c_str(), 1) != 0) _exit(99);
    if (allowed >= 0) {
      startsLeft.store(allowed);
      SetThreadStartCheck(TakeStart);
    }
    std::vector<std::string> words = {"tonepack"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int status = RunConverter(static_cast<int>(words.size()), argv.data());
    if (allowed >= 0 && startsLeft.load() < 0) {
      if (FILE* f = std::fopen(refusedPath.c_str(), "w")) std::fclose(f);
    }
    std::fflush(nullptr);
    _exit(status);
  }
  ChildRun r;
  int raw = 0;
  if (pid < 0 || waitpid(pid, &raw, 0) != pid) return r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.err = ReadFileText(errPath);
  std::remove(errPath.c_str());
  r.refused = std::remove(refusedPath.c_str()) == 0;
  return r;
}

// Two drifting tones, long enough for several stretches of the encoders'
// workers and for the planning's sampled groups.
Bytes Signal() {
  Bytes b;
  for (int i = 0; i < 400000; ++i) {
    const double t = i / 22050.0;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    const auto v = static_cast<int16_t>(envelope * (6000 * std::sin(2 * M_PI * 220 * t) +
                                                    2500 * std::sin(2 * M_PI * 1375 * t + 1)));
    b.push_back(static_cast<unsigned char>(v & 0xFF));
    b.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
  }
  return b;
}

TEST(ThreadStartTest, StartsThatFailLeaveTheBytesAsTheyWere) {
  TempDir dir;
  dir.Write("in.raw", Signal());
  const std::string tmp = dir.File("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  const struct {
    const char* name;
    std::vector<std::string> options;
  } modes[] = {
      {"plain", {}},
      {"-hq, levels searched", {"-hq"}},
      {"-hq, levels searched, no budget", {"-hq", "-q0"}},
      {"-hq, levels fixed", {"-hq", "-l", "6"}},
  };
  for (const auto& mode : modes) {
    for (const char* threads : {"2", "3", "8"}) {
      std::vector<std::string> args = {"-16", dir.File("in.raw"), dir.File("out.acm"), "-j", threads};
      args.insert(args.end(), mode.options.begin(), mode.options.end());
      const ChildRun normal = Tonepack(args, -1, dir, tmp);
      ASSERT_EQ(normal.status, 0) << mode.name << " -j " << threads << ": " << normal.err;
      const Bytes expected = ReadFileBytes(dir.File("out.acm"));
      ASSERT_FALSE(expected.empty());
      for (const int allowed : {0, 1, 2, 3, 4, 5, 7, 10}) {
        SCOPED_TRACE(testing::Message() << mode.name << " -j " << threads << ", starts allowed: "
                                        << allowed);
        std::remove(dir.File("out.acm").c_str());
        const ChildRun r = Tonepack(args, allowed, dir, tmp);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        if (allowed == 0) {
          EXPECT_TRUE(r.refused);
        }
        EXPECT_TRUE(ReadFileBytes(dir.File("out.acm")) == expected);
        // No try, hidden beside the output or in the temporary directory,
        // is left.
        EXPECT_EQ(testing_support::Names(dir.path()), (std::set<std::string>{"in.raw", "out.acm", "tmp"}));
        EXPECT_TRUE(testing_support::Names(tmp).empty());
      }
    }
  }
}

}  // namespace
