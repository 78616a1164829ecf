// The platform layer on POSIX systems.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace tonepack::platform {

namespace {

// Maps the calls of platform.h onto POSIX and some glibc and Linux extras, mostly as thin wrappers
// that leave errno as the system set it. File status takes one path: stat or fstat, then Fill,
// which asks KindOf. The interruption part shares state: CatchInterruptions stores the cleanup in
// a global and installs CleanUpAndRaise, while InterruptionsHeld blocks signals on its own thread.
// Both take their signals from HandledSignals, so what is caught and what is held stay the same
// set.
FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISFIFO(mode) || S_ISSOCK(mode)) return FileKind::kStream;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::kDevice;
  return FileKind::kOther;
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, which KindOf has
// read: 0100644 becomes 0644.
void Fill(const struct stat& info, FileStatus* status) {
  status->kind = KindOf(info.st_mode);
  status->device = static_cast<uint64_t>(info.st_dev);
  status->node = static_cast<uint64_t>(info.st_ino);
  status->mode = static_cast<uint32_t>(info.st_mode & 07777);
  status->owner = static_cast<uint32_t>(info.st_uid);
  status->group = static_cast<uint32_t>(info.st_gid);
}

// Every signal whose default action ends the process and that a handler may
// catch; the real-time ones are added where the set is made.
constexpr int kSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,
    SIGSEGV, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,   SIGXCPU, SIGXFSZ,
    SIGVTALRM, SIGPROF, SIGIO, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// Built once, at the first call. glibc works out SIGRTMIN at run time, so the real-time signals
// cannot stand in the constexpr list.
const sigset_t& HandledSignals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int signal : kSignals) sigaddset(&s, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&s, signal);
    return s;
  }();
  return set;
}

void (*interruptionCleanup)() = nullptr;

// The cleanup must come before the raise, as the pending signal ends the process once this handler
// returns.
void CleanUpAndRaise(int signal) {
  const int saved = errno;
  if (interruptionCleanup != nullptr) interruptionCleanup();
  // The signal stays blocked until the handler returns; its default action
  // is then taken, ending the process as the signal would have.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
  errno = saved;
}

}  // namespace

const char* ErrorText(int error) { return std::strerror(error); }

const char* UnusableName(const char*) { return nullptr; }

std::FILE* OpenFile(const char* path, const char* mode) { return std::fopen(path, mode); }

int OpenDescriptor(const char* path, bool followLinks) {
  return open(path, O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
}

int Remove(const char* path) { return unlink(path); }

int Seek(std::FILE* f, int64_t offset, int whence) {
  return fseeko(f, static_cast<off_t>(offset), whence);
}

int64_t Tell(std::FILE* f) { return ftello(f); }

bool StatusOfPath(const char* path, FileStatus* status) {
  struct stat info;
  if (stat(path, &info) != 0) return false;
  Fill(info, status);
  return true;
}

bool StatusOfDescriptor(int fd, FileStatus* status) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  Fill(info, status);
  return true;
}

// Resolves the last name only, one link per round: "a/b/link" pointing to "../x" becomes
// "a/b/../x", as a relative target counts from the link's directory. A name that does not exist
// ends the walk and is returned, so a dangling link yields the name it points to. The hop limit
// stops links that form a circle.
std::string FollowLinks(const char* path) {
  std::string current = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info;
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    char link[PATH_MAX];
    const ssize_t n = readlink(current.c_str(), link, sizeof link);
    // A target that fills the buffer may have been cut short, so the link itself is returned
    // instead.
    if (n <= 0 || n == static_cast<ssize_t>(sizeof link)) return current;
    const std::string to(link, static_cast<size_t>(n));
    const size_t start = NameStart(current);
    current = to[0] == '/' || start == 0 ? to : current.substr(0, start) + to;
  }
  return current;
}

size_t NameStart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// With O_EXCL an existing name, even a dangling link, fails with EEXIST, on which CreateUnique
// draws another name.
int CreateExclusive(const char* path, unsigned mode) {
  return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

bool CopyOwnerAndMode(int fd, const FileStatus& status) {
  // The owner first: changing it may clear the set-id bits.
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  // No fchown when owner and group already match, so an unprivileged process can succeed on its
  // own file.
  const bool owned = (info.st_uid == status.owner && info.st_gid == status.group) ||
                     fchown(fd, status.owner, status.group) == 0;
  // The mode is set even when the owner could not be, and the result is then still false.
  return fchmod(fd, static_cast<mode_t>(status.mode)) == 0 && owned;
}

bool Replace(const char* from, const char* to) { return std::rename(from, to) == 0; }

// What a rename needs is the directory's, which making the file beside it
// checks.
bool Replaceable(const char*) { return true; }

// The location is the descriptor's own entry, such as "/dev/fd/5" for descriptor 5, so it leads to
// the file only while that descriptor stays open.
bool CreateHiddenCopy(const std::string& pattern, int* fd, std::string* location) {
  const std::string dir = pattern.substr(0, pattern.rfind('/'));
  int made = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors mean that the file system or kernel lacks O_TMPFILE; another, such as EACCES, is
  // reported without a second try.
  if (made < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // Where the system cannot make a nameless file, one is made under a
    // unique name and unlinked at once, with the signals held between, so
    // that none can leave it behind.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    // A copy, because mkostemp writes the name it chose over the X's.
    std::string path = pattern;
    made = mkostemp(path.data(), O_CLOEXEC);
    // Kept because unlink may change errno.
    const int failed = errno;
    if (made >= 0) unlink(path.c_str());
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = failed;
  }
  if (made < 0) return false;
  *fd = made;
  *location = "/dev/fd/" + std::to_string(made);
  return true;
}

std::FILE* OpenWriteStream(void* cookie, const WriteFunctions& functions) {
  // The order is read, write, seek, close; with no read or seek function the stream can only be
  // written, front to back.
  const cookie_io_functions_t passed = {nullptr, functions.write, nullptr, functions.close};
  return fopencookie(cookie, "wb", passed);
}

int CloseStream(std::FILE* f) { return std::fclose(f); }

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

// Only an interrupted call is repeated. A short count is returned as it is, and 0 means the end of
// the data.
long ReadDescriptor(int fd, void* bytes, size_t n) {
  for (;;) {
    const ssize_t got = read(fd, bytes, n);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

long WriteDescriptor(int fd, const void* bytes, size_t n) {
  for (;;) {
    const ssize_t put = write(fd, bytes, n);
    if (put >= 0 || errno != EINTR) return static_cast<long>(put);
  }
}

int CloseDescriptor(int fd) { return close(fd); }
int DuplicateDescriptor(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int SetStandardOutputAside() {
  const int data = DuplicateDescriptor(STDOUT_FILENO);
  // Done only once the duplicate exists, since dup2 closes the old descriptor: after a failure
  // standard output still goes where it did.
  if (data >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
  return data;
}
std::FILE* StreamOnDescriptor(int fd, const char* mode) { return fdopen(fd, mode); }
int DescriptorOf(std::FILE* f) { return fileno(f); }

void UseBinaryStandardStreams() {}

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

void DiscardStandardOutput() {
  // A stream that takes everything and keeps nothing. Standard output's own
  // file is never touched, so a closed one, or a system without /dev/null,
  // neither receives the report nor fails the run.
  WriteFunctions nowhere;
  nowhere.write = [](void*, const char*, size_t n) { return static_cast<ptrdiff_t>(n); };
  std::FILE* sink = OpenWriteStream(nullptr, nowhere);
  if (sink != nullptr) {
    stdout = sink;
    return;
  }
  // Without memory for even that stream, the null device serves.
  const std::FILE* null = std::freopen("/dev/null", "w", stdout);
  (void)null;
}

std::string StandardInputName() { return "/dev/stdin"; }

void CatchInterruptions(void (*cleanup)()) {
  // Stored before a handler is installed, as a signal may arrive right after the first sigaction.
  // The handler's mask holds back the other handled signals, so that a second one cannot interrupt
  // the cleanup on that thread.
  interruptionCleanup = cleanup;
  struct sigaction action = {};
  action.sa_handler = CleanUpAndRaise;
  action.sa_mask = HandledSignals();
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&HandledSignals(), s) != 1) continue;
    struct sigaction old = {};
    // sa_handler means something only without SA_SIGINFO, as the two kinds of handler may share
    // storage; hence the flag is tested first.
    if (sigaction(s, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
        old.sa_handler != SIG_DFL) {
      continue;
    }
    sigaction(s, &action, nullptr);
  }
}

static_assert(sizeof(sigset_t) <= 128, "InterruptionsHeld keeps a signal mask");

// Saving the previous mask lets holds nest: an inner one restores a mask in which the signals are
// still blocked, and only the outermost lets a pending one through.
InterruptionsHeld::InterruptionsHeld() {
  pthread_sigmask(SIG_BLOCK, &HandledSignals(), reinterpret_cast<sigset_t*>(saved_));
}

InterruptionsHeld::~InterruptionsHeld() {
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

int ProcessorCount() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// aligned_alloc wants a multiple of the alignment, so the size is rounded up: 100 bytes at
// alignment 64 become 128.
void* AllocateAligned(size_t alignment, size_t size) {
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void FreeAligned(void* p) { std::free(p); }

int64_t MonotonicNanoseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Widened before the multiplication, which in 32 bits would overflow from 3 seconds on.
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

uint64_t UniqueSeed() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds stay below 2^30, so they fill the low 30 bits and the seconds start just above.
  // The process number, from bit 42, overlaps the seconds' higher bits, telling apart processes
  // that start at the same moment.
  return static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
         (static_cast<uint64_t>(getpid()) << 42);
}

std::string ProgramName(const char* argv0) {
  const std::string path = argv0;
  return path.substr(NameStart(path));
}

char** Utf8Arguments(int, char** argv) { return argv; }

}  // namespace tonepack::platform
