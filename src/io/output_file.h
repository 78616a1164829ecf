// The output file of a conversion. Its write errors are caught rather than
// lost, and a regular file is written under a temporary name beside it and
// renamed into place only once complete, so that a failed or interrupted run
// leaves what was there before.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "io/temporary_file.h"

namespace tonepack::internal {

// True when path names standard output: "-", or the file that standard
// output is (/dev/stdout, or a path the shell redirected it to).
bool NamesStandardOutput(const char* path);

// Keeps standard output's file for the data and sends everything the
// program prints on standard output to standard error instead, so that the
// data stream stays clean. Call before anything flushes standard output:
// what is still in its buffer goes to standard error too.
void SetStandardOutputAside();

// The system's text for errno with detail, then "Cannot open output file."
// (or "Cannot write output file."); false, for the caller to return.
bool ReportCannotOpen(const char* detail);
bool ReportCannotWrite(const char* detail);

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Unless Close succeeded: removes the temporary file, so the run leaves
  // no output.
  ~OutputFile();

  // Opens path for writing in byte mode. An empty path, which names no
  // file, is refused.
  // A regular file, or none yet, is written under a hidden temporary name
  // in the directory of the file a link names, with the mode of the file it
  // replaces, and is never opened in place: when no file can be made there,
  // Open fails naming the directory, with nothing changed. A device, a FIFO
  // or standard output is written directly. On failure prints the error
  // lines ending in "Cannot open output file." and returns false.
  bool Open(const char* path);
  std::FILE* stream() const { return file.get(); }
  // The path as the user gave it, for messages.
  const char* Path() const { return path; }

  // The hidden path (".NAME" beside the output) a search's files should be
  // named after, to lie beside the output; empty when the output is written
  // directly and they should go to the temporary directory.
  const std::string& Beside() const { return hidden; }

  // Takes a complete file already made beside the output (the best trial of
  // a levels search) as the output, in place of what was written here; it
  // gets the mode and owner the output would have, and Close renames it
  // into place, so its bytes are never copied. False, with nothing changed,
  // when the output is written directly, the file lies in another directory,
  // or the output has failed; the caller then copies the bytes itself.
  bool Adopt(TemporaryFile& made);

  // Keeps the errno of the first failed write while it still tells why;
  // call after each batch of writes.
  void CheckWrites();
  // Flushes and closes the stream and puts the file in place. On a write
  // error anywhere prints the system's text with the path and "Cannot write
  // output file.", leaves the old file as it was and returns false.
  bool Close();

 private:
  void Discard();

  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file;
  const char* path = nullptr;  // as the user gave it, for messages
  std::string target;          // the file renamed over; empty when written directly
  std::string hidden;          // ".NAME" beside target
  TemporaryFile temporary;
  bool closed = false;
  int writeErrno = 0;
};

}  // namespace tonepack::internal
