#include "io/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io/sound_file.h"

namespace tonepack::internal {

namespace {

// Standard output's file, kept for the data once the program's own output
// has been sent to standard error.
int dataDescriptor = -1;

// The file that path names after every symbolic link is followed, so that
// a link keeps pointing at the file it names once that is replaced.
std::string FollowLinks(const char* path) {
  std::string current = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info;
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    char link[PATH_MAX];
    const ssize_t n = readlink(current.c_str(), link, sizeof link);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof link)) return current;
    const std::string to(link, static_cast<size_t>(n));
    const size_t slash = current.rfind('/');
    current = to[0] == '/' || slash == std::string::npos ? to : current.substr(0, slash + 1) + to;
  }
  return current;
}

}  // namespace

bool NamesStandardOutput(const char* path) {
  if (std::strcmp(path, "-") == 0) return true;
  struct stat named, out;
  return stat(path, &named) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
         named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

void SetStandardOutputAside() {
  if (dataDescriptor >= 0) return;
  dataDescriptor = dup(STDOUT_FILENO);
  if (dataDescriptor >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
}

bool ReportCannotOpen(const char* detail) {
  ReportSystemError(detail);
  ReportLine("Cannot open output file.");
  return false;
}

bool ReportCannotWrite(const char* detail) {
  ReportSystemError(detail);
  ReportLine("Cannot write output file.");
  return false;
}

OutputFile::~OutputFile() {
  if (!closed) Discard();
}

void OutputFile::Discard() {
  file.reset();
  temporary.Remove();
}

bool OutputFile::Open(const char* outputPath) {
  path = outputPath;
  if (outputPath[0] == '\0') {
    // No file has an empty name, as open(2) would tell; left to the code
    // below, the hidden name made from it would lie in the working folder.
    errno = ENOENT;
    return ReportCannotOpen(outputPath);
  }
  if (dataDescriptor >= 0 || NamesStandardOutput(outputPath)) {
    const int fd = dataDescriptor >= 0 ? dataDescriptor : dup(STDOUT_FILENO);
    dataDescriptor = -1;
    file.reset(fd >= 0 ? fdopen(fd, "wb") : nullptr);
    if (!file) {
      if (fd >= 0) close(fd);
      return ReportCannotOpen(outputPath);
    }
    return true;
  }

  const std::string resolved = FollowLinks(outputPath);
  struct stat info;
  const bool exists = stat(resolved.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) {
    // Any failure but "no such file yet" (a loop of links, a directory that
    // cannot be searched) is the output's own.
    return ReportCannotOpen(outputPath);
  }
  if (exists && !S_ISREG(info.st_mode)) {
    // A device or a FIFO cannot be renamed over: it takes the bytes itself.
    file.reset(std::fopen(outputPath, "wb"));
    return file ? true : ReportCannotOpen(outputPath);
  }

  const size_t slash = resolved.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : resolved.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
  if (name.size() > 200) name.resize(200);  // leaves room for the suffixes
  const std::string hiddenName = dir + "." + name;
  // A new output has the mode the system gives a file made with 0666, the
  // mask taken away; one that replaces a file starts private and is given
  // that file's mode and owner below.
  const int fd = temporary.Create(hiddenName + ".XXXXXX", exists ? 0600 : 0666);
  if (fd < 0) {
    // A regular file is never written in place, where a failure would
    // destroy what it held: without a file beside it the run cannot be
    // made safe, and fails. A directory that is not there is the output's
    // own failure, named by the output.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) {
      return ReportCannotOpen(outputPath);
    }
    return ReportCannotOpen(slash == std::string::npos ? "."
                            : slash == 0              ? "/"
                                                      : resolved.substr(0, slash).c_str());
  }
  if (exists) {
    // The owner first: changing it may clear the set-id bits.
    const int owned = fchown(fd, info.st_uid, info.st_gid);
    (void)owned;  // only the owner or root may give a file away
    const int moded = fchmod(fd, info.st_mode & 07777);
    (void)moded;
  }
  file.reset(fdopen(fd, "wb"));
  if (!file) {
    const int saved = errno;
    close(fd);
    temporary.Remove();
    errno = saved;
    return ReportCannotOpen(outputPath);
  }
  target = resolved;
  hidden = hiddenName;
  return true;
}

bool OutputFile::Adopt(TemporaryFile& made) {
  if (!file || !temporary.exists() || !made.exists() || writeErrno != 0) return false;
  const auto directory = [](const std::string& p) { return p.substr(0, p.rfind('/') + 1); };
  if (directory(made.path()) != directory(temporary.path())) return false;
  // The mode and owner Open gave the temporary file.
  struct stat wanted;
  if (fstat(fileno(file.get()), &wanted) != 0) return false;
  const int fd = open(made.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool fit = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (fit && (info.st_uid != wanted.st_uid || info.st_gid != wanted.st_gid)) {
    fit = fchown(fd, wanted.st_uid, wanted.st_gid) == 0;
  }
  fit = fit && fchmod(fd, wanted.st_mode & 07777) == 0;
  close(fd);
  // Renamed over the temporary file, whose name Close puts in place; the
  // stream then holds a file no name leads to.
  if (!fit || !made.RenameTo(temporary.path().c_str())) return false;
  file.reset();
  return true;
}

void OutputFile::CheckWrites() {
  if (writeErrno == 0 && file && std::ferror(file.get())) writeErrno = errno != 0 ? errno : EIO;
}

bool OutputFile::Close() {
  if (closed) return writeErrno == 0;
  if (file) {
    CheckWrites();
    errno = 0;
    if (std::fflush(file.get()) != 0) CheckWrites();
    errno = 0;
    if (std::fclose(file.release()) != 0 && writeErrno == 0) writeErrno = errno != 0 ? errno : EIO;
  }
  if (writeErrno == 0 && temporary.exists() && !temporary.RenameTo(target.c_str())) {
    writeErrno = errno != 0 ? errno : EIO;
  }
  if (writeErrno == 0) {
    closed = true;
    return true;
  }
  Discard();
  closed = true;
  errno = writeErrno;
  std::fflush(stdout);
  return ReportCannotWrite(path);
}

}  // namespace tonepack::internal
