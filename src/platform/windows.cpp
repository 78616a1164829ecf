// The platform layer on Windows: UTF-8 paths through the wide-character
// calls, replacement by MoveFileExW, the console's control events in place
// of signals.
// windows.h first: the others build on it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tonepack::platform {

namespace {

// text in UTF-16; false, with errno EILSEQ, for bytes that are not UTF-8.
bool Widen(const char* text, std::wstring* wide) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) {
    errno = EILSEQ;
    return false;
  }
  wide->assign(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide->data(), n);
  wide->resize(static_cast<size_t>(n - 1));
  return true;
}

// A path for the wide file calls: one too long for the system's 260
// characters is made absolute and given the prefix that lifts the limit.
bool WidenPath(const char* path, std::wstring* wide) {
  if (!Widen(path, wide)) return false;
  if (wide->size() < MAX_PATH - 12 || wide->rfind(L"\\\\?\\", 0) == 0) return true;
  const DWORD n = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (n == 0) return true;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(wide->c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return true;
  full.resize(got);
  for (wchar_t& c : full) {
    if (c == L'/') c = L'\\';
  }
  *wide = full.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  return true;
}

std::string Narrow(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
  text.resize(static_cast<size_t>(n - 1));
  return text;
}

// errno for the system's last error, as the C library would set it.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_BAD_PATHNAME:
      return EINVAL;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return EIO;
  }
}

bool Fail(DWORD error) {
  errno = ErrnoOf(error);
  return false;
}

bool StatusOfHandle(HANDLE h, FileStatus* status) {
  *status = FileStatus();
  switch (GetFileType(h)) {
    case FILE_TYPE_PIPE:
      status->kind = FileKind::kStream;
      status->node = reinterpret_cast<uintptr_t>(h);
      return true;
    case FILE_TYPE_CHAR:
      status->kind = FileKind::kDevice;
      status->node = reinterpret_cast<uintptr_t>(h);
      return true;
    case FILE_TYPE_DISK:
      break;
    default:
      if (GetLastError() != NO_ERROR) return Fail(GetLastError());
      status->kind = FileKind::kOther;
      return true;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return Fail(GetLastError());
  status->kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kDirectory
                                                                       : FileKind::kRegular;
  status->device = info.dwVolumeSerialNumber;
  status->node = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  status->mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  return true;
}

// A stream over functions is a temporary file here, the C library having
// no streams of the caller's own: it passes what it holds to write as it
// closes.
struct Pending {
  void* cookie;
  WriteFunctions functions;
};
std::mutex pendingLock;
std::map<std::FILE*, Pending>& PendingWriters() {
  static auto* writers = new std::map<std::FILE*, Pending>;
  return *writers;
}

// A new file in the temporary directory, removed when it closes.
std::FILE* OpenScratch() {
  int fd = -1;
  std::string location;
  if (!CreateHiddenCopy(TemporaryDirectory() + "/.tonepack-XXXXXX", &fd, &location)) return nullptr;
  std::FILE* f = _fdopen(fd, "w+b");
  if (f == nullptr) _close(fd);
  return f;
}

// A file opened or made with every kind of sharing, its removal too, so
// that one still open can be removed (on Ctrl-C, from another thread),
// renamed, and read again under its name; its C descriptor, or -1 with
// errno set.
int OpenShared(const std::wstring& path, DWORD access, DWORD disposition, DWORD attributes,
               int flags) {
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Fail(GetLastError());
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) CloseHandle(h);
  return fd;
}

CRITICAL_SECTION& HeldSection() {
  static CRITICAL_SECTION* section = [] {
    auto* s = new CRITICAL_SECTION;
    InitializeCriticalSection(s);
    return s;
  }();
  return *section;
}

void (*interruptionCleanup)() = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD) {
  // Waits for a file step in progress on another thread; the section is
  // never left taken, so the process then ends as the event would end it.
  EnterCriticalSection(&HeldSection());
  if (interruptionCleanup != nullptr) interruptionCleanup();
  LeaveCriticalSection(&HeldSection());
  return FALSE;
}

}  // namespace

const char* ErrorText(int error) {
  // The words the programs print elsewhere, where this C library's differ.
  switch (error) {
    case EPERM:
      return "Operation not permitted";
    case ENOENT:
      return "No such file or directory";
    case EIO:
      return "Input/output error";
    case EBADF:
      return "Bad file descriptor";
    case ENOMEM:
      return "Cannot allocate memory";
    case EACCES:
      return "Permission denied";
    case EBUSY:
      return "The file is open in another program";
    case EEXIST:
      return "File exists";
    case EXDEV:
      return "Invalid cross-device link";
    case ENOTDIR:
      return "Not a directory";
    case EISDIR:
      return "Is a directory";
    case EINVAL:
      return "Invalid argument";
    case ENOSPC:
      return "No space left on device";
    case ESPIPE:
      return "Illegal seek";
    case EPIPE:
      return "Broken pipe";
    case ENAMETOOLONG:
      return "File name too long";
    case EILSEQ:
      return "Invalid or incomplete multibyte or wide character";
    default:
      return std::strerror(error);
  }
}

const char* UnusableName(const char* path) {
  const std::string whole = path;
  const std::string name = whole.substr(NameStart(whole));
  if (!name.empty() && (name.back() == '.' || name.back() == ' ') && name != "." && name != "..") {
    return "File name ends in a dot or a space";
  }
  // A device's name stays the device's with any extension after it.
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "CONIN$", "CONOUT$"};
  for (const char* device : kDevices) {
    if (stem == device) return "Reserved device name";
  }
  const bool numbered = stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
                        stem[3] >= '1' && stem[3] <= '9';
  return numbered ? "Reserved device name" : nullptr;
}

std::FILE* OpenFile(const char* path, const char* mode) {
  std::wstring wide, wideMode;
  if (!WidenPath(path, &wide) || !Widen(mode, &wideMode)) return nullptr;
  if (mode[0] != 'r' || std::strchr(mode, '+') != nullptr) return _wfopen(wide.c_str(), wideMode.c_str());
  // Shared, so that a copy removed as it closes is read.
  const bool binary = std::strchr(mode, 'b') != nullptr;
  const int fd = OpenShared(wide, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            _O_RDONLY | (binary ? _O_BINARY : _O_TEXT));
  if (fd < 0) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      errno = EISDIR;
    }
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, mode);
  if (f == nullptr) _close(fd);
  return f;
}

int OpenDescriptor(const char* path, bool) {
  std::wstring wide;
  if (!WidenPath(path, &wide)) return -1;
  return _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int Remove(const char* path) {
  std::wstring wide;
  if (!WidenPath(path, &wide)) return -1;
  return _wunlink(wide.c_str());
}

int Seek(std::FILE* f, int64_t offset, int whence) { return _fseeki64(f, offset, whence); }

int64_t Tell(std::FILE* f) { return _ftelli64(f); }

bool StatusOfPath(const char* path, FileStatus* status) {
  std::wstring wide;
  if (!WidenPath(path, &wide)) return false;
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(GetLastError());
  const bool known = StatusOfHandle(h, status);
  CloseHandle(h);
  return known;
}

bool StatusOfDescriptor(int fd, FileStatus* status) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  return StatusOfHandle(h, status);
}

std::string FollowLinks(const char* path) { return path; }

size_t NameStart(const std::string& path) {
  const size_t separator = path.find_last_of("/\\:");
  return separator == std::string::npos ? 0 : separator + 1;
}

int CreateExclusive(const char* path, unsigned) {
  std::wstring wide;
  if (!WidenPath(path, &wide)) return -1;
  return OpenShared(wide, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                    _O_RDWR | _O_BINARY);
}

// Files take their permissions from their directory here.
bool CopyOwnerAndMode(int, const FileStatus&) { return true; }

bool Replaceable(const char* path) {
  std::wstring wide;
  if (!WidenPath(path, &wide)) return false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;  // nothing there to keep
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    errno = EACCES;
    return false;
  }
  // A replacement deletes the old file: a program that holds it open
  // without sharing its deletion keeps it.
  HANDLE h = CreateFileW(wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return Fail(error);
    return true;  // the move itself tells
  }
  CloseHandle(h);
  return true;
}

bool Replace(const char* from, const char* to) {
  std::wstring wideFrom, wideTo;
  if (!WidenPath(from, &wideFrom) || !WidenPath(to, &wideTo)) return false;
  // The system replaces a read-only file here and there; it never should.
  if (!Replaceable(to)) return false;
  if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  const DWORD error = GetLastError();
  // Refused for a file opened since, which says better why.
  if (error == ERROR_ACCESS_DENIED && !Replaceable(to)) return false;
  return Fail(error);
}

bool CreateHiddenCopy(const std::string& pattern, int* fd, std::string* location) {
  // Removed by the system as its last handle closes; readers open it again
  // by its name (OpenFile shares its removal).
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = pattern.substr(0, pattern.size() - 6);
    char letters[8];
    std::snprintf(letters, sizeof letters, "%06llx",
                  static_cast<unsigned long long>(UniqueSeed() & 0xFFFFFF));
    path += letters;
    std::wstring wide;
    if (!WidenPath(path.c_str(), &wide)) return false;
    const int made = OpenShared(wide, GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                _O_RDWR | _O_BINARY);
    if (made < 0 && errno == EEXIST) continue;
    if (made < 0) return false;
    *fd = made;
    *location = path;
    return true;
  }
  errno = EEXIST;
  return false;
}

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  wchar_t wide[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, wide);
  if (n == 0 || n > MAX_PATH) return ".";
  std::string path = Narrow(wide);
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

std::FILE* OpenWriteStream(void* cookie, const WriteFunctions& functions) {
  std::FILE* f = OpenScratch();
  if (f == nullptr) return nullptr;
  const std::lock_guard<std::mutex> lock(pendingLock);
  try {
    PendingWriters()[f] = Pending{cookie, functions};
  } catch (...) {
    std::fclose(f);
    errno = ENOMEM;
    return nullptr;
  }
  return f;
}

int CloseStream(std::FILE* f) {
  Pending pending{};
  bool writer = false;
  {
    const std::lock_guard<std::mutex> lock(pendingLock);
    const auto at = PendingWriters().find(f);
    if (at != PendingWriters().end()) {
      pending = at->second;
      writer = true;
      PendingWriters().erase(at);
    }
  }
  if (!writer) return std::fclose(f);
  bool passed = std::fflush(f) == 0 && std::ferror(f) == 0 && std::fseek(f, 0, SEEK_SET) == 0;
  char chunk[1 << 16];
  while (passed) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, f);
    if (got == 0) {
      passed = std::ferror(f) == 0;
      break;
    }
    passed = pending.functions.write != nullptr &&
             pending.functions.write(pending.cookie, chunk, got) == static_cast<ptrdiff_t>(got);
  }
  std::fclose(f);
  if (pending.functions.close != nullptr) pending.functions.close(pending.cookie);
  return passed ? 0 : EOF;
}

long ReadDescriptor(int fd, void* bytes, size_t n) {
  const unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
  return _read(fd, bytes, chunk);
}

long WriteDescriptor(int fd, const void* bytes, size_t n) {
  const unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
  return _write(fd, bytes, chunk);
}

int CloseDescriptor(int fd) { return _close(fd); }
int DuplicateDescriptor(int fd) { return _dup(fd); }

int SetStandardOutputAside() {
  // The system's handle is copied first and given a descriptor only once
  // standard output is standard error's: the C library flushes its streams
  // as it makes a descriptor, and what standard output holds goes aside.
  HANDLE copy = nullptr;
  const HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))), process,
                       &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    Fail(GetLastError());
    return -1;
  }
  _dup2(_fileno(stderr), _fileno(stdout));
  const int made = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_BINARY);
  if (made < 0) CloseHandle(copy);
  return made;
}
std::FILE* StreamOnDescriptor(int fd, const char* mode) { return _fdopen(fd, mode); }
int DescriptorOf(std::FILE* f) { return _fileno(f); }

void UseBinaryStandardStreams() {
  // No line ends translated: the data is bytes, and the lines read the same
  // on every system.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool IsTerminal(std::FILE* stream) {
  // The null device is a character device too: only a console counts.
  DWORD mode = 0;
  return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

void DiscardStandardOutput() {
  // Standard output's data, if any, was set aside on a descriptor of its own.
  const std::FILE* null = std::freopen("NUL", "wb", stdout);
  (void)null;
}

std::string StandardInputName() { return std::string(); }

void CatchInterruptions(void (*cleanup)()) {
  interruptionCleanup = cleanup;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

InterruptionsHeld::InterruptionsHeld() { EnterCriticalSection(&HeldSection()); }

InterruptionsHeld::~InterruptionsHeld() { LeaveCriticalSection(&HeldSection()); }

int ProcessorCount() {
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<int>(n) : 1;
}

void* AllocateAligned(size_t alignment, size_t size) { return _aligned_malloc(size, alignment); }

void FreeAligned(void* p) { _aligned_free(p); }

int64_t MonotonicNanoseconds() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  const int64_t f = frequency.QuadPart;
  return now.QuadPart / f * 1000000000 + now.QuadPart % f * 1000000000 / f;
}

uint64_t UniqueSeed() {
  static std::atomic<uint64_t> drawn{0};
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  uint64_t x = static_cast<uint64_t>(now.QuadPart) ^ (uint64_t{GetCurrentProcessId()} << 42) ^
               (drawn.fetch_add(1) * 0x9E3779B97F4A7C15u);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  return x ^ (x >> 27);
}

std::string ProgramName(const char* argv0) {
  std::string name = argv0;
  name = name.substr(NameStart(name));
  if (name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0) {
    name.resize(name.size() - 4);
  }
  return name;
}

char** Utf8Arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr || n != argc) {
    if (wide != nullptr) LocalFree(wide);
    return argv;
  }
  // Kept for the life of the process, as argv is.
  auto* strings = new std::vector<std::string>;
  auto* pointers = new std::vector<char*>;
  for (int i = 0; i < n; ++i) strings->push_back(Narrow(wide[i]));
  LocalFree(wide);
  for (std::string& s : *strings) pointers->push_back(s.data());
  pointers->push_back(nullptr);
  return pointers->data();
}

}  // namespace tonepack::platform
