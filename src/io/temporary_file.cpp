#include "io/temporary_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace tonepack::internal {

namespace {

enum SlotState : int { kFree, kClaimed, kLive };

}  // namespace

// What the signal handler may touch: slots of fixed storage in blocks that
// are only ever added, never freed, each linked in whole before a handler
// can reach it. A slot is claimed before its path is written, so that
// threads making files at once never share one, and its stamp changes as
// it is claimed, so that a handler on another thread that copied a path
// while the slot changed hands can tell, and read it again.
struct TemporaryFile::Slot {
  char path[PATH_MAX];
  std::atomic<int> state{kFree};
  std::atomic<unsigned> stamp{0};
};

namespace {

using Slot = TemporaryFile::Slot;

struct Block {
  Slot slots[16];
  std::atomic<Block*> next{nullptr};
};
Block first;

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

void RemoveLive(Slot& s) {
  char path[PATH_MAX];
  for (;;) {
    const unsigned stamp = s.stamp.load();
    if (s.state.load() != kLive) return;
    std::memcpy(path, s.path, sizeof path);
    path[sizeof path - 1] = '\0';
    if (s.stamp.load() == stamp) break;
  }
  unlink(path);
}

void RemoveAndRaise(int signal) {
  const int saved = errno;
  for (Block* b = &first; b != nullptr; b = b->next.load()) {
    for (Slot& s : b->slots) RemoveLive(s);
  }
  // The signal stays blocked until the handler returns; its default action
  // is then taken, ending the process as the signal would have.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
  errno = saved;
}

// Blocks the handled signals for its lifetime, so that a file is never made
// or renamed without the table knowing it.
class SignalsHeld {
 public:
  SignalsHeld() { pthread_sigmask(SIG_BLOCK, &HandledSignals(), &saved); }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }

 private:
  sigset_t saved;
};

// Claims a free slot, adding a block when every one is taken; none only
// when no memory is left for a block.
Slot* ClaimSlot() {
  for (Block* b = &first;;) {
    for (Slot& s : b->slots) {
      int free = kFree;
      if (s.state.compare_exchange_strong(free, kClaimed)) return &s;
    }
    Block* next = b->next.load();
    if (next == nullptr) {
      Block* added = new (std::nothrow) Block;
      if (added == nullptr) return nullptr;
      added->slots[0].state.store(kClaimed);
      if (b->next.compare_exchange_strong(next, added)) return &added->slots[0];
      delete added;  // another thread added one first: look there
    }
    b = next;
  }
}

// A new file at path, whose last six characters are replaced with letters
// and digits until the name is one no file has, as mkstemp does, but made
// with mode, from which the system takes the process's mask away: the mask
// is never read, as reading it means changing it for every thread.
int CreateUnique(std::string& path, mode_t mode) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<uint64_t> drawn{0};
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^
                        (static_cast<uint64_t>(now.tv_sec) << 30) ^
                        (static_cast<uint64_t>(getpid()) << 42);
  const size_t at = path.size() - 6;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Consecutive draws mixed well apart (splitmix64), so that threads and
    // processes starting at once rarely meet.
    uint64_t x = seed + drawn.fetch_add(1) * 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    for (size_t i = 0; i < 6; ++i) {
      path[at + i] = kLetters[x % (sizeof kLetters - 1)];
      x /= sizeof kLetters - 1;
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

void RemoveTemporaryFilesOnSignals() {
  struct sigaction action = {};
  action.sa_handler = RemoveAndRaise;
  action.sa_mask = HandledSignals();
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&HandledSignals(), s) != 1) continue;
    // Only a default action is taken over: an ignored signal stays ignored,
    // and a handler already there (a sanitizer's, for the faults) stays.
    struct sigaction old = {};
    if (sigaction(s, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
        old.sa_handler != SIG_DFL) {
      continue;
    }
    sigaction(s, &action, nullptr);
  }
}

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

TemporaryFile::~TemporaryFile() { Remove(); }

int TemporaryFile::Create(const std::string& pattern, mode_t mode) {
  Remove();
  path_ = pattern;
  if (pattern.size() < 6 || pattern.compare(pattern.size() - 6, 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  if (pattern.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const SignalsHeld held;
  Slot* slot = ClaimSlot();
  if (slot == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  const int fd = CreateUnique(path_, mode);
  if (fd < 0) {
    const int saved = errno;
    path_ = pattern;
    slot->state.store(kFree);
    errno = saved;
    return -1;
  }
  slot->stamp.fetch_add(1);
  std::memcpy(slot->path, path_.c_str(), path_.size() + 1);
  slot->state.store(kLive);
  slot_ = slot;
  return fd;
}

bool TemporaryFile::RenameTo(const char* target) {
  if (slot_ == nullptr) {
    errno = ENOENT;
    return false;
  }
  const SignalsHeld held;
  if (std::rename(path_.c_str(), target) != 0) return false;
  Forget();
  return true;
}

void TemporaryFile::Remove() {
  if (slot_ == nullptr) return;
  const int saved = errno;  // callers report the error that led here
  {
    const SignalsHeld held;
    unlink(path_.c_str());
    Forget();
  }
  errno = saved;
}

void TemporaryFile::Forget() {
  slot_->state.store(kFree);
  slot_ = nullptr;
}

}  // namespace tonepack::internal
