#pragma once

// Class tree of the VUZE approach: class-mean spectra, their continuum removal
// and spectral-angle (SAM) matrix, and the recursive spectrally balanced split
// of the classes into a binary tree.
//
// The tree node record is header-only, so that the libraries that only walk,
// store or reload a tree (node training, inference, the models file) need not
// link this library.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <torch/torch.h>

namespace velkor {

// One node of the class tree. `left` and `right` are both null (a leaf) or
// both set (an internal node). A child's `classes` are in split order (its
// seed first), not sorted. The tree is built once and never changed.
struct TreeNode {
  std::vector<int64_t> classes;  // global class ids, never 0
  int64_t depth = 0;             // 0 at the root
  std::shared_ptr<TreeNode> left;
  std::shared_ptr<TreeNode> right;

  bool is_leaf() const { return !left && !right; }
};

// Structural equality over the whole subtree.
bool operator==(const TreeNode& a, const TreeNode& b);
inline bool operator!=(const TreeNode& a, const TreeNode& b) { return !(a == b); }

// Depth mode of build_tree: the text "auto" or "full", or a whole number of
// levels. Any other text is accepted here and fails with a TypeError at the
// first node that reaches the whole-number depth rule.
using DepthMode = std::variant<std::string, int64_t>;

// Class id -> number of pixels carrying it; ascending ids. Missing ids count 0.
using PixelCounts = std::map<int64_t, int64_t>;

// Mean spectrum of every class 1 .. num_classes-1 of `labels` (H, W) over the
// cube `data` (C, H, W), averaged in the cube's dtype. Returns float32
// (num_classes, C); row 0 and the rows of classes without pixels are zero.
torch::Tensor compute_class_means(const torch::Tensor& data, const torch::Tensor& labels,
                                  int64_t num_classes);

// Continuum removal of every row of `spectra` (N, C): each row divided by the
// line from its minimum value (at the first band) to its maximum value (at the
// last band) + 1e-8, evaluated in double precision. Same shape and dtype back.
torch::Tensor ostravel_numpy(const torch::Tensor& spectra);

// Spectral angle in radians, in [0, pi], between two 1-D spectra of equal length.
double sam_distance(const torch::Tensor& a, const torch::Tensor& b);

// Symmetric float32 (n, n) matrix of the angles between the rows of `means`
// (n, C). The diagonal is never computed and stays 0.
torch::Tensor compute_sam_matrix(const torch::Tensor& means);

// Splits `classes` into two spectrally coherent groups around the farthest
// pair of seeds, then moves at most one class to rebalance pixel totals
// beyond 3:1. Returns (group_a, group_b); group_a becomes the left child.
std::pair<std::vector<int64_t>, std::vector<int64_t>> spectral_balanced_split(
    const std::vector<int64_t>& classes, const PixelCounts& pixel_counts,
    const torch::Tensor& sam_matrix);

// Builds the node for `classes` at `current_depth` and, unless a leaf rule
// holds, its whole subtree. `max_depth` is accepted and has no effect.
TreeNode build_tree(const std::vector<int64_t>& classes, const PixelCounts& pixel_counts,
                    const torch::Tensor& sam_matrix, const DepthMode& depth_mode = "auto",
                    std::optional<int64_t> max_depth = std::nullopt, int64_t min_pixels = 10,
                    double sam_threshold = 0.05, int64_t current_depth = 0);

// Builds the class tree of classes 1 .. num_classes-1 from the cube (C, H, W)
// and the label map (H, W), printing the class count and pixel counts.
// Returns (root, sam_matrix float32 (num_classes, num_classes) indexed by
// class id, class_means float32 (num_classes, C) before continuum removal).
std::tuple<TreeNode, torch::Tensor, torch::Tensor> build_vuze_tree(
    const torch::Tensor& data, const torch::Tensor& labels, int64_t num_classes,
    const DepthMode& depth_mode = "auto", std::optional<int64_t> max_depth = std::nullopt,
    int64_t min_pixels = 10, double sam_threshold = 0.05);

// The tree build_vuze_tree builds, without printing anything: for the
// checks a run makes before its work (how many networks training the tree
// holds).
TreeNode plan_vuze_tree(const torch::Tensor& data, const torch::Tensor& labels, int64_t num_classes,
                        const DepthMode& depth_mode = "auto", std::optional<int64_t> max_depth = std::nullopt,
                        int64_t min_pixels = 10, double sam_threshold = 0.05);

// A lower bound on the bytes build_vuze_tree takes for num_classes classes:
// the SAM matrix of the classes and its copy indexed by class id, float32
// and square, both alive at once. Saturates at INT64_MAX.
int64_t vuze_tree_bytes_lower_bound(int64_t num_classes);

// Prints the subtree below `node` in pre-order, 2 * indent leading spaces.
void print_tree(const TreeNode& node, int64_t indent = 0);

// ---------------------------------------------------------------------------
// Inline part of TreeNode.

inline bool operator==(const TreeNode& a, const TreeNode& b) {
  auto same_child = [](const std::shared_ptr<TreeNode>& x, const std::shared_ptr<TreeNode>& y) {
    if (!x || !y) return !x && !y;
    return *x == *y;
  };
  return a.classes == b.classes && a.depth == b.depth && same_child(a.left, b.left) &&
         same_child(a.right, b.right);
}

}  // namespace velkor
