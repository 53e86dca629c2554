#pragma once

#include <cstdint>
#include <optional>

#include <torch/torch.h>

namespace velkor {

// The metrics tuple over labelled pixels (label 0 is never scored).
struct SegmentationMetrics {
  double oa = 0.0;
  double miou = 0.0;
  double dice = 0.0;
  double precision = 0.0;
  double recall = 0.0;
  double aa = 0.0;
  double kappa = 0.0;
};

// Scores a class map `predicted` against `target` (same shape, 0 = unlabelled)
// over classes 1 .. num_classes-1. A labelled pixel predicted as 0 (or as an
// id outside that range) is wrong and counts as a miss of its own class.
// mIoU, Dice, precision and recall average over the classes with
// tp + fp + fn > 0, AA over the classes present in `target`. Returns nullopt
// when no pixel is labelled; each caller decides what that means.
std::optional<SegmentationMetrics> score_class_map(const torch::Tensor& predicted,
                                                   const torch::Tensor& target,
                                                   int64_t num_classes);

}  // namespace velkor
