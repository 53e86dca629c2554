#pragma once

#include <cstdint>

#include <torch/torch.h>

#include "velkor/preprocessing/ostravel.h"

namespace velkor {

// Per-pixel spectral core: three parallel 1-D conv branches (kernels 7, 15, 31,
// d_state filters each), a channel gate over the 3*d_state filters, the mean
// over bands, then Linear + LayerNorm to d_model.
class FerrowinImpl : public torch::nn::Module {
 public:
  explicit FerrowinImpl(int64_t d_model = 64, int64_t d_state = 16);

  // x: (N, C) float32 spectra. Returns (N, d_model).
  torch::Tensor forward(const torch::Tensor& x);

  int64_t d_model;
  torch::nn::Sequential narrow_branch{nullptr};
  torch::nn::Sequential mid_branch{nullptr};
  torch::nn::Sequential wide_branch{nullptr};
  torch::nn::Sequential se_gate{nullptr};
  torch::nn::Sequential out_proj{nullptr};
};
TORCH_MODULE(Ferrowin);

// Image-level spectral encoder: continuum removal (float32, CUDA autocast off),
// then the core on every pixel. State-dict keys ssm.* (50 entries).
class FerrowinEncoderImpl : public torch::nn::Module {
 public:
  explicit FerrowinEncoderImpl(int64_t d_model = 64, int64_t d_state = 16, bool use_fp16 = false);

  // x: (B, C, H, W), any numeric type; ValueError unless 4-D.
  // Returns fingerprints (B, d_model, H, W).
  torch::Tensor forward(const torch::Tensor& x);

  Ostravel continuum{nullptr};
  Ferrowin ssm{nullptr};
  int64_t d_model;
};
TORCH_MODULE(FerrowinEncoder);

// The number of values in the state dict of FerrowinEncoder(d_model,
// d_state), parameters and batch-normalisation buffers, counted from the
// layer sizes without building it (which may not fit in memory). Widths must
// be at least 1; a count past INT64_MAX gives INT64_MAX.
int64_t ferrowin_encoder_state_element_count(int64_t d_model, int64_t d_state);

// A lower bound on the bytes the encoder, in evaluation mode without
// gradients, takes to run on `pixels` spectra of `bands` bands in one call:
// its state dict, the continuum-removed spectra and their pixel-major copy,
// the output of a branch's first layer with the layer after it (pixels x
// d_state x bands each), and the fingerprints. Saturates at INT64_MAX.
int64_t ferrowin_encoder_pass_bytes_lower_bound(int64_t d_model, int64_t d_state, int64_t pixels, int64_t bands);

}  // namespace velkor
