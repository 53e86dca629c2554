#include "velkor/models/cobrevin.h"

#include <algorithm>
#include <string>

#include "velkor/utils/errors.h"

namespace velkor {

namespace nn = torch::nn;

Single3DBlockImpl::Single3DBlockImpl(int64_t in_filters, int64_t out_filters, Kernel3d kernel_size) {
  const auto& k = kernel_size;
  block = register_module(
      "block", nn::Sequential(nn::Conv3d(nn::Conv3dOptions(in_filters, out_filters, {k[0], k[1], k[2]})
                                             .padding({k[0] / 2, k[1] / 2, k[2] / 2})),
                              nn::BatchNorm3d(out_filters), nn::ReLU(nn::ReLUOptions().inplace(true))));
}

torch::Tensor Single3DBlockImpl::forward(const torch::Tensor& x) {
  auto conv = block->ptr<nn::Conv3dImpl>(0);
  torch::Tensor y;
  if (x.dim() == 5 && x.device().is_cpu()) {
    // One slab per thread, each at least 8 output slices deep: enough batch
    // entries for every thread while keeping the overlap small.
    const torch::Tensor& w = conv->weight;
    const int64_t slabs = std::min<int64_t>(torch::get_num_threads(), (x.size(2) + 7) / 8);
    y = depth_chunked_conv3d(x, w, conv->bias, {w.size(2) / 2, w.size(3) / 2, w.size(4) / 2}, slabs);
  } else {
    y = conv->forward(x);
  }
  y = std::dynamic_pointer_cast<nn::BatchNorm3dImpl>(block->ptr(1))->forward(y);
  return std::dynamic_pointer_cast<nn::ReLUImpl>(block->ptr(2))->forward(y);
}

Spectral3DStackImpl::Spectral3DStackImpl(int64_t num_bands, int64_t num_filters, int64_t num_blocks,
                                         Kernel3d kernel_size)
    : out_channels(num_filters * num_bands) {
  stack = register_module("stack", nn::Sequential());
  for (int64_t i = 0; i < num_blocks; ++i) {
    stack->push_back(Single3DBlock(i == 0 ? 1 : num_filters, num_filters, kernel_size));
  }
}

torch::Tensor Spectral3DStackImpl::forward(const torch::Tensor& x) {
  if (x.dim() != 4) {
    throw ValueError("Spectral3DStack expects a 4-D tensor (B, C, H, W), got " +
                     std::to_string(x.dim()) + " dimensions");
  }
  torch::Tensor volume = x.unsqueeze(1);
  if (stack->size() == 0) return x;
  volume = stack->forward(volume);
  const int64_t B = volume.size(0), F = volume.size(1), D = volume.size(2);
  return volume.reshape({B, F * D, volume.size(3), volume.size(4)});
}

torch::Tensor depth_chunked_conv3d(const torch::Tensor& input, const torch::Tensor& weight,
                                   const torch::Tensor& bias, Kernel3d padding, int64_t num_chunks) {
  const int64_t B = input.size(0), C = input.size(1), D = input.size(2);
  const int64_t F = weight.size(0), kd = weight.size(2);
  const int64_t d_out = D + 2 * padding[0] - kd + 1;
  TORCH_CHECK(d_out >= 1, "depth_chunked_conv3d: kernel depth ", kd, " exceeds padded input depth ",
              D + 2 * padding[0]);
  const int64_t n = std::max<int64_t>(1, std::min(num_chunks, d_out));
  const int64_t slab = (d_out + n - 1) / n;  // output slices per chunk
  // Zero depth padding, plus zero slices at the end so that every chunk is full.
  torch::Tensor padded =
      torch::constant_pad_nd(input, {0, 0, 0, 0, padding[0], padding[0] + n * slab - d_out});
  // (B, C, n, H, W, slab + kd - 1) -> (B * n, C, slab + kd - 1, H, W)
  torch::Tensor chunks = padded.unfold(2, slab + kd - 1, slab)
                             .permute({0, 2, 1, 5, 3, 4})
                             .reshape({B * n, C, slab + kd - 1, input.size(3), input.size(4)});
  torch::Tensor out = torch::conv3d(chunks, weight, bias, /*stride=*/1, {0, padding[1], padding[2]});
  const int64_t h_out = out.size(3), w_out = out.size(4);
  out = out.view({B, n, F, slab, h_out, w_out})
            .permute({0, 2, 1, 3, 4, 5})
            .reshape({B, F, n * slab, h_out, w_out});
  return n * slab == d_out ? out : out.narrow(2, 0, d_out).contiguous();
}

}  // namespace velkor
