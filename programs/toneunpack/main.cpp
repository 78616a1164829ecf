/*
 * Hands the process arguments to RunUnpacker and returns its exit status.
 */
#include "toneunpack/decoding.h"

int main(int argc, char** argv) { return tonepack::internal::RunUnpacker(argc, argv); }
