// The output file of a conversion, whose write errors are caught rather
// than lost.
#pragma once

#include <cstdio>
#include <memory>

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens path for writing in byte mode, creating or emptying it. A path that
  // names inputPath's file (through any link) is refused first: opening it
  // would empty the input before it is read. On failure prints the error
  // lines ending in "Cannot open output file." and returns false.
  bool Open(const char* path, const char* inputPath);
  std::FILE* stream() const { return file.get(); }

  // Keeps the errno of the first failed write while it still tells why;
  // call after each batch of writes.
  void CheckWrites();
  // Flushes and closes the stream. On a write error anywhere prints the
  // system's text with the path and "Cannot write output file." and returns
  // false.
  bool Close();

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file;
  const char* path = nullptr;
  int writeErrno = 0;
};
