// The header's version macros name the library it is built with: the
// string and the numbers are what tonepack_version() says.
#include <gtest/gtest.h>

#include <string>

#include "tonepack/tonepack.h"

TEST(Version, HeaderMacrosAreTheLibrarysVersion) {
  EXPECT_STREQ(tonepack_version(), TONEPACK_VERSION_STRING);
  EXPECT_EQ(tonepack_version(),
            std::to_string(TONEPACK_VERSION_MAJOR) + "." + std::to_string(TONEPACK_VERSION_MINOR));
}
