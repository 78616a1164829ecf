/*
 * Formats error lines and passes them to the calling thread's innermost live sink, or drops them
 * when it has none. Sinks stack through outer, so they must be destroyed in reverse order on the
 * thread that made them.
 */
#include "io/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace tonepack::internal {

namespace {

thread_local MessageSink* current = nullptr;

}  // namespace

MessageSink::MessageSink(Callback callback, void* user)
    : callback(callback), user(user), outer(current) {
  current = this;
}

MessageSink::~MessageSink() { current = outer; }

void MessageSink::Take(const char* line) const {
  if (callback != nullptr) callback(user, line);
}

void ReportLine(const char* text) {
  if (current != nullptr) current->Take(text);
}

void ReportFailure(Failure kind, const char* message, const char* detail) {
  if (current == nullptr) return;
  // Recorded even when the callback is null; later failures leave the first kind in place.
  if (!current->reported) {
    current->reported = true;
    current->first = kind;
  }
  // Most lines fit the stack; a long path gets a buffer of its own, and only
  // when none can be had is the line cut.
  char stack[512];
  const auto print = [&](char* to, size_t size) {
    return detail != nullptr ? std::snprintf(to, size, "Error: %s: '%s'", message, detail)
                             : std::snprintf(to, size, "Error: %s", message);
  };
  const int needed = print(stack, sizeof stack);
  char* line = stack;
  char* heap = nullptr;
  // The count excludes the final zero: 511 characters fit, 512 need a heap buffer of 513.
  if (needed >= static_cast<int>(sizeof stack)) {
    heap = static_cast<char*>(std::malloc(static_cast<size_t>(needed) + 1));
    if (heap != nullptr) {
      print(heap, static_cast<size_t>(needed) + 1);
      line = heap;
    }
  }
  // The buffer ends with this call, so a callback that keeps the line must copy it.
  current->Take(line);
  std::free(heap);
}

void ReportError(const char* message, const char* detail) {
  ReportFailure(Failure::System, message, detail);
}

void ReportNoMemory() { ReportFailure(Failure::Memory, "Cannot allocate memory", nullptr); }

void ReportSystemError(const char* detail) {
  // Saved before the callback can change errno, then restored for the caller.
  const int saved = errno;
  ReportError(platform::ErrorText(saved), detail);
  errno = saved;
}

}  // namespace tonepack::internal
