#include "tests/support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

using namespace tonepack::internal;

extern char** environ;

namespace testing_support {

namespace {

// A write to a reader that went away must fail with EPIPE in the writing
// thread, not end the test program.
void BlockBrokenPipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WriteAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone: what it did not take is lost
    done += static_cast<size_t>(n);
  }
}

std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : set) {
      replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
    }
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

Child::Child(const Launch& launch) {
  captureOut_ = launch.outputPath.empty();
  const std::string outPath = captureOut_ ? capture_.File("out") : launch.outputPath;
  const std::string errPath = capture_.File("err");

  int feed[2] = {-1, -1};  // [0] the child's standard input, [1] the test's end
  if (launch.input == InputKind::kPipe && pipe2(feed, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (launch.input == InputKind::kSocket &&
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, feed) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (launch.input == InputKind::kFile) {
    posix_spawn_file_actions_addopen(&actions, 0, launch.inputPath.c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, feed[0], 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (!launch.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, launch.workDir.c_str());
  }

  // A runner started with, say, SIGHUP ignored must not hand that on: the
  // programs keep an ignored signal ignored. A signal to be ignored is
  // ignored here while the child starts, since a spawned child inherits that.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  std::vector<std::pair<int, struct sigaction>> restore;
  for (int s : launch.ignored) {
    sigdelset(&defaults, s);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    if (sigaction(s, &ignore, &old) == 0) restore.emplace_back(s, old);
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv{launch.program};
  std::string program = launch.program;
  if (launch.addressSpaceKib > 0) {
    program = "/bin/sh";
    argv = {"sh", "-c", "ulimit -v " + std::to_string(launch.addressSpaceKib) + " && exec \"$0\" \"$@\"",
            launch.program};
  }
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env = Environment(launch.env);
  std::vector<char*> argp = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  const int spawned =
      posix_spawn(&pid_, program.c_str(), &actions, &attributes, argp.data(), envp.data());
  for (const auto& [s, old] : restore) sigaction(s, &old, nullptr);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (feed[0] >= 0) close(feed[0]);
  if (spawned != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << launch.program << ": " << std::strerror(spawned);
    if (feed[1] >= 0) close(feed[1]);
    return;
  }
  if (feed[1] >= 0) {
    feeder_ = std::thread([fd = feed[1], bytes = launch.inputBytes] {
      BlockBrokenPipeSignal();
      WriteAll(fd, bytes);
      close(fd);
    });
  }
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Reap(0);
  }
  JoinFeeder();
}

void Child::Reap(int options) {
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    rawStatus_ = status;
  } else if (r < 0) {
    reaped_ = true;  // nothing left to wait for
    rawStatus_ = -1;
  }
}

void Child::JoinFeeder() {
  // The child has ended, so its end of the pipe is closed and the feeder's
  // writes fail rather than block.
  if (feeder_.joinable()) feeder_.join();
}

bool Child::Running() {
  Reap(WNOHANG);
  return pid_ > 0 && !reaped_;
}

Ending Child::Wait(std::chrono::milliseconds timeout) {
  Ending e;
#ifdef TONEPACK_TEST_EMULATED
  // An emulated run, side by side with others, takes many times as long.
  timeout *= 10;
#endif
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      Reap(0);
      e.hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  JoinFeeder();
  if (reaped_ && rawStatus_ != -1) {
    if (WIFEXITED(rawStatus_)) {
      e.exited = true;
      e.status = WEXITSTATUS(rawStatus_);
    } else if (WIFSIGNALED(rawStatus_)) {
      e.signal = WTERMSIG(rawStatus_);
    }
  }
  if (e.hung) e.signal = 0;  // our SIGKILL, not the program's doing
  if (captureOut_) e.out = ReadFileText(capture_.File("out"));
  e.err = ReadFileText(capture_.File("err"));
  return e;
}

Ending RunChild(const Launch& launch, std::chrono::milliseconds timeout) {
  Child child(launch);
  return child.Wait(timeout);
}

FifoWriter::FifoWriter(std::string path, Bytes bytes)
    : path_(std::move(path)), bytes_(std::move(bytes)) {
  thread_ = std::thread([this] {
    BlockBrokenPipeSignal();
    int fd;
    do {
      fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      WriteAll(fd, bytes_);
      close(fd);
    }
    done_ = true;
  });
}

FifoWriter::~FifoWriter() {
  // A writer waiting in open, or about to, is let through by a reader that
  // leaves soon after; its writes then fail.
  while (!done_) {
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fd >= 0) close(fd);
  }
  thread_.join();
}

FifoReader::FifoReader(std::string path) : path_(std::move(path)) {
  thread_ = std::thread([this] {
    int fd;
    do {
      fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      unsigned char buffer[65536];
      for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes_.insert(bytes_.end(), buffer, buffer + n);
      }
      close(fd);
    }
    done_ = true;
  });
}

FifoReader::~FifoReader() { Take(); }

Bytes FifoReader::Take() {
  if (thread_.joinable()) {
    // A reader waiting in open, or about to, is let through by a writer that
    // leaves soon after; it then reads the end.
    while (!done_) {
      const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (fd >= 0) close(fd);
    }
    thread_.join();
  }
  return bytes_;
}

Tree ListTree(const std::string& dir) {
  namespace fs = std::filesystem;
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    // Lexically: a link is listed under its own name, not its target's.
    std::string name = it->path().lexically_relative(dir).string();
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      const std::string target = "-> " + fs::read_symlink(it->path()).string();
      tree[name] = Bytes(target.begin(), target.end());
    } else if (fs::is_directory(status)) {
      tree[name + "/"] = {};
    } else if (fs::is_regular_file(status)) {
      tree[name] = ReadFileBytes(it->path().string());
    } else {
      const std::string special = "<special>";
      tree[name] = Bytes(special.begin(), special.end());
    }
  }
  return tree;
}

}  // namespace testing_support
