#include "velkor/utils/ce_dice_loss.h"

namespace velkor {
namespace F = torch::nn::functional;

namespace {
// Keeps the Dice ratio finite for classes absent from both prediction and target.
constexpr double kDiceSmooth = 1.0;
}  // namespace

CEDiceLossImpl::CEDiceLossImpl(int64_t ignore_index) : ignore_index(ignore_index) {}

torch::Tensor CEDiceLossImpl::forward(const torch::Tensor& inputs,
                                      const torch::Tensor& targets) {
  const torch::Tensor mask = targets != ignore_index;
  if (!mask.any().item<bool>()) {
    return inputs.sum() * 0.0;
  }
  const torch::Tensor ce = F::cross_entropy(
      inputs, targets, F::CrossEntropyFuncOptions().ignore_index(ignore_index));

  const int64_t num_classes = inputs.size(1);
  // Counted pixels as rows: probabilities (N, K) and one-hot targets (N, K).
  // Half-precision scores are summed in float32.
  const torch::Tensor scores = inputs.element_size() < 4 ? inputs.to(torch::kFloat) : inputs;
  const torch::Tensor probs = torch::softmax(scores, 1)
                                  .permute({0, 2, 3, 1})
                                  .reshape({-1, num_classes});
  const torch::Tensor flat_mask = mask.reshape({-1});
  const torch::Tensor counted_probs = probs.index({flat_mask});
  const torch::Tensor counted_targets = targets.reshape({-1}).index({flat_mask});
  const torch::Tensor one_hot = F::one_hot(counted_targets, num_classes).to(probs.dtype());

  const torch::Tensor intersection = (counted_probs * one_hot).sum(0);
  const torch::Tensor total = counted_probs.sum(0) + one_hot.sum(0);
  const torch::Tensor dice = (2 * intersection + kDiceSmooth) / (total + kDiceSmooth);
  const torch::Tensor dice_loss = 1 - dice.mean();
  return 0.5 * ce + 0.5 * dice_loss;
}

}  // namespace velkor
