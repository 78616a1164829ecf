/*
 * Gives tests scratch directories, file reading, program runs and WAV images built byte by byte.
 * Run has one body for Windows and one for POSIX systems; both point the child's output streams at
 * files in a TempDir, wait for the child to end and read the files back before that directory is
 * removed. The child inherits this process's environment, so a variable changed through
 * SetEnvironment or UnsetEnvironment before Run reaches it. The WAV builders append numbers
 * through PutLe16 and PutLe32, so the byte order does not depend on the machine.
 */
#include "tests/support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program; Run hands it to posix_spawn.
extern char** environ;
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using namespace tonepack::internal;

namespace testing_support {

TempDir::TempDir() {
  // Private to this user: a directory made fresh, under a name no other has.
  static std::mt19937_64 draw(std::random_device{}());
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, "tonepack-test-%016llx",
                  static_cast<unsigned long long>(draw()));
    std::error_code ec;
    // Gives false when the name is already taken, which leads to a new draw, so an existing
    // directory is never adopted and later deleted by the destructor.
    if (std::filesystem::create_directory(base / name, ec)) {
      std::filesystem::permissions(base / name, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
      path_ = (base / name).string();
      return;
    }
  }
  std::abort();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const Bytes& bytes) const {
  const std::string p = File(name);
  // Binary mode keeps Windows from turning a 10 byte into 13 10. The stream closes as the function
  // returns, so the caller can open the path at once.
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return p;
}

// A directory that cannot be opened gives an empty set, just as an empty one does.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// A file that cannot be opened reads as empty; a test that needs the file should also check that
// the result is not empty.
Bytes ReadFileBytes(const std::string& path) {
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

#ifdef _WIN32

std::wstring Wide(const std::string& text) {
  // The length -1 makes the count include the closing zero, which the resize below drops: "abc"
  // gives 4, then a string of 3. A failed conversion gives 0, and the buffer of one character then
  // shrinks to an empty string.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  wide.resize(wide.size() - 1);
  return wide;
}

namespace {

// One argument as the C runtime's parser reads it back.
std::wstring Quoted(const std::wstring& arg) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special to the parser only before a quote: there each is doubled and one
    // more escapes the quote, so one backslash and a quote become three and a quote. Elsewhere
    // they are copied as they are.
    q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    q += c;
  }
  // The closing quote follows these, so they are doubled to keep it from being read as an escaped
  // one.
  q.append(slashes * 2, L'\\');
  return q + L"\"";
}

HANDLE Inherited(const std::wstring& path, DWORD access, DWORD disposition) {
  // TRUE makes the handle inheritable; CreateProcessW must also be told to pass handles on, as Run
  // does.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& workDir, const std::string& inputPath) {
  TempDir capture;
  const std::string outPath = capture.File("out");
  const std::string errPath = capture.File("err");
  std::wstring line = Quoted(Wide(program));
  for (const std::string& a : args) line += L" " + Quoted(Wide(a));
  RunResult result;
  HANDLE in = Inherited(inputPath.empty() ? L"NUL" : Wide(inputPath), GENERIC_READ, OPEN_EXISTING);
  HANDLE out = Inherited(Wide(outPath), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = Inherited(Wide(errPath), GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = in;
  start.hStdOutput = out;
  start.hStdError = err;
  PROCESS_INFORMATION child{};
  const std::wstring dir = Wide(workDir);
  // The command line goes in a writable buffer because CreateProcessW may modify it. If the start
  // fails, status stays -1.
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     workDir.empty() ? nullptr : dir.c_str(), &start, &child)) {
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(child.hProcess, &code)) result.status = static_cast<int>(code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
  // The parent's handles are closed before the files are read and before capture deletes them.
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  result.out = ReadFileText(outPath);
  result.err = ReadFileText(errPath);
  return result;
}

void SetEnvironment(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
}

// An empty value removes the variable here, so on Windows SetEnvironment with an empty value
// removes it too; setenv would keep it, set to nothing.
void UnsetEnvironment(const std::string& name) { _putenv_s(name.c_str(), ""); }

#else

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& workDir, const std::string& inputPath) {
  TempDir capture;
  const std::string outPath = capture.File("out");
  const std::string errPath = capture.File("err");
  std::vector<char*> argv;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings of all, which must be complete by now: a later insertion
  // could move them.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inputPath.empty() ? "/dev/null" : inputPath.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order they were added, so a relative inputPath is opened from the
  // test's own directory, before the change to workDir.
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  RunResult result;
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // A child ended by a signal leaves status at -1, as does a failed start.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = ReadFileText(outPath);
  result.err = ReadFileText(errPath);
  return result;
}

void SetEnvironment(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnvironment(const std::string& name) { unsetenv(name.c_str()); }

#endif

Opened OpenCapturing(const std::string& path, SoundFileType type) {
  // Must exist before the open to catch its messages. It goes at the return, so lines reported
  // later through the file are not in err.
  const ErrorLines lines;
  SoundFilePtr f(OpenSoundFile(path.c_str(), type));
  return {std::move(f), lines.Text()};
}

// The casts keep the low 16 bits and drop the rest: 0x12345 appends 45 23.
void PutLe16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}

void PutLe32(Bytes& b, uint32_t v) {
  PutLe16(b, v & 0xFFFF);
  PutLe16(b, v >> 16);
}

// Copies exactly four characters without a closing zero, so the text must have at least four.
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
  // Bits are rounded up to whole bytes: 2 channels of 12 bits give 2 * 2 = 4 bytes a frame.
  const uint32_t align = format.channels * ((format.bits + 7u) / 8u);
  PutLe32(chunk, format.rate * align);
  PutLe16(chunk, align);
  PutLe16(chunk, format.bits);
  // Fills up with zeros to the declared size, or cuts the fields when it is below 16, so the chunk
  // is as long as its header says.
  chunk.resize(format.formatSize, 0);
  b.insert(b.end(), chunk.begin(), chunk.end());
  if (format.fact) {
    PutText(b, "fact");
    PutLe32(b, 4);
    PutLe32(b, static_cast<uint32_t>(data.size()));
  }
  PutText(b, "data");
  // A size other than ~0u is written as given, so a test can declare more or less data than
  // follows.
  PutLe32(b, format.dataSize == ~0u ? static_cast<uint32_t>(data.size()) : format.dataSize);
  b.insert(b.end(), data.begin(), data.end());
  // Counted from the real bytes, whatever dataSize declares, less the 8 of "RIFF" and this field:
  // a 16-byte format chunk and 4 data bytes make 48 bytes, so 40.
  const uint32_t riffSize = static_cast<uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<unsigned char>(riffSize >> (8 * i));
  return b;
}

uint64_t SquaredDifference(const std::vector<int16_t>& got, const std::vector<int16_t>& want) {
  uint64_t sum = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    // Widened first: a difference can reach 65535, whose square does not fit in 32 signed bits.
    const int64_t d = int64_t{got[i]} - want[i];
    sum += static_cast<uint64_t>(d * d);
  }
  return sum;
}

Bytes Samples16(const std::vector<int16_t>& samples) {
  Bytes b;
  for (int16_t s : samples) PutLe16(b, static_cast<uint16_t>(s));
  return b;
}

}  // namespace testing_support
