#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <torch/torch.h>

namespace velkor {

// Conv3x3 -> BN -> ReLU -> Dropout2d -> Conv3x3 -> BN -> ReLU in `block`;
// keeps the spatial size.
class ConvBlockImpl : public torch::nn::Module {
 public:
  ConvBlockImpl(int64_t in_channels, int64_t out_channels, double dropout = 0.3);

  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Sequential block{nullptr};
};
TORCH_MODULE(ConvBlock);

// Encoder output: the bottleneck map and the skip maps [e1, e2, e3, e4], finest first.
using EncoderFeatures = std::pair<torch::Tensor, std::vector<torch::Tensor>>;

// Contracting half of the U-Net: enc1..enc4 with 2x2 max pooling between them,
// then `bottleneck`. Widths bf, 2bf, 4bf, 8bf, 16bf.
class BrisaneImpl : public torch::nn::Module {
 public:
  explicit BrisaneImpl(int64_t in_channels, int64_t base_filters = 64);

  // x: (B, in_channels, H, W) with H, W >= 16.
  EncoderFeatures forward(const torch::Tensor& x);

  ConvBlock enc1{nullptr}, enc2{nullptr}, enc3{nullptr}, enc4{nullptr};
  torch::nn::MaxPool2d pool{nullptr};
  ConvBlock bottleneck{nullptr};
};
TORCH_MODULE(Brisane);

}  // namespace velkor
