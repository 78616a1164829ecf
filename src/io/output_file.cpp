#include "io/output_file.h"

#include <cerrno>
#include <cstring>

#include "io/sound_file.h"
#include "platform/platform.h"

namespace tonepack::internal {

namespace {

// Standard output's file, kept for the data once the program's own output
// has been sent to standard error.
int dataDescriptor = -1;

}  // namespace

bool NamesStandardOutput(const char* path) {
  if (std::strcmp(path, "-") == 0) return true;
  platform::FileStatus named, out;
  return platform::StatusOfPath(path, &named) &&
         platform::StatusOfDescriptor(platform::DescriptorOf(stdout), &out) &&
         platform::SameFile(named, out);
}

void SetStandardOutputAside() {
  if (dataDescriptor >= 0) return;
  dataDescriptor = platform::SetStandardOutputAside();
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
  if (const char* why = platform::UnusableName(outputPath)) {
    ReportError(why, outputPath);
    ReportLine("Cannot open output file.");
    return false;
  }
  if (dataDescriptor >= 0 || NamesStandardOutput(outputPath)) {
    const int fd = dataDescriptor >= 0
                       ? dataDescriptor
                       : platform::DuplicateDescriptor(platform::DescriptorOf(stdout));
    dataDescriptor = -1;
    file.reset(fd >= 0 ? platform::StreamOnDescriptor(fd, "wb") : nullptr);
    if (!file) {
      if (fd >= 0) platform::CloseDescriptor(fd);
      return ReportCannotOpen(outputPath);
    }
    return true;
  }

  const std::string resolved = platform::FollowLinks(outputPath);
  platform::FileStatus info;
  const bool exists = platform::StatusOfPath(resolved.c_str(), &info);
  if (!exists && errno != ENOENT) {
    // Any failure but "no such file yet" (a loop of links, a directory that
    // cannot be searched) is the output's own.
    return ReportCannotOpen(outputPath);
  }
  if (exists && info.kind == platform::FileKind::kRegular && !platform::Replaceable(resolved.c_str())) {
    return ReportCannotOpen(outputPath);
  }
  if (exists && info.kind != platform::FileKind::kRegular) {
    // A device or a FIFO cannot be renamed over: it takes the bytes itself.
    file.reset(platform::OpenFile(outputPath, "wb"));
    return file ? true : ReportCannotOpen(outputPath);
  }

  const size_t start = platform::NameStart(resolved);
  const std::string dir = resolved.substr(0, start);
  std::string name = resolved.substr(start);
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
    return ReportCannotOpen(start == 0   ? "."
                            : start == 1 ? resolved.substr(0, 1).c_str()
                                         : resolved.substr(0, start - 1).c_str());
  }
  if (exists) {
    // As far as the process may: only the owner or root gives a file away.
    const bool copied = platform::CopyOwnerAndMode(fd, info);
    (void)copied;
  }
  file.reset(platform::StreamOnDescriptor(fd, "wb"));
  if (!file) {
    const int saved = errno;
    platform::CloseDescriptor(fd);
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
  const auto directory = [](const std::string& p) { return p.substr(0, platform::NameStart(p)); };
  if (directory(made.path()) != directory(temporary.path())) return false;
  // The mode and owner Open gave the temporary file.
  platform::FileStatus wanted;
  if (!platform::StatusOfDescriptor(platform::DescriptorOf(file.get()), &wanted)) return false;
  const int fd = platform::OpenDescriptor(made.path().c_str(), false);
  if (fd < 0) return false;
  platform::FileStatus info;
  const bool fit = platform::StatusOfDescriptor(fd, &info) &&
                   info.kind == platform::FileKind::kRegular &&
                   platform::CopyOwnerAndMode(fd, wanted);
  platform::CloseDescriptor(fd);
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
