// A caller's source that gives its bytes once, in order, as a pipe does:
// no seek, no size.
#pragma once

#include <algorithm>
#include <cstring>

#include "tests/support/test_support.h"
#include "tonepack/tonepack.h"

namespace testing_support {

struct PipeSource {
  Bytes bytes;
  size_t at = 0;
};

inline const tonepack_io kPipeIo = {
    [](void* user, void* buffer, size_t size) -> size_t {
      auto* p = static_cast<PipeSource*>(user);
      const size_t n = std::min(size, p->bytes.size() - p->at);
      std::memcpy(buffer, p->bytes.data() + p->at, n);
      p->at += n;
      return n;
    },
    nullptr, nullptr};

}  // namespace testing_support
