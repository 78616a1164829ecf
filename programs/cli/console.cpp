/*
 * Handles a command-line program's arguments, messages, progress display and exit status.
 * RunProgram wraps the whole run: it prepares the streams and arguments, calls the body, then
 * flushes standard output so that a failed write reaches the exit status. Results and the banner
 * go to standard output, while errors, warnings and progress go to standard error, so silencing
 * the former leaves the latter visible.
 */
#include "cli/console.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tonepack/tonepack.h"

namespace tonepack::internal {

namespace {

constexpr const char* kProgramVersion = "v1.0 beta";
constexpr int64_t kSecond = 1000000000;
// Redrawn at most this often, so that a fast run spends nothing on it.
constexpr int64_t kRedraw = kSecond / 10;

int64_t Now() { return platform::MonotonicNanoseconds(); }

bool FlushStandardOutput() {
  errno = 0;
  // ferror catches a write that failed earlier, which this flush alone may not report. errno can
  // then still be 0, so EIO stands in to give the message a cause.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  if (errno == 0) errno = EIO;
  PrintSystemError("standard output");
  return false;
}

// Sends whatever the program prints on standard output from now on to
// nowhere; errors, on standard error, still show.
void SilenceStandardOutput() { platform::DiscardStandardOutput(); }

}  // namespace

// The first of the two switches found wins, wherever it stands. On true the caller should end with
// *status; on false *status is untouched.
bool AnswerInfoRequest(int argc, char** argv, void (*printHelp)(const char* name), int* status) {
  for (int i = 1; i < argc; ++i) {
    const bool help = std::strcmp(argv[i], "--help") == 0;
    if (!help && std::strcmp(argv[i], "--version") != 0) continue;
    const std::string name = platform::ProgramName(argv[0]);
    if (help) {
      printHelp(name.c_str());
    } else {
      std::printf("%s %s (tonepack %s)\n", name.c_str(), kProgramVersion, TONEPACK_PROJECT_VERSION);
    }
    *status = 0;
    return true;
  }
  return false;
}

void PrintBanner(const char* title) {
  // Put as one line: some C libraries flush a stream at a printf, or at a
  // newline put alone.
  std::fputs((std::string(title) + " " + kProgramVersion + "\n").c_str(), stdout);
}

int RunProgram(int argc, char** argv, int (*body)(int argc, char** argv)) {
  platform::UseBinaryStandardStreams();
  const int status = body(argc, platform::Utf8Arguments(argc, argv));
  // The flush runs even after a failed body, but its failure only replaces a status of 0: 0
  // becomes 1, 2 stays 2.
  return FlushStandardOutput() || status != 0 ? status : 1;
}

void PrintLibraryLine(void* user, const char* line) {
  (void)user;
  std::fprintf(stderr, "%s\n", line);
}

namespace {

void PrintPrefixed(const char* prefix, const char* message, const char* detail) {
  if (detail != nullptr) {
    std::fprintf(stderr, "%s: %s: '%s'\n", prefix, message, detail);
  } else {
    std::fprintf(stderr, "%s: %s\n", prefix, message);
  }
}

}  // namespace

void PrintError(const char* message, const char* detail) { PrintPrefixed("Error", message, detail); }

void PrintWarning(const char* message, const char* detail) {
  PrintPrefixed("Warning", message, detail);
}

void PrintSystemError(const char* detail) {
  // Printing may change errno, so it is saved first and put back for the caller.
  const int saved = errno;
  PrintError(platform::ErrorText(saved), detail);
  errno = saved;
}

void PrintNoMemory() { PrintError("Cannot allocate memory", nullptr); }

// Compacts argv in place, ignoring case: {"p", "-QUIET", "a"} becomes {"p", "a", nullptr} and
// returns 2. A result below argc tells that the switch was given.
int TakeQuietSwitch(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (strcasecmp(argv[i], "-quiet") != 0) argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  return kept;
}

Progress::Progress() : terminal(platform::IsTerminal(stderr)), start(Now()) {}

void Progress::Show(double fraction) {
  if (!terminal) return;
  const int64_t now = Now();
  if (now - start < kSecond || now - lastDrawn < kRedraw) return;
  const int percent = static_cast<int>(fraction * 100);
  const int64_t seconds = (now - start) / kSecond;
  // An unchanged percentage is still redrawn once a second to keep the clock moving. At 75
  // seconds, a fraction of 0.424 shows " 42% 1:15".
  if (percent == lastPercent && drawn && now - lastDrawn < kSecond) return;
  std::fprintf(stderr, "\r%3d%% %lld:%02lld", percent, static_cast<long long>(seconds / 60),
               static_cast<long long>(seconds % 60));
  std::fflush(stderr);
  drawn = true;
  lastDrawn = now;
  lastPercent = percent;
}

void Progress::Clear() {
  if (!drawn) return;
  // Sixteen blanks cover the longest usual line, such as "100% 59:59", and the last \r leaves the
  // cursor at the start for the next message.
  std::fprintf(stderr, "\r%*s\r", 16, "");
  std::fflush(stderr);
  drawn = false;
}

void SetUpConsole(const char* outputPath, bool quiet) {
  tonepack_remove_temporary_files_on_signals();
  // Nothing has flushed standard output yet, so the banner goes aside too.
  tonepack_set_standard_output_aside(outputPath);
  if (quiet) SilenceStandardOutput();
}

}  // namespace tonepack::internal
