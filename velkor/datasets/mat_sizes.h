#pragma once

// Sizes that .mat files declare, checked before they are believed: shared by
// the readers in the programs and by the v7.3 reader's own process, which
// links no more than HDF5.

#include <cstdint>
#include <limits>

namespace velkor {
namespace detail {

// a * b, or false on overflow.
inline bool multiply(uint64_t a, uint64_t b, uint64_t& out) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return false;
  out = a * b;
  return true;
}

// Takes one more dimension `d` into an array's element count and its largest
// stride; false when no tensor can have such dimensions. A tensor's strides
// are products of its dimensions (zeros counted as ones), held as 64-bit
// signed numbers: an empty array may not declare more than a full one could.
inline bool add_dimension(uint64_t d, uint64_t& count, uint64_t& largest_stride) {
  return multiply(count, d, count) && multiply(largest_stride, d == 0 ? 1 : d, largest_stride) &&
         largest_stride <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

// Most bytes that `compressed` bytes of zlib data can inflate to: deflate
// gives at most 1032 bytes for one. A variable declaring more is refused
// before anything is allocated for it.
inline uint64_t most_inflated_bytes(uint64_t compressed) {
  uint64_t most = 0;
  return multiply(compressed, 1032, most) ? most : std::numeric_limits<uint64_t>::max();
}

}  // namespace detail
}  // namespace velkor
