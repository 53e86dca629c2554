// Class tree: class means, continuum removal, SAM matrix, split rules, depth
// modes and printed output.

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/test_helpers.h"
#include "velkor/datasets/lindquay.h"
#include "velkor/utils/errors.h"
#include "velkor/vuze/orthane.h"

namespace velkor {
namespace {

// Rounded to float because the SAM matrices are float32 and the tests compare entries with this
// value exactly.
const float kHalfPi = static_cast<float>(M_PI / 2);

// SAM matrix (K, K) from an explicit list of symmetric entries; all others 0.
torch::Tensor sam_from_entries(int64_t num_classes,
                               const std::vector<std::tuple<int64_t, int64_t, float>>& entries,
                               float fill = 0.0f) {
  // The order of writes matters: the fill comes first, then the zeros for class 0 and the
  // diagonal, and the explicit entries last so that they override the fill. With 5 classes, entry
  // {1, 3, 0.5} and fill 0.1, m[1][3] and m[3][1] are 0.5, m[1][2] is 0.1 and m[0][2] is 0.
  torch::Tensor m = torch::full({num_classes, num_classes}, fill, torch::kFloat);
  m[0].zero_();
  m.select(1, 0).zero_();
  m.fill_diagonal_(0.0);
  for (const auto& [i, j, d] : entries) {
    m[i][j] = d;
    m[j][i] = d;
  }
  return m;
}

// SAM matrix whose angle between classes i and j is |x_i - x_j|.
torch::Tensor sam_from_positions(const std::vector<double>& x) {
  // One more than the number of positions, because class ids index the matrix directly and row and
  // column 0 stay zero. Positions {0, 1, 9, 10} give a 5 x 5 matrix with m[1][4] = 10 and m[2][3]
  // = 8, so the values need not be real angles.
  const int64_t k = static_cast<int64_t>(x.size()) + 1;
  torch::Tensor m = torch::zeros({k, k}, torch::kFloat);
  for (int64_t i = 1; i < k; ++i)
    for (int64_t j = 1; j < k; ++j) m[i][j] = static_cast<float>(std::abs(x[i - 1] - x[j - 1]));
  return m;
}

// Both ends are included: range_classes(1, 3) is {1, 2, 3}. If first is above last, the result is
// empty.
std::vector<int64_t> range_classes(int64_t first, int64_t last) {
  std::vector<int64_t> out;
  for (int64_t c = first; c <= last; ++c) out.push_back(c);
  return out;
}

// Returns the largest depth stored in a leaf, not a count of levels below node, so a tree built
// with a non-zero starting depth reports that offset too. An internal node must have both
// children, since both are dereferenced.
int64_t deepest(const TreeNode& node) {
  if (node.is_leaf()) return node.depth;
  return std::max(deepest(*node.left), deepest(*node.right));
}

// Checks the tree invariants: both children or none, internal nodes hold 3+
// classes split into two non-empty disjoint parts, depths count from the root.
void expect_invariants(const TreeNode& node) {
  // A fatal assertion, since the code below dereferences both children once one is known to exist.
  // It leaves this call only; the caller carries on.
  ASSERT_EQ(static_cast<bool>(node.left), static_cast<bool>(node.right));
  if (node.is_leaf()) return;
  EXPECT_GE(node.classes.size(), 3u);
  EXPECT_EQ(node.left->depth, node.depth + 1);
  EXPECT_EQ(node.right->depth, node.depth + 1);
  // A split may reorder classes, so parent and children are compared as sorted lists. With
  // distinct ids in the parent, equality also rules out a class that is lost or present on both
  // sides.
  std::vector<int64_t> joined = node.left->classes;
  joined.insert(joined.end(), node.right->classes.begin(), node.right->classes.end());
  std::vector<int64_t> parent = node.classes;
  std::sort(joined.begin(), joined.end());
  std::sort(parent.begin(), parent.end());
  EXPECT_EQ(joined, parent);
  // The equality above would still accept {1, 2, 3} split into {1, 2, 3} and nothing, hence the
  // separate checks for empty sides.
  EXPECT_FALSE(node.left->classes.empty());
  EXPECT_FALSE(node.right->classes.empty());
  expect_invariants(*node.left);
  expect_invariants(*node.right);
}

using testing::tree_node;

// ---------------------------------------------------------------------------
// Class means, continuum removal, angles.

TEST(ClassMeans, AveragesEachClassAndLeavesClassZeroAndEmptyClassesZero) {
  // 2 bands, 2 x 3 pixels; class 3 has no pixel, label 9 is out of range.
  torch::Tensor labels = torch::tensor({{0, 1, 1}, {2, 9, 0}}, torch::kLong);
  // Band 0 holds 0 to 5 and band 1 holds 6 to 11 in pixel order. Class 1 owns pixels 1 and 2,
  // giving (1 + 2) / 2 = 1.5 and (7 + 8) / 2 = 7.5; class 2 owns pixel 3, giving 3 and 9.
  torch::Tensor data = torch::arange(12, torch::kDouble).reshape({2, 2, 3});
  torch::Tensor means = compute_class_means(data, labels, 4);
  ASSERT_EQ(means.sizes(), (std::vector<int64_t>{4, 2}));
  EXPECT_EQ(means.scalar_type(), torch::kFloat);
  torch::Tensor expected = torch::tensor({{0.0f, 0.0f}, {1.5f, 7.5f}, {3.0f, 9.0f}, {0.0f, 0.0f}});
  EXPECT_TRUE(torch::equal(means, expected)) << means;
  // A float32 cube gives the same means.
  EXPECT_TRUE(torch::allclose(compute_class_means(data.to(torch::kFloat), labels, 4), expected));
  // Five labels for six pixels: a length mismatch must be reported, not read past or cut short.
  EXPECT_THROW(compute_class_means(data, labels.reshape({-1}).slice(0, 0, 5), 4), ValueError);
}

TEST(ContinuumRemoval, DividesByTheLineFromMinimumToMaximum) {
  struct Case {
    const char* name;
    std::vector<double> spectrum;
    std::vector<double> expected;
  };
  // The line runs from the spectrum's minimum at the first band to its maximum at the last,
  // wherever those values occur, and 1e-8 is added to it before dividing. For {-1, 1, 0} the line
  // is -1, 0, 1, so the middle band becomes 1 / 1e-8, a very large but finite value.
  const std::vector<Case> cases = {
      {"flat", {2.0, 2.0, 2.0}, {2.0 / (2.0 + 1e-8), 2.0 / (2.0 + 1e-8), 2.0 / (2.0 + 1e-8)}},
      {"zero", {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
      // Falls from 4 to 1, yet the continuum rises from 1 (band 0) to 4 (band 2).
      {"falling", {4.0, 2.0, 1.0}, {4.0 / (1.0 + 1e-8), 2.0 / (2.5 + 1e-8), 1.0 / (4.0 + 1e-8)}},
      {"single band", {3.0}, {3.0 / (3.0 + 1e-8)}},
      {"negative values pass unclamped", {-1.0, 1.0, 0.0}, {-1.0 / (-1.0 + 1e-8), 1.0 / 1e-8, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function works on rows of spectra, so a single spectrum needs a leading dimension of 1.
    torch::Tensor in = torch::tensor(c.spectrum, torch::kDouble).unsqueeze(0);
    torch::Tensor out = ostravel_numpy(in);
    EXPECT_EQ(out.scalar_type(), torch::kDouble);
    // The absolute tolerance is 0, so the check is relative: expected zeros must be matched
    // exactly, while the large 1 / 1e-8 value still gets a fitting margin.
    EXPECT_TRUE(torch::allclose(out[0], torch::tensor(c.expected, torch::kDouble), 1e-12, 0)) << out;
    torch::Tensor out32 = ostravel_numpy(in.to(torch::kFloat));
    EXPECT_EQ(out32.scalar_type(), torch::kFloat);
    EXPECT_TRUE(torch::allclose(out32[0], torch::tensor(c.expected, torch::kFloat), 1e-6, 0));
  }
  torch::Tensor empty = ostravel_numpy(torch::zeros({0, 5}, torch::kFloat));
  EXPECT_EQ(empty.sizes(), (std::vector<int64_t>{0, 5}));
  torch::Tensor input = torch::tensor({{1.0f, 3.0f}});
  // The result is dropped on purpose; the call is made to see whether the input keeps its values.
  ostravel_numpy(input);
  EXPECT_TRUE(torch::equal(input, torch::tensor({{1.0f, 3.0f}}))) << "input modified";
}

TEST(SpectralAngle, CoversTheRangeZeroToPi) {
  struct Case {
    const char* name;
    std::vector<double> a, b;
    double expected;
  };
  // A zero spectrum has no direction and its cosine would be 0 / 0; the expected result is the
  // angle of cosine 0, a right angle.
  const std::vector<Case> cases = {
      {"same direction", {1, 2, 3}, {2, 4, 6}, 0.0},
      {"opposite", {1, 2, 3}, {-1, -2, -3}, M_PI},
      {"orthogonal", {1, 0, 0}, {0, 5, 0}, M_PI / 2},
      {"zero spectrum", {0, 0, 0}, {1, 2, 3}, M_PI / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double angle = sam_distance(torch::tensor(c.a), torch::tensor(c.b));
    // The arccosine is steep near 0 and pi: a cosine off by 1e-9 already moves the angle by about
    // 4.5e-5, so the tolerance is much wider than the rounding error of the inputs.
    EXPECT_NEAR(angle, c.expected, 1e-4);
    // A cosine rounded past 1 or -1 would give NaN, which fails these comparisons as well.
    EXPECT_GE(angle, 0.0);
    EXPECT_LE(angle, M_PI);
  }
  EXPECT_THROW(sam_distance(torch::ones({3}), torch::ones({4})), ValueError);
}

TEST(SamMatrix, SymmetricWithZeroDiagonalAndZeroRowsAtHalfPi) {
  // Row 0 is an ordinary spectrum for this function; the special role of class 0 is added by the
  // tree builder. Rows 0 and 2 are 45 degrees apart, and rows 1 and 3 are zero.
  torch::Tensor means = torch::tensor({{1.0f, 0.0f}, {0.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 0.0f}});
  torch::Tensor m = compute_sam_matrix(means);
  ASSERT_EQ(m.scalar_type(), torch::kFloat);
  ASSERT_EQ(m.sizes(), (std::vector<int64_t>{4, 4}));
  EXPECT_TRUE(torch::equal(m, m.t()));
  EXPECT_TRUE(torch::equal(m.diagonal(), torch::zeros({4})));  // zero rows included
  EXPECT_EQ(m[1][0].item<float>(), kHalfPi);
  EXPECT_EQ(m[1][3].item<float>(), kHalfPi);  // two zero rows
  EXPECT_NEAR(m[0][2].item<float>(), M_PI / 4, 1e-6);
  EXPECT_EQ(compute_sam_matrix(torch::ones({1, 3})).sizes(), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(compute_sam_matrix(torch::ones({1, 3})).item<float>(), 0.0f);
  EXPECT_EQ(compute_sam_matrix(torch::zeros({0, 3})).sizes(), (std::vector<int64_t>{0, 0}));
}

// ---------------------------------------------------------------------------
// Split rules.

TEST(SpectralBalancedSplit, SeedsTiesAndRebalancing) {
  // Pairs (1,3) and (2,4) share the largest angle; (1,3) comes first in the
  // scan. Classes 2 and 4 are equally far from both seeds and join group_a.
  const torch::Tensor tied = sam_from_entries(5, {{1, 3, 0.5f}, {2, 4, 0.5f}}, 0.1f);
  // Seeds 1 and 4; class 2 near 1, class 3 near 4.
  const torch::Tensor line = sam_from_positions({0, 1, 9, 10});
  struct Case {
    const char* name;
    torch::Tensor sam;
    PixelCounts counts;
    std::vector<int64_t> a, b;
  };
  // With tied, the seeds are 1 and 3 and the groups start as {1, 2, 4} and {3}. Equal counts weigh
  // 300 to 100, exactly 3:1, so nothing moves. Raising class 4 to 500 makes it 700 to 100, and
  // class 4 changes sides. With line, the groups start as {1, 2} and {4, 3}, the seed first;
  // counts of 20 against 1010 then send class 3 over.
  const std::vector<Case> cases = {
      {"exactly 3:1 does not rebalance", tied, {{1, 100}, {2, 100}, {3, 100}, {4, 100}}, {1, 2, 4}, {3}},
      {"biggest non-seed moves to the end of the lighter group", tied,
       {{1, 100}, {2, 100}, {3, 100}, {4, 500}}, {1, 2}, {3, 4}},
      {"biggest is the seed: nothing moves", tied, {{1, 500}, {2, 100}, {3, 100}, {4, 100}}, {1, 2, 4}, {3}},
      {"seed ties for the biggest: nothing moves", tied, {{1, 300}, {2, 300}, {3, 10}, {4, 10}}, {1, 2, 4}, {3}},
      {"heavier group_b gives its biggest to group_a", line, {{1, 10}, {2, 10}, {3, 1000}, {4, 10}}, {1, 2, 3}, {4}},
      {"missing ids count as 0", line, {{3, 1000}}, {1, 2, 3}, {4}},
      {"balanced", line, {{1, 10}, {2, 10}, {3, 10}, {4, 10}}, {1, 2}, {4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = spectral_balanced_split({1, 2, 3, 4}, c.counts, c.sam);
    // List order is part of the contract: a seed leads its group and a moved class is appended.
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
  }
  // Fewer than two classes cannot supply two seeds, so a lone class goes to the first group and an
  // empty list gives two empty groups.
  auto [one_a, one_b] = spectral_balanced_split({5}, {}, line);
  EXPECT_EQ(one_a, std::vector<int64_t>{5});
  EXPECT_TRUE(one_b.empty());
  auto [none_a, none_b] = spectral_balanced_split({}, {}, line);
  EXPECT_TRUE(none_a.empty() && none_b.empty());
}

// ---------------------------------------------------------------------------
// Leaf rules and depth modes.

struct TreeCase {
  const char* name;
  DepthMode mode;
  int64_t expected_deepest;
};

TEST(BuildTree, DepthModes) {
  // Classes at positions 2^c: every split peels off the last class, so the
  // unrestricted tree is a chain of depth K - 2.
  const int64_t k = 8;
  std::vector<double> x;
  // Positions double from 0.02 to 2.56. The seeds are classes 1 and 8, and class 7 at 1.28 is 1.26
  // from the first but 1.28 from the last, so it stays with class 1. The same holds after each
  // later split.
  for (int64_t c = 1; c <= k; ++c) x.push_back(0.01 * std::pow(2.0, c));
  const torch::Tensor sam = sam_from_positions(x);
  PixelCounts counts;
  // Equal counts keep rebalancing from breaking the chain: 700 against 100 pixels exceeds 3:1, but
  // seed class 1 ties for the biggest, so nothing moves.
  for (int64_t c = 1; c <= k; ++c) counts[c] = 100;
  const std::vector<int64_t> classes = range_classes(1, k);

  // The unrestricted chain has 8 classes at depth 0 and loses one per level; the 3 classes at
  // depth 5 split into leaves at depth 6, which is k - 2. A negative limit acts like 0 and leaves
  // the root unsplit.
  const std::vector<TreeCase> cases = {
      {"full", std::string("full"), k - 2},
      {"auto stops at depth 3", std::string("auto"), 3},
      {"whole number 2", int64_t{2}, 2},
      {"whole number 1", int64_t{1}, 1},
      {"whole number 0", int64_t{0}, 0},
      {"negative whole number", int64_t{-1}, 0},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TreeNode root = build_tree(classes, counts, sam, c.mode);
    expect_invariants(root);
    EXPECT_EQ(deepest(root), c.expected_deepest);
    // max_depth is accepted and changes nothing.
    EXPECT_EQ(build_tree(classes, counts, sam, c.mode, int64_t{1}), root);
  }
  TreeNode full = build_tree(classes, counts, sam, std::string("full"));
  EXPECT_EQ(full.left->classes, range_classes(1, k - 1));
  EXPECT_EQ(full.right->classes, std::vector<int64_t>{k});
}

TEST(BuildTree, UnknownDepthTextFailsAtTheFirstNodeReachingTheDepthRule) {
  const torch::Tensor sam = sam_from_positions({0, 1, 9, 10});
  const PixelCounts counts{{1, 50}, {2, 50}, {3, 50}, {4, 50}};
  // Letter case, a sign, a leading blank and a decimal point each make the text unusable; the text
  // "-1" is not treated like the number -1.
  for (const char* text : {"Auto", "-1", " 3", "2.5"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(build_tree({1, 2, 3, 4}, counts, sam, std::string(text)), TypeError);
    // A root that is a leaf by class count or pixel count never gets there.
    EXPECT_TRUE(build_tree({1, 2}, counts, sam, std::string(text)).is_leaf());
    EXPECT_TRUE(build_tree({1, 2, 3, 4}, {{1, 50}, {2, 9}, {3, 50}, {4, 50}}, sam, std::string(text))
                    .is_leaf());
  }
}

TEST(BuildTree, LeafRules) {
  const torch::Tensor far = sam_from_positions({0, 1, 9, 10});
  const torch::Tensor close = sam_from_entries(5, {}, 0.01f);  // mean angle below 0.05
  const torch::Tensor zero = torch::zeros({5, 5});
  const PixelCounts enough{{1, 50}, {2, 50}, {3, 50}, {4, 50}};
  struct Case {
    const char* name;
    std::vector<int64_t> classes;
    PixelCounts counts;
    torch::Tensor sam;
    DepthMode mode;
    int64_t depth;
    bool leaf;
  };
  // One class short of pixels makes the whole node a leaf, whether its count is 9, 0 or has no
  // key. The two auto cases at depths 2 and 3 mark the boundary: depth 2 may still split, depth 3
  // may not.
  const std::vector<Case> cases = {
      {"two classes", {1, 2}, enough, far, std::string("full"), 0, true},
      {"class below min_pixels", {1, 2, 3, 4}, {{1, 50}, {2, 9}, {3, 50}, {4, 50}}, far, std::string("full"), 0, true},
      {"class without pixels (no key)", {1, 2, 3, 4}, {{1, 50}, {2, 50}, {3, 50}}, far, std::string("full"), 0, true},
      {"class with count 0", {1, 2, 3, 4}, {{1, 50}, {2, 0}, {3, 50}, {4, 50}}, far, int64_t{5}, 0, true},
      {"auto: similar classes", {1, 2, 3, 4}, enough, close, std::string("auto"), 0, true},
      {"auto: all angles zero", {1, 2, 3, 4}, enough, zero, std::string("auto"), 0, true},
      {"auto: depth 3", {1, 2, 3, 4}, enough, far, std::string("auto"), 3, true},
      {"auto: depth 2 splits", {1, 2, 3, 4}, enough, far, std::string("auto"), 2, false},
      {"full ignores the threshold", {1, 2, 3, 4}, enough, close, std::string("full"), 0, false},
      {"full ignores depth", {1, 2, 3, 4}, enough, far, std::string("full"), 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trailing arguments are the minimum pixel count 10, the angle threshold 0.05 and the
    // starting depth. Setting the depth directly tests the depth rule without building the levels
    // above.
    TreeNode node = build_tree(c.classes, c.counts, c.sam, c.mode, std::nullopt, 10, 0.05, c.depth);
    EXPECT_EQ(node.is_leaf(), c.leaf);
    EXPECT_EQ(node.classes, c.classes);
    EXPECT_EQ(node.depth, c.depth);
    expect_invariants(node);
  }
  // Three classes split into children of one and two classes, both leaves.
  TreeNode three = build_tree({1, 2, 4}, enough, far, std::string("full"));
  ASSERT_FALSE(three.is_leaf());
  EXPECT_EQ(three.left->classes, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(three.right->classes, std::vector<int64_t>{4});
  EXPECT_TRUE(three.left->is_leaf() && three.right->is_leaf());
}

// ---------------------------------------------------------------------------
// The builder end to end, printing, stored form.

TEST(BuildVuzeTree, PrintsCountsAndReturnsMatrixAndMeans) {
  // Four classes on a 4 x 5 image, 3 bands, spectra far apart; class 5 has no pixel.
  torch::Tensor labels = torch::tensor({{1, 1, 1, 2, 2}, {2, 3, 3, 3, 4}, {4, 4, 0, 0, 0}, {1, 2, 3, 4, 0}},
                                       torch::kLong);
  // Indexed by label, with an all-zero spectrum for label 0. Each pixel copies its class spectrum,
  // so a class mean equals that spectrum.
  const std::vector<std::vector<float>> spectra = {
      {0, 0, 0}, {1, 5, 9}, {9, 5, 1}, {5, 9, 1}, {2, 2, 8}};
  torch::Tensor data = torch::zeros({3, 4, 5});
  for (int64_t r = 0; r < 4; ++r)
    for (int64_t w = 0; w < 5; ++w)
      for (int64_t b = 0; b < 3; ++b) data[b][r][w] = spectra[labels[r][w].item<int64_t>()][b];

  ::testing::internal::CaptureStdout();
  // The 6 includes class 0, so five classes enter the tree. The last argument lowers the pixel
  // minimum to 1, so the four-pixel classes pass and class 5 alone forces the leaf.
  auto [root, sam, means] = build_vuze_tree(data, labels, 6, std::string("full"), std::nullopt, 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Building VUZE tree for 5 classes\nPixel counts: {1: 4, 2: 4, 3: 4, 4: 4, 5: 0}\n");
  EXPECT_TRUE(root.is_leaf()) << "class 5 has no pixel";
  EXPECT_EQ(root.classes, range_classes(1, 5));
  ASSERT_EQ(sam.sizes(), (std::vector<int64_t>{6, 6}));
  EXPECT_EQ(sam.scalar_type(), torch::kFloat);
  EXPECT_TRUE(torch::equal(sam[0], torch::zeros({6})));
  EXPECT_TRUE(torch::equal(sam.select(1, 0), torch::zeros({6})));
  // Class 5 has a zero mean, which continuum removal keeps at zero, so its angle to the others is
  // half pi. Row and column 0 are plain zeros instead.
  EXPECT_EQ(sam[5][1].item<float>(), kHalfPi);
  EXPECT_TRUE(torch::equal(means, compute_class_means(data, labels, 6)));
  // Rebuilds the block step by step: drop the class 0 row, remove the continuum, then compute
  // angles. The returned means are those from before continuum removal.
  const torch::Tensor expected_block = compute_sam_matrix(ostravel_numpy(means.slice(0, 1)));
  EXPECT_TRUE(torch::equal(sam.slice(0, 1).slice(1, 1), expected_block));

  // Without the empty class the root splits.
  ::testing::internal::CaptureStdout();
  auto [split_root, unused_sam, unused_means] =
      build_vuze_tree(data, labels, 5, std::string("full"), std::nullopt, 1);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(split_root.is_leaf());
  expect_invariants(split_root);

  ::testing::internal::CaptureStdout();
  // Just class 0 is left, so the tree has no classes, yet the matrix keeps its 1 x 1 shape.
  auto [tiny, tiny_sam, tiny_means] = build_vuze_tree(data, labels, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Building VUZE tree for 0 classes\nPixel counts: {}\n");
  EXPECT_TRUE(tiny.classes.empty() && tiny.is_leaf());
  EXPECT_EQ(tiny_sam.sizes(), (std::vector<int64_t>{1, 1}));
}

TEST(PrintTree, WorkedExampleIsByteExact) {
  // The list {4, 2, 5} is unsorted so that the expected text shows classes printed in stored
  // order.
  auto right = tree_node({4, 2, 5}, 1, tree_node({4}, 2), tree_node({2, 5}, 2));
  auto root = tree_node({1, 2, 3, 4, 5}, 0, tree_node({1, 3}, 1), right);
  ::testing::internal::CaptureStdout();
  // Each tree level adds four spaces and the branch lines sit halfway between, so nodes start at
  // columns 0, 4 and 8.
  print_tree(*root);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Node (depth 0): classes [1, 2, 3, 4, 5]\n"
            "  ├── LEFT:\n"
            "    Node (depth 1): classes [1, 3]\n"
            "  └── RIGHT:\n"
            "    Node (depth 1): classes [4, 2, 5]\n"
            "      ├── LEFT:\n"
            "        Node (depth 2): classes [4]\n"
            "      └── RIGHT:\n"
            "        Node (depth 2): classes [2, 5]\n");
  ::testing::internal::CaptureStdout();
  // The second argument is an indent in steps of two spaces and is independent of the node's
  // depth: 1 puts the node at column 2 and its children at column 6.
  print_tree(*tree_node({1, 3}, 1, tree_node({1}, 2), tree_node({3}, 2)), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  Node (depth 1): classes [1, 3]\n"
            "    ├── LEFT:\n"
            "      Node (depth 2): classes [1]\n"
            "    └── RIGHT:\n"
            "      Node (depth 2): classes [3]\n");
}

// ---------------------------------------------------------------------------
// Real scene.

TEST(SalinasA, TreeFromTheFullLabelMap) {
  const testing::SceneFiles files = testing::salinas_a_files();
  // missing doubles as the skip message; when it is empty the scene files can be used.
  if (!files.missing.empty()) GTEST_SKIP() << files.missing;
  const std::string& cube = files.data;
  const std::string& gt = files.gt;
  ::testing::internal::CaptureStdout();
  Lindquay scene(cube, gt, "train");
  ::testing::internal::GetCapturedStdout();

  ::testing::internal::CaptureStdout();
  auto [root, sam, means] = build_vuze_tree(scene.data, scene.labels, scene.num_classes);
  print_tree(root);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Capturing swallows the output, so it is echoed to keep the real tree visible in the test log.
  std::cout << out;
  // The comparison stops before the first node line, so the header is fixed exactly while the
  // tree's shape is checked through its invariants.
  EXPECT_EQ(out.substr(0, out.find("Node")),
            "Building VUZE tree for 6 classes\n"
            "Pixel counts: {1: 391, 2: 1343, 3: 616, 4: 1525, 5: 674, 6: 799}\n");
  EXPECT_EQ(root.classes, range_classes(1, 6));
  EXPECT_FALSE(root.is_leaf());
  expect_invariants(root);
  EXPECT_LE(deepest(root), 3);
  EXPECT_TRUE(torch::equal(sam, sam.t()));
  // An all-zero matrix would pass the symmetry check, so some angle between real classes must be
  // positive.
  EXPECT_GT(sam.slice(0, 1).slice(1, 1).sum().item<float>(), 0.0f);
  // Seven rows are the six classes plus the unused class 0 row; 204 is the number of bands.
  EXPECT_EQ(means.sizes(), (std::vector<int64_t>{7, 204}));
}

TEST(SalinasA, ClassIdsWithGapsMakeTheRootALeaf) {
  const testing::SceneFiles files = testing::salinas_a_files("SalinasA_gt.mat");
  if (!files.missing.empty()) GTEST_SKIP() << files.missing;
  const std::string& cube = files.data;
  const std::string& gt = files.gt;
  ::testing::internal::CaptureStdout();
  Lindquay scene(cube, gt, "train");
  auto [root, sam, means] = build_vuze_tree(scene.data, scene.labels, scene.num_classes);
  print_tree(root);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Searched for, not compared whole, because the scene is constructed inside the same capture.
  // Ids 2 to 9 do not occur in this label map but still count as classes with 0 pixels, which is
  // what makes the root a leaf.
  EXPECT_NE(out.find("Building VUZE tree for 14 classes\n"
                     "Pixel counts: {1: 391, 2: 0, 3: 0, 4: 0, 5: 0, 6: 0, 7: 0, 8: 0, 9: 0, "
                     "10: 1343, 11: 616, 12: 1525, 13: 674, 14: 799}\n"
                     "Node (depth 0): classes [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14]\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(root.is_leaf());
}

}  // namespace
}  // namespace velkor
