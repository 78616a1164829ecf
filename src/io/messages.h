// Error lines: the library never prints them. Each line goes to the sink the
// calling thread has set, else nowhere.
#pragma once

namespace tonepack::internal {

// What went wrong, for callers that turn a failure into a status: the
// system refused (a file that cannot be opened, read or written), the
// content is not of the kind or cannot be used, or memory ran out.
enum class Failure { System, Content, Memory };

// The line "Error: message", or "Error: message: 'detail'" when a detail (as
// a rule a path) is given, as a failure of the system.
void ReportError(const char* message, const char* detail);
// The same line, of the kind given.
void ReportFailure(Failure kind, const char* message, const char* detail);
// "Error: Cannot allocate memory".
void ReportNoMemory();
// ReportError with the text of the current errno as the message.
void ReportSystemError(const char* detail);
// A line of its own ("Cannot open output file."), following a failure.
void ReportLine(const char* text);

// Where this thread's lines go while it lives: a library caller's callback,
// or nowhere. It also keeps the kind of the first failure reported.
class MessageSink {
 public:
  using Callback = void (*)(void* user, const char* line);
  MessageSink(Callback callback, void* user);
  ~MessageSink();
  MessageSink(const MessageSink&) = delete;
  MessageSink& operator=(const MessageSink&) = delete;

  bool Reported() const { return reported; }
  // Meaningful once Reported().
  Failure FirstFailure() const { return first; }

 private:
  friend void ReportFailure(Failure, const char*, const char*);
  friend void ReportLine(const char*);
  void Take(const char* line) const;

  Callback callback;
  void* user;
  MessageSink* outer;
  bool reported = false;
  Failure first = Failure::System;
};

}  // namespace tonepack::internal
