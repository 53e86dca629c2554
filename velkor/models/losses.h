#pragma once

#include <memory>
#include <string>

#include <torch/torch.h>

#include "velkor/utils/ce_dice_loss.h"

namespace velkor {

// Segmentation losses. Every loss maps raw class scores (B, K, H, W) and an
// int64 label map (B, H, W) to a scalar tensor, skipping pixels whose label is
// the ignore index. They share one abstract module base so the trainers can
// hold any of them:
//   Criterion criterion = build_criterion("focal", 2.0, 0);
//   torch::Tensor loss = criterion->forward(scores, mask);
class CriterionImpl : public torch::nn::Module {
 public:
  virtual torch::Tensor forward(const torch::Tensor& inputs,
                                const torch::Tensor& targets) = 0;
  torch::Tensor operator()(const torch::Tensor& inputs, const torch::Tensor& targets) {
    return forward(inputs, targets);
  }
};
using Criterion = std::shared_ptr<CriterionImpl>;

// Mean of the squared per-pixel cross-entropy over the counted pixels; an exact
// zero (still attached to `inputs`) when no pixel counts.
class SquaredCELossImpl : public CriterionImpl {
 public:
  explicit SquaredCELossImpl(int64_t ignore_index = 0);
  torch::Tensor forward(const torch::Tensor& inputs,
                        const torch::Tensor& targets) override;

  int64_t ignore_index;
};
TORCH_MODULE(SquaredCELoss);

// Mean of (1 - p_t)^gamma * CE over the counted pixels; an exact zero (still
// attached to `inputs`) when no pixel counts.
class FocalLossImpl : public CriterionImpl {
 public:
  explicit FocalLossImpl(double gamma = 2.0, int64_t ignore_index = 0);
  torch::Tensor forward(const torch::Tensor& inputs,
                        const torch::Tensor& targets) override;

  double gamma;
  int64_t ignore_index;
};
TORCH_MODULE(FocalLoss);

// "ce": LibTorch's CrossEntropyLoss (mean over the counted pixels) behind the
// common base. The wrapped module is the child "loss".
class CrossEntropyCriterionImpl : public CriterionImpl {
 public:
  explicit CrossEntropyCriterionImpl(int64_t ignore_index = 0);
  torch::Tensor forward(const torch::Tensor& inputs,
                        const torch::Tensor& targets) override;

  torch::nn::CrossEntropyLoss loss{nullptr};
};

// "dice": the combined CE + Dice loss behind the common base (child "loss").
class CEDiceCriterionImpl : public CriterionImpl {
 public:
  explicit CEDiceCriterionImpl(int64_t ignore_index = 0);
  torch::Tensor forward(const torch::Tensor& inputs,
                        const torch::Tensor& targets) override;

  CEDiceLoss loss{nullptr};
};

// Builds a new loss by name: "ce", "squared_ce", "focal" or "dice". Any other
// name (the match is exact) throws ValueError
// "Unknown loss type: '<name>'. Choose from: ['ce', 'dice', 'focal', 'squared_ce']".
// focal_gamma is used by "focal" only.
Criterion build_criterion(const std::string& loss_type, double focal_gamma = 2.0,
                          int64_t ignore_index = 0);

}  // namespace velkor
