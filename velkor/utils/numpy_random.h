#pragma once

// NumPy's legacy global random generator (numpy.random.RandomState), so that a
// seed gives the same permutations here as np.random.seed(s); np.random.shuffle(a).

#include <cstdint>
#include <random>
#include <vector>

#include <torch/torch.h>

namespace velkor {

class NumpyRandomState {
 public:
  // Seeded from the operating system's entropy, like NumPy's unseeded global state.
  NumpyRandomState();
  // Seeded with `seed` (see seed()).
  explicit NumpyRandomState(int64_t seed);

  // Re-seeds the Mersenne Twister the way np.random.seed(int) does (init_genrand).
  // Throws ValueError for a seed outside 0 .. 2^32 - 1.
  void seed(int64_t seed);

  // Next raw 32-bit output of the Mersenne Twister.
  uint32_t next_uint32();

  // A uniform integer in [0, max], drawn the legacy way: masked rejection
  // sampling on 32-bit outputs (64-bit outputs when max needs them).
  uint64_t random_interval(uint64_t max);

  // Shuffles in place: Fisher-Yates from the last element down, as RandomState.shuffle.
  void shuffle(std::vector<int64_t>& values);

  // Shuffles the rows of a tensor in place along its first axis, as
  // RandomState.shuffle does for an n-D array. The tensor must be contiguous
  // (rows are swapped in its storage, so views of it see the new order).
  void shuffle(torch::Tensor& rows);

 private:
  std::mt19937 engine_;  // std::mt19937 is MT19937 with init_genrand seeding
};

// The one process-wide generator (NumPy's global np.random state).
NumpyRandomState& global_random_state();

// Seeds, in this order, the tensor library's CPU generator, its CUDA generators
// (when CUDA is available) and the process-wide NumPy-style generator.
// Throws ValueError for a seed outside 0 .. 2^32 - 1, before seeding anything.
void seed_all_generators(int64_t seed);

// Advances the tensor library's CPU generator the way starting a pass over a
// PyTorch DataLoader does: the loader's iterator draws one int64 base seed for
// its workers (two 32-bit outputs of the generator), even with no workers and
// no shuffling. Our training loops move each split to the device once instead
// of iterating a loader, so they call this at the start of every pass where a
// loader pass would begin; otherwise dropout masks and later initial weights
// would come from a different point of the random stream.
void draw_loader_seed();

}  // namespace velkor
