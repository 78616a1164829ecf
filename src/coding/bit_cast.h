// BitCast: the bits of one value read as another type of the same size.
// std::bit_cast where the standard library has it; elsewhere a copy of the
// bytes, which compilers make the same single move.
#pragma once

#include <cstring>
#include <type_traits>
#include <version>
#ifdef __cpp_lib_bit_cast
#include <bit>
#endif

namespace tonepack::internal {

// The byte copy itself, on every library, so that it is checked where
// std::bit_cast is there too.
template <typename To, typename From>
inline To BitCopy(const From& from) noexcept {
  static_assert(sizeof(To) == sizeof(From), "BitCopy needs types of one size");
  static_assert(std::is_trivially_copyable_v<To> && std::is_trivially_copyable_v<From>,
                "BitCopy needs trivially copyable types");
  To to;
  std::memcpy(&to, &from, sizeof to);
  return to;
}

template <typename To, typename From>
inline To BitCast(const From& from) noexcept {
#ifdef __cpp_lib_bit_cast
  return std::bit_cast<To>(from);
#else
  return BitCopy<To>(from);
#endif
}

}  // namespace tonepack::internal
