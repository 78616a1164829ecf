// The programs as Windows users run them.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testing_support::Bytes;
using testing_support::ReadFileBytes;
using testing_support::ReadFileText;
using testing_support::RunResult;
using testing_support::Samples16;
using testing_support::TempDir;
using testing_support::Wide;

// Splits at any white space, line ends included. Quotes mean nothing here, so an argument in a
// vector's file cannot contain a space.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string Vector(const std::string& name, const std::string& file) {
  return std::string(TONEPACK_VECTORS_DIR) + "/" + name + "/" + file;
}

// Each conversion vector: the bytes and the lines of the other systems.
TEST(WindowsProgramsTest, ConversionVectorsGiveTheirBytesAndLines) {
  // Each name is a directory that holds the arguments, the expected standard output and the
  // expected ACM file.
  for (const char* name : {"default-raw16", "fd12-l2-s1-stereo", "fo5-l3-wav8", "l0-s7-raw8",
                           "q0-wav", "q25-l5-s10-wav"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::vector<std::string> args = Words(ReadFileText(Vector(name, "tonepack.args")));
    for (std::string& a : args) {
      // rfind with position 0 tests only for the prefix. Inputs are read where they lie, while the
      // output goes to the temporary directory, so that a run never overwrites the expected file
      // it is compared with.
      if (a.rfind("input.", 0) == 0) a = Vector(name, a);
      if (a == "expected.acm") a = dir.File("out.acm");
    }
    const RunResult r = testing_support::Run(TONEPACK_PROGRAM, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReadFileText(Vector(name, "tonepack.stdout")));
    EXPECT_EQ(ReadFileBytes(dir.File("out.acm")), ReadFileBytes(Vector(name, "expected.acm")));
  }
}

// "-" passes the data as bytes both ways: no line end is translated.
TEST(WindowsProgramsTest, StandardStreamsCarryBytesUntranslated) {
  TempDir dir;
  // Samples whose bytes hold CR, LF and Ctrl-Z, which text mode would change.
  std::vector<int16_t> samples;
  // The seven values lie between -26 and 15412, so the cast loses nothing. A remainder of 4 gives
  // 0x281A, stored as 1A 28, and text mode would take that 1A for the end of the input.
  for (int i = 0; i < 20000; ++i) samples.push_back(static_cast<int16_t>((i % 7) * 0x0A0D - 0x1A));
  // The returned name is passed to Run below as the source of standard input.
  const std::string raw = dir.Write("in.raw", Samples16(samples));
  // Packed by name, as the reference for the piped run. Both use the same options, so the bytes
  // have to agree.
  ASSERT_EQ(testing_support::Run(TONEPACK_PROGRAM, {"-16", "in.raw", "file.acm", "-q0"}, dir.path()).status, 0);

  const RunResult piped = testing_support::Run(TONEPACK_PROGRAM, {"-16", "-", "piped.acm", "-q0"}, dir.path(), raw);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(ReadFileBytes(dir.File("piped.acm")), ReadFileBytes(dir.File("file.acm")));

  ASSERT_EQ(testing_support::Run(TONEUNPACK_PROGRAM, {"file.acm", "file.wav"}, dir.path()).status, 0);
  const RunResult out = testing_support::Run(TONEUNPACK_PROGRAM, {"file.acm", "-"}, dir.path());
  EXPECT_EQ(out.status, 0) << out.err;
  const Bytes wav = ReadFileBytes(dir.File("file.wav"));
  // Equality from the first byte also shows that the banner and the progress marks stay out of
  // standard output when the WAV goes there.
  EXPECT_EQ(Bytes(out.out.begin(), out.out.end()), wav);
}

// -hq's levels search keeps its tries beside the output, or in the
// temporary directory for standard output; either way the same bytes, and
// nothing left but the output.
TEST(WindowsProgramsTest, HighQualitySearchLeavesTheOutputAlone) {
  TempDir dir;
  // Kept apart from the output's directory, so that a file left behind shows up in the one or the
  // other.
  TempDir tmp;
  std::vector<int16_t> samples(60000);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The subtraction is unsigned and wraps for remainders below 10000, and the cast brings the
    // negative value back: i = 1 gives 7919 - 10000 = -2081. The results run from -10000 to 9999.
    samples[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  }
  dir.Write("in.raw", Samples16(samples));
  // Old contents that the search must replace only with the finished file.
  dir.Write("out.acm", {'o', 'l', 'd'});
  // Set in this process for the programs it starts to inherit, and removed right after both runs,
  // before any check, so that later tests do not see it.
  testing_support::SetEnvironment("TMPDIR", tmp.path());
  const RunResult file =
      testing_support::Run(TONEPACK_PROGRAM, {"-16", "in.raw", "out.acm", "-hq"}, dir.path());
  const RunResult piped =
      testing_support::Run(TONEPACK_PROGRAM, {"-16", "in.raw", "-", "-hq"}, dir.path());
  testing_support::UnsetEnvironment("TMPDIR");
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(piped.status, 0) << piped.err;
  const Bytes written = ReadFileBytes(dir.File("out.acm"));
  EXPECT_GT(written.size(), 14u);
  EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), written);
  // Exactly these two names: the tries of both runs must be gone.
  EXPECT_EQ(testing_support::Names(dir.path()), (std::set<std::string>{"in.raw", "out.acm"}));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Names with letters beyond ASCII are read, written and printed in UTF-8.
TEST(WindowsProgramsTest, NamesBeyondAsciiWork) {
  TempDir dir;
  // The literal is split because a \x escape takes in every hex digit that follows, and the "e"
  // would become part of \x9F.
  const std::string in = "Gr\xC3\xBC\xC3\x9F" "e-\xE9\x9F\xB3.raw";  // Grüße-音.raw
  const std::string out = "\xC3\xA9t\xC3\xA9.acm";                  // été.acm
  {
    // The wide path gives the file its true name without the program's help. A narrow one would be
    // read in the system's code page.
    std::ofstream f(std::filesystem::path(dir.path()) / Wide(in), std::ios::binary);
    const Bytes b = Samples16(std::vector<int16_t>(5000, 1234));
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  const RunResult r = testing_support::Run(TONEPACK_PROGRAM, {"-16", in, out}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // Looked up by its wide name, so an output created under a wrongly decoded name does not count.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.path()) / Wide(out)));
  const RunResult back = testing_support::Run(COMPARE_PROGRAM, {out, "-16", in}, dir.path());
  EXPECT_EQ(back.status, 0) << back.err;
  // The name has to come back in the same UTF-8 bytes that were passed in.
  EXPECT_NE(back.out.find(out + "\tACM\t5000 samples\n"), std::string::npos) << back.out;
  const std::string missing = "n\xC3\xB6.raw";  // nö.raw
  const RunResult none = testing_support::Run(TONEPACK_PROGRAM, {"-16", missing, out}, dir.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: No such file or directory: '" + missing + "'\nCannot open input file.\n");
}

// Outputs only Windows refuses, each with its reason and status 1, the old
// file kept; NUL takes the bytes as /dev/null does.
TEST(WindowsProgramsTest, OutputsWindowsRefusesKeepWhatWasThere) {
  const Bytes old = {'o', 'l', 'd'};
  struct Case {
    const char* name;
    std::string output;
    int status;
    std::string err;  // empty: as a good run's
  };
  // 309 characters even before the directory is put in front, yet each part has only 150 and stays
  // below the limit of 255 for a single name.
  const std::string deep = std::string(150, 'd') + "/" + std::string(150, 'e') + "/out.acm";
  // Windows drops a dot or a space at the end of a name, so "out." would otherwise quietly become
  // "out". The NUL row succeeds, and the listing at the end shows that no file of that name was
  // made.
  const std::vector<Case> cases = {
      {"console", "CON", 1, "Error: Reserved device name: 'CON'\nCannot open output file.\n"},
      {"serial port", "com1.acm", 1,
       "Error: Reserved device name: 'com1.acm'\nCannot open output file.\n"},
      {"ends in a dot", "out.", 1,
       "Error: File name ends in a dot or a space: 'out.'\nCannot open output file.\n"},
      {"ends in a space", "out ", 1,
       "Error: File name ends in a dot or a space: 'out '\nCannot open output file.\n"},
      {"read-only", "locked.acm", 1,
       "Error: Permission denied: 'locked.acm'\nCannot open output file.\n"},
      {"open elsewhere", "held.acm", 1,
       "Error: The file is open in another program: 'held.acm'\nCannot open output file.\n"},
      {"null device", "NUL", 0, ""},
      {"longer than 260 characters", deep, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("in.raw", Samples16(std::vector<int16_t>(3000, 99)));
    dir.Write("locked.acm", old);
    dir.Write("held.acm", old);
    // Taking away the owner's write permission sets the read-only attribute on Windows.
    std::filesystem::permissions(dir.File("locked.acm"), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    // Made for every row, not just the one that writes there, so that one expected listing fits
    // them all.
    std::filesystem::create_directories(std::filesystem::path(dir.File(deep)).parent_path());
    // Held open as an editor holds a file: no one else may delete or replace it.
    HANDLE held = CreateFileW(Wide(dir.File("held.acm")).c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Without the open handle the held.acm row would have nothing to be refused for.
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const RunResult r = testing_support::Run(TONEPACK_PROGRAM, {"-16", "in.raw", c.output, "-q0"}, dir.path());
    // Closed once the run is over, since the handle does not share deletion and would keep the
    // directory from being cleared.
    CloseHandle(held);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // Both old files are checked in every row, including those that write elsewhere.
    EXPECT_EQ(ReadFileBytes(dir.File("locked.acm")), old);
    EXPECT_EQ(ReadFileBytes(dir.File("held.acm")), old);
    if (c.output == deep) {
      EXPECT_GT(ReadFileBytes(dir.File(deep)).size(), 14u);
    }
    // No hidden file is left beside any of them.
    EXPECT_EQ(testing_support::Names(dir.path()),
              (std::set<std::string>{std::string(150, 'd'), "held.acm", "in.raw", "locked.acm"}));
    // Windows does not delete a read-only file, so the permission has to come back before the
    // directory can be removed.
    std::filesystem::permissions(dir.File("locked.acm"), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
  }
}

}  // namespace
