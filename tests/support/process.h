// Running the built programs with their standard streams where a test puts
// them (a file, a device, a pipe or socket the test writes), without waiting,
// so that a test can watch or signal a run; and listing a directory tree so
// that "it holds what it held before" is one comparison.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

using namespace tonepack::internal;

namespace testing_support {

// Where a child's standard input comes from.
enum class InputKind {
  kFile,    // Launch::inputPath, opened for reading
  kPipe,    // a pipe that a thread fills with Launch::inputBytes, then closes
  kSocket,  // a connected stream socket, filled and closed the same way
};

struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::string workDir;  // empty: the test's own
  InputKind input = InputKind::kFile;
  std::string inputPath = "/dev/null";
  Bytes inputBytes;
  // Standard output: this path opened for writing (created, truncated), such
  // as a file, /dev/full or a FIFO; empty: captured into Ending::out.
  std::string outputPath;
  // Set in the child's environment over the test's own.
  std::vector<std::pair<std::string, std::string>> env;
  // Signals the child starts with ignored, as under nohup; the others it
  // starts with at their default action.
  std::vector<int> ignored;
  // Above 0: the child's address space is limited to this many KiB (the
  // program is started through the shell's ulimit -v).
  long addressSpaceKib = 0;
};

// How a child ended.
struct Ending {
  bool exited = false;  // by exit: status holds its exit status
  int status = -1;
  int signal = 0;     // the signal that ended it, when it did not exit
  bool hung = false;  // still running at the timeout: it was killed with SIGKILL
  std::string out;    // standard output, when captured
  std::string err;    // standard error
};

class Child {
 public:
  // Starts the program (a failure to start is a test failure; pid() is then
  // -1). The child starts with the default action for every signal not in
  // Launch::ignored and none blocked, whatever the test runner inherited.
  explicit Child(const Launch& launch);
  // Kills the child if it still runs, and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // False once the child has ended (it is then reaped, its status kept).
  bool Running();
  // Waits up to timeout for the end; past it, kills the child with SIGKILL
  // and reports a hang. Collects the captured streams.
  Ending Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void Reap(int options);
  void JoinFeeder();

  TempDir capture_;
  bool captureOut_ = false;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int rawStatus_ = 0;
  std::thread feeder_;
};

// Starts a child and waits for it.
Ending RunChild(const Launch& launch, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Writes bytes into the FIFO at path from a thread: opens it for writing
// (which waits for a reader), writes everything, closes. Destroy it only
// after the reading child has ended: then a writer still waiting for a
// reader is released and joined.
class FifoWriter {
 public:
  FifoWriter(std::string path, Bytes bytes);
  ~FifoWriter();
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

 private:
  std::string path_;
  Bytes bytes_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Reads the FIFO at path from a thread until its writers close it.
class FifoReader {
 public:
  explicit FifoReader(std::string path);
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // Call after the writing child has ended: releases a reader still waiting
  // for a writer, joins it and returns what it read.
  Bytes Take();

 private:
  std::string path_;
  Bytes bytes_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Every entry under dir, by its path relative to dir: a regular file's
// bytes, "-> TARGET" for a symbolic link (not followed), nothing for a
// directory (its name ends in '/'), "<special>" for anything else.
using Tree = std::map<std::string, Bytes>;
Tree ListTree(const std::string& dir);


}  // namespace testing_support
