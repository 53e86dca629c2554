#pragma once

#include <cstdint>

#include <torch/torch.h>

namespace velkor {

// Squeeze-and-excitation: scales each channel by a gate in (0, 1) computed from
// the channel means through Linear(C, C/r) -> ReLU -> Linear(C/r, C) -> Sigmoid.
class PalvaneImpl : public torch::nn::Module {
 public:
  explicit PalvaneImpl(int64_t channels, int64_t reduction = 16);

  // x: (B, channels, H, W); throws ValueError unless 4-D.
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::AdaptiveAvgPool2d pool{nullptr};
  torch::nn::Sequential fc{nullptr};  // keys fc.0.*, fc.2.*
};
TORCH_MODULE(Palvane);

}  // namespace velkor
