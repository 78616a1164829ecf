/*
 * Gives tests scratch directories, file reading, program runs that block until the end, and WAV
 * data built byte by byte. Run sends a child's output to files in a TempDir of its own and reads
 * them after waiting, so no pipe can fill up and stall the child. The Put functions append in call
 * order, and MakeWav and Samples16 build on them.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tonepack::internal;

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tonepack-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so tmpl holds the real name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const Bytes& bytes) const {
  const std::string p = File(name);
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return p;
}

Bytes ReadFileBytes(const std::string& path) {
  // A file that cannot be opened reads as empty, just like an empty one.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TestData(const std::string& name) { return std::string(TONEPACK_TEST_DATA_DIR) + "/" + name; }

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& workDir) {
  TempDir capture;
  const std::string outPath = capture.File("out");
  const std::string errPath = capture.File("err");
  std::vector<char*> argv;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // Pointers are taken only once all is complete, because growing it could move the strings.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  RunResult result;
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // A program that cannot be started or is ended by a signal leaves status at -1.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = ReadFileText(outPath);
  result.err = ReadFileText(errPath);
  return result;
}

Opened OpenCapturing(const std::string& path, SoundFileType type) {
  // The collector must exist before the open to catch its messages; the text is copied out before
  // it goes.
  const ErrorLines lines;
  SoundFilePtr f(OpenSoundFile(path.c_str(), type));
  return {std::move(f), lines.Text()};
}

void PutLe16(Bytes& b, uint32_t v) {
  // Only the low 16 bits are kept: 0x12345 appends 45 23.
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}

void PutLe32(Bytes& b, uint32_t v) {
  PutLe16(b, v & 0xFFFF);
  PutLe16(b, v >> 16);
}

void PutText(Bytes& b, const char* four) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(four[i]));
}

Bytes MakeWav(const WavFormat& format, const Bytes& data) {
  Bytes b;
  PutText(b, "RIFF");
  PutLe32(b, 0);  // patched below
  PutText(b, "WAVE");
  PutText(b, "fmt ");
  PutLe32(b, format.formatSize);
  Bytes chunk;
  PutLe16(chunk, format.formatTag);
  PutLe16(chunk, format.channels);
  PutLe32(chunk, format.rate);
  // Bits round up to whole bytes per channel, so 12-bit stereo gives 4.
  const uint32_t align = format.channels * ((format.bits + 7u) / 8u);
  PutLe32(chunk, format.rate * align);
  PutLe16(chunk, align);
  PutLe16(chunk, format.bits);
  // The fields fill 16 bytes; a formatSize of 18 adds two zeros, and 14 cuts off bits.
  chunk.resize(format.formatSize, 0);
  b.insert(b.end(), chunk.begin(), chunk.end());
  if (format.fact) {
    PutText(b, "fact");
    PutLe32(b, 4);
    PutLe32(b, static_cast<uint32_t>(data.size()));
  }
  PutText(b, "data");
  PutLe32(b, format.dataSize == ~0u ? static_cast<uint32_t>(data.size()) : format.dataSize);
  b.insert(b.end(), data.begin(), data.end());
  // The count leaves out the tag and the size itself: 4 data bytes with a 16-byte format and no
  // fact make 48 bytes, so 40 is stored.
  const uint32_t riffSize = static_cast<uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<unsigned char>(riffSize >> (8 * i));
  return b;
}

uint64_t SquaredDifference(const std::vector<int16_t>& got, const std::vector<int16_t>& want) {
  uint64_t sum = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    // Widened first, as a difference of 65535 squares to 4294836225, beyond a 32-bit int.
    const int64_t d = int64_t{got[i]} - want[i];
    sum += static_cast<uint64_t>(d * d);
  }
  return sum;
}

Bytes Samples16(const std::vector<int16_t>& samples) {
  Bytes b;
  // The cast keeps the two's complement pattern: -2 is stored as FE FF.
  for (int16_t s : samples) PutLe16(b, static_cast<uint16_t>(s));
  return b;
}

}  // namespace testing_support
