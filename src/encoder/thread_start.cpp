// The check StartThread asks before each start.
#include "encoder/thread_start.h"

#include <atomic>

namespace tonepack::internal {

namespace {

std::atomic<ThreadStartCheck> startCheck{nullptr};

}  // namespace

void SetThreadStartCheck(ThreadStartCheck check) { startCheck.store(check); }

bool ThreadStartAllowed() {
  const ThreadStartCheck check = startCheck.load();
  return check == nullptr || check();
}

}  // namespace tonepack::internal
