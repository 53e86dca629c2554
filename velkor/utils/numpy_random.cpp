/*
 * Produces reproducible random integers and in-place shuffles from a Mersenne Twister, and seeds
 * it together with the tensor library's generators. Both shuffles draw through random_interval,
 * which takes raw outputs from next_uint32, so the number and order of draws are part of the
 * result. An added or dropped draw changes every later permutation.
 */
#include "velkor/utils/numpy_random.h"

#include <cstring>
#include <string>

#include "velkor/utils/errors.h"

namespace velkor {

namespace {

constexpr int64_t kMaxSeed = 4294967295LL;  // 2^32 - 1

void check_seed(int64_t seed) {
  if (seed < 0 || seed > kMaxSeed) {
    throw ValueError("Seed must be between 0 and 2**32 - 1, got " + std::to_string(seed));
  }
}

}  // namespace

NumpyRandomState::NumpyRandomState() {
  std::random_device entropy;
  engine_.seed(entropy());
}

NumpyRandomState::NumpyRandomState(int64_t seed) { this->seed(seed); }

void NumpyRandomState::seed(int64_t seed) {
  // The check must precede the cast, which would wrap 2^32 to 0.
  check_seed(seed);
  engine_.seed(static_cast<std::mt19937::result_type>(seed));
}

uint32_t NumpyRandomState::next_uint32() { return static_cast<uint32_t>(engine_()); }

uint64_t NumpyRandomState::random_interval(uint64_t max) {
  // This case consumes no output of the engine.
  if (max == 0) return 0;
  // Smallest all-ones mask covering max; draws above max are rejected.
  uint64_t mask = max;
  // Each shift doubles the run of ones below the top bit: max 5 (binary 101) becomes mask 7, and
  // draws of 6 or 7 are repeated.
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  mask |= mask >> 32;
  uint64_t value;
  if (max <= 0xffffffffULL) {
    do {
      value = next_uint32() & mask;
    } while (value > max);
  } else {
    do {
      // The high half is drawn in its own statement because operand order within one expression is
      // unspecified.
      const uint64_t high = next_uint32();
      value = ((high << 32) | next_uint32()) & mask;
    } while (value > max);
  }
  return value;
}

void NumpyRandomState::shuffle(std::vector<int64_t>& values) {
  // Without the test for an empty vector, size() - 1 would wrap around to a huge index.
  for (size_t i = values.size() > 0 ? values.size() - 1 : 0; i > 0; --i) {
    const size_t j = static_cast<size_t>(random_interval(i));
    std::swap(values[i], values[j]);
  }
}

void NumpyRandomState::shuffle(torch::Tensor& rows) {
  if (rows.dim() < 1 || !rows.is_contiguous() || !rows.device().is_cpu()) {
    throw ValueError("shuffle needs a contiguous CPU tensor with at least one axis");
  }
  const int64_t n = rows.size(0);
  if (n < 2) return;
  const size_t row_bytes = static_cast<size_t>(rows.numel() / n) * rows.element_size();
  char* base = static_cast<char*>(rows.data_ptr());
  std::vector<char> buffer(row_bytes);
  for (int64_t i = n - 1; i > 0; --i) {
    const int64_t j = static_cast<int64_t>(random_interval(static_cast<uint64_t>(i)));
    // The draw has already been made, so skipping the swap leaves the random stream unchanged;
    // memcpy also must not be given overlapping rows.
    if (i == j) continue;
    std::memcpy(buffer.data(), base + j * row_bytes, row_bytes);
    std::memcpy(base + j * row_bytes, base + i * row_bytes, row_bytes);
    std::memcpy(base + i * row_bytes, buffer.data(), row_bytes);
  }
}

NumpyRandomState& global_random_state() {
  static NumpyRandomState state;
  return state;
}

void seed_all_generators(int64_t seed) {
  check_seed(seed);
  torch::manual_seed(static_cast<uint64_t>(seed));
  if (torch::cuda::is_available()) {
    // torch::manual_seed reaches the CUDA devices too; this makes it explicit.
    torch::cuda::manual_seed_all(static_cast<uint64_t>(seed));
  }
  global_random_state().seed(seed);
}

void draw_loader_seed() {
  // The same call as the loader's: random_() of an int64 scalar on the
  // default generator.
  torch::empty({}, torch::kInt64).random_();
}

}  // namespace velkor
