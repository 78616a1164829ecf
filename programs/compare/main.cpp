/*
 * Process entry point that returns the comparator's status as the exit code.
 */
#include "compare/comparator.h"

int main(int argc, char** argv) { return tonepack::internal::RunComparator(argc, argv); }
