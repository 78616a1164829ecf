/*
 * Hands the command line to RunConverter and exits with its status.
 */
#include "tonepack/conversion.h"

int main(int argc, char** argv) { return RunConverter(argc, argv); }
