/*
 * Hands the command line to RunComparator, whose result becomes the exit status.
 */
#include "compare/comparator.h"

int main(int argc, char** argv) { return RunComparator(argc, argv); }
