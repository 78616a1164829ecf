// The comparator: reads two sound files side by side and prints how far
// they differ, as the library's comparison measures it.
#pragma once


namespace tonepack::internal {

// Prints the usage text to standard output.
void PrintComparatorUsage();
// Prints the --help text, naming the program name (compare, or the name it
// was installed by).
void PrintComparatorHelp(const char* name);

// The whole program: banner, command line, comparison, results.
// Returns the exit status: 0 after the results, 1 when a file cannot be
// opened, 2 after the usage text.
int RunComparator(int argc, char** argv);

}  // namespace tonepack::internal
