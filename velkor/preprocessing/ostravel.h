#pragma once

#include <torch/torch.h>

namespace velkor {

// Continuum removal per pixel: every spectrum is divided by the straight line
// running from its minimum (at the first band) to its maximum (at the last
// band), plus 1e-8. No weights; adds nothing to a state dict.
class OstravelImpl : public torch::nn::Module {
 public:
  explicit OstravelImpl(bool use_fp16 = false);

  // x: (B, C, H, W) floating point. Returns a new tensor of the same shape
  // (a permuted view, not made contiguous). Throws ValueError unless x is 4-D.
  torch::Tensor forward(const torch::Tensor& x);

  // Raises values below 1e-6 to 1e-6 before the division.
  bool use_fp16;
};
TORCH_MODULE(Ostravel);

}  // namespace velkor
