/*
 * Computes the segmentation losses and picks one by name. The squared and focal losses take an
 * unreduced cross-entropy map, reshape it pixel by pixel and average it through a shared masked
 * mean, while the other two hand the work to a wrapped child module. build_criterion returns each
 * behind the same base pointer, so callers need not know which they hold.
 */
#include "velkor/models/losses.h"

#include <algorithm>
#include <vector>

#include "velkor/utils/errors.h"

namespace velkor {
namespace F = torch::nn::functional;

namespace {

// Left unreduced so that callers can reweight each pixel before averaging. Ignored pixels come
// back as 0 in the (B, H, W) result, so a plain mean would count them.
torch::Tensor per_pixel_cross_entropy(const torch::Tensor& inputs,
                                      const torch::Tensor& targets, int64_t ignore_index) {
  return F::cross_entropy(inputs, targets,
                          F::CrossEntropyFuncOptions()
                              .ignore_index(ignore_index)
                              .reduction(torch::kNone));
}

// Mean over the counted pixels; with none counted, an exact zero that still
// depends on the scores so that backward runs and yields zero gradients.
torch::Tensor masked_mean(const torch::Tensor& loss, const torch::Tensor& targets,
                          int64_t ignore_index) {
  const torch::Tensor mask = targets != ignore_index;
  if (mask.any().item<bool>()) {
    // Divides by the counted pixels alone: losses 2 and 4 beside one ignored 0 give 3, not 2.
    return loss.masked_select(mask).mean();
  }
  return loss.sum() * 0.0;
}

}  // namespace

SquaredCELossImpl::SquaredCELossImpl(int64_t ignore_index) : ignore_index(ignore_index) {}

torch::Tensor SquaredCELossImpl::forward(const torch::Tensor& inputs,
                                         const torch::Tensor& targets) {
  const torch::Tensor ce = per_pixel_cross_entropy(inputs, targets, ignore_index);
  // Squaring before the mean favours badly scored pixels: 0.1 becomes 0.01, while 3 becomes 9.
  return masked_mean(ce * ce, targets, ignore_index);
}

FocalLossImpl::FocalLossImpl(double gamma, int64_t ignore_index)
    : gamma(gamma), ignore_index(ignore_index) {}

torch::Tensor FocalLossImpl::forward(const torch::Tensor& inputs,
                                     const torch::Tensor& targets) {
  const torch::Tensor ce = per_pixel_cross_entropy(inputs, targets, ignore_index);
  // Cross-entropy is -log of the true class's probability, so this recovers that probability
  // without a second softmax.
  const torch::Tensor pt = torch::exp(-ce);
  // With gamma 2, a pixel at pt = 0.9 keeps 0.01 of its loss and one at pt = 0.1 keeps 0.81; gamma
  // 0 leaves plain cross-entropy.
  const torch::Tensor loss = torch::pow(1 - pt, gamma) * ce;
  return masked_mean(loss, targets, ignore_index);
}

CrossEntropyCriterionImpl::CrossEntropyCriterionImpl(int64_t ignore_index) {
  loss = register_module(
      "loss", torch::nn::CrossEntropyLoss(
                  torch::nn::CrossEntropyLossOptions().ignore_index(ignore_index)));
}

torch::Tensor CrossEntropyCriterionImpl::forward(const torch::Tensor& inputs,
                                                 const torch::Tensor& targets) {
  return loss(inputs, targets);
}

CEDiceCriterionImpl::CEDiceCriterionImpl(int64_t ignore_index) {
  loss = register_module("loss", CEDiceLoss(ignore_index));
}

torch::Tensor CEDiceCriterionImpl::forward(const torch::Tensor& inputs,
                                           const torch::Tensor& targets) {
  return loss(inputs, targets);
}

Criterion build_criterion(const std::string& loss_type, double focal_gamma,
                          int64_t ignore_index) {
  // Must match the branches below: a name added here without its own branch would reach the last
  // return and build the dice loss.
  std::vector<std::string> names = {"ce", "squared_ce", "focal", "dice"};
  if (std::find(names.begin(), names.end(), loss_type) == names.end()) {
    // Sorted only for the message, so the listed choices stay alphabetical whatever the order
    // above.
    std::sort(names.begin(), names.end());
    std::string choices;
    for (size_t i = 0; i < names.size(); ++i) {
      choices += (i ? ", '" : "'") + names[i] + "'";
    }
    throw ValueError("Unknown loss type: '" + loss_type + "'. Choose from: [" + choices +
                     "]");
  }
  if (loss_type == "ce") {
    return std::make_shared<CrossEntropyCriterionImpl>(ignore_index);
  }
  if (loss_type == "squared_ce") {
    return std::make_shared<SquaredCELossImpl>(ignore_index);
  }
  if (loss_type == "focal") {
    return std::make_shared<FocalLossImpl>(focal_gamma, ignore_index);
  }
  return std::make_shared<CEDiceCriterionImpl>(ignore_index);
}

}  // namespace velkor
