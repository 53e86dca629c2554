#include "velkor/models/cobrevin.h"

#include <algorithm>
#include <string>

#include "velkor/utils/errors.h"

namespace velkor {

namespace nn = torch::nn;

namespace {

// Conv3d (stride 1, no dilation) whose input gradient is the forward
// convolution of the output gradient with the flipped, transposed kernel:
// oneDNN's forward kernels run this about twice as fast as its backward-data
// pass on the CPU. The weight and bias gradients stay LibTorch's.
class Conv3dForwardGrad : public torch::autograd::Function<Conv3dForwardGrad> {
 public:
  static torch::Tensor forward(torch::autograd::AutogradContext* ctx, const torch::Tensor& input,
                               const torch::Tensor& weight, const torch::Tensor& bias,
                               std::vector<int64_t> padding) {
    ctx->save_for_backward({input, weight});
    ctx->saved_data["padding"] = padding;
    ctx->saved_data["has_bias"] = bias.defined();
    return torch::conv3d(input, weight, bias, /*stride=*/1, padding);
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grad_outputs) {
    const auto saved = ctx->get_saved_variables();
    const torch::Tensor& input = saved[0];
    const torch::Tensor& weight = saved[1];
    const std::vector<int64_t> padding = ctx->saved_data["padding"].toIntVector();
    const bool has_bias = ctx->saved_data["has_bias"].toBool();
    const torch::Tensor grad = grad_outputs[0].contiguous();

    torch::Tensor grad_input;
    if (ctx->needs_input_grad(0)) {
      std::vector<int64_t> full_padding(3);
      for (int i = 0; i < 3; ++i) full_padding[i] = weight.size(2 + i) - 1 - padding[i];
      grad_input = torch::conv3d(grad, weight.flip({2, 3, 4}).transpose(0, 1).contiguous(), {},
                                 /*stride=*/1, full_padding);
    }
    torch::Tensor grad_weight, grad_bias;
    const bool want_weight = ctx->needs_input_grad(1);
    const bool want_bias = has_bias && ctx->needs_input_grad(2);
    if (want_weight || want_bias) {
      auto grads = at::convolution_backward(grad, input, weight, std::vector<int64_t>{weight.size(0)},
                                            /*stride=*/{1, 1, 1}, padding, /*dilation=*/{1, 1, 1},
                                            /*transposed=*/false, /*output_padding=*/{0, 0, 0},
                                            /*groups=*/1, {false, want_weight, want_bias});
      grad_weight = std::get<1>(grads);
      grad_bias = std::get<2>(grads);
    }
    return {grad_input, grad_weight, grad_bias, torch::Tensor()};
  }
};

}  // namespace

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
  if (x.dim() == 5 && x.device().is_cpu() && x.size(1) == 1) {
    // A one-channel volume misses oneDNN's fast 3-D kernels; as a 2-D
    // convolution over depth windows it takes them (measured ~5x faster).
    const torch::Tensor& w = conv->weight;
    y = depth_unfolded_conv3d(x, w, conv->bias, {w.size(2) / 2, w.size(3) / 2, w.size(4) / 2});
  } else if (x.dim() == 5 && x.device().is_cpu()) {
    // A fixed slab count rather than the thread count, so that results do
    // not depend on the machine.
    const torch::Tensor& w = conv->weight;
    y = depth_chunked_conv3d(x, w, conv->bias, {w.size(2) / 2, w.size(3) / 2, w.size(4) / 2},
                             /*num_chunks=*/8);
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
  torch::Tensor out = conv3d_forward_grad(chunks, weight, bias, {0, padding[1], padding[2]});
  const int64_t h_out = out.size(3), w_out = out.size(4);
  out = out.view({B, n, F, slab, h_out, w_out})
            .permute({0, 2, 1, 3, 4, 5})
            .reshape({B, F, n * slab, h_out, w_out});
  return n * slab == d_out ? out : out.narrow(2, 0, d_out).contiguous();
}

torch::Tensor conv3d_forward_grad(const torch::Tensor& input, const torch::Tensor& weight,
                                  const torch::Tensor& bias, Kernel3d padding) {
  for (int i = 0; i < 3; ++i) {
    TORCH_CHECK(padding[i] >= 0 && padding[i] < weight.size(2 + i),
                "conv3d_forward_grad: padding must lie in [0, kernel size)");
  }
  return Conv3dForwardGrad::apply(input, weight, bias,
                                  std::vector<int64_t>{padding[0], padding[1], padding[2]});
}

torch::Tensor depth_unfolded_conv3d(const torch::Tensor& input, const torch::Tensor& weight,
                                    const torch::Tensor& bias, Kernel3d padding) {
  const int64_t B = input.size(0), C = input.size(1), D = input.size(2);
  const int64_t H = input.size(3), W = input.size(4);
  const int64_t F = weight.size(0), kd = weight.size(2);
  const int64_t d_out = D + 2 * padding[0] - kd + 1;
  TORCH_CHECK(d_out >= 1, "depth_unfolded_conv3d: kernel depth ", kd, " exceeds padded input depth ",
              D + 2 * padding[0]);
  torch::Tensor padded = torch::constant_pad_nd(input, {0, 0, 0, 0, padding[0], padding[0]});
  // (B, C, d_out, H, W, kd) stored as (B, d_out, H, W, C, kd): every output
  // slice becomes a channels-last plane with C * kd channels, c * kd + k.
  torch::Tensor windows = padded.unfold(2, kd, 1).permute({0, 2, 3, 4, 1, 5}).contiguous();
  torch::Tensor planes = windows.view({B * d_out, H, W, C * kd}).permute({0, 3, 1, 2});
  torch::Tensor plane_weight = weight.reshape({F, C * kd, weight.size(3), weight.size(4)});
  torch::Tensor out = torch::conv2d(planes, plane_weight, bias, /*stride=*/1, {padding[1], padding[2]});
  return out.view({B, d_out, F, out.size(2), out.size(3)}).permute({0, 2, 1, 3, 4}).contiguous();
}

}  // namespace velkor
