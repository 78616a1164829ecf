// The converters' guard against an output that would overwrite their input.
#pragma once

namespace tonepack::internal {

// False, after the lines "Error: Input and output are the same file: 'PATH'"
// and "Cannot open output file." on standard error (standard output flushed
// first), when outputPath names the file at inputLocation through any link:
// writing it would destroy the input. True otherwise, also when either
// cannot be looked at (the opens report that).
bool CheckNotSameFile(const char* inputLocation, const char* outputPath);

}  // namespace tonepack::internal
