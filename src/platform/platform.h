// What the library and the programs ask of the operating system, in one
// place, so that nothing else knows which system it runs on: POSIX systems
// in posix.cpp, Windows in windows.cpp. Paths are UTF-8 on every system.
// Calls that fail return false (or -1, or null) with errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tonepack::platform {

// ---- Errors

// The text for an errno value, in the same words on every system.
const char* ErrorText(int error);

// ---- Files by name

// Why no file can be made under path, or null when one can: on Windows a
// device's reserved name (CON, COM1, ...; NUL takes the bytes and is left
// to be written), or a name ending in a dot or a space, which the system
// would quietly change.
const char* UnusableName(const char* path);

std::FILE* OpenFile(const char* path, const char* mode);
// A descriptor for reading; when the last name in path is a symbolic link,
// following it or failing.
int OpenDescriptor(const char* path, bool followLinks = true);
int Remove(const char* path);

// 64-bit positions in a stream.
int Seek(std::FILE* f, int64_t offset, int whence);
int64_t Tell(std::FILE* f);

enum class FileKind {
  kRegular,
  kDirectory,
  kStream,  // a pipe, FIFO or socket: its data comes once
  kDevice,  // a terminal, the null device, ...
  kOther,
};

struct FileStatus {
  FileKind kind = FileKind::kOther;
  // Together these tell one file from another, whatever names lead to it.
  uint64_t device = 0;
  uint64_t node = 0;
  // Permission bits, owner and group, where the system has them.
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
};

// What path names (links followed), or what the descriptor or stream is.
bool StatusOfPath(const char* path, FileStatus* status);
bool StatusOfDescriptor(int fd, FileStatus* status);
inline bool SameFile(const FileStatus& a, const FileStatus& b) {
  return a.device == b.device && a.node == b.node;
}

// The file that path names once every symbolic link is followed, so that a
// link keeps pointing at the file it names once that is replaced.
std::string FollowLinks(const char* path);

// Where the name's directory part ends: one past its last separator, or 0.
size_t NameStart(const std::string& path);

// A file that did not exist before, made at path with mode less the
// process's mask, never through a link; a descriptor for reading and
// writing in byte mode that child processes do not inherit.
int CreateExclusive(const char* path, unsigned mode);
// Gives the file open as fd the owner and the permission bits of status;
// false when it could not (only the owner or root may give a file away).
bool CopyOwnerAndMode(int fd, const FileStatus& status);
// Puts the file from in place of to, replacing what was there at once (a
// reader sees the old file or the new, never neither). The old file stays
// when it fails.
bool Replace(const char* from, const char* to);
// Whether the file at path could be replaced now; false with errno EACCES
// for a file the system keeps from being replaced (read-only on Windows),
// EBUSY for one another program holds open so.
bool Replaceable(const char* path);

// A file for a run's copy of its input that no name leads to, so that it is
// gone however the run ends, read and written through fd; location is a
// name under which it can be opened for reading. Made in the directory of
// pattern (a path ending in "XXXXXX").
bool CreateHiddenCopy(const std::string& pattern, int* fd, std::string* location);

// The directory for temporary files: TMPDIR, else the system's.
std::string TemporaryDirectory();

// A stream for writing over a caller's functions: write gives the bytes it
// took, or -1; close, which may be null, is called as the stream closes.
// Where the C library has no such streams (Windows), the stream is a
// temporary file whose bytes CloseStream passes on.
struct WriteFunctions {
  ptrdiff_t (*write)(void* cookie, const char* bytes, size_t n) = nullptr;
  int (*close)(void* cookie) = nullptr;
};
std::FILE* OpenWriteStream(void* cookie, const WriteFunctions& functions);
// Closes a stream as fclose does; one that OpenWriteStream made passes its
// bytes on and calls close: 0, or EOF when they could not all be passed on.
int CloseStream(std::FILE* f);

// ---- Descriptors and standard streams

long ReadDescriptor(int fd, void* bytes, size_t n);
long WriteDescriptor(int fd, const void* bytes, size_t n);
int CloseDescriptor(int fd);
int DuplicateDescriptor(int fd);
// Gives standard output's file a descriptor of its own, returned (or -1),
// and makes standard output go where standard error goes, with what it
// holds unflushed.
int SetStandardOutputAside();
std::FILE* StreamOnDescriptor(int fd, const char* mode);
int DescriptorOf(std::FILE* f);

// Standard input's and standard output's data pass as bytes, untranslated.
void UseBinaryStandardStreams();
bool IsTerminal(std::FILE* stream);
// What is printed on standard output from now on goes nowhere.
void DiscardStandardOutput();
// A name under which standard input can be opened, or empty where there is
// none and it must be copied first.
std::string StandardInputName();

// ---- Interruption

// Calls cleanup when a signal (on Windows, Ctrl-C, Ctrl-Break or the console
// closing) would end the process, then lets the process end as it would
// have. cleanup may only remove files: on POSIX it runs in a signal handler.
// Only a signal at its default action is taken over: one the program was
// started with ignored stays ignored, and a handler already installed (a
// sanitizer's) stays.
void CatchInterruptions(void (*cleanup)());

// While one lives on a thread, cleanup is not run: made around the steps
// that create, rename or remove the files it removes.
class InterruptionsHeld {
 public:
  InterruptionsHeld();
  ~InterruptionsHeld();
  InterruptionsHeld(const InterruptionsHeld&) = delete;
  InterruptionsHeld& operator=(const InterruptionsHeld&) = delete;

 private:
  alignas(8) unsigned char saved_[128];
};

// ---- The machine

int ProcessorCount();
void* AllocateAligned(size_t alignment, size_t size);
void FreeAligned(void* p);
int64_t MonotonicNanoseconds();
// Differs from one process and one moment to the next: seeds names that no
// other file should have.
uint64_t UniqueSeed();

// ---- The command line

// The name a program runs by: the last part of its path, without the
// system's suffix for programs.
std::string ProgramName(const char* argv0);

// The program's arguments in UTF-8: on Windows read again from the wide
// command line, elsewhere argv itself. They live as long as the process.
char** Utf8Arguments(int argc, char** argv);

}  // namespace tonepack::platform
