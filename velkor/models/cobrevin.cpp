#include "velkor/models/cobrevin.h"

#include <algorithm>
#include <string>
#include <vector>

#include "velkor/utils/errors.h"

namespace velkor {

namespace nn = torch::nn;

namespace {

// How a stride-1 Conv3d is cut along depth: `count` slabs of `depth` output
// slices each; the last may run past the output and is cut off.
struct Slabs {
  int64_t count;
  int64_t depth;
};

Slabs slabs_for(int64_t output_depth, int64_t num_chunks) {
  const int64_t wanted = std::max<int64_t>(1, std::min(num_chunks, output_depth));
  const int64_t depth = (output_depth + wanted - 1) / wanted;
  return {(output_depth + depth - 1) / depth, depth};
}

int64_t output_depth(int64_t input_depth, int64_t kernel_depth, int64_t front_padding) {
  const int64_t depth = input_depth + 2 * front_padding - kernel_depth + 1;
  TORCH_CHECK(depth >= 1, "depth-slab conv3d: kernel depth ", kernel_depth, " exceeds padded input depth ",
              input_depth + 2 * front_padding);
  return depth;
}

// Slabs are convolved a few at a time: the slab copies and oneDNN's
// reordered copies of them are the largest temporaries of a training step,
// and a few slabs still give every thread work.
constexpr int64_t SLABS_PER_PASS = 4;

// Slabs first..first+count-1 of `volume` (B, C, D, H, W) as a batch
// (B * count, C, window, H, W): slab i covers depth i * stride - front_padding
// onwards, zeros outside 0..D-1. Copied straight from the volume, with no
// padded copy in between.
torch::Tensor cut_slabs(const torch::Tensor& volume, int64_t first, int64_t count, int64_t window,
                        int64_t stride, int64_t front_padding) {
  const int64_t B = volume.size(0), C = volume.size(1), D = volume.size(2);
  const int64_t H = volume.size(3), W = volume.size(4);
  torch::Tensor slabs = torch::empty({B, count, C, window, H, W}, volume.options());
  for (int64_t i = 0; i < count; ++i) {
    torch::Tensor slab = slabs.select(1, i);
    const int64_t start = (first + i) * stride - front_padding;  // may lie outside 0..D-1
    const int64_t begin = std::clamp<int64_t>(start, 0, D);
    const int64_t end = std::clamp<int64_t>(start + window, begin, D);
    const int64_t zeros_before = std::min(begin - start, window);
    if (zeros_before > 0) slab.narrow(2, 0, zeros_before).zero_();
    if (end > begin) slab.narrow(2, begin - start, end - begin).copy_(volume.narrow(2, begin, end - begin));
    const int64_t filled = zeros_before + (end - begin);
    if (filled < window) slab.narrow(2, filled, window - filled).zero_();
  }
  return slabs.view({B * count, C, window, H, W});
}

// Copies the output of slabs first..first+count-1 (B * count, F, depth, H, W)
// into `joined` (B, F, d_out, H, W), dropping what runs past d_out.
void place_slabs(const torch::Tensor& slab_output, torch::Tensor& joined, int64_t first, int64_t count,
                 int64_t depth) {
  const int64_t B = joined.size(0), d_out = joined.size(2);
  torch::Tensor per_batch = slab_output.view({B, count, joined.size(1), depth, joined.size(3), joined.size(4)});
  for (int64_t i = 0; i < count; ++i) {
    const int64_t start = (first + i) * depth;
    const int64_t length = std::min(depth, d_out - start);
    joined.narrow(2, start, length).copy_(per_batch.select(1, i).narrow(2, 0, length));
  }
}

// Stride-1 Conv3d computed slab by slab, no autograd.
torch::Tensor slab_conv3d(const torch::Tensor& input, const torch::Tensor& weight, const torch::Tensor& bias,
                          Kernel3d padding, int64_t num_chunks) {
  const int64_t kd = weight.size(2);
  const int64_t d_out = output_depth(input.size(2), kd, padding[0]);
  const Slabs slabs = slabs_for(d_out, num_chunks);
  torch::Tensor joined;
  for (int64_t first = 0; first < slabs.count; first += SLABS_PER_PASS) {
    const int64_t count = std::min(SLABS_PER_PASS, slabs.count - first);
    torch::Tensor out =
        torch::conv3d(cut_slabs(input, first, count, slabs.depth + kd - 1, slabs.depth, padding[0]), weight,
                      bias, /*stride=*/1, {0, padding[1], padding[2]});
    if (!joined.defined()) {
      joined = torch::empty({input.size(0), out.size(1), d_out, out.size(3), out.size(4)}, out.options());
    }
    place_slabs(out, joined, first, count, slabs.depth);
  }
  return joined;
}

// The input gradient of a stride-1 convolution is the forward convolution of
// the output gradient with the flipped, transposed kernel and the padding
// kernel - 1 - padding: oneDNN's forward kernels run that about twice as fast
// as its backward-data pass on the CPU.
torch::Tensor flipped_kernel(const torch::Tensor& weight) {
  return weight.flip({2, 3, 4}).transpose(0, 1).contiguous();
}

Kernel3d full_padding(const torch::Tensor& weight, Kernel3d padding) {
  return {weight.size(2) - 1 - padding[0], weight.size(3) - 1 - padding[1], weight.size(4) - 1 - padding[2]};
}

void check_padding(const torch::Tensor& weight, Kernel3d padding, const char* what) {
  for (int i = 0; i < 3; ++i) {
    TORCH_CHECK(padding[i] >= 0 && padding[i] < weight.size(2 + i), what,
                ": padding must lie in [0, kernel size)");
  }
}

std::vector<int64_t> to_vector(Kernel3d values) { return {values[0], values[1], values[2]}; }

// Both autograd nodes keep only their input and weight: the slab and window
// copies are made again in backward rather than held from forward to backward
// (the first block's windows are seven times its input).
void save_convolution(torch::autograd::AutogradContext* ctx, const torch::Tensor& input,
                      const torch::Tensor& weight, const torch::Tensor& bias, Kernel3d padding) {
  ctx->save_for_backward({input, weight});
  ctx->saved_data["padding"] = to_vector(padding);
  ctx->saved_data["has_bias"] = bias.defined();
}

struct SavedConvolution {
  torch::Tensor input, weight;
  Kernel3d padding;
  bool want_input, want_weight, want_bias;  // the gradients to compute
};

SavedConvolution saved_convolution(torch::autograd::AutogradContext* ctx) {
  const auto saved = ctx->get_saved_variables();
  const std::vector<int64_t> padding = ctx->saved_data["padding"].toIntVector();
  return {saved[0],
          saved[1],
          {padding[0], padding[1], padding[2]},
          ctx->needs_input_grad(0),
          ctx->needs_input_grad(1),
          ctx->saved_data["has_bias"].toBool() && ctx->needs_input_grad(2)};
}

class DepthChunkedConv3d : public torch::autograd::Function<DepthChunkedConv3d> {
 public:
  static torch::Tensor forward(torch::autograd::AutogradContext* ctx, const torch::Tensor& input,
                               const torch::Tensor& weight, const torch::Tensor& bias, Kernel3d padding,
                               int64_t num_chunks) {
    save_convolution(ctx, input, weight, bias, padding);
    ctx->saved_data["num_chunks"] = num_chunks;
    return slab_conv3d(input, weight, bias, padding, num_chunks);
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grad_outputs) {
    const auto [input, weight, padding, want_input, want_weight, want_bias] = saved_convolution(ctx);
    const int64_t num_chunks = ctx->saved_data["num_chunks"].toInt();
    const torch::Tensor grad = grad_outputs[0].contiguous();

    // The weight gradient first: its slab copies are gone before the input
    // gradient is allocated.
    torch::Tensor grad_input, grad_weight, grad_bias;
    if (want_weight || want_bias) {
      const int64_t kd = weight.size(2);
      const Slabs slabs = slabs_for(grad.size(2), num_chunks);
      for (int64_t first = 0; first < slabs.count; first += SLABS_PER_PASS) {
        const int64_t count = std::min(SLABS_PER_PASS, slabs.count - first);
        auto grads = at::convolution_backward(
            cut_slabs(grad, first, count, slabs.depth, slabs.depth, 0),
            cut_slabs(input, first, count, slabs.depth + kd - 1, slabs.depth, padding[0]), weight,
            std::vector<int64_t>{weight.size(0)}, /*stride=*/{1, 1, 1}, {0, padding[1], padding[2]},
            /*dilation=*/{1, 1, 1}, /*transposed=*/false, /*output_padding=*/{0, 0, 0}, /*groups=*/1,
            {false, want_weight, want_bias});
        if (want_weight) grad_weight = first == 0 ? std::get<1>(grads) : grad_weight.add_(std::get<1>(grads));
        if (want_bias) grad_bias = first == 0 ? std::get<2>(grads) : grad_bias.add_(std::get<2>(grads));
      }
    }
    if (want_input) {
      grad_input = slab_conv3d(grad, flipped_kernel(weight), {}, full_padding(weight, padding), num_chunks);
    }
    return {grad_input, grad_weight, grad_bias, torch::Tensor(), torch::Tensor()};
  }
};

// (B, C, D, H, W) -> (B * d_out, C * kd, H, W) channels-last planes: output
// slice d sees input slices d..d+kd-1 of the padded volume as channel c * kd + k.
torch::Tensor depth_windows(const torch::Tensor& input, int64_t kernel_depth, int64_t front_padding) {
  const int64_t B = input.size(0), C = input.size(1), H = input.size(3), W = input.size(4);
  const int64_t d_out = output_depth(input.size(2), kernel_depth, front_padding);
  torch::Tensor padded = torch::constant_pad_nd(input, {0, 0, 0, 0, front_padding, front_padding});
  torch::Tensor windows = padded.unfold(2, kernel_depth, 1).permute({0, 2, 3, 4, 1, 5}).contiguous();
  return windows.view({B * d_out, H, W, C * kernel_depth}).permute({0, 3, 1, 2});
}

class DepthUnfoldedConv3d : public torch::autograd::Function<DepthUnfoldedConv3d> {
 public:
  static torch::Tensor forward(torch::autograd::AutogradContext* ctx, const torch::Tensor& input,
                               const torch::Tensor& weight, const torch::Tensor& bias, Kernel3d padding) {
    save_convolution(ctx, input, weight, bias, padding);
    const int64_t B = input.size(0), F = weight.size(0), kd = weight.size(2);
    torch::Tensor planes = depth_windows(input, kd, padding[0]);
    torch::Tensor out = torch::conv2d(planes, plane_kernel(weight), bias, /*stride=*/1, {padding[1], padding[2]});
    return out.view({B, planes.size(0) / B, F, out.size(2), out.size(3)}).permute({0, 2, 1, 3, 4}).contiguous();
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grad_outputs) {
    const auto [input, weight, padding, want_input, want_weight, want_bias] = saved_convolution(ctx);
    const torch::Tensor& grad = grad_outputs[0];

    torch::Tensor grad_input, grad_weight, grad_bias;
    if (want_input) {
      // Not needed by the spectral stack, whose first input is the data.
      grad_input = torch::conv3d(grad, flipped_kernel(weight), {}, /*stride=*/1,
                                 to_vector(full_padding(weight, padding)));
    }
    if (want_weight || want_bias) {
      const int64_t F = grad.size(1), H = grad.size(3), W = grad.size(4);
      // (B, F, d_out, H, W) -> channels-last (B * d_out, F, H, W), as the planes.
      torch::Tensor plane_grad = grad.permute({0, 2, 3, 4, 1})
                                     .contiguous()
                                     .view({-1, H, W, F})
                                     .permute({0, 3, 1, 2});
      const torch::Tensor kernel = plane_kernel(weight);
      auto grads = at::convolution_backward(
          plane_grad, depth_windows(input, weight.size(2), padding[0]), kernel, std::vector<int64_t>{F},
          /*stride=*/{1, 1}, {padding[1], padding[2]}, /*dilation=*/{1, 1}, /*transposed=*/false,
          /*output_padding=*/{0, 0}, /*groups=*/1, {false, want_weight, want_bias});
      if (want_weight) grad_weight = std::get<1>(grads).reshape(weight.sizes());
      grad_bias = std::get<2>(grads);
    }
    return {grad_input, grad_weight, grad_bias, torch::Tensor()};
  }

 private:
  // (F, C, kd, kh, kw) -> (F, C * kd, kh, kw), channel c * kd + k as in depth_windows.
  static torch::Tensor plane_kernel(const torch::Tensor& weight) {
    return weight.reshape({weight.size(0), weight.size(1) * weight.size(2), weight.size(3), weight.size(4)});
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
  check_padding(weight, padding, "depth_chunked_conv3d");
  return DepthChunkedConv3d::apply(input, weight, bias, padding, num_chunks);
}

torch::Tensor depth_unfolded_conv3d(const torch::Tensor& input, const torch::Tensor& weight,
                                    const torch::Tensor& bias, Kernel3d padding) {
  check_padding(weight, padding, "depth_unfolded_conv3d");
  return DepthUnfoldedConv3d::apply(input, weight, bias, padding);
}

}  // namespace velkor
