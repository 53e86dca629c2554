/*
 * Scores predicted class ids against labels by reducing them to per-class pixel counts and
 * deriving the metrics from those counts alone. score_class_map drops the pixels labelled 0,
 * count_class_pixels does the tensor work and brings one small table to the CPU, and
 * metrics_from_counts is plain arithmetic on it. Counts can therefore come from elsewhere,
 * provided their vectors are indexed by class id.
 */
#include "velkor/utils/metrics.h"

#include <algorithm>
#include <vector>

namespace velkor {

namespace {

double mean_of(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace

ClassPixelCounts count_class_pixels(const torch::Tensor& pred_m, const torch::Tensor& target_m,
                                    int64_t num_classes) {
  torch::NoGradGuard no_grad;
  const torch::Tensor pred = pred_m.reshape({-1}).to(torch::kLong);
  const torch::Tensor target = target_m.reshape({-1}).to(torch::kLong);
  TORCH_CHECK(pred.numel() == target.numel(), "count_class_pixels: ", pred.numel(),
              " predictions for ", target.numel(), " labels");

  // One bincount each and a single transfer (the last row carries the number
  // of correct pixels); ids outside 1 .. num_classes-1 land in bin 0, which is
  // never read.
  const int64_t bins = std::max<int64_t>(num_classes, 1);
  auto binned = [bins](const torch::Tensor& ids) {
    // bincount rejects negative ids and lengthens its result for ids of bins or more, which would
    // leave rows of unequal length that stack refuses.
    return torch::where((ids >= 0) & (ids < bins), ids, torch::zeros_like(ids));
  };
  const torch::Tensor equal = pred == target;
  // Rows are predicted pixels, labelled pixels and hits per class, then the total of correct
  // pixels repeated to the same width.
  const torch::Tensor rows =
      torch::stack({torch::bincount(binned(pred), {}, bins),
                    torch::bincount(binned(target), {}, bins),
                    torch::bincount(binned(target.index({equal})), {}, bins),
                    equal.sum().to(torch::kLong).expand({bins})})
          .cpu();
  const auto c = rows.accessor<int64_t, 2>();

  ClassPixelCounts counts;
  counts.num_classes = num_classes;
  counts.scored = target.numel();
  counts.correct = c[3][0];
  counts.tp.assign(bins, 0);
  counts.fp.assign(bins, 0);
  counts.fn.assign(bins, 0);
  counts.present.assign(bins, 0);
  for (int64_t cls = 1; cls < num_classes; ++cls) {
    counts.tp[cls] = c[2][cls];
    // Labels 1,1,2,2 with predictions 1,2,2,0 give class 2 two predictions, two labels and one
    // hit, so tp, fp and fn are each 1.
    counts.fp[cls] = c[0][cls] - c[2][cls];
    counts.fn[cls] = c[1][cls] - c[2][cls];
    counts.present[cls] = c[1][cls];
  }
  return counts;
}

SegmentationMetrics metrics_from_counts(const ClassPixelCounts& counts) {
  SegmentationMetrics m;
  // Returning here keeps the divisions by total below away from zero.
  if (counts.scored == 0) return m;
  const double total = static_cast<double>(counts.scored);
  m.oa = static_cast<double>(counts.correct) / total;
  std::vector<double> ious, dices, precisions, recalls, class_accuracies;
  double pe = 0.0;
  for (int64_t cls = 1; cls < counts.num_classes; ++cls) {
    const int64_t tp = counts.tp[cls];
    const int64_t fp = counts.fp[cls];
    const int64_t fn = counts.fn[cls];
    const int64_t present = counts.present[cls];
    const auto tpd = static_cast<double>(tp);
    // A class that is predicted but never labelled enters here with an IoU of 0 and lowers these
    // means, yet stays out of the class accuracies.
    if (tp + fp + fn > 0) {
      ious.push_back(tpd / static_cast<double>(tp + fp + fn));
      // The epsilon goes on after the integer counts are summed.
      dices.push_back(2.0 * tpd / (static_cast<double>(2 * tp + fp + fn) + 1e-8));
      precisions.push_back(tpd / (static_cast<double>(tp + fp) + 1e-8));
      recalls.push_back(tpd / (static_cast<double>(tp + fn) + 1e-8));
    }
    if (present > 0) class_accuracies.push_back(tpd / static_cast<double>(present));
    // Sums the agreement expected by chance: the share predicted as the class times the share
    // labelled with it.
    pe += (static_cast<double>(tp + fp) / total) * (static_cast<double>(present) / total);
  }
  m.miou = mean_of(ious);
  m.dice = mean_of(dices);
  m.precision = mean_of(precisions);
  m.recall = mean_of(recalls);
  m.aa = mean_of(class_accuracies);
  // In the four-pixel example above, oa is 0.5 and pe is 0.125 + 0.25 = 0.375, so kappa is 0.125 /
  // 0.625 = 0.2. When pe is practically 1 the ratio has no meaning and kappa is set to 0.
  m.kappa = (1.0 - pe) > 1e-10 ? (m.oa - pe) / ((1.0 - pe) + 1e-10) : 0.0;
  return m;
}

std::optional<SegmentationMetrics> score_class_map(const torch::Tensor& predicted,
                                                   const torch::Tensor& target,
                                                   int64_t num_classes) {
  torch::NoGradGuard no_grad;
  const torch::Tensor mask = target != 0;
  // The same mask indexes both maps, so the two flat results stay paired pixel by pixel.
  const torch::Tensor pred_m = predicted.index({mask});
  const torch::Tensor target_m = target.index({mask});
  if (target_m.numel() == 0) return std::nullopt;
  return metrics_from_counts(count_class_pixels(pred_m, target_m, num_classes));
}

}  // namespace velkor
