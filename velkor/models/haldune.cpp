/*
 * Turns the deepest encoder map and four skip maps into per-pixel class scores. The constructor
 * sizes an upsampling layer and a ConvBlock for each level, and forward runs them from the deepest
 * level to the finest, each output feeding the next. The widths fit only if e4 to e1 carry 8, 4, 2
 * and 1 times base_filters channels.
 */
#include "velkor/models/haldune.h"

#include <string>

#include "velkor/utils/errors.h"

namespace velkor {

namespace nn = torch::nn;
namespace F = torch::nn::functional;

namespace {

// Kernel 2 with stride 2 and no padding exactly doubles each side: n becomes (n - 1) * 2 + 2.
nn::ConvTranspose2d up_conv(int64_t in_channels, int64_t out_channels) {
  return nn::ConvTranspose2d(nn::ConvTranspose2dOptions(in_channels, out_channels, 2).stride(2));
}

}  // namespace

HalduneImpl::HalduneImpl(int64_t num_classes, int64_t base_filters) {
  const int64_t bf = base_filters;
  up4 = register_module("up4", up_conv(bf * 16, bf * 8));
  // Takes 16bf because up4's 8bf channels are joined with e4's 8bf: at bf = 32, 256 + 256 = 512.
  dec4 = register_module("dec4", ConvBlock(bf * 16, bf * 8));
  up3 = register_module("up3", up_conv(bf * 8, bf * 4));
  dec3 = register_module("dec3", ConvBlock(bf * 8, bf * 4));
  up2 = register_module("up2", up_conv(bf * 4, bf * 2));
  dec2 = register_module("dec2", ConvBlock(bf * 4, bf * 2));
  up1 = register_module("up1", up_conv(bf * 2, bf));
  dec1 = register_module("dec1", ConvBlock(bf * 2, bf));
  final = register_module("final", nn::Conv2d(nn::Conv2dOptions(bf, num_classes, 1)));
}

torch::Tensor HalduneImpl::_match_size(const torch::Tensor& x, const torch::Tensor& target) {
  // Compares height and width only. A 25-row skip map pooled to 12 rows comes back as 24, and
  // concatenation needs 25.
  if (x.sizes().slice(2) == target.sizes().slice(2)) return x;
  return F::interpolate(x, F::InterpolateFuncOptions()
                               .size(std::vector<int64_t>{target.size(2), target.size(3)})
                               .mode(torch::kBilinear)
                               .align_corners(false));
}

torch::Tensor HalduneImpl::forward(const torch::Tensor& b, const std::vector<torch::Tensor>& skips) {
  if (skips.size() != 4) {
    throw ValueError("Haldune expects exactly 4 skip maps [e1, e2, e3, e4], got " +
                     std::to_string(skips.size()));
  }
  const torch::Tensor& e1 = skips[0];
  const torch::Tensor& e2 = skips[1];
  const torch::Tensor& e3 = skips[2];
  const torch::Tensor& e4 = skips[3];

  // The upsampled channels come first; swapping them with the skip would still run, but stored
  // weights would no longer fit their inputs.
  torch::Tensor d = dec4(torch::cat({_match_size(up4(b), e4), e4}, 1));
  d = dec3(torch::cat({_match_size(up3(d), e3), e3}, 1));
  d = dec2(torch::cat({_match_size(up2(d), e2), e2}, 1));
  d = dec1(torch::cat({_match_size(up1(d), e1), e1}, 1));
  return final(d);
}

}  // namespace velkor
