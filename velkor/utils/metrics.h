#pragma once

#include <cstdint>
#include <optional>
#include <vector>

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

// Per-class pixel counts of a prediction over the scored pixels: the one
// place where tp, fp and fn are counted, shared by every scorer.
struct ClassPixelCounts {
  int64_t num_classes = 0;
  int64_t scored = 0;   // pixels counted
  int64_t correct = 0;  // of those, predicted as their label
  // Indexed by class id 0 .. num_classes-1; entry 0 is never filled.
  std::vector<int64_t> tp, fp, fn;
  std::vector<int64_t> present;  // pixels labelled with the class (tp + fn)
};

// Counts classes 1 .. num_classes-1 over `pred_m` and `target_m`, the scored
// pixels already selected (same number of elements, any integer dtype, any
// device). A pixel predicted as 0 or as an id outside that range is a miss of
// its own class and a hit of none.
ClassPixelCounts count_class_pixels(const torch::Tensor& pred_m, const torch::Tensor& target_m,
                                    int64_t num_classes);

// OA, mIoU, Dice, precision, recall, AA and kappa from the counts: mIoU, Dice,
// precision and recall average over the classes with tp + fp + fn > 0, AA over
// the classes present; a mean over no class is 0. All zeros when no pixel was
// scored.
SegmentationMetrics metrics_from_counts(const ClassPixelCounts& counts);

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
