/*
 * Holds the NumPy-compatible random state to recorded reference sequences and to its own stream
 * rules. The tests treat a state as a position in a stream: seeding sets it, shuffles and raw
 * draws advance it, so the order of calls decides each result. Where two paths should consume
 * equally, the next raw draws of two equally seeded states are compared. The last tests involve
 * PyTorch's default generator, which is shared, so each of them seeds before it draws.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <numeric>
#include <vector>

#include "velkor/utils/errors.h"
#include "velkor/utils/numpy_random.h"

using velkor::NumpyRandomState;

namespace {

// Each value equals its index, arange(3) being {0, 1, 2}, so a shuffled result is itself the
// permutation that was applied.
std::vector<int64_t> arange(int64_t n) {
  std::vector<int64_t> values(n);
  std::iota(values.begin(), values.end(), 0);
  return values;
}

}  // namespace

// Permutations from NumPy's legacy np.random.seed(s); np.random.shuffle(np.arange(n)).
TEST(NumpyRandomState, ShuffleMatchesNumpyLegacyVectors) {
  struct Case {
    int64_t seed;
    int64_t n;
    std::vector<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {42, 10, {8, 1, 5, 0, 7, 2, 9, 4, 3, 6}},
      {0, 7, {6, 2, 1, 3, 0, 5, 4}},
      {4294967295LL, 6, {1, 4, 5, 0, 2, 3}},
  };
  for (const Case& c : cases) {
    NumpyRandomState state(c.seed);
    std::vector<int64_t> values = arange(c.n);
    state.shuffle(values);
    EXPECT_EQ(values, c.expected) << "seed " << c.seed;
  }
}

TEST(NumpyRandomState, SecondShuffleContinuesTheStream) {
  NumpyRandomState state(42);
  std::vector<int64_t> first = arange(10);
  state.shuffle(first);
  // The state is not re-seeded here, so this expectation also depends on how many draws the
  // ten-element shuffle consumed.
  std::vector<int64_t> second = arange(5);
  state.shuffle(second);
  EXPECT_EQ(second, (std::vector<int64_t>{1, 0, 3, 4, 2}));

  // Re-seeding restarts the stream.
  state.seed(42);
  std::vector<int64_t> again = arange(10);
  state.shuffle(again);
  EXPECT_EQ(again, first);
}

TEST(NumpyRandomState, LongShuffleMatchesNumpy) {
  NumpyRandomState state(7);
  std::vector<int64_t> values = arange(1000);
  state.shuffle(values);
  EXPECT_EQ(std::vector<int64_t>(values.begin(), values.begin() + 8),
            (std::vector<int64_t>{778, 334, 271, 802, 216, 408, 812, 94}));
  // The eight leading values leave the tail unchecked. Weighting by position covers it: swapping
  // two different values changes the sum, and the unshuffled order would give 332833500.
  int64_t weighted_sum = 0;
  for (int64_t i = 0; i < 1000; ++i) weighted_sum += values[i] * i;
  EXPECT_EQ(weighted_sum, 246202311);
}

TEST(NumpyRandomState, RowShuffleMovesWholeRowsLikeTheVectorShuffle) {
  NumpyRandomState vector_state(42);
  std::vector<int64_t> permutation = arange(10);
  vector_state.shuffle(permutation);

  // Row i holds (i, 100 + i): after the shuffle row k must be the old row permutation[k].
  torch::Tensor rows = torch::stack({torch::arange(10), torch::arange(10) + 100}, 1);
  NumpyRandomState row_state(42);
  row_state.shuffle(rows);
  for (int64_t k = 0; k < 10; ++k) {
    // With permutation[0] = 8, row 0 must read (8, 108); the second column shows that a row's
    // cells moved together.
    EXPECT_EQ(rows[k][0].item<int64_t>(), permutation[k]);
    EXPECT_EQ(rows[k][1].item<int64_t>(), 100 + permutation[k]);
  }
  // Both consumed the same draws.
  EXPECT_EQ(vector_state.next_uint32(), row_state.next_uint32());
}

TEST(NumpyRandomState, ShortInputsDrawNothing) {
  NumpyRandomState reference(3);
  NumpyRandomState state(3);
  std::vector<int64_t> empty;
  std::vector<int64_t> single = {5};
  // Rows are counted along dimension 0: one_row has two elements but a single row, so it must not
  // draw.
  torch::Tensor no_rows = torch::zeros({0, 2}, torch::kInt64);
  torch::Tensor one_row = torch::ones({1, 2}, torch::kInt64);
  state.shuffle(empty);
  state.shuffle(single);
  state.shuffle(no_rows);
  state.shuffle(one_row);
  EXPECT_EQ(single, std::vector<int64_t>{5});
  // reference has drawn nothing, so equal values here mean the four shuffles left the stream at
  // its start.
  EXPECT_EQ(state.next_uint32(), reference.next_uint32());
}

TEST(NumpyRandomState, RandomIntervalStaysInRange) {
  NumpyRandomState state(1);
  // The bounds include both sides of the 32-bit limit: 0xffffffff fits in 32 bits and 0x100000000
  // does not.
  for (uint64_t max : {0ULL, 1ULL, 5ULL, 0xffffffffULL, 0x100000000ULL, 0xffffffffffffffffULL}) {
    for (int i = 0; i < 50; ++i) EXPECT_LE(state.random_interval(max), max);
  }
  EXPECT_EQ(state.random_interval(0), 0u);
}

TEST(NumpyRandomState, SeedOutsideUnsigned32BitRangeIsAValueError) {
  NumpyRandomState state(0);
  for (int64_t seed : {int64_t{-1}, int64_t{4294967296LL}}) {
    try {
      state.seed(seed);
      FAIL() << "seed " << seed << " accepted";
    } catch (const velkor::ValueError& error) {
      EXPECT_NE(std::string(error.what()).find("Seed must be between 0 and 2**32 - 1"), std::string::npos);
    }
  }
  EXPECT_THROW(velkor::seed_all_generators(-5), velkor::ValueError);
}

TEST(NumpyRandomState, SeedAllGeneratorsSeedsTorchAndTheGlobalState) {
  // Compares addresses: both calls must return the same object, or seeding it would not be seen by
  // later callers.
  EXPECT_EQ(&velkor::global_random_state(), &velkor::global_random_state());

  velkor::seed_all_generators(123);
  const torch::Tensor first_draw = torch::rand({4});
  const uint32_t first_numpy = velkor::global_random_state().next_uint32();

  velkor::seed_all_generators(123);
  EXPECT_TRUE(torch::equal(torch::rand({4}), first_draw));
  EXPECT_EQ(velkor::global_random_state().next_uint32(), first_numpy);
  EXPECT_EQ(first_numpy, NumpyRandomState(123).next_uint32());
}

// Three passes over a PyTorch 1.13 DataLoader (batch size 1, no shuffling)
// after torch.manual_seed(42), then torch.rand(4):
// [0.2565724849700928, 0.7936413288116455, 0.9407714605331421, 0.13318592309951782];
// without the passes torch.rand(4) gives 0.8822692632675171, ...
TEST(LoaderSeed, ThreeDrawsLeaveTheGeneratorWhereThreeLoaderPassesDo) {
  torch::manual_seed(42);
  for (int pass = 0; pass < 3; ++pass) velkor::draw_loader_seed();
  const torch::Tensor expected =
      torch::tensor({0.2565724849700928, 0.7936413288116455, 0.9407714605331421, 0.13318592309951782},
                    torch::kFloat);
  // Exact: the same generator outputs, converted the same way.
  EXPECT_TRUE(torch::equal(torch::rand({4}), expected));

  torch::manual_seed(42);
  EXPECT_FLOAT_EQ(torch::rand({1}).item<float>(), 0.8822692632675171f);
}
