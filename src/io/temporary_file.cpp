#include "io/temporary_file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"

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
  char path[4096];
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

void RemoveLive(Slot& s) {
  char path[sizeof s.path];
  for (;;) {
    const unsigned stamp = s.stamp.load();
    if (s.state.load() != kLive) return;
    std::memcpy(path, s.path, sizeof path);
    path[sizeof path - 1] = '\0';
    if (s.stamp.load() == stamp) break;
  }
  platform::Remove(path);
}

void RemoveEveryLive() {
  for (Block* b = &first; b != nullptr; b = b->next.load()) {
    for (Slot& s : b->slots) RemoveLive(s);
  }
}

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
int CreateUnique(std::string& path, unsigned mode) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<uint64_t> drawn{0};
  const uint64_t seed = platform::UniqueSeed();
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
    const int fd = platform::CreateExclusive(path.c_str(), mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

void RemoveTemporaryFilesOnSignals() { platform::CatchInterruptions(RemoveEveryLive); }

std::string TemporaryDirectory() { return platform::TemporaryDirectory(); }

TemporaryFile::~TemporaryFile() { Remove(); }

int TemporaryFile::Create(const std::string& pattern, unsigned mode) {
  Remove();
  path_ = pattern;
  if (pattern.size() < 6 || pattern.compare(pattern.size() - 6, 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  if (pattern.size() >= sizeof(Slot::path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Held so that the handler's table always knows the file.
  const platform::InterruptionsHeld held;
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
  const platform::InterruptionsHeld held;
  if (!platform::Replace(path_.c_str(), target)) return false;
  Forget();
  return true;
}

void TemporaryFile::Remove() {
  if (slot_ == nullptr) return;
  const int saved = errno;  // callers report the error that led here
  {
    const platform::InterruptionsHeld held;
    platform::Remove(path_.c_str());
    Forget();
  }
  errno = saved;
}

void TemporaryFile::Forget() {
  slot_->state.store(kFree);
  slot_ = nullptr;
}

}  // namespace tonepack::internal
