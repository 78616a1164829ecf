/*
 * Packs ACM test streams into bytes bit by bit, wraps them in a file header and hands out integer
 * arrays that end against a no-access page. Stream bits all go through Put; DamagedAcmFile fills
 * one AcmBits and passes its bytes to AcmFileBytes. GuardedInts has a Windows and a POSIX build
 * with the same memory layout.
 */
#include "tests/support/acm_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdlib>

using namespace tonepack::internal;

namespace testing_support {

// The running count picks both the byte and the bit within it, so fields of any width join without
// gaps: at count 6, Put(5, 3) sets bit 6, leaves bit 7 clear and sets bit 0 of a new byte.
AcmBits& AcmBits::Put(uint32_t value, int bits) {
  for (int i = 0; i < bits; ++i, ++count_) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    // Shifting a 32-bit value by 32 or more is undefined, so wider fields end in zeros instead.
    if (i < 32 && ((value >> i) & 1)) {
      bytes_.back() |= static_cast<unsigned char>(1u << (count_ % 8));
    }
  }
  return *this;
}

AcmBits& AcmBits::PutSequence(const std::string& bits) {
  for (char c : bits) {
    if (c == '0' || c == '1') Put(c == '1' ? 1 : 0, 1);
    else if (c != ' ') std::abort();
  }
  return *this;
}

Bytes AcmFileBytes(uint32_t sampleCount, int levels, int subblocks, const Bytes& stream) {
  Bytes b;
  PutLe32(b, 0x01032897);
  PutLe32(b, sampleCount);
  PutLe16(b, 2);
  PutLe16(b, 22050);
  // Levels 2 with 8 rows packs as 2 | 128 = 130; levels above 15 would spill into the rows.
  PutLe16(b, static_cast<uint32_t>(levels | (subblocks << 4)));
  b.insert(b.end(), stream.begin(), stream.end());
  return b;
}

Bytes DamagedAcmFile(uint32_t sampleCount, int damagedBlock) {
  constexpr int kColumns = 4;
  constexpr int kRows = kDamagedAcmBlock / kColumns;
  const int blocks = static_cast<int>((sampleCount + kDamagedAcmBlock - 1) / kDamagedAcmBlock);
  AcmBits bits;
  for (int b = 0; b < blocks; ++b) {
    bits.PutBlockHeader(15, 1);
    for (int j = 0; j < kColumns; ++j) {
      // Mode 16 (linear, 16 bits a value) overwritten by 30, which none uses.
      bits.PutMode(b == damagedBlock && j == 1 ? 30 : 16);
      for (int r = 0; r < kRows; ++r) {
        // Stays within -1000 to 1000, and the offset below makes it an unsigned field: block 0,
        // column 1, row 2 gives 31 - 1000 = -969, written as 31799.
        const int v = (b * 131 + j * 17 + r * 7) % 2001 - 1000;
        bits.Put(static_cast<uint32_t>(v + 32768), 16);
      }
    }
  }
  return AcmFileBytes(sampleCount, 2, kRows, bits.bytes());
}

#ifdef _WIN32

GuardedInts::GuardedInts(size_t count) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const size_t page = system.dwPageSize;
  const size_t bytes = count * sizeof(int32_t);
  const size_t dataPages = (bytes + page - 1) / page;
  mapSize_ = (dataPages + 1) * page;
  map_ = VirtualAlloc(nullptr, mapSize_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (map_ == nullptr) std::abort();
  char* guard = static_cast<char*>(map_) + dataPages * page;
  DWORD was = 0;
  if (!VirtualProtect(guard, page, PAGE_NOACCESS, &was)) std::abort();
  data_ = reinterpret_cast<int32_t*>(guard - bytes);
}

GuardedInts::~GuardedInts() { VirtualFree(map_, 0, MEM_RELEASE); }

#else

GuardedInts::GuardedInts(size_t count) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = count * sizeof(int32_t);
  const size_t dataPages = (bytes + page - 1) / page;
  mapSize_ = (dataPages + 1) * page;
  map_ = mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map_ == MAP_FAILED) std::abort();
  char* guard = static_cast<char*>(map_) + dataPages * page;
  if (mprotect(guard, page, PROT_NONE) != 0) std::abort();
  // With 4096-byte pages, 1000 values take 4000 bytes and start 96 bytes into their page, so an
  // overrun faults at once but a short underrun does not.
  data_ = reinterpret_cast<int32_t*>(guard - bytes);
}

GuardedInts::~GuardedInts() { munmap(map_, mapSize_); }

#endif

}  // namespace testing_support

namespace testing_support {

// Where two zeros share the code "0", every other code in the row starts with 1; in the remaining
// rows "0" codes a single zero.
const AcmEscapeCodeRow kAcmEscapeCodeRows[8] = {
    {17, "0", {"", "", "", "1 1 0", "1 0", "1 1 1", "", "", ""}},
    {18, "", {"", "", "", "1 0", "0", "1 1", "", "", ""}},
    {20, "0", {"", "", "1 1 0 0", "1 1 1 0", "1 0", "1 1 0 1", "1 1 1 1", "", ""}},
    {21, "", {"", "", "1 0 0", "1 1 0", "0", "1 0 1", "1 1 1", "", ""}},
    {23, "0", {"", "1 1 1 0 0", "1 1 1 1 0", "1 1 0 0", "1 0", "1 1 0 1", "1 1 1 0 1",
               "1 1 1 1 1", ""}},
    {24, "", {"", "1 1 0 0", "1 1 1 0", "1 0 0", "0", "1 0 1", "1 1 0 1", "1 1 1 1", ""}},
    {26, "0", {"1 1 0 0 0", "1 1 1 0 0", "1 1 0 1 0", "1 1 1 1 0", "1 0", "1 1 0 0 1",
               "1 1 1 0 1", "1 1 0 1 1", "1 1 1 1 1"}},
    {27, "", {"1 0 0 0", "1 1 0 0", "1 0 1 0", "1 1 1 0", "0", "1 0 0 1", "1 1 0 1",
              "1 0 1 1", "1 1 1 1"}},
};

}  // namespace testing_support
