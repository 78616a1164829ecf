#include "analysis/coder.h"

#include <climits>
#include <algorithm>
#include <cstring>
#include <new>

namespace tonepack::internal {

namespace {

// Runs shorter than this cost more to set up than they save.
constexpr int32_t kMinRun = 16;
// Levels of this many nodes or more go through the scratch area, kGroup
// nodes (a cache line of values) at a time.
constexpr int32_t kWideLevel = 128;
constexpr int32_t kGroup = 16;

}  // namespace

Coder::Coder(int32_t levels, int32_t filter_length)
    : filter_length(filter_length), levels(levels) {}

Coder::~Coder() = default;

bool Coder::Init() {
  // 2^levels must stay far from overflow; the format allows no more anyway.
  if (levels < 0 || levels > kMaxLevels) return false;
  const int64_t taps = 2 * static_cast<int64_t>(filter_length) - 1;
  if (taps > INT32_MAX) return false;
  tapCount = static_cast<int32_t>(taps);
  nodeCount = (int32_t{1} << levels) - 1;
  if (!DesignFilters()) return false;
  // A design may have changed the length; Delay must still fit.
  if (filter_length < 1 || static_cast<int64_t>(filter_length) * nodeCount > INT32_MAX) {
    return false;
  }
  if (levels == 0) return true;

  const size_t bytes = ElementSize() * static_cast<size_t>(nodeCount) * static_cast<size_t>(tapCount);
  delayLines.reset(new (std::nothrow) unsigned char[bytes]);
  if (!delayLines) return false;
  nodes.reset(new (std::nothrow) FilterNode[nodeCount]);
  if (!nodes) return false;
  levelTable.reset(new (std::nothrow) FilterLevel[levels]);
  if (!levelTable) return false;
  Reset();
  return true;
}

bool Coder::Scratch(size_t values) {
  if (values <= scratchSize) return true;
  scratch.reset(new (std::nothrow) int32_t[values]);
  scratchSize = scratch ? values : 0;
  return scratch != nullptr;
}

int32_t Coder::Delay() const { return filter_length * nodeCount; }

void Coder::Reset() {
  if (levels == 0) return;
  const size_t lineBytes = ElementSize() * static_cast<size_t>(tapCount);
  std::memset(delayLines.get(), 0, lineBytes * static_cast<size_t>(nodeCount));
  for (int32_t i = 0; i < nodeCount; ++i) {
    FilterNode& node = nodes[i];
    node = FilterNode{};
    node.delayLine = delayLines.get() + lineBytes * static_cast<size_t>(i);
    node.currentSlot = node.delayLine;
  }
  FilterNode* next = nodes.get();
  for (int32_t j = 0; j < levels; ++j) {
    FilterLevel& level = levelTable[j];
    level = FilterLevel{};
    level.firstNode = next;
    level.currentNode = next;
    level.levelWidth = int32_t{1} << j;
    next += level.levelWidth;
  }
}

bool Coder::FilterRun(FilterNode*, const int32_t*, int32_t*, ptrdiff_t, int32_t) {
  return false;
}

int32_t Coder::Process(const int16_t* input, int32_t count, int32_t* output) {
  for (int32_t i = 0; i < count; ++i) output[i] = input[i];
  if (levels == 0) return count;

  const size_t size = ElementSize();
  int32_t n = count;
  for (int32_t j = 0; j < levels; ++j) {
    FilterLevel& level = levelTable[j];
    // A node's dropped values are its first filter_length, so the level's
    // stream drops a prefix: once the level's last node keeps its values,
    // every node keeps every value that follows.
    const FilterNode& lastNode = level.firstNode[level.levelWidth - 1];
    int32_t read = 0;
    int32_t write = 0;
    bool triedRuns = false;
    while (read < n) {
      if (!triedRuns && lastNode.inputCount >= filter_length) {
        triedRuns = true;
        if (ProcessLevelInRuns(&level, output, &read, &write, n)) break;
      }
      FilterNode* node = level.currentNode;
      const int32_t r = FilterStep(output[read++], node);
      if (node->inputCount >= filter_length) output[write++] = r;
      std::memset(node->currentSlot, 0, size);
      node->currentSlot += size;
      if (++node->slotIndex == tapCount) {
        node->slotIndex = 0;
        node->currentSlot = node->delayLine;
      }
      ++node->inputCount;
      node->phase ^= 1;
      if (++level.currentIndex == level.levelWidth) {
        level.currentIndex = 0;
        level.currentNode = level.firstNode;
      } else {
        ++level.currentNode;
      }
    }
    n = write;
  }
  return n;
}

bool Coder::ProcessLevelInRuns(FilterLevel* level, int32_t* output, int32_t* read,
                               int32_t* write, int32_t n) {
  const int32_t width = level->levelWidth;
  const int32_t remaining = n - *read;
  // Node by node is safe in place only when every node writes over values of
  // its own that it has already read: the gap between reading and writing must
  // be whole rounds of the level.
  if ((*read - *write) % width != 0 || remaining / width < kMinRun) return false;
  const auto nodeOf = [&](int32_t r) {
    const int32_t index = level->currentIndex + r;
    return level->firstNode + (index >= width ? index - width : index);
  };
  const auto countOf = [&](int32_t r) {
    return remaining / width + (r < remaining % width ? 1 : 0);
  };
  // A wide level's runs lie a large power of two apart, where the caches
  // keep few of them: its nodes go kGroup at a time (a cache line of values
  // a row) through a small scratch area, where their runs interleave
  // kGroup apart as they did width apart.
  const int32_t longest = countOf(0);
  if (width >= kWideLevel && width % kGroup == 0 && Scratch(static_cast<size_t>(kGroup) * longest)) {
    int32_t* rows = scratch.get();
    const int32_t* from = output + *read;
    int32_t* to = output + *write;
    const auto lanesOf = [&](int32_t i, int32_t r0) {
      return i < longest - 1 ? kGroup
                             : std::clamp(remaining - i * width - r0, int32_t{0}, kGroup);
    };
    for (int32_t r0 = 0; r0 < width; r0 += kGroup) {
      for (int32_t i = 0; i < longest; ++i) {
        std::memcpy(rows + i * kGroup, from + static_cast<ptrdiff_t>(i) * width + r0,
                    sizeof(int32_t) * static_cast<size_t>(lanesOf(i, r0)));
      }
      for (int32_t g = 0; g < kGroup; ++g) {
        if (!FilterRun(nodeOf(r0 + g), rows + g, rows + g, kGroup, countOf(r0 + g))) {
          return false;  // only ever on the first node, before any change
        }
      }
      for (int32_t i = 0; i < longest; ++i) {
        std::memcpy(to + static_cast<ptrdiff_t>(i) * width + r0, rows + i * kGroup,
                    sizeof(int32_t) * static_cast<size_t>(lanesOf(i, r0)));
      }
    }
  } else {
    for (int32_t r = 0; r < width; ++r) {
      if (!FilterRun(nodeOf(r), output + *read + r, output + *write + r, width, countOf(r))) {
        return false;  // only ever on the first node, before any change
      }
    }
  }
  level->currentIndex = (level->currentIndex + remaining % width) % width;
  level->currentNode = level->firstNode + level->currentIndex;
  *read = n;
  *write += remaining;
  return true;
}

}  // namespace tonepack::internal
