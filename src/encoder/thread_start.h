// Starting a thread without letting an exception out: std::thread's
// constructor throws when the system has no thread to give, and the callers
// then do the work on the thread they run on instead.
#pragma once

#include <thread>
#include <utility>

namespace tonepack::internal {

// Asked before each start; a start it answers false for fails as one the
// system refused would. None is set unless a test sets one.
using ThreadStartCheck = bool (*)();
void SetThreadStartCheck(ThreadStartCheck check);
bool ThreadStartAllowed();

// Runs work on a new thread held in *thread; false, *thread left without
// one, when no thread could be started.
template <typename Work>
bool StartThread(std::thread* thread, Work&& work) {
  if (!ThreadStartAllowed()) return false;
  try {
    *thread = std::thread(std::forward<Work>(work));
  } catch (...) {
    // std::system_error when no thread can be had, std::bad_alloc when the
    // memory to hand work over cannot.
    return false;
  }
  return true;
}

}  // namespace tonepack::internal
