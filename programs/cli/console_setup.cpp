// SetUpConsole, through the library's process-wide calls. A file of its own
// so that a program that sets these up through the library's internals
// (tonepack, for now) links none of it.
#include "cli/console.h"
#include "tonepack/tonepack.h"

namespace tonepack::internal {

void SetUpConsole(const char* outputPath, bool quiet) {
  tonepack_remove_temporary_files_on_signals();
  // Nothing has flushed standard output yet, so the banner goes aside too.
  tonepack_set_standard_output_aside(outputPath);
  if (quiet) SilenceStandardOutput();
}

}  // namespace tonepack::internal
