// How much of an input that begins like ACM data an ACM reader can use. A
// file of its own, free of the library's state, for programs that copy a
// pipe before they read it.
#include <cstring>

#include "format/acm_format.h"
#include "tonepack/tonepack.h"

extern "C" {

int64_t tonepack_acm_largest_file(const void* bytes, size_t size) {
  using namespace tonepack::internal;
  if (bytes == nullptr || size < kAcmHeaderSize) return -1;
  unsigned char head[kAcmHeaderSize];
  std::memcpy(head, bytes, sizeof head);
  const AcmHeader header = AcmReadHeader(head);
  return header.magic == kAcmMagic ? AcmLargestFileBytes(header) : -1;
}

}  // extern "C"
