#pragma once

#include <array>
#include <cstdint>

#include <torch/torch.h>

namespace velkor {

using Kernel3d = std::array<int64_t, 3>;  // (depth, height, width)

// Conv3d -> BatchNorm3d -> ReLU(inplace), held in `block` (keys block.0.*, block.1.*).
class Single3DBlockImpl : public torch::nn::Module {
 public:
  Single3DBlockImpl(int64_t in_filters, int64_t out_filters, Kernel3d kernel_size = {7, 3, 3});

  // x: (B, in_filters, D, H, W).
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Sequential block{nullptr};
};
TORCH_MODULE(Single3DBlock);

// Treats the bands of a (B, C, H, W) batch as the depth of a one-channel volume,
// runs `num_blocks` Single3DBlocks over it and folds filters and bands back into
// channels, filter-major: (B, num_filters * C, H, W).
class Spectral3DStackImpl : public torch::nn::Module {
 public:
  explicit Spectral3DStackImpl(int64_t num_bands, int64_t num_filters = 8, int64_t num_blocks = 3,
                               Kernel3d kernel_size = {7, 3, 3});

  // x: (B, C, H, W); throws ValueError unless 4-D.
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Sequential stack{nullptr};
  int64_t out_channels;  // num_filters * num_bands
};
TORCH_MODULE(Spectral3DStack);

// Conv3d with stride 1 and no dilation, computed on the CPU as a batch of depth
// slabs: the depth axis is cut into `num_chunks` overlapping slabs (each with
// the kd - 1 neighbouring slices it needs) that become extra batch entries.
// Why: for a batch of one large volume oneDNN computes the weight gradient
// with a single-threaded GEMM; as a batch of slabs every pass runs on its
// parallel direct-convolution kernels. The input gradient is computed the same
// way, as the forward convolution of the output gradient with the flipped
// kernel (oneDNN's forward kernels run about twice as fast as its
// backward-data pass). Backward keeps only the input and the weight; the slabs
// are cut again when needed. Equals torch::conv3d(input, weight, bias, 1,
// padding) forward and backward up to float rounding.
// input (B, C, D, H, W), weight (F, C, kd, kh, kw), bias (F) or undefined;
// num_chunks is clamped to [1, output depth]; each padding must lie in
// [0, kernel size).
torch::Tensor depth_chunked_conv3d(const torch::Tensor& input, const torch::Tensor& weight,
                                   const torch::Tensor& bias, Kernel3d padding, int64_t num_chunks);

// The same convolution as a 2-D one: each output depth slice is a
// channels-last plane whose C * kd channels are the kd input slices it covers.
// Costs C * kd copies of the input, made again in backward rather than kept;
// meant for a one-channel input, where LibTorch's conv3d takes a slow generic
// path. Equals torch::conv3d(input, weight, bias, 1, padding) forward and
// backward up to float rounding.
torch::Tensor depth_unfolded_conv3d(const torch::Tensor& input, const torch::Tensor& weight,
                                    const torch::Tensor& bias, Kernel3d padding);

}  // namespace velkor
