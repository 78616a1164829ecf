// Files a run makes for its own use (an output being written, the tries of
// a search, a copy of a pipe): they never outlive the run, also when a signal
// ends it.
#pragma once

#include <string>

namespace tonepack::internal {

// Has every TemporaryFile still there removed when a signal (or on Windows
// the console's Ctrl-C, Ctrl-Break or closing) ends the program, which then
// ends as it would have (see platform::CatchInterruptions).
void RemoveTemporaryFilesOnSignals();

// The directory for temporary files: TMPDIR, else the system's.
std::string TemporaryDirectory();

class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Removes the file if it is still there under its temporary name.
  ~TemporaryFile();

  // Creates a new file from pattern (a path ending in "XXXXXX"), never
  // opening an existing one or following a link, with mode less the
  // process's mask. Returns its descriptor (read and write, not inherited),
  // or -1 with errno set and path() the pattern tried.
  int Create(const std::string& pattern, unsigned mode = 0600);
  // Gives the file the name target, replacing what was there; false with
  // errno set, the file still here, when it cannot.
  bool RenameTo(const char* target);
  // Removes the file now; an open descriptor still reads and writes it.
  void Remove();

  const std::string& path() const { return path_; }
  bool exists() const { return slot_ != nullptr; }

  struct Slot;

 private:
  void Forget();

  std::string path_;
  Slot* slot_ = nullptr;  // in the table the signal handler reads
};

}  // namespace tonepack::internal
