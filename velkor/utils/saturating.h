#pragma once

// Sums and products of non-negative sizes that stop at INT64_MAX instead of
// wrapping, so that absurd sizes (from options or files) give a huge count
// or byte estimate, never a small one.

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace velkor {

inline int64_t saturating_sum(std::initializer_list<int64_t> terms) {
  int64_t total = 0;
  for (int64_t t : terms)
    if (__builtin_add_overflow(total, t, &total)) return std::numeric_limits<int64_t>::max();
  return total;
}

inline int64_t saturating_product(std::initializer_list<int64_t> factors) {
  int64_t total = 1;
  for (int64_t f : factors)
    if (__builtin_mul_overflow(total, f, &total)) return std::numeric_limits<int64_t>::max();
  return total;
}

}  // namespace velkor
