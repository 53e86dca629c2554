#pragma once

#include <cstdint>

#include <torch/arg.h>
#include <torch/torch.h>

#include "velkor/models/brisane.h"
#include "velkor/models/cobrevin.h"
#include "velkor/models/haldune.h"
#include "velkor/models/palvane.h"
#include "velkor/preprocessing/ostravel.h"

namespace velkor {

// The sizes of a Marrowick network. The band and class counts come from the
// scene, so they are required; the widths and depth have the usual defaults:
//   Marrowick net(MarrowickOptions(204, 7).num_filters(2).base_filters(16));
// A state dict saved from one network loads into any network built with the
// same five sizes; use_fp16 never changes the stored layout.
struct MarrowickOptions {
  MarrowickOptions(int64_t num_bands, int64_t num_classes)
      : num_bands_(num_bands), num_classes_(num_classes) {}

  // Spectral bands of the input.
  TORCH_ARG(int64_t, num_bands);
  // Output channels, class 0 included.
  TORCH_ARG(int64_t, num_classes);
  // Filters of every 3-D block of the spectral stack.
  TORCH_ARG(int64_t, num_filters) = 8;
  // 3-D blocks in the spectral stack.
  TORCH_ARG(int64_t, num_blocks) = 3;
  // Channels of the first encoder stage; each deeper stage doubles them.
  TORCH_ARG(int64_t, base_filters) = 32;
  // Handed to the continuum removal only.
  TORCH_ARG(bool, use_fp16) = false;
};

// The end-to-end segmentation network: continuum removal (always float32, CUDA
// autocast off) -> 3-D spectral stack -> squeeze-and-excitation -> 2-D U-Net.
// State-dict keys: spectral_3d.*, palvane.*, encoder.*, decoder.*.
class MarrowickImpl : public torch::nn::Module {
 public:
  explicit MarrowickImpl(const MarrowickOptions& options);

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

// Throws ValueError when a height x width scene is too small to run Marrowick
// on in evaluation mode: the four poolings need at least 16 pixels each way
// (16x16 is the smallest; batch normalisation then uses its running
// statistics, so one value per channel at the deepest level is enough).
void check_marrowick_inference_size(int64_t height, int64_t width);

// The number of parameters of Marrowick(options), counted from the layer
// sizes without building the network (which may not fit in memory). Sizes
// must be at least 1; a count past INT64_MAX gives INT64_MAX.
int64_t marrowick_parameter_count(const MarrowickOptions& options);

// The number of values in the state dict of Marrowick(options): the
// parameters and the batch normalisations' running means, variances and
// batch counters. Counted like marrowick_parameter_count, so stored weights
// can be checked against their recorded sizes before anything is built.
int64_t marrowick_state_element_count(const MarrowickOptions& options);

// A lower bound on the bytes one float32 training step of that network with
// AdamW takes on a height x width scene: every parameter four times (weights,
// gradients, two moments) plus the activations the forward pass keeps for
// the backward pass. The real peak is well above it (temporaries, gradients
// of activations, the library itself), so a run it refuses could not fit.
// Saturates at INT64_MAX.
int64_t marrowick_training_bytes_lower_bound(const MarrowickOptions& options, int64_t height, int64_t width);

// A lower bound on the bytes one forward pass of that network in evaluation
// mode without gradients takes on a height x width scene, its softmax summed
// into a map of its outputs (as inference does): the state dict, plus the
// largest set of maps alive at one moment (the spectral stack's output with
// its rescaled copy, the decoder's last concatenation, or the logits with
// their softmax and the sum). Saturates at INT64_MAX.
int64_t marrowick_inference_bytes_lower_bound(const MarrowickOptions& options, int64_t height, int64_t width);

}  // namespace velkor
