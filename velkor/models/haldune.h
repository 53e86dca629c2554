#pragma once

#include <cstdint>
#include <vector>

#include <torch/torch.h>

#include "velkor/models/brisane.h"

namespace velkor {

// Expanding half of the U-Net: at each level a 2x2 transposed convolution, a
// resize to the skip map where pooling dropped an odd row/column, concatenation
// with the skip map and a ConvBlock; `final` gives raw class scores.
class HalduneImpl : public torch::nn::Module {
 public:
  explicit HalduneImpl(int64_t num_classes, int64_t base_filters = 32);

  // b: (B, 16bf, h, w); skips: exactly [e1, e2, e3, e4] (ValueError otherwise).
  // Returns (B, num_classes, H, W) at e1's size.
  torch::Tensor forward(const torch::Tensor& b, const std::vector<torch::Tensor>& skips);

  // x itself when its spatial size equals target's, else x resized bilinearly
  // (align_corners false) to target's height and width.
  static torch::Tensor _match_size(const torch::Tensor& x, const torch::Tensor& target);

  torch::nn::ConvTranspose2d up4{nullptr};
  ConvBlock dec4{nullptr};
  torch::nn::ConvTranspose2d up3{nullptr};
  ConvBlock dec3{nullptr};
  torch::nn::ConvTranspose2d up2{nullptr};
  ConvBlock dec2{nullptr};
  torch::nn::ConvTranspose2d up1{nullptr};
  ConvBlock dec1{nullptr};
  torch::nn::Conv2d final{nullptr};
};
TORCH_MODULE(Haldune);

}  // namespace velkor
