#include "io/messages.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tonepack::internal {

namespace {

thread_local MessageSink* current = nullptr;
std::atomic<MessageSink::Callback> processCallback{nullptr};
std::atomic<void*> processUser{nullptr};

void ToProcess(MessageSink::Callback process, const char* line) {
  if (process != nullptr) process(processUser.load(std::memory_order_acquire), line);
}

}  // namespace

MessageSink::MessageSink(Callback callback, void* user)
    : callback(callback), user(user), outer(current) {
  current = this;
}

MessageSink::~MessageSink() { current = outer; }

void MessageSink::Take(const char* line) const {
  if (callback != nullptr) callback(user, line);
}

void SetProcessMessages(MessageSink::Callback callback, void* user) {
  processUser.store(user, std::memory_order_release);
  processCallback.store(callback, std::memory_order_release);
}

void ReportLine(const char* text) {
  if (current != nullptr) {
    current->Take(text);
    return;
  }
  ToProcess(processCallback.load(std::memory_order_acquire), text);
}

// The line "prefix: message", or "prefix: message: 'detail'".
void ReportPrefixed(const char* prefix, const char* message, const char* detail) {
  const MessageSink::Callback process = processCallback.load(std::memory_order_acquire);
  if (current == nullptr && process == nullptr) return;
  // Most lines fit the stack; a long path gets a buffer of its own, and only
  // when none can be had is the line cut.
  char stack[512];
  const auto print = [&](char* to, size_t size) {
    return detail != nullptr ? std::snprintf(to, size, "%s: %s: '%s'", prefix, message, detail)
                             : std::snprintf(to, size, "%s: %s", prefix, message);
  };
  const int needed = print(stack, sizeof stack);
  char* line = stack;
  char* heap = nullptr;
  if (needed >= static_cast<int>(sizeof stack)) {
    heap = static_cast<char*>(std::malloc(static_cast<size_t>(needed) + 1));
    if (heap != nullptr) {
      print(heap, static_cast<size_t>(needed) + 1);
      line = heap;
    }
  }
  if (current != nullptr) {
    current->Take(line);
  } else {
    ToProcess(process, line);
  }
  std::free(heap);
}

void ReportFailure(Failure kind, const char* message, const char* detail) {
  if (current != nullptr && !current->reported) {
    current->reported = true;
    current->first = kind;
  }
  ReportPrefixed("Error", message, detail);
}

void ReportWarning(const char* message, const char* detail) {
  ReportPrefixed("Warning", message, detail);
}

void ReportError(const char* message, const char* detail) {
  ReportFailure(Failure::System, message, detail);
}

void ReportNoMemory() { ReportFailure(Failure::Memory, "Cannot allocate memory", nullptr); }

void ReportSystemError(const char* detail) {
  const int saved = errno;
  ReportError(std::strerror(saved), detail);
  errno = saved;
}

}  // namespace tonepack::internal
