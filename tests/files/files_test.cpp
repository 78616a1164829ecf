// End-to-end runs of the three programs around their files: an output is put
// in place only once complete, with the mode and link it had; devices and
// standard output are written directly; pipes, FIFOs and standard input read
// like files; and a run that fails, fills its disk or is ended by a signal
// leaves its directories as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace {

using testing_support::Bytes;
using testing_support::Child;
using testing_support::Ending;
using testing_support::FifoReader;
using testing_support::FifoWriter;
using testing_support::InputKind;
using testing_support::Launch;
using testing_support::ListTree;
using testing_support::MakeWav;
using testing_support::Names;
using testing_support::ReadFileBytes;
using testing_support::Samples16;
using testing_support::TempDir;
using testing_support::Tree;

const char kPackBanner[] = "Sound to ACM converter v1.0 beta\n";

// Two tones with a little noise, so that no subband codes as silence
// throughout.
std::vector<int16_t> Tones(int n) {
  std::vector<int16_t> s(n);
  uint32_t noise = 7;
  for (int i = 0; i < n; ++i) {
    noise = noise * 1664525 + 1013904223;
    s[i] = static_cast<int16_t>(7000 * std::sin(i * 0.031) + 3000 * std::sin(i * 0.27 + 1) +
                                static_cast<double>(noise >> 24) - 128);
  }
  return s;
}

// Larger than a pipe's buffer, so that a reader that stops early blocks its writer.
const Bytes& Raw() {
  static const Bytes raw = Samples16(Tones(40000));
  return raw;
}

const Bytes& Wav() {
  static const Bytes wav = MakeWav(testing_support::WavFormat{}, Raw());
  return wav;
}

// A working directory and a TMPDIR of its own for the runs, so that what a
// run leaves in either shows.
struct Scene {
  TempDir work;
  TempDir tmp;

  Launch Command(const char* program, std::vector<std::string> args) const {
    Launch l;
    l.program = program;
    l.args = std::move(args);
    l.workDir = work.path();
    l.env = {{"TMPDIR", tmp.path()}};
    return l;
  }
  Ending Run(const char* program, std::vector<std::string> args) const {
    return testing_support::RunChild(Command(program, std::move(args)));
  }
  void WriteAll(const Tree& files) const {
    for (const auto& [name, bytes] : files) work.Write(name, bytes);
  }
};

// A run in a fresh directory holding files, with the bytes it left in output.
struct Reference {
  Ending run;
  Bytes output;
};
Reference RunFresh(const Tree& files, const char* program, const std::vector<std::string>& args,
                   const std::string& output) {
  Scene scene;
  scene.WriteAll(files);
  Reference r{scene.Run(program, args), ReadFileBytes(scene.work.File(output))};
  EXPECT_TRUE(r.run.exited && r.run.status == 0) << "reference run failed: " << r.run.err;
  return r;
}

const Bytes& Acm() {
  static const Bytes acm =
      RunFresh({{"in.raw", Raw()}}, TONEPACK_PROGRAM, {"-16", "in.raw", "out.acm"}, "out.acm")
          .output;
  return acm;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

bool Reports(const Ending& e) { return e.out.find("Output file size:") != std::string::npos; }

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

std::string LinkTarget(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// The programs as the output tests run them: the input, the output name as
// typed, the options.
struct Program {
  const char* name;
  const char* program;
  std::vector<std::string> options;  // after the input and output names
  const char* output;                // the output name, for the usual run
};

std::vector<std::string> Args(const Program& p, const std::string& input,
                              const std::string& output) {
  std::vector<std::string> args = {"-16", input, output};
  args.insert(args.end(), p.options.begin(), p.options.end());
  return args;
}

const std::vector<Program>& Writers() {
  static const std::vector<Program> writers = {
      {"tonepack", TONEPACK_PROGRAM, {}, "out.acm"},
      {"tonepack -hq", TONEPACK_PROGRAM, {"-hq"}, "out.acm"},
      {"toneunpack", TONEUNPACK_PROGRAM, {}, "out.wav"},
  };
  return writers;
}

enum class Before { kNothing, kFile, kLink };
const char* Describe(Before b) {
  return b == Before::kNothing ? "none" : b == Before::kFile ? "a file" : "a link to a file";
}

// Failures after the output was opened: no new file, and an old one (or the
// file a link names) keeps its bytes.
TEST(OutputTest, FailedConversionsLeaveTheOutputAsItWas) {
  struct Case {
    std::vector<std::string> options;
    const char* err;
  };
  const char* const missingTaps =
      "Error: No such file or directory: 'missing.taps'\nError: Cannot create coder\n";
  const std::vector<Case> cases = {
      {{"-fc", "missing.taps"}, missingTaps},
      {{"-fc", "missing.taps", "-hq"}, missingTaps},
      {{"-fd", "100000000000"}, "Error: Cannot create coder\n"},
      {{"-hq", "-fd", "100000000000"}, "Error: Cannot create coder\n"},
  };
  const Bytes old = {'o', 'l', 'd', '\n'};
  for (const Case& c : cases) {
    for (Before before : {Before::kNothing, Before::kFile, Before::kLink}) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(c.options) << ", output before: " << Describe(before));
      Scene scene;
      TempDir elsewhere;
      scene.work.Write("in.raw", Samples16(Tones(1000)));
      if (before == Before::kFile) scene.work.Write("out.acm", old);
      if (before == Before::kLink) {
        ASSERT_EQ(
            symlink(elsewhere.Write("target.acm", old).c_str(), scene.work.File("out.acm").c_str()),
            0);
      }
      const Tree work = ListTree(scene.work.path());
      const Tree other = ListTree(elsewhere.path());
      std::vector<std::string> args = {"-16", "in.raw", "out.acm"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      const Ending e = scene.Run(TONEPACK_PROGRAM, args);
      EXPECT_TRUE(e.exited);
      EXPECT_EQ(e.status, 1);
      EXPECT_EQ(e.out, kPackBanner);
      EXPECT_EQ(e.err, c.err);
      EXPECT_EQ(ListTree(scene.work.path()), work);
      EXPECT_EQ(ListTree(elsewhere.path()), other);
      EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
    }
  }
}

// A tmpfs on path (of 64 KiB unless options say otherwise) for as long as
// the object lives.
class SmallFilesystem {
 public:
  explicit SmallFilesystem(const std::string& path, const char* options = "size=64k")
      : path_(path) {
    if (mkdir(path.c_str(), 0755) != 0 ||
        mount("tmpfs", path.c_str(), "tmpfs", 0, options) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFilesystem() {
    if (error_.empty() && umount(path_.c_str()) != 0) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  // Why it could not be mounted; empty when it is.
  const std::string& error() const { return error_; }
  // Mounts it again read-only, its files kept; false when it cannot.
  bool MakeReadOnly() {
    return error_.empty() &&
           mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string path_;
  std::string error_;
};

// The output's directory fills up while the run writes: it fails naming the output
// as typed, and the old output and the filesystem are as they were.
TEST(OutputTest, FullFilesystemKeepsTheOldOutput) {
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    const char* file;   // in the small filesystem, there before the run
    const char* shown;  // the output as typed
    int samples = 100000;
  };
  const std::vector<Case> cases = {
      {"tonepack", TONEPACK_PROGRAM, {"-16", "in.raw", "full/out.acm"}, "out.acm", "full/out.acm"},
      {"tonepack -hq",
       TONEPACK_PROGRAM,
       {"-16", "in.raw", "full/out.acm", "-hq"},
       "out.acm",
       "full/out.acm"},
      {"toneunpack",
       TONEUNPACK_PROGRAM,
       {"-16", "in.raw", "full/out.wav"},
       "out.wav",
       "full/out.wav"},
      {"tonepack through a link",
       TONEPACK_PROGRAM,
       {"-16", "in.raw", "link.acm"},
       "out.acm",
       "link.acm"},
      // Inputs of several stretches, packed on threads.
      {"tonepack on threads",
       TONEPACK_PROGRAM,
       {"-16", "in.raw", "full/out.acm", "-j", "4"},
       "out.acm",
       "full/out.acm",
       400000},
      {"tonepack -hq on threads",
       TONEPACK_PROGRAM,
       {"-16", "in.raw", "full/out.acm", "-hq", "-l", "5", "-j", "4"},
       "out.acm",
       "full/out.acm",
       400000},
  };
  // About 100 KB of ACM data at the default budget, 200 KB of WAV data, for
  // 100000 samples.
  const Bytes old(100, 'o');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    SmallFilesystem full(scene.work.File("full"));
    if (!full.error().empty()) {
      GTEST_SKIP() << "cannot mount a 64 KiB tmpfs (needs root or CAP_SYS_ADMIN): " << full.error();
    }
    scene.work.Write("in.raw", Samples16(Tones(c.samples)));
    scene.work.Write(std::string("full/") + c.file, old);
    ASSERT_EQ(symlink("full/out.acm", scene.work.File("link.acm").c_str()), 0);
    const Tree before = ListTree(scene.work.path());
    const Ending e = scene.Run(c.program, c.args);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, std::string("Error: No space left on device: '") + c.shown +
                         "'\nCannot write output file.\n");
    EXPECT_FALSE(Reports(e)) << e.out;
    EXPECT_EQ(ListTree(scene.work.path()), before);
    EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
  }
}

// A failed write stops the encoding at once: what follows could not be
// written, so the run ends at the next block instead of encoding the rest.
TEST(OutputTest, FailedWriteStopsTheEncoding) {
  Scene scene;
  // Many chunks of input, each marked on standard output as it is encoded.
  const int samples = 40 * 65536;
  scene.work.Write("in.raw", Samples16(Tones(samples)));
  const std::vector<std::vector<std::string>> cases = {
      {"-16", "in.raw", "/dev/full"},
      {"-16", "in.raw", "/dev/full", "-j", "4"},
      {"-16", "in.raw", "/dev/full", "-hq", "-l", "5"},
      {"-16", "in.raw", "/dev/full", "-hq", "-l", "5", "-j", "4"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args.back());
    const Ending e = scene.Run(TONEPACK_PROGRAM, args);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "Error: No space left on device: '/dev/full'\nCannot write output file.\n");
    EXPECT_FALSE(Reports(e)) << e.out;
    // A stretch of the threaded encoder is some chunks long; the whole
    // input would mark all 40.
    EXPECT_LT(std::count(e.out.begin(), e.out.end(), '#'), 10) << e.out;
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define TONEPACK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TONEPACK_ADDRESS_SANITIZER 1
#endif
#endif

// Under a range of address-space limits, on one thread and on several,
// plain and -hq, every run either does its job, with the bytes of a run
// without a limit, or fails for want of memory, saying so, with no result
// printed and the old output and the directories as they were.
TEST(MemoryTest, ShortMemoryFailsOrDoesTheJob) {
#ifdef TONEPACK_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#endif
#ifdef TONEPACK_TEST_EMULATED
  GTEST_SKIP() << "an emulator reserves more address space than most limits leave";
#endif
  // Long enough for many stretches on threads and for -hq's tries to share
  // their bank.
  const Tree files = {{"in.raw", Samples16(Tones(1300000))}, {"out.acm", Bytes(100, 'o')}};
  const std::vector<std::vector<std::string>> modes = {{}, {"-hq"}};
  // Threads reserve address space for their stacks and heaps: -hq on 8
  // takes a few hundred MiB of it.
  const long limitsMib[] = {8, 10, 14, 20, 30, 45, 60, 90, 120, 200, 300, 600};
  int failures = 0;
  for (const std::vector<std::string>& mode : modes) {
    for (const char* threads : {"1", "2", "8"}) {
      std::vector<std::string> args = {"-16", "in.raw", "out.acm", "-j", threads};
      args.insert(args.end(), mode.begin(), mode.end());
      const Reference free = RunFresh(files, TONEPACK_PROGRAM, args, "out.acm");
      ASSERT_EQ(free.run.status, 0) << free.run.err;
      int done = 0;
      int failed = 0;
      for (const long mib : limitsMib) {
        SCOPED_TRACE(testing::Message() << (mode.empty() ? "plain" : "-hq") << " -j " << threads
                                        << " under " << mib << " MiB");
        Scene scene;
        scene.WriteAll(files);
        const Tree before = ListTree(scene.work.path());
        Launch l = scene.Command(TONEPACK_PROGRAM, args);
        l.addressSpaceKib = mib * 1024;
        const Ending e = testing_support::RunChild(l);
        ASSERT_TRUE(e.exited);
        if (e.status == 0) {
          ++done;
          EXPECT_EQ(ReadFileBytes(scene.work.File("out.acm")), free.output);
          EXPECT_EQ(e.err, "");
          EXPECT_TRUE(Reports(e)) << e.out;
        } else {
          ++failed;
          EXPECT_EQ(e.status, 1);
          EXPECT_EQ(e.err, "Error: Cannot allocate memory\n");
          EXPECT_FALSE(Reports(e)) << e.out;
          EXPECT_EQ(e.out.find("Something went wrong"), std::string::npos) << e.out;
          EXPECT_EQ(ListTree(scene.work.path()), before);
        }
        EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
      }
      // The most memory is enough.
      EXPECT_GT(done, 0) << args.back();
      failures += failed;
    }
  }
  // And the least is too little.
  EXPECT_GT(failures, 0);
}

// Sets the umask for the programs started while it lives.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

TEST(OutputTest, ReplacedOutputKeepsItsModeAndItsLink) {
  for (const Program& p : Writers()) {
    SCOPED_TRACE(p.name);
    const Tree inputs = {{"in.raw", Samples16(Tones(5000))}};
    const Bytes expected =
        RunFresh(inputs, p.program, Args(p, "in.raw", p.output), p.output).output;
    ASSERT_GT(expected.size(), 44u);
    const std::string out = p.output;
    {
      SCOPED_TRACE("an old file of mode 0640");
      Scene scene;
      scene.WriteAll(inputs);
      scene.work.Write(out, {'o', 'l', 'd'});
      ASSERT_EQ(chmod(scene.work.File(out).c_str(), 0640), 0);
      const Ending e = scene.Run(p.program, Args(p, "in.raw", out));
      EXPECT_EQ(e.status, 0) << e.err;
      EXPECT_EQ(ReadFileBytes(scene.work.File(out)), expected);
      EXPECT_EQ(ModeOf(scene.work.File(out)), S_IFREG | 0640);
      EXPECT_EQ(Names(scene.work.path()), (std::set<std::string>{"in.raw", out}));
      EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
    }
    for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{002}}) {
      SCOPED_TRACE(testing::Message() << "a new file under umask 0" << std::oct << mask);
      Scene scene;
      scene.WriteAll(inputs);
      Ending e;
      {
        Umask masked(mask);
        e = scene.Run(p.program, Args(p, "in.raw", out));
      }
      EXPECT_EQ(e.status, 0) << e.err;
      EXPECT_EQ(ReadFileBytes(scene.work.File(out)), expected);
      EXPECT_EQ(ModeOf(scene.work.File(out)), S_IFREG | (0666 & ~mask));
      EXPECT_EQ(Names(scene.work.path()), (std::set<std::string>{"in.raw", out}));
    }
    for (bool dangling : {false, true}) {
      SCOPED_TRACE(dangling ? "a link to no file yet" : "a link to a file of mode 0604");
      Scene scene;
      TempDir elsewhere;
      scene.WriteAll(inputs);
      const std::string target = elsewhere.File("target");
      if (!dangling) {
        elsewhere.Write("target", {'o', 'l', 'd'});
        ASSERT_EQ(chmod(target.c_str(), 0604), 0);
      }
      ASSERT_EQ(symlink(target.c_str(), scene.work.File(out).c_str()), 0);
      const Ending e = scene.Run(p.program, Args(p, "in.raw", out));
      EXPECT_EQ(e.status, 0) << e.err;
      EXPECT_EQ(LinkTarget(scene.work.File(out)), target);
      EXPECT_EQ(ReadFileBytes(target), expected);
      if (!dangling) {
        EXPECT_EQ(ModeOf(target), S_IFREG | 0604);
      }
      EXPECT_EQ(Names(scene.work.path()), (std::set<std::string>{"in.raw", out}));
      EXPECT_EQ(Names(elsewhere.path()), std::set<std::string>{"target"});
      EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
    }
  }
}

std::set<std::string> DevNullTries() {
  std::set<std::string> tries;
  for (const std::string& name : Names("/dev")) {
    if (name.rfind("null.hq-", 0) == 0) tries.insert(name);
  }
  return tries;
}

TEST(OutputTest, DevicesAndFifosAreWrittenDirectly) {
  const Tree inputs = {{"in.raw", Samples16(Tones(5000))}};
  for (const Program& p : Writers()) {
    SCOPED_TRACE(p.name);
    {
      SCOPED_TRACE("/dev/null");
      Scene scene;
      scene.WriteAll(inputs);
      const std::set<std::string> before = DevNullTries();
      const Ending e = scene.Run(p.program, Args(p, "in.raw", "/dev/null"));
      EXPECT_EQ(e.status, 0) << e.err;
      EXPECT_EQ(e.err, "");
      EXPECT_TRUE(Reports(e)) << e.out;
      const std::set<std::string> after = DevNullTries();
      EXPECT_EQ(after, before);
      for (const std::string& name : after) {
        if (before.count(name) == 0) std::filesystem::remove("/dev/" + name);
      }
      EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
    }
    {
      SCOPED_TRACE("/dev/full");
      Scene scene;
      scene.WriteAll(inputs);
      const Ending e = scene.Run(p.program, Args(p, "in.raw", "/dev/full"));
      EXPECT_TRUE(e.exited);
      EXPECT_EQ(e.status, 1);
      EXPECT_EQ(e.err, "Error: No space left on device: '/dev/full'\nCannot write output file.\n");
      EXPECT_FALSE(Reports(e)) << e.out;
      EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
    }
    {
      SCOPED_TRACE("a FIFO");
      const Bytes expected =
          RunFresh(inputs, p.program, Args(p, "in.raw", p.output), p.output).output;
      Scene scene;
      scene.WriteAll(inputs);
      const std::string fifo = scene.work.File("out.fifo");
      ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
      FifoReader reader(fifo);
      const Ending e = scene.Run(p.program, Args(p, "in.raw", "out.fifo"));
      EXPECT_EQ(e.status, 0) << e.err;
      EXPECT_FALSE(e.hung);
      EXPECT_EQ(reader.Take(), expected);
      EXPECT_TRUE(S_ISFIFO(ModeOf(fifo)));
      EXPECT_EQ(Names(scene.work.path()), (std::set<std::string>{"in.raw", "out.fifo"}));
      EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
    }
  }
}

// An output name of 250 bytes leaves no room within the 255-byte limit for a
// file named after it with a suffix (a temporary file, an -hq try); the run
// works all the same and writes what it writes under a short name.
TEST(OutputTest, LongOutputNamesWork) {
  const std::string longName = std::string(246, 'n') + ".out";
  const Tree inputs = {{"in.raw", Samples16(Tones(5000))}};
  for (const Program& p : Writers()) {
    SCOPED_TRACE(p.name);
    const Reference shortName = RunFresh(inputs, p.program, Args(p, "in.raw", p.output), p.output);
    Scene scene;
    scene.WriteAll(inputs);
    const Ending e = scene.Run(p.program, Args(p, "in.raw", longName));
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(e.out, shortName.run.out);
    EXPECT_EQ(ReadFileBytes(scene.work.File(longName)), shortName.output);
    EXPECT_EQ(Names(scene.work.path()), (std::set<std::string>{"in.raw", longName}));
    EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
  }
}

// A directory that takes no new file cannot take the output either: a run
// writing there fails at once, naming the directory and why, before it reads
// the input, and an old output keeps its bytes (none is made where there was
// none). The directory refuses for lack of write access (a read-only mount,
// or one without write permission for a user who is not root) or of inodes.
TEST(OutputTest, DirectoryTakingNoNewFileRefusesTheOutput) {
  enum class Refusal { kReadOnly, kNoInodes };
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> options;  // after the input and output names
    const char* output;                // in the refusing directory
    bool tmpdirToo = false;            // TMPDIR is the refusing directory as well
  };
  const std::vector<Case> cases = {
      {"tonepack", TONEPACK_PROGRAM, {}, "out.acm"},
      {"tonepack, missing taps", TONEPACK_PROGRAM, {"-fc", "/nonexistent"}, "out.acm"},
      {"tonepack, a filter too long", TONEPACK_PROGRAM, {"-fd", "4294967299"}, "out.acm"},
      {"tonepack -hq", TONEPACK_PROGRAM, {"-hq"}, "out.acm"},
      {"tonepack -hq, TMPDIR refusing too", TONEPACK_PROGRAM, {"-hq"}, "out.acm", true},
      {"toneunpack", TONEUNPACK_PROGRAM, {}, "out.wav"},
  };
  const Bytes old(45800, 'o');
  for (Refusal refusal : {Refusal::kReadOnly, Refusal::kNoInodes}) {
    for (const Case& c : cases) {
      for (bool existing : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << (refusal == Refusal::kReadOnly ? ", read-only" : ", no inodes")
                     << (existing ? ", over an old file" : ", a new file"));
        Scene scene;
        scene.work.Write("in.raw", Samples16(Tones(100000)));
        const std::string dir = scene.work.File("dir");
        // The root takes one inode of the four, the files there the others.
        SmallFilesystem fs(dir, refusal == Refusal::kNoInodes ? "size=400k,nr_inodes=4" : "size=1m");
        int expected = refusal == Refusal::kReadOnly ? EROFS : ENOSPC;
        if (!fs.error().empty()) {
          if (refusal == Refusal::kNoInodes || geteuid() == 0) {
            GTEST_SKIP() << "cannot mount a tmpfs (needs root or CAP_SYS_ADMIN): " << fs.error();
          }
          // A user who is not root is refused a directory without write
          // permission; the directory is there, only not mounted.
          ASSERT_TRUE(std::filesystem::is_directory(dir));
          expected = EACCES;
        }
        std::vector<std::string> planted = {"a", "b"};
        planted.push_back(existing ? c.output : "c");
        for (const std::string& name : planted) {
          scene.work.Write("dir/" + name, name == c.output ? old : Bytes{'x'});
        }
        if (refusal == Refusal::kReadOnly) {
          if (expected == EROFS) {
            ASSERT_TRUE(fs.MakeReadOnly()) << std::strerror(errno);
          } else {
            ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
          }
        }
        const Tree before = ListTree(scene.work.path());
        Launch l = scene.Command(c.program, Args(Program{c.name, c.program, c.options, c.output},
                                                 "in.raw", std::string("dir/") + c.output));
        if (c.tmpdirToo) l.env = {{"TMPDIR", dir}};
        const Ending e = testing_support::RunChild(l);
        chmod(dir.c_str(), 0755);
        EXPECT_TRUE(e.exited);
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.err, std::string("Error: ") + std::strerror(expected) +
                             ": 'dir'\nCannot open output file.\n");
        EXPECT_EQ(e.out.find("Input type"), std::string::npos) << e.out;
        EXPECT_EQ(ListTree(scene.work.path()), before);
        EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
      }
    }
  }
}

// Waits, while the child runs, until dir holds a name that it did not hold
// before and that starts with prefix.
bool AwaitNewName(Child& child, const std::string& dir, const std::set<std::string>& before,
                  const std::string& prefix) {
  // Only a guard against a run that neither ends nor makes the file.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    for (const std::string& name : Names(dir)) {
      if (before.count(name) == 0 && name.rfind(prefix, 0) == 0) return true;
    }
    if (!child.Running()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

// Design C filters of 3000 taps: a slow conversion from a small input.
void WriteLongTaps(const std::string& path) {
  std::ofstream taps(path);
  taps << 3000 << "\n";
  for (int i = 0; i < 3000; ++i) taps << 1.0 / (1 + i) << "\n";
}

// A signal in the middle of writing ends the run by that signal, and takes
// every file the run made with it.
TEST(SignalTest, EndsTheRunAndLeavesTheDirectoryAsItWas) {
  TempDir inputs;
  // Filters of 3000 taps make tonepack take seconds over 3 s of sound.
  inputs.Write("in.raw", Samples16(Tones(66150)));
  WriteLongTaps(inputs.File("long.taps"));
  // toneunpack is fast: 128 Mi silent samples keep it writing for a while,
  // from a sparse file that costs no disk.
  {
    std::ofstream(inputs.File("big.raw"));
    std::filesystem::resize_file(inputs.File("big.raw"), uint64_t{256} << 20);
  }
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    const char* output;
    std::string awaited;  // the prefix of the file to wait for; empty: any new one
  };
  const std::vector<Case> cases = {
      {"tonepack",
       TONEPACK_PROGRAM,
       {"-16", inputs.File("in.raw"), "out.acm", "-fc", inputs.File("long.taps")},
       "out.acm",
       ""},
      {"tonepack -hq",
       TONEPACK_PROGRAM,
       {"-16", inputs.File("in.raw"), "out.acm", "-fc", inputs.File("long.taps"), "-hq"},
       "out.acm",
       ".out.acm.hq-"},
      {"toneunpack", TONEUNPACK_PROGRAM, {"-16", inputs.File("big.raw"), "out.wav"}, "out.wav", ""},
      // The silent samples again, in stretches on threads.
      {"tonepack on threads",
       TONEPACK_PROGRAM,
       {"-16", inputs.File("big.raw"), "out.acm", "-j", "4"},
       "out.acm",
       ""},
  };
  for (const Case& c : cases) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      for (bool existing : {true, false}) {
        SCOPED_TRACE(testing::Message() << c.name << ", signal " << sig
                                        << (existing ? ", over an old file" : ", a new file"));
        Scene scene;
        if (existing) scene.work.Write(c.output, {'o', 'l', 'd'});
        const Tree before = ListTree(scene.work.path());
        const std::set<std::string> names = Names(scene.work.path());
        Child child(scene.Command(c.program, c.args));
        if (!AwaitNewName(child, scene.work.path(), names, c.awaited)) {
          const Ending e = child.Wait();
          ADD_FAILURE() << "no new file appeared while it ran; exited " << e.exited << " status "
                        << e.status << ", stderr: " << e.err;
          continue;
        }
        if (!child.Running()) {
          ADD_FAILURE() << "ended before the signal";
          continue;
        }
        ASSERT_EQ(kill(child.pid(), sig), 0);
        const Ending e = child.Wait();
        EXPECT_FALSE(e.hung);
        EXPECT_FALSE(e.exited) << "exit status " << e.status << ", stderr: " << e.err;
        EXPECT_EQ(e.signal, sig);
        EXPECT_EQ(ListTree(scene.work.path()), before);
        EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
      }
    }
  }
}

// Every signal whose default action ends the process and that can be
// caught.
std::vector<int> TerminatingSignals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE,
                              SIGALRM, SIGTERM, SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
                              SIGSYS};
#ifndef TONEPACK_TEST_EMULATED
  // An emulator takes the faults' signals for its own, and keeps some
  // real-time signals for itself.
  signals.insert(signals.end(), {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV});
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
#endif
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
  return signals;
}

// The environment of a run whose faults should reach the program's own
// handlers: a sanitizer's runtime otherwise takes them first.
std::vector<std::pair<std::string, std::string>> FaultsToTheProgram(const Scene& scene) {
  const char* const mine =
      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
      "handle_sigtrap=0";
  std::vector<std::pair<std::string, std::string>> env = {{"TMPDIR", scene.tmp.path()}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* given = std::getenv(name);
    env.emplace_back(name, given != nullptr && given[0] != '\0' ? std::string(given) + ":" + mine
                                                                 : std::string(mine));
  }
  return env;
}

// Any of them, sent while a run writes its output (and, under -hq, its tries
// beside it), ends it by that signal and takes every file it made; an old
// output keeps its bytes.
TEST(SignalTest, EveryTerminatingSignalTakesTheRunsFiles) {
  TempDir inputs;
  inputs.Write("in.raw", Samples16(Tones(66150)));
  WriteLongTaps(inputs.File("long.taps"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string awaited;  // the prefix of the file to wait for
  };
  // Slow filters keep either run going for seconds.
  const std::vector<Case> cases = {
      {"tonepack -hq",
       {"-16", inputs.File("in.raw"), "out.acm", "-fc", inputs.File("long.taps"), "-hq"},
       ".out.acm.hq-"},
      {"tonepack on threads",
       {"-16", inputs.File("in.raw"), "out.acm", "-fc", inputs.File("long.taps"), "-j", "4"},
       ".out.acm."},
  };
  const Bytes old(45800, 'o');
  for (const Case& c : cases) {
    for (int sig : TerminatingSignals()) {
      SCOPED_TRACE(testing::Message() << c.name << ", signal " << sig << " (" << strsignal(sig)
                                      << ")");
      Scene scene;
      scene.work.Write("out.acm", old);
      const Tree before = ListTree(scene.work.path());
      Launch l = scene.Command(TONEPACK_PROGRAM, c.args);
      l.env = FaultsToTheProgram(scene);
      Child child(l);
      if (!AwaitNewName(child, scene.work.path(), {"out.acm"}, c.awaited) || !child.Running()) {
        const Ending e = child.Wait();
        ADD_FAILURE() << "ended before the signal; exited " << e.exited << " status "
                      << e.status << ", stderr: " << e.err;
        continue;
      }
      ASSERT_EQ(kill(child.pid(), sig), 0);
      const Ending e = child.Wait();
      EXPECT_FALSE(e.hung);
      EXPECT_FALSE(e.exited) << "exit status " << e.status << ", stderr: " << e.err;
      EXPECT_EQ(e.signal, sig);
      EXPECT_EQ(ListTree(scene.work.path()), before);
      EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
    }
  }
}

// A file size limit ends a run by SIGXFSZ once its output passes it; the
// temporary file goes with it.
TEST(SignalTest, FileSizeLimitTakesTheRunsFiles) {
  Scene scene;
  scene.work.Write("in.raw", Samples16(Tones(400000)));
  const Bytes old(45800, 'o');
  scene.work.Write("out.acm", old);
  const Tree before = ListTree(scene.work.path());
  // 10 blocks of 1 KiB, well under the 400 KB the output needs.
  const Ending e = scene.Run(
      "/bin/sh", {"-c", "ulimit -f 10 && exec \"$0\" \"$@\"", TONEPACK_PROGRAM, "-16", "in.raw",
                  "out.acm"});
  EXPECT_FALSE(e.exited) << "exit status " << e.status << ", stderr: " << e.err;
  EXPECT_EQ(e.signal, SIGXFSZ);
  EXPECT_EQ(ListTree(scene.work.path()), before);
  EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
}

// SIGKILL cannot be caught: what it leaves of an -hq run (the temporary
// output, the tries, the best so far) is hidden, beside the output or in
// TMPDIR, and the old output keeps its bytes.
TEST(SignalTest, KillDuringTheSearchLeavesOnlyHiddenFiles) {
  TempDir inputs;
  inputs.Write("in.raw", Samples16(Tones(66150)));
  WriteLongTaps(inputs.File("long.taps"));
  struct Case {
    const char* name;
    const char* output;
    std::string awaited;  // in the directory watched
    bool inTmp;           // the tries go to TMPDIR
  };
  const std::vector<Case> cases = {
      {"beside the output", "out.acm", ".out.acm.hq-", false},
      {"standard output as the output", "-", ".tonepack.hq-", true},
  };
  const Bytes old(45800, 'o');
  for (const Case& c : cases) {
    for (bool shared : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (shared ? ", tries side by side" : ", in turn"));
      Scene scene;
      scene.work.Write("out.acm", old);
      std::vector<std::string> args = {"-16", inputs.File("in.raw"), c.output, "-hq", "-fc",
                                       inputs.File("long.taps")};
      if (shared) args.insert(args.end(), {"-j", "4"});
      Launch l = scene.Command(TONEPACK_PROGRAM, args);
      TempDir sink;
      l.outputPath = sink.File("stdout");
      Child child(l);
      const std::string watched = c.inTmp ? scene.tmp.path() : scene.work.path();
      if (!AwaitNewName(child, watched, {}, c.awaited) || !child.Running()) {
        const Ending e = child.Wait();
        ADD_FAILURE() << "ended before its tries appeared; exited " << e.exited << " status "
                      << e.status << ", stderr: " << e.err;
        continue;
      }
      // Well into the search, with every try begun.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
      const Ending e = child.Wait();
      EXPECT_EQ(e.signal, SIGKILL);
      EXPECT_EQ(ReadFileBytes(scene.work.File("out.acm")), old);
      std::set<std::string> left;
      for (const std::string& dir : {scene.work.path(), scene.tmp.path()}) {
        for (const std::string& name : Names(dir)) {
          if (name != "out.acm") left.insert(name);
        }
      }
      EXPECT_FALSE(left.empty()) << "the search made no file where it was looked for";
      for (const std::string& name : left) EXPECT_EQ(name[0], '.') << name;
    }
  }
}

// A signal the run was started with ignored (under nohup, or SIGINT in a
// background job) stays ignored: the run goes on and writes what it always does.
TEST(SignalTest, AnIgnoredSignalStaysIgnored) {
  TempDir inputs;
  inputs.Write("in.raw", Samples16(Tones(11025)));
  WriteLongTaps(inputs.File("long.taps"));
  // Five levels keep the run short while it still outlasts the signals.
  const std::vector<std::string> args = {
      "-16", inputs.File("in.raw"), "out.acm", "-fc", inputs.File("long.taps"), "-l", "5"};
  const Reference normal = RunFresh({}, TONEPACK_PROGRAM, args, "out.acm");
  Scene scene;
  Launch l = scene.Command(TONEPACK_PROGRAM, args);
  l.ignored = {SIGHUP, SIGINT};
  Child child(l);
  if (AwaitNewName(child, scene.work.path(), {}, "") && child.Running()) {
    kill(child.pid(), SIGHUP);
    kill(child.pid(), SIGINT);
  } else {
    ADD_FAILURE() << "the run ended before its output file appeared";
  }
  const Ending e = child.Wait();
  EXPECT_TRUE(e.exited) << "ended by signal " << e.signal;
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.out, normal.run.out);
  EXPECT_EQ(ReadFileBytes(scene.work.File("out.acm")), normal.output);
  EXPECT_EQ(Names(scene.work.path()), std::set<std::string>{"out.acm"});
  EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
}

// The runs the input tests make, with "in" where the input goes.
struct Reading {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  const Bytes& (*content)();
  const char* output;  // a file the run writes; nullptr: none
};

const std::vector<Reading>& Readings() {
  static const std::vector<Reading> readings = {
      {"compare, WAV first", COMPARE_PROGRAM, {"in", "x.raw"}, Wav, nullptr},
      {"compare, raw data second", COMPARE_PROGRAM, {"-16", "x.raw", "in"}, Raw, nullptr},
      {"compare, ACM detected", COMPARE_PROGRAM, {"x.raw", "in"}, Acm, nullptr},
      {"tonepack, WAV", TONEPACK_PROGRAM, {"in", "o.acm"}, Wav, "o.acm"},
      {"tonepack, raw data detected", TONEPACK_PROGRAM, {"in", "o.acm", "-q0"}, Raw, "o.acm"},
      {"tonepack -hq, ACM", TONEPACK_PROGRAM, {"-acm", "in", "o.acm", "-hq"}, Acm, "o.acm"},
      {"toneunpack, ACM", TONEUNPACK_PROGRAM, {"in", "o.wav"}, Acm, "o.wav"},
  };
  return readings;
}

std::vector<std::string> Replaced(std::vector<std::string> args, const std::string& name) {
  for (std::string& a : args) {
    if (a == "in") a = name;
  }
  return args;
}

// What the same run gives on a regular file of the same name.
Reference OnARegularFile(const Reading& r) {
  const Bytes x = Samples16(Tones(30000));
  Scene scene;
  scene.WriteAll({{"in", r.content()}, {"x.raw", x}});
  Reference ref{scene.Run(r.program, r.args), {}};
  if (r.output != nullptr) ref.output = ReadFileBytes(scene.work.File(r.output));
  EXPECT_EQ(ref.run.status, 0) << ref.run.err;
  return ref;
}

void ExpectSame(const Ending& e, const Reference& ref, const Scene& scene, const Reading& r) {
  EXPECT_FALSE(e.hung);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, ref.run.status);
  EXPECT_EQ(e.out, ref.run.out);
  EXPECT_EQ(e.err, ref.run.err);
  if (r.output != nullptr) {
    EXPECT_EQ(ReadFileBytes(scene.work.File(r.output)), ref.output);
  }
  EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
}

// A FIFO gives its data once; detection and the -hq tries read it more often.
TEST(InputTest, FifosReadLikeRegularFiles) {
  for (const Reading& r : Readings()) {
    SCOPED_TRACE(r.name);
    const Reference ref = OnARegularFile(r);
    Scene scene;
    scene.work.Write("x.raw", Samples16(Tones(30000)));
    ASSERT_EQ(mkfifo(scene.work.File("in").c_str(), 0644), 0);
    FifoWriter writer(scene.work.File("in"), r.content());
    const Ending e = scene.Run(r.program, r.args);
    ExpectSame(e, ref, scene, r);
  }
}

// "-" for an input is standard input, whether a pipe, a socket or a file.
TEST(InputTest, DashReadsStandardInput) {
  for (const Reading& r : Readings()) {
    const Reference ref = OnARegularFile(r);
    for (InputKind kind : {InputKind::kPipe, InputKind::kSocket, InputKind::kFile}) {
      SCOPED_TRACE(testing::Message() << r.name << ", standard input a "
                                      << (kind == InputKind::kPipe     ? "pipe"
                                          : kind == InputKind::kSocket ? "socket"
                                                                       : "regular file"));
      Scene scene;
      scene.work.Write("x.raw", Samples16(Tones(30000)));
      Launch l = scene.Command(r.program, Replaced(r.args, "-"));
      l.input = kind;
      l.inputBytes = r.content();
      TempDir stdinDir;
      l.inputPath = stdinDir.Write("in", r.content());
      const Ending e = testing_support::RunChild(l);
      Reference expected = ref;
      // compare names its inputs as given.
      if (r.program == std::string(COMPARE_PROGRAM)) {
        const size_t at = expected.run.out.find("\nin\t");
        ASSERT_NE(at, std::string::npos);
        expected.run.out.replace(at + 1, 2, "-");
      }
      ExpectSame(e, expected, scene, r);
    }
  }
}

// With standard output as the output, it carries the data alone: what the
// program prints there goes to standard error, as it is.
TEST(OutputTest, StandardOutputCarriesTheDataAlone) {
  enum class Sink { kFile, kFifo };
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;  // "OUT": the path standard output goes to
    Sink sink;
    bool standardInput;               // "-" in the args reads the input from a pipe
    std::vector<std::string> normal;  // the same run to a file named "normal"
  };
  const std::vector<Case> cases = {
      {"tonepack to -",
       TONEPACK_PROGRAM,
       {"in.wav", "-"},
       Sink::kFile,
       false,
       {"in.wav", "normal"}},
      {"tonepack to /dev/stdout",
       TONEPACK_PROGRAM,
       {"in.wav", "/dev/stdout"},
       Sink::kFile,
       false,
       {"in.wav", "normal"}},
      {"tonepack to the file standard output is",
       TONEPACK_PROGRAM,
       {"in.wav", "OUT"},
       Sink::kFile,
       false,
       {"in.wav", "normal"}},
      {"tonepack -hq to -",
       TONEPACK_PROGRAM,
       {"in.wav", "-", "-hq"},
       Sink::kFile,
       false,
       {"in.wav", "normal", "-hq"}},
      {"tonepack to - as a pipe",
       TONEPACK_PROGRAM,
       {"in.wav", "-"},
       Sink::kFifo,
       false,
       {"in.wav", "normal"}},
      {"tonepack from - to -",
       TONEPACK_PROGRAM,
       {"-", "-"},
       Sink::kFile,
       true,
       {"in.wav", "normal"}},
      {"toneunpack to -",
       TONEUNPACK_PROGRAM,
       {"in.acm", "-"},
       Sink::kFile,
       false,
       {"in.acm", "normal"}},
      {"toneunpack from - to -",
       TONEUNPACK_PROGRAM,
       {"-", "-"},
       Sink::kFile,
       true,
       {"in.acm", "normal"}},
      {"toneunpack from - to - as a pipe",
       TONEUNPACK_PROGRAM,
       {"-", "-"},
       Sink::kFifo,
       true,
       {"in.acm", "normal"}},
  };
  const Tree inputs = {{"in.wav", Wav()}, {"in.acm", Acm()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reference normal = RunFresh(inputs, c.program, c.normal, "normal");
    ASSERT_EQ(normal.run.err, "");
    Scene scene;
    scene.WriteAll(inputs);
    const std::string sink = scene.work.File("stdout");
    if (c.sink == Sink::kFifo) {
      ASSERT_EQ(mkfifo(sink.c_str(), 0644), 0);
    }
    const Tree before = ListTree(scene.work.path());
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "OUT") a = "stdout";
    }
    Launch l = scene.Command(c.program, args);
    l.outputPath = sink;
    if (c.standardInput) {
      l.input = InputKind::kPipe;
      l.inputBytes = ReadFileBytes(scene.work.File(c.normal[0]));
    }
    Bytes data;
    Ending e;
    if (c.sink == Sink::kFifo) {
      FifoReader reader(sink);
      e = testing_support::RunChild(l);
      data = reader.Take();
    } else {
      e = testing_support::RunChild(l);
      data = ReadFileBytes(sink);
    }
    EXPECT_FALSE(e.hung);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, normal.run.out);
    EXPECT_TRUE(data == normal.output)
        << "standard output begins: "
        << Text(Bytes(data.begin(), data.begin() + std::min<size_t>(data.size(), 200)));
    Tree after = ListTree(scene.work.path());
    after.erase("stdout");
    Tree expected = before;
    expected.erase("stdout");
    EXPECT_EQ(after, expected);
    if (c.sink == Sink::kFifo) {
      EXPECT_TRUE(S_ISFIFO(ModeOf(sink)));
    }
    EXPECT_EQ(ListTree(scene.tmp.path()), Tree{});
  }
}

// Standard output that cannot be written is a failure, reported on standard
// error; the output file is complete all the same.
TEST(OutputTest, UnwritableStandardOutputFails) {
  const Tree inputs = {{"in.wav", Wav()}, {"x.raw", Raw()}, {"in.acm", Acm()}};
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    const char* output;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"compare", COMPARE_PROGRAM, {"in.wav", "x.raw"}, nullptr},
      {"tonepack", TONEPACK_PROGRAM, {"in.wav", "out.acm"}, "out.acm"},
      {"tonepack -hq", TONEPACK_PROGRAM, {"in.wav", "out.acm", "-hq"}, "out.acm"},
      {"toneunpack", TONEUNPACK_PROGRAM, {"in.acm", "out.wav"}, "out.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes expected;
    if (c.output != nullptr) expected = RunFresh(inputs, c.program, c.args, c.output).output;
    Scene scene;
    scene.WriteAll(inputs);
    Launch l = scene.Command(c.program, c.args);
    l.outputPath = "/dev/full";
    const Ending e = testing_support::RunChild(l);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "Error: No space left on device: 'standard output'\n");
    if (c.output != nullptr) {
      EXPECT_EQ(ReadFileBytes(scene.work.File(c.output)), expected);
    }
  }
}

}  // namespace
