// An input named on a command line, made readable as often as the readers
// need: type detection opens a file once per kind tried, and some encodings
// read their input more than once.
#pragma once

#include <string>

namespace tonepack::internal {

class StagedInput {
 public:
  StagedInput() = default;
  StagedInput(const StagedInput&) = delete;
  StagedInput& operator=(const StagedInput&) = delete;
  ~StagedInput();

  // "-" is standard input. A pipe, FIFO or socket, which gives its data only
  // once, is read to its end into an unlinked temporary file (in
  // TemporaryDirectory(), in bounded memory); anything else is opened where
  // it is. False, after the error line, when the copy could not be made.
  bool Stage(const char* name);

  // The name as given, for messages.
  const char* Name() const { return name_; }
  // What the readers open.
  const char* Location() const { return location_.c_str(); }

 private:
  const char* name_ = nullptr;
  std::string location_;
  int copy_ = -1;  // the temporary file's descriptor, kept open while it is read
};

}  // namespace tonepack::internal
