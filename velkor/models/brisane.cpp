/*
 * Runs an image batch down the contracting path of a U-Net, where each level's output is both kept
 * as a skip map and halved by the shared, parameter-free pool to feed the next level.
 */
#include "velkor/models/brisane.h"

namespace velkor {

namespace nn = torch::nn;

ConvBlockImpl::ConvBlockImpl(int64_t in_channels, int64_t out_channels, double dropout) {
  // A layer's position becomes part of its parameter keys (block.0, block.1, block.4, block.5), so
  // inserting or reordering layers stops previously saved weights from matching.
  block = register_module(
      "block",
      nn::Sequential(nn::Conv2d(nn::Conv2dOptions(in_channels, out_channels, 3).padding(1)),
                     nn::BatchNorm2d(out_channels), nn::ReLU(nn::ReLUOptions().inplace(true)),
                     nn::Dropout2d(nn::Dropout2dOptions(dropout)),
                     nn::Conv2d(nn::Conv2dOptions(out_channels, out_channels, 3).padding(1)),
                     nn::BatchNorm2d(out_channels), nn::ReLU(nn::ReLUOptions().inplace(true))));
}

torch::Tensor ConvBlockImpl::forward(const torch::Tensor& x) { return block->forward(x); }

BrisaneImpl::BrisaneImpl(int64_t in_channels, int64_t base_filters) {
  const int64_t bf = base_filters;
  enc1 = register_module("enc1", ConvBlock(in_channels, bf));
  enc2 = register_module("enc2", ConvBlock(bf, bf * 2));
  enc3 = register_module("enc3", ConvBlock(bf * 2, bf * 4));
  enc4 = register_module("enc4", ConvBlock(bf * 4, bf * 8));
  pool = register_module("pool", nn::MaxPool2d(nn::MaxPool2dOptions(2).stride(2)));
  bottleneck = register_module("bottleneck", ConvBlock(bf * 8, bf * 16));
}

EncoderFeatures BrisaneImpl::forward(const torch::Tensor& x) {
  torch::Tensor e1 = enc1(x);
  // Each pooling rounds odd sizes down: 83 rows become 41, 20, 10, then 5. From 15 rows, the
  // fourth pooling would have only one left to halve.
  torch::Tensor e2 = enc2(pool(e1));
  torch::Tensor e3 = enc3(pool(e2));
  torch::Tensor e4 = enc4(pool(e3));
  torch::Tensor b = bottleneck(pool(e4));
  return {b, {e1, e2, e3, e4}};
}

}  // namespace velkor
