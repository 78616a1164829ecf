#include "io/temporary_file.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tonepack::internal {

namespace {

// What the signal handler may touch: fixed storage, each slot's path written
// before the slot is marked live, so a handler never reads a half-made path.
// A slot is claimed before it is written, so that threads making files at
// once never share one.
enum SlotState : int { kFree, kClaimed, kLive };
struct Slot {
  char path[PATH_MAX];
  std::atomic<int> state{kFree};
};
constexpr int kSlots = 16;
Slot slots[kSlots];

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void RemoveAndRaise(int signal) {
  for (Slot& s : slots) {
    if (s.state.load() == kLive) unlink(s.path);
  }
  // The default action of a signal that arrives while its handler runs is
  // taken as soon as the handler returns.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

// Blocks the handled signals for its lifetime, so that a file is never made
// or renamed without the table knowing it.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &saved);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }

 private:
  sigset_t saved;
};

}  // namespace

void RemoveTemporaryFilesOnSignals() {
  for (int s : kSignals) {
    struct sigaction old = {};
    if (sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = RemoveAndRaise;
    sigemptyset(&action.sa_mask);
    for (int other : kSignals) sigaddset(&action.sa_mask, other);
    sigaction(s, &action, nullptr);
  }
}

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

TemporaryFile::~TemporaryFile() { Remove(); }

int TemporaryFile::Create(const std::string& pattern) {
  Remove();
  path_ = pattern;
  if (pattern.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const SignalsHeld held;
  int slot = 0;
  for (; slot < kSlots; ++slot) {
    int free = kFree;
    if (slots[slot].state.compare_exchange_strong(free, kClaimed)) break;
  }
  if (slot == kSlots) {
    errno = EMFILE;
    return -1;
  }
  const int fd = mkstemp(path_.data());
  if (fd < 0) {
    const int saved = errno;
    slots[slot].state.store(kFree);
    errno = saved;
    return -1;
  }
  std::memcpy(slots[slot].path, path_.c_str(), path_.size() + 1);
  slots[slot].state.store(kLive);
  slot_ = slot;
  return fd;
}

bool TemporaryFile::RenameTo(const char* target) {
  if (slot_ < 0) {
    errno = ENOENT;
    return false;
  }
  const SignalsHeld held;
  if (std::rename(path_.c_str(), target) != 0) return false;
  Forget();
  return true;
}

void TemporaryFile::Remove() {
  if (slot_ < 0) return;
  const int saved = errno;  // callers report the error that led here
  {
    const SignalsHeld held;
    unlink(path_.c_str());
    Forget();
  }
  errno = saved;
}

void TemporaryFile::Forget() {
  slots[slot_].state.store(kFree);
  slot_ = -1;
}

}  // namespace tonepack::internal
