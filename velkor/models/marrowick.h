#pragma once

#include <cstdint>

#include <torch/torch.h>

#include "velkor/models/brisane.h"
#include "velkor/models/cobrevin.h"
#include "velkor/models/haldune.h"
#include "velkor/models/palvane.h"
#include "velkor/preprocessing/ostravel.h"

namespace velkor {

// The end-to-end segmentation network: continuum removal (always float32, CUDA
// autocast off) -> 3-D spectral stack -> squeeze-and-excitation -> 2-D U-Net.
// State-dict keys: spectral_3d.*, palvane.*, encoder.*, decoder.*.
class MarrowickImpl : public torch::nn::Module {
 public:
  MarrowickImpl(int64_t num_bands, int64_t num_classes, int64_t num_filters = 8,
                int64_t num_blocks = 3, int64_t base_filters = 32, bool use_fp16 = false);

  // x: (B, num_bands, H, W), any numeric type, H and W >= 16.
  // Returns raw scores (B, num_classes, H, W).
  torch::Tensor forward(const torch::Tensor& x);

  Ostravel ostravel{nullptr};
  Spectral3DStack spectral_3d{nullptr};
  Palvane palvane{nullptr};
  Brisane encoder{nullptr};
  Haldune decoder{nullptr};
};
TORCH_MODULE(Marrowick);

// Throws ValueError when a height x width scene is too small to train
// Marrowick on: its encoder halves the image four times, and batch
// normalisation in training needs more than one value per channel at the
// deepest level, so it needs at least 16 pixels each way and 32 along one
// side (16x32 or 32x16 at the smallest).
void check_marrowick_input_size(int64_t height, int64_t width);

// The number of parameters of Marrowick(num_bands, num_classes, num_filters,
// num_blocks, base_filters), counted from the layer sizes without building
// the network (which may not fit in memory). Sizes must be at least 1; a count
// past INT64_MAX gives INT64_MAX.
int64_t marrowick_parameter_count(int64_t num_bands, int64_t num_classes, int64_t num_filters,
                                  int64_t num_blocks, int64_t base_filters);

// A lower bound on the bytes one float32 training step of that network with
// AdamW takes on a height x width scene: every parameter four times (weights,
// gradients, two moments) plus the activations the forward pass keeps for
// the backward pass. The real peak is well above it (temporaries, gradients
// of activations, the library itself), so a run it refuses could not fit.
// Saturates at INT64_MAX.
int64_t marrowick_training_bytes_lower_bound(int64_t num_bands, int64_t num_classes, int64_t num_filters,
                                             int64_t num_blocks, int64_t base_filters, int64_t height,
                                             int64_t width);

}  // namespace velkor
