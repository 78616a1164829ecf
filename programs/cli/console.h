// What the three programs share on the console beside their own texts:
// --help and --version, the -quiet switch, and a progress line for people
// watching a terminal.
#pragma once

#include <cstdint>

namespace tonepack::internal {

// Answers the first of --help (with printHelp, given the name the program
// was run by without its directories) and --version ("NAME v1.0 beta
// (tonepack X.Y)") wherever it stands; true, with *status set, when that
// ends the run.
bool AnswerInfoRequest(int argc, char** argv, void (*printHelp)(const char* name), int* status);

// The program's first line, "TITLE v1.0 beta", on standard output. It is
// held in the stream's buffer until a converter knows its output: if that
// is standard output, the banner goes aside with the rest.
void PrintBanner(const char* title);

// What a converter sets up once its command line is read: the library's
// temporary files removed on signals, standard output kept for the data
// when the output is standard output (what it prints then goes to standard
// error), and nothing printed on standard output with -quiet.
void SetUpConsole(const char* outputPath, bool quiet);

// Runs a program's body, then ends the run: standard output flushed, a
// failure to write it reported with the system's text for "standard
// output". The body's status, or 1 for a run that did its job but could not
// say so.
int RunProgram(int argc, char** argv, int (*body)(int argc, char** argv));

// The library's message callback: each line on standard error.
void PrintLibraryLine(void* user, const char* line);
// The programs' own error lines on standard error, as the library words
// its own: "Error: message: 'detail'" ("Error: message" without a detail),
// "Warning: ...", the system's text for errno, "Cannot allocate memory".
void PrintError(const char* message, const char* detail);
void PrintWarning(const char* message, const char* detail);
void PrintSystemError(const char* detail);
void PrintNoMemory();

// Takes every "-quiet" (letter case ignored) out of the arguments, wherever
// it stands, and returns how many are left; fewer than argc means quiet.
int TakeQuietSwitch(int argc, char** argv);

// A percentage with the elapsed time, on standard error, for runs that
// take over a second, and only when standard error is a terminal; it is
// redrawn in place and erased when done, so nothing of it stays in what a
// terminal shows or a file receives.
class Progress {
 public:
  Progress();
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // fraction: the part of the work done, 0 to 1.
  void Show(double fraction);
  // Erases the line, if one was drawn.
  void Clear();

 private:
  bool terminal = false;
  bool drawn = false;
  int64_t start = 0;      // nanoseconds
  int64_t lastDrawn = 0;  // nanoseconds
  int lastPercent = -1;
};

}  // namespace tonepack::internal
