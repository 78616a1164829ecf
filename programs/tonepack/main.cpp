/*
 * Hands the process arguments to RunConverter and returns its exit status.
 */
#include "tonepack/conversion.h"

int main(int argc, char** argv) { return tonepack::internal::RunConverter(argc, argv); }
