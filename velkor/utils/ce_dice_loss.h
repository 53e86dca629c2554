#pragma once

#include <torch/torch.h>

namespace velkor {

// Combined loss: 0.5 * cross-entropy + 0.5 * soft Dice loss, both over the
// pixels whose target is not `ignore_index`. The Dice term is
// 1 - mean over classes of (2 * sum(p * y) + 1) / (sum(p) + sum(y) + 1),
// with p the softmax probabilities and y the one-hot targets of the counted
// pixels (the +1 keeps classes absent from both finite). With no counted
// pixel the result is an exact zero still attached to `inputs` (zero
// gradients). inputs (B, K, H, W) raw scores, targets (B, H, W) int64.
class CEDiceLossImpl : public torch::nn::Module {
 public:
  explicit CEDiceLossImpl(int64_t ignore_index = 0);
  torch::Tensor forward(const torch::Tensor& inputs, const torch::Tensor& targets);

  int64_t ignore_index;
};
TORCH_MODULE(CEDiceLoss);

}  // namespace velkor
