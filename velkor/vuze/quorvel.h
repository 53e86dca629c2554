#pragma once

// RARO routing head of an internal class-tree node and its training.

#include <cstdint>
#include <string>

#include <torch/torch.h>

#include "velkor/vuze/orthane.h"  // TreeNode (header-only part only)

namespace velkor {

// Maps a pixel's encoder fingerprint to the probability that the pixel belongs
// to the node's LEFT child. No normalisation or dropout, so training and
// evaluation modes give the same output. State-dictionary keys: head.0.weight,
// head.0.bias, head.2.weight, head.2.bias.
class QuorvelImpl : public torch::nn::Module {
 public:
  explicit QuorvelImpl(int64_t d_model = 64);

  // (B, d_model, H, W) -> (B, H, W); any other rank is a batch whose last axis
  // holds the features, which the result drops: (N, d_model) -> (N).
  torch::Tensor forward(const torch::Tensor& fingerprints);

  torch::nn::Sequential head{nullptr};  // Linear(d_model, 32), ReLU, Linear(32, 1)
};
TORCH_MODULE(Quorvel);

// The number of values in the state dict of Quorvel(d_model), counted without
// building it; d_model must be at least 1. Saturates at INT64_MAX.
int64_t quorvel_state_element_count(int64_t d_model);

// Trains the routing head of the internal node `node` on the training pixels
// of its classes (target 1 for a left-child class, 0 for a right-child class),
// full batch, class-balanced weighted BCE, AdamW with weight decay 1e-4. With
// at least 2 validation pixels of the node's classes the weights of the best
// validation accuracy are kept, otherwise the final ones. Prints one summary
// line. Returns the head on the CPU in evaluation mode, or an empty holder
// (Quorvel{nullptr}, tests false) without printing when the node has fewer
// than 4 training pixels.
//   labels: int64 (H, W) on the CPU; train_coords, val_coords: int64 (n, 2)
//   (row, column); fp_map: float32 (H, W, d_model) on the CPU.
// Throws ValueError for a leaf node or epochs < 1.
Quorvel train_router(const TreeNode& node, const torch::Tensor& labels,
                     const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                     const torch::Tensor& fp_map, int64_t d_model = 64, int64_t epochs = 200,
                     double lr = 1e-3, const torch::Device& device = torch::kCUDA);

}  // namespace velkor
