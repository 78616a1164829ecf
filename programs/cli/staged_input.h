// An input named on a command line, made readable as often as the readers
// need: type detection opens a file once per kind tried, and some encodings
// read their input more than once.
#pragma once

#include <cstdint>
#include <string>

#include "tonepack/tonepack.hpp"

namespace tonepack::internal {

// The most bytes of a piped input that any reader can use, for an input that
// is not ACM data: 16-bit samples of the largest count, with room for the
// headers of a WAV file before them.
inline constexpr int64_t kLargestPipedInput = (int64_t{1} << 32) + (1 << 16);

class StagedInput {
 public:
  // limit: kLargestPipedInput, or a smaller one for tests.
  explicit StagedInput(int64_t limit = kLargestPipedInput) : limit_(limit) {}
  StagedInput(const StagedInput&) = delete;
  StagedInput& operator=(const StagedInput&) = delete;
  ~StagedInput();

  // "-" is standard input. A pipe, FIFO or socket, which gives its data only
  // once, is read to its end into an unlinked temporary file (in TMPDIR,
  // else /tmp, in bounded memory); anything else is opened where
  // it is. The copy stops at the first byte beyond the limit (for ACM data,
  // beyond the longest stream its header allows, when that is more), as no
  // reader could take such an input: "File too large". False, after the
  // error line, when the copy could not be made.
  bool Stage(const char* name);
  // Stages name and opens it in reader, named as typed (its lines say '-'
  // for a staged pipe), reading damaged ACM data as damage says. False,
  // after "Cannot open input file." on standard error, when either fails.
  bool Open(const char* name, Type type, DamageMode damage, MessageCallback messages, void* user,
            Reader& reader);

  // What the readers open.
  const char* Location() const { return location_.c_str(); }

 private:
  std::string location_;
  int64_t limit_;
  int copy_ = -1;  // the temporary file's descriptor, kept open while it is read
};

}  // namespace tonepack::internal
