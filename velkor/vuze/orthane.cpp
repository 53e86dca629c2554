/*
 * Turns a labelled spectral cube into a binary tree of classes. Each class is reduced to a mean
 * spectrum, each mean is divided by the straight line from its minimum to its maximum, and the
 * pairwise angles between the results are copied into a matrix indexed by class id. build_tree
 * then needs only class ids, pixel counts and that matrix: it tests the leaf rules, asks
 * spectral_balanced_split for two groups and recurses into both. Class 0 takes no part, so row and
 * column 0 of the matrix stay zero. Both whole-tree builders go through vuze_tree and differ only
 * in whether it prints.
 */
#include "velkor/vuze/orthane.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include "velkor/utils/errors.h"
#include "velkor/utils/saturating.h"

namespace velkor {

namespace {

// Angle between two spectra of length n, evaluated in double precision.
double angle_between(const double* a, const double* b, int64_t n) {
  // One pass gathers the dot product and both squared norms. For a = (1, 0) and b = (1, 1) the
  // cosine is 1 / 1.4142 = 0.7071, an angle of about 0.785. A positive scale factor on either
  // spectrum cancels out, so the angle compares shape rather than brightness.
  double dot = 0.0, norm_a = 0.0, norm_b = 0.0;
  for (int64_t k = 0; k < n; ++k) {
    dot += a[k] * b[k];
    norm_a += a[k] * a[k];
    norm_b += b[k] * b[k];
  }
  // Rounding can push the quotient of parallel spectra slightly past 1, where acos returns NaN;
  // the clamp below prevents that.
  const double norm = std::sqrt(norm_a) * std::sqrt(norm_b);
  // The 1e-8 keeps an all-zero spectrum at cos 0, i.e. pi/2 to everything.
  const double cos_angle = std::clamp(dot / (norm + 1e-8), -1.0, 1.0);
  return std::acos(cos_angle);
}

// Read-only float32 view of the SAM matrix, indexed by global class id.
class SamView {
 public:
  // The conversion to contiguous CPU float32 is what permits the plain pointer reads in at(). That
  // pointer leads into storage held by matrix_, so the tensor has to stay a member for as long as
  // values_ is used.
  explicit SamView(const torch::Tensor& sam_matrix)
      : matrix_(sam_matrix.to(torch::kCPU, torch::kFloat).contiguous()) {
    if (matrix_.dim() != 2 || matrix_.size(0) != matrix_.size(1)) {
      throw ValueError("sam_matrix must be a square matrix, got shape " +
                       c10::str(matrix_.sizes()));
    }
    side_ = matrix_.size(0);
    values_ = matrix_.data_ptr<float>();
  }

  // Both ids are checked before the row-major read, so an id outside the matrix throws instead of
  // reading past the buffer. With side 4, at(2, 3) reads element 11.
  float at(int64_t i, int64_t j) const {
    check(i);
    check(j);
    return values_[i * side_ + j];
  }

 private:
  void check(int64_t id) const {
    if (id < 0 || id >= side_) {
      throw ValueError("class id " + std::to_string(id) + " is outside the SAM matrix of side " +
                       std::to_string(side_));
    }
  }

  torch::Tensor matrix_;
  int64_t side_ = 0;
  const float* values_ = nullptr;
};

// Uses find because the map is const and an absent id has to count as 0.
int64_t count_of(const PixelCounts& pixel_counts, int64_t class_id) {
  auto it = pixel_counts.find(class_id);
  return it == pixel_counts.end() ? 0 : it->second;
}

int64_t total_count(const std::vector<int64_t>& group, const PixelCounts& pixel_counts) {
  int64_t total = 0;
  for (int64_t c : group) total += count_of(pixel_counts, c);
  return total;
}

// Moves the largest class of `from` (earliest among equals) to the end of
// `to`, unless it is the group's seed.
void move_biggest(std::vector<int64_t>& from, std::vector<int64_t>& to, int64_t seed,
                  const PixelCounts& pixel_counts) {
  // The strict comparison keeps the earliest class among equal counts. `from` must not be empty,
  // since its first element is dereferenced.
  auto biggest = from.begin();
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (count_of(pixel_counts, *it) > count_of(pixel_counts, *biggest)) biggest = it;
  }
  // When the seed is the largest class nothing moves; the second largest is not tried. Each group
  // thus keeps its seed and cannot be emptied.
  if (*biggest == seed) return;
  // The id is copied out first because erase invalidates the iterator.
  const int64_t moved = *biggest;
  from.erase(biggest);
  to.push_back(moved);
}

// Null when the mode holds a whole number, so callers can tell the two alternatives apart without
// an exception.
const std::string* depth_text(const DepthMode& mode) { return std::get_if<std::string>(&mode); }

bool is_mode(const DepthMode& mode, const char* name) {
  const std::string* text = depth_text(mode);
  return text && *text == name;
}

std::string format_class_list(const std::vector<int64_t>& classes) {
  std::ostringstream out;
  out << '[';
  for (size_t i = 0; i < classes.size(); ++i) {
    if (i) out << ", ";
    out << classes[i];
  }
  out << ']';
  return out.str();
}

std::string format_pixel_counts(const PixelCounts& pixel_counts) {
  std::ostringstream out;
  out << '{';
  bool first = true;
  for (const auto& [class_id, count] : pixel_counts) {
    if (!first) out << ", ";
    first = false;
    out << class_id << ": " << count;
  }
  out << '}';
  return out.str();
}

}  // namespace

// Flattens cube and labels alike, then averages each class's pixels band by band. Only the number
// of labels is checked, so an already flat label vector works as well as an (H, W) map.
torch::Tensor compute_class_means(const torch::Tensor& data, const torch::Tensor& labels,
                                  int64_t num_classes) {
  if (data.dim() != 3) {
    throw ValueError("data must be a (C, H, W) cube, got shape " + c10::str(data.sizes()));
  }
  const int64_t bands = data.size(0), height = data.size(1), width = data.size(2);
  if (labels.numel() != height * width) {
    throw ValueError("labels must hold H * W = " + std::to_string(height * width) +
                     " entries to match the cube, got " + std::to_string(labels.numel()));
  }
  // Integer cubes are averaged in double, as an array library would.
  const auto work_type = data.is_floating_point() ? data.scalar_type() : torch::kDouble;
  // One row per pixel in row-major order, matching the flattened labels: with width 10, pixel (2,
  // 3) is row 23 in both.
  const torch::Tensor pixels = data.to(torch::kCPU).reshape({bands, height * width}).t();
  const torch::Tensor flat_labels = labels.to(torch::kCPU).reshape({-1});

  torch::Tensor means = torch::zeros({std::max<int64_t>(num_classes, 0), bands}, torch::kFloat);
  // Class 0 is skipped and its row stays zero. With num_classes at 1 or below the loop does not
  // run.
  for (int64_t c = 1; c < num_classes; ++c) {
    const torch::Tensor index = (flat_labels == c).nonzero().squeeze(1);
    if (index.numel() == 0) continue;  // no pixel: the row stays zero
    // Selecting before converting limits the type conversion to this class's pixels. Assigning to
    // means[c] writes through a view into that row.
    means[c] = pixels.index_select(0, index).to(work_type).mean(0).to(torch::kFloat);
  }
  return means;
}

// The line always rises from the row's smallest to its largest value, wherever those occur. A row
// (2, 4, 6) has the line (2, 4, 6) and becomes about (1, 1, 1), while (6, 4, 2) is divided by the
// same line and becomes about (3, 1, 0.333).
torch::Tensor ostravel_numpy(const torch::Tensor& spectra) {
  if (spectra.dim() != 2) {
    throw ValueError("spectra must be a 2-D (N, C) block, got shape " +
                     c10::str(spectra.sizes()));
  }
  // Returns early because the min and max below have nothing to work on; the copy keeps the result
  // independent of the input, as on the normal path.
  if (spectra.size(0) == 0) return spectra.clone();
  const int64_t bands = spectra.size(1);
  const torch::Tensor positions =
      torch::linspace(0.0, 1.0, bands, torch::TensorOptions().dtype(torch::kDouble));
  const torch::Tensor s_min = std::get<0>(spectra.min(1, /*keepdim=*/true));
  const torch::Tensor s_max = std::get<0>(spectra.max(1, /*keepdim=*/true));
  // The span is taken in the spectra's own type, the line and quotient in double.
  const torch::Tensor span = (s_max - s_min).to(torch::kDouble);
  const torch::Tensor continuum = s_min.to(torch::kDouble) + span * positions.to(spectra.device());
  return (spectra.to(torch::kDouble) / (continuum + 1e-8)).to(spectra.scalar_type());
}

double sam_distance(const torch::Tensor& a, const torch::Tensor& b) {
  if (a.dim() != 1 || b.dim() != 1 || a.size(0) != b.size(0)) {
    throw ValueError("sam_distance needs two 1-D spectra of equal length, got shapes " +
                     c10::str(a.sizes()) + " and " + c10::str(b.sizes()));
  }
  // angle_between walks raw pointers, so both spectra must be contiguous doubles in CPU memory.
  const torch::Tensor a64 = a.to(torch::kCPU, torch::kDouble).contiguous();
  const torch::Tensor b64 = b.to(torch::kCPU, torch::kDouble).contiguous();
  return angle_between(a64.data_ptr<double>(), b64.data_ptr<double>(), a64.size(0));
}

torch::Tensor compute_sam_matrix(const torch::Tensor& means) {
  if (means.dim() != 2) {
    throw ValueError("means must be a 2-D (n, C) block, got shape " + c10::str(means.sizes()));
  }
  const int64_t rows = means.size(0), bands = means.size(1);
  const torch::Tensor m64 = means.to(torch::kCPU, torch::kDouble).contiguous();
  const double* values = m64.data_ptr<double>();
  torch::Tensor matrix = torch::zeros({rows, rows}, torch::kFloat);
  float* out = matrix.data_ptr<float>();
  // Strict upper triangle only; the diagonal stays 0, even for a zero row.
  for (int64_t i = 0; i < rows; ++i) {
    // Each unordered pair is computed once and written to both halves, which makes the matrix
    // exactly symmetric. Four rows need 6 angles, not 16.
    for (int64_t j = i + 1; j < rows; ++j) {
      const float d = static_cast<float>(angle_between(values + i * bands, values + j * bands, bands));
      out[i * rows + j] = d;
      out[j * rows + i] = d;
    }
  }
  return matrix;
}

// Picks two seeds, assigns every other class to the nearer seed, then checks the pixel balance
// once. For two or more distinct classes both groups are non-empty, which build_tree relies on to
// make each child smaller than its parent.
std::pair<std::vector<int64_t>, std::vector<int64_t>> spectral_balanced_split(
    const std::vector<int64_t>& classes, const PixelCounts& pixel_counts,
    const torch::Tensor& sam_matrix) {
  const size_t k = classes.size();
  if (k < 2) return {classes, {}};
  const SamView sam(sam_matrix);

  // Seeds: the first pair in scan order with the largest angle.
  float max_dist = -1.0f;
  // With max_dist starting below zero, the first pair is accepted even at angle 0. These defaults
  // remain only if no comparison succeeds, as with NaN angles.
  int64_t seed_a = classes[0], seed_b = classes[1];
  for (size_t i = 0; i < k; ++i) {
    for (size_t j = i + 1; j < k; ++j) {
      const float d = sam.at(classes[i], classes[j]);
      if (d > max_dist) {
        max_dist = d;
        seed_a = classes[i];
        seed_b = classes[j];
      }
    }
  }

  std::vector<int64_t> group_a{seed_a}, group_b{seed_b};
  // Classes are compared with the seeds alone, not with members already placed. The input order
  // therefore affects the order inside a group but not which group a class joins.
  for (int64_t c : classes) {
    if (c == seed_a || c == seed_b) continue;
    // Ties go to group_a.
    if (sam.at(c, seed_a) <= sam.at(c, seed_b)) {
      group_a.push_back(c);
    } else {
      group_b.push_back(c);
    }
  }

  // One rebalancing move at most, only beyond a strict 3:1 pixel ratio.
  const int64_t count_a = total_count(group_a, pixel_counts);
  // Multiplying instead of dividing keeps the test below valid for a zero total: 5 against 0
  // triggers a move, 0 against 0 does not. For example, group_a with counts 50, 90 and 200 against
  // group_b with 100 gives 340 > 300, so the class with 200 moves and the totals become 140 and
  // 300.
  const int64_t count_b = total_count(group_b, pixel_counts);
  if (count_a > 3 * count_b || count_b > 3 * count_a) {
    if (count_a > count_b) {
      move_biggest(group_a, group_b, seed_a, pixel_counts);
    } else {
      move_biggest(group_b, group_a, seed_b, pixel_counts);
    }
  }
  return {group_a, group_b};
}

// Each leaf rule returns the node with its classes and depth set and both children null. The
// recursion ends even in "full" mode, because a split always hands each child fewer classes.
TreeNode build_tree(const std::vector<int64_t>& classes, const PixelCounts& pixel_counts,
                    const torch::Tensor& sam_matrix, const DepthMode& depth_mode,
                    std::optional<int64_t> max_depth, int64_t min_pixels, double sam_threshold,
                    int64_t current_depth) {
  TreeNode node;
  node.classes = classes;
  node.depth = current_depth;

  // Leaf rules, in order.
  if (classes.size() <= 2) return node;

  int64_t min_class_pixels = count_of(pixel_counts, classes[0]);
  // One scarce class makes the whole node a leaf: with min_pixels 10, counts of 500, 300 and 9
  // stop the split here.
  for (int64_t c : classes) min_class_pixels = std::min(min_class_pixels, count_of(pixel_counts, c));
  if (min_class_pixels < min_pixels) return node;

  if (is_mode(depth_mode, "auto")) {
    // Nodes at depth 3 are not split, so "auto" yields at most 8 leaves.
    if (current_depth >= 3) return node;
    const SamView sam(sam_matrix);
    double sum = 0.0;
    int64_t positive = 0;
    // Averages the positive angles only, which leaves out the zero diagonal and pairs with
    // identical spectra. Every pair is met twice, in the sum and in the count, so the mean is
    // unaffected: angles 0.1, 0.2 and 0.3 give 1.2 / 6 = 0.2.
    for (int64_t i : classes) {
      for (int64_t j : classes) {
        const float d = sam.at(i, j);
        if (d > 0.0f) {
          sum += d;
          ++positive;
        }
      }
    }
    const double mean_sam = positive > 0 ? sum / static_cast<double>(positive) : 0.0;
    // If no angle is positive the mean is 0, which makes a leaf under any positive threshold.
    if (mean_sam < sam_threshold) return node;
  } else if (!is_mode(depth_mode, "full")) {
    const std::string* text = depth_text(depth_mode);
    if (text) {
      throw TypeError("depth mode must be 'auto', 'full' or a whole number. Got: '" + *text + "'");
    }
    // The number counts levels of splits: 0 leaves the root a leaf, and 2 allows splits at depths
    // 0 and 1.
    if (current_depth >= std::get<int64_t>(depth_mode)) return node;
  }

  auto [group_a, group_b] = spectral_balanced_split(classes, pixel_counts, sam_matrix);
  if (group_a.empty() || group_b.empty()) return node;
  // Both children get the same counts and matrix as the parent. This works without re-indexing
  // because these are keyed by global class id, not by position in the group.
  node.left = std::make_shared<TreeNode>(build_tree(group_a, pixel_counts, sam_matrix, depth_mode,
                                                    max_depth, min_pixels, sam_threshold,
                                                    current_depth + 1));
  node.right = std::make_shared<TreeNode>(build_tree(group_b, pixel_counts, sam_matrix, depth_mode,
                                                     max_depth, min_pixels, sam_threshold,
                                                     current_depth + 1));
  return node;
}

namespace {

// build_vuze_tree, which prints its two lines when `verbose`.
std::tuple<TreeNode, torch::Tensor, torch::Tensor> vuze_tree(const torch::Tensor& data, const torch::Tensor& labels,
                                                             int64_t num_classes, const DepthMode& depth_mode,
                                                             std::optional<int64_t> max_depth, int64_t min_pixels,
                                                             double sam_threshold, bool verbose) {
  std::vector<int64_t> classes;
  for (int64_t c = 1; c < num_classes; ++c) classes.push_back(c);

  const torch::Tensor cpu_labels = labels.to(torch::kCPU);
  PixelCounts pixel_counts;
  // Every class gets an entry, so a class without pixels appears in the printed counts as 0.
  for (int64_t c : classes) pixel_counts[c] = (cpu_labels == c).sum().item<int64_t>();

  if (verbose) {
    std::cout << "Building VUZE tree for " << classes.size() << " classes\n";
    std::cout << "Pixel counts: " << format_pixel_counts(pixel_counts) << "\n";
  }

  torch::Tensor class_means = compute_class_means(data, labels, num_classes);
  // Row 0 is dropped before the angles are taken, so row r of the removed spectra and of class_sam
  // belongs to class r + 1.
  const torch::Tensor removed = ostravel_numpy(class_means.slice(0, 1));
  const torch::Tensor class_sam = compute_sam_matrix(removed);
  const int64_t side = std::max<int64_t>(num_classes, 0);
  torch::Tensor sam_matrix = torch::zeros({side, side}, torch::kFloat);
  // Shifts the angles back to class ids by copying through a view. With num_classes 4, the 3 x 3
  // block lands on rows and columns 1 to 3.
  if (side > 1) sam_matrix.slice(0, 1).slice(1, 1).copy_(class_sam);

  TreeNode root = build_tree(classes, pixel_counts, sam_matrix, depth_mode, max_depth, min_pixels,
                             sam_threshold, 0);
  return {std::move(root), sam_matrix, class_means};
}

}  // namespace

std::tuple<TreeNode, torch::Tensor, torch::Tensor> build_vuze_tree(
    const torch::Tensor& data, const torch::Tensor& labels, int64_t num_classes,
    const DepthMode& depth_mode, std::optional<int64_t> max_depth, int64_t min_pixels,
    double sam_threshold) {
  return vuze_tree(data, labels, num_classes, depth_mode, max_depth, min_pixels, sam_threshold, /*verbose=*/true);
}

TreeNode plan_vuze_tree(const torch::Tensor& data, const torch::Tensor& labels, int64_t num_classes,
                        const DepthMode& depth_mode, std::optional<int64_t> max_depth, int64_t min_pixels,
                        double sam_threshold) {
  return std::get<0>(
      vuze_tree(data, labels, num_classes, depth_mode, max_depth, min_pixels, sam_threshold, /*verbose=*/false));
}

int64_t vuze_tree_bytes_lower_bound(int64_t num_classes) {
  // The minimum of 1 keeps side - 1 from going negative. For 4 classes the sum is 16 + 9 = 25
  // floats, or 100 bytes.
  const int64_t side = std::max<int64_t>(num_classes, 1);
  const int64_t floats =
      saturating_sum({saturating_product({side, side}), saturating_product({side - 1, side - 1})});
  return saturating_product({static_cast<int64_t>(sizeof(float)), floats});
}

// indent counts steps of two spaces. The LEFT and RIGHT labels sit one step in and the child node
// two, hence indent + 2.
void print_tree(const TreeNode& node, int64_t indent) {
  const std::string prefix(static_cast<size_t>(2 * std::max<int64_t>(indent, 0)), ' ');
  std::cout << prefix << "Node (depth " << node.depth << "): classes "
            << format_class_list(node.classes) << "\n";
  if (node.left) {
    std::cout << prefix << "  ├── LEFT:\n";
    print_tree(*node.left, indent + 2);
  }
  if (node.right) {
    std::cout << prefix << "  └── RIGHT:\n";
    print_tree(*node.right, indent + 2);
  }
}

}  // namespace velkor
