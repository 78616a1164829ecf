// What several tests share: temporary files, running the built programs,
// building WAV files byte by byte.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "io/sound_file.h"

using namespace tonepack::internal;

namespace tonepack::internal {
// Type codes in test messages.
inline std::ostream& operator<<(std::ostream& out, SoundFileType type) {
  return out << static_cast<int>(type);
}
}  // namespace tonepack::internal

namespace testing_support {

// Whether a file removed while open can still be opened by its name until
// it closes (Windows).
#ifdef _WIN32
inline constexpr bool kRemovedFilesStayOpenable = true;
#else
inline constexpr bool kRemovedFilesStayOpenable = false;
#endif

using Bytes = std::vector<unsigned char>;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Path of name inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes bytes to name inside the directory and returns its path.
  std::string Write(const std::string& name, const Bytes& bytes) const;

 private:
  std::string path_;
};

// The names directly in dir, without reading any file.
std::set<std::string> Names(const std::string& dir);

Bytes ReadFileBytes(const std::string& path);
std::string ReadFileText(const std::string& path);

// Path of a file in the shared test data folder.
std::string TestData(const std::string& name);

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or -1 when the program did not exit
};
// Runs program with args (no shell), capturing both streams, its standard
// input the file inputPath (empty: the null device).
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& workDir = "", const std::string& inputPath = "");

#ifdef _WIN32
// UTF-8 text in the system's wide characters.
std::wstring Wide(const std::string& utf8);
#endif

// Sets or removes a variable of this process's environment.
void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);

// This thread's error lines while it lives, each ended by a newline as a
// program prints them.
class ErrorLines {
 public:
  ErrorLines() : sink(Collect, &text) {}
  const std::string& Text() const { return text; }

 private:
  static void Collect(void* user, const char* line) {
    *static_cast<std::string*>(user) += std::string(line) + "\n";
  }
  std::string text;
  tonepack::internal::MessageSink sink;
};

// A file opened through OpenSoundFile, with the error lines it reported.
struct Opened {
  SoundFilePtr file;
  std::string err;
};
Opened OpenCapturing(const std::string& path, SoundFileType type);

// Appends little-endian numbers.
void PutLe16(Bytes& b, uint32_t v);
void PutLe32(Bytes& b, uint32_t v);
void PutText(Bytes& b, const char* four);

// A PCM WAV file: "RIFF", "WAVE", a format chunk of formatSize bytes
// (16, 18 or 20 carry the usual fields), then the data chunk.
struct WavFormat {
  uint16_t formatTag = 1;
  uint16_t channels = 1;
  uint32_t rate = 22050;
  uint16_t bits = 16;
  uint32_t formatSize = 16;
  bool fact = false;        // a 4-byte fact chunk before the data
  uint32_t dataSize = ~0u;  // declared data size; ~0u: the real size
};
Bytes MakeWav(const WavFormat& format, const Bytes& data);
Bytes Samples16(const std::vector<int16_t>& samples);
// The sum of the squared differences of got from want, over want's samples
// (got has at least as many).
uint64_t SquaredDifference(const std::vector<int16_t>& got, const std::vector<int16_t>& want);

}  // namespace testing_support
