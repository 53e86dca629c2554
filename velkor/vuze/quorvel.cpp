/*
 * Defines and trains a small network that decides, from a pixel's fingerprint, whether the pixel
 * belongs to the left or right child of a tree node. train_router gathers labelled pixels of both
 * children, fits the network on all training pixels at once, and uses validation pixels to choose
 * which weights to keep. The fitting runs on the given device, while pixel selection and the
 * returned head are on the CPU. The output is the probability of the left child, and targets,
 * accuracy and printed counts all follow that convention.
 */
#include "velkor/vuze/quorvel.h"

#include <iostream>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "velkor/utils/errors.h"
#include "velkor/utils/saturating.h"
#include "velkor/utils/weights_io.h"

namespace velkor {

// quorvel_state_element_count repeats these layer sizes by hand, so a change here must be made
// there too.
QuorvelImpl::QuorvelImpl(int64_t d_model) {
  head = register_module(
      "head", torch::nn::Sequential(torch::nn::Linear(d_model, 32),
                                    torch::nn::ReLU(torch::nn::ReLUOptions().inplace(true)),
                                    torch::nn::Linear(32, 1)));
}

// For d_model 64 this is 2048 + 32 + 32 + 1 = 2113 elements.
int64_t quorvel_state_element_count(int64_t d_model) {
  // Linear(d_model, 32) and Linear(32, 1), with biases.
  return saturating_sum({saturating_product({d_model, 32}), 32, 32, 1});
}

// Accepts either a (batch, features, height, width) map, giving (batch, height, width), or a
// tensor with features last, giving the same shape without that dimension.
torch::Tensor QuorvelImpl::forward(const torch::Tensor& fingerprints) {
  if (fingerprints.dim() == 4) {
    const int64_t batch = fingerprints.size(0), features = fingerprints.size(1);
    const int64_t height = fingerprints.size(2), width = fingerprints.size(3);
    // Features last, pixels in row-major (batch, row, column) order.
    torch::Tensor pixels = fingerprints.permute({0, 2, 3, 1}).reshape({-1, features});
    // The reshape restores the map only because the pixels were flattened in this same order.
    return torch::sigmoid(head->forward(pixels)).reshape({batch, height, width});
  }
  // Squeezing just the last dimension keeps a single-pixel input of shape (1, features) as a
  // vector of length 1.
  return torch::sigmoid(head->forward(fingerprints)).squeeze(-1);
}

namespace {

// Fingerprints and left/right targets of one split's pixels of the node.
struct RouterSplit {
  torch::Tensor fingerprints;  // (k, d_model) float32
  torch::Tensor targets;       // (k) float32: 1 = left child, 0 = right child
};

// Keeps the pixels of `coords` whose label is one of the node's classes, in
// coordinate order; nothing when fewer than 2 remain.
std::optional<RouterSplit> prepare_split(const torch::Tensor& coords, const torch::Tensor& labels,
                                         const torch::Tensor& fp_map,
                                         const torch::Tensor& node_classes,
                                         const torch::Tensor& left_classes) {
  const torch::Tensor cpu_coords = coords.to(torch::kCPU, torch::kLong).reshape({-1, 2});
  const torch::Tensor rows = cpu_coords.select(1, 0);
  const torch::Tensor cols = cpu_coords.select(1, 1);
  // Indexing with two vectors pairs them element by element, giving one label per coordinate
  // rather than a grid.
  const torch::Tensor pixel_labels = labels.index({rows, cols}).to(torch::kLong);
  const torch::Tensor keep = torch::isin(pixel_labels, node_classes).nonzero().squeeze(1);
  if (keep.numel() < 2) return std::nullopt;
  const torch::Tensor kept_rows = rows.index_select(0, keep);
  const torch::Tensor kept_cols = cols.index_select(0, keep);
  RouterSplit split;
  // Targets and fingerprints are both taken through `keep`, so entry i of each describes the same
  // pixel.
  split.targets = torch::isin(pixel_labels.index_select(0, keep), left_classes).to(torch::kFloat);
  split.fingerprints = fp_map.index({kept_rows, kept_cols});
  return split;
}

// Share of pixels whose predicted side (probability > 0.5 means left) matches.
double side_accuracy(Quorvel& head, const torch::Tensor& fingerprints, const torch::Tensor& targets) {
  // A probability of exactly 0.5 counts as right.
  const torch::Tensor predicted = (head->forward(fingerprints) > 0.5).to(torch::kFloat);
  return (predicted == targets).to(torch::kDouble).mean().item<double>();
}

}  // namespace

// Returns an empty module holder when fewer than 4 training pixels belong to the node, so the
// caller must test for that before using the head. Otherwise the result is on the CPU in
// evaluation mode.
Quorvel train_router(const TreeNode& node, const torch::Tensor& labels,
                     const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                     const torch::Tensor& fp_map, int64_t d_model, int64_t epochs, double lr,
                     const torch::Device& device) {
  if (!node.left || !node.right) {
    throw ValueError("train_router needs an internal node with both children");
  }
  if (epochs < 1) throw ValueError("epochs must be at least 1, got " + std::to_string(epochs));

  const torch::Tensor left_classes = torch::tensor(node.left->classes, torch::kLong);
  const torch::Tensor right_classes = torch::tensor(node.right->classes, torch::kLong);
  // The children's lists together define which pixels take part; a kept pixel not in the left list
  // is therefore a right one.
  const torch::Tensor node_classes = torch::cat({left_classes, right_classes});
  const torch::Tensor cpu_labels = labels.to(torch::kCPU);
  const torch::Tensor cpu_fp_map = fp_map.to(torch::kCPU);

  std::optional<RouterSplit> train =
      prepare_split(train_coords, cpu_labels, cpu_fp_map, node_classes, left_classes);
  std::optional<RouterSplit> val =
      prepare_split(val_coords, cpu_labels, cpu_fp_map, node_classes, left_classes);
  if (!train || train->fingerprints.size(0) < 4) return Quorvel{nullptr};

  const int64_t n_left = train->targets.sum().item<int64_t>();
  const int64_t total = train->targets.size(0);
  const int64_t n_right = total - n_left;

  // Class-balanced weights: each side adds up to total / 2.
  torch::Tensor sample_weights = torch::ones({total}, torch::kFloat);
  // With 30 left and 10 right pixels the weights are 40 / 60 = 0.667 and 40 / 20 = 2, so each side
  // sums to 20. If one side is absent, all weights stay 1 and the division by zero is avoided.
  if (n_left > 0 && n_right > 0) {
    const double w_left = total / (2.0 * n_left);
    const double w_right = total / (2.0 * n_right);
    sample_weights = torch::where(train->targets == 1.0, torch::full({total}, w_left, torch::kFloat),
                                  torch::full({total}, w_right, torch::kFloat));
  }
  sample_weights = sample_weights.to(device);
  const torch::Tensor train_fp = train->fingerprints.to(device);
  const torch::Tensor train_targets = train->targets.to(device);

  const bool has_val = val && val->fingerprints.size(0) > 1;
  torch::Tensor val_fp, val_targets;
  if (has_val) {
    val_fp = val->fingerprints.to(device);
    val_targets = val->targets.to(device);
  }

  Quorvel head(d_model);
  head->to(device);
  torch::optim::AdamW optimizer(head->parameters(),
                                torch::optim::AdamWOptions(lr).weight_decay(1e-4));
  // The loss must stay unreduced so that each pixel's weight can be applied before averaging.
  const auto bce = torch::nn::functional::BinaryCrossEntropyFuncOptions().reduction(torch::kNone);

  double best_val_acc = 0.0;
  std::optional<StateDict> best_state;
  double train_acc = 0.0;
  for (int64_t epoch = 1; epoch <= epochs; ++epoch) {
    head->train();
    const torch::Tensor pred = head->forward(train_fp);
    const torch::Tensor per_sample_loss =
        torch::nn::functional::binary_cross_entropy(pred, train_targets, bce);
    // Divided by the pixel count, not by the sum of the weights.
    const torch::Tensor loss = (per_sample_loss * sample_weights).mean();
    // Gradients accumulate across backward calls, so they are cleared before each one.
    optimizer.zero_grad();
    loss.backward();
    optimizer.step();

    // Evaluates at the last epoch and, given validation pixels, at every 50th. For 120 epochs that
    // means 50, 100 and 120, or just 120 without validation.
    if (!(epoch == epochs || (has_val && epoch % 50 == 0))) continue;
    head->eval();
    // The guard lasts until the end of this iteration, so gradients are recorded again in the next
    // epoch, where train() also undoes eval().
    torch::NoGradGuard no_grad;
    train_acc = side_accuracy(head, train_fp, train_targets);
    if (has_val) {
      const double val_acc = side_accuracy(head, val_fp, val_targets);
      // The strict comparison keeps the earliest weights among equal accuracies.
      if (val_acc > best_val_acc) {
        best_val_acc = val_acc;
        best_state = cpu_copy(*head);
      }
    }
  }

  // train_acc comes from the final epoch but val_acc is the best one seen, so the two may describe
  // different weights.
  if (has_val) {
    std::cout << fmt::format("    Router: train_acc={:.4f} | val_acc={:.4f} | left={} right={}\n",
                             train_acc, best_val_acc, n_left, n_right);
  } else {
    std::cout << fmt::format("    Router: train_acc={:.4f} | no val | left={} right={}\n", train_acc,
                             n_left, n_right);
  }

  // Without validation, or when validation never beat 0, keep the final weights.
  if (!has_val || !best_state) best_state = cpu_copy(*head);
  head->to(torch::kCPU);
  // Replaces the final weights with the chosen ones, which may come from an earlier epoch.
  load_state_dict(*head, *best_state);
  head->eval();
  return head;
}

}  // namespace velkor
