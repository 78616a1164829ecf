/*
 * Passes the arguments to RunUnpacker, whose result becomes the exit status.
 */
#include "toneunpack/decoding.h"

int main(int argc, char** argv) { return RunUnpacker(argc, argv); }
