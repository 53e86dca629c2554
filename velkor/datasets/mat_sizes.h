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

// Most bytes that `compressed` bytes of zlib data can inflate to: deflate
// gives at most 1032 bytes for one. A variable declaring more is refused
// before anything is allocated for it.
inline uint64_t most_inflated_bytes(uint64_t compressed) {
  uint64_t most = 0;
  return multiply(compressed, 1032, most) ? most : std::numeric_limits<uint64_t>::max();
}

}  // namespace detail
}  // namespace velkor
