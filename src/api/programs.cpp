// What the library offers a program beside reading and encoding: the names
// the types are printed with, the removal of temporary files on the signals
// that end the process, and standard output kept for the data.
#include "io/output_file.h"
#include "io/temporary_file.h"
#include "tonepack/tonepack.h"

extern "C" {

const char* tonepack_type_name(tonepack_type type) {
  switch (type) {
    case TONEPACK_TYPE_AUTO:
      return "AUTO";
    case TONEPACK_TYPE_RAW8:
      return "RAW8";
    case TONEPACK_TYPE_RAW16:
      return "RAW16";
    case TONEPACK_TYPE_WAV:
      return "WAV";
    case TONEPACK_TYPE_ACM:
      return "ACM";
  }
  return "unknown type";
}

void tonepack_remove_temporary_files_on_signals(void) {
  tonepack::internal::RemoveTemporaryFilesOnSignals();
}

int tonepack_set_standard_output_aside(const char* output_path) {
  if (output_path == nullptr || !tonepack::internal::NamesStandardOutput(output_path)) return 0;
  tonepack::internal::SetStandardOutputAside();
  return 1;
}

}  // extern "C"
