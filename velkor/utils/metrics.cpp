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

std::optional<SegmentationMetrics> score_class_map(const torch::Tensor& predicted,
                                                   const torch::Tensor& target,
                                                   int64_t num_classes) {
  torch::NoGradGuard no_grad;
  const torch::Tensor mask = target != 0;
  const torch::Tensor pred_m = predicted.index({mask}).to(torch::kLong);
  const torch::Tensor target_m = target.index({mask}).to(torch::kLong);
  const int64_t n = target_m.numel();
  if (n == 0) return std::nullopt;

  // Per-class counts with one bincount each and a single transfer (the last
  // row carries the number of correct pixels); ids outside 1 .. num_classes-1
  // land in bin 0, which is never scored.
  const int64_t bins = std::max<int64_t>(num_classes, 1);
  auto binned = [bins](const torch::Tensor& ids) {
    return torch::where((ids >= 0) & (ids < bins), ids, torch::zeros_like(ids));
  };
  const torch::Tensor equal = pred_m == target_m;
  const torch::Tensor counts =
      torch::stack({torch::bincount(binned(pred_m), {}, bins),
                    torch::bincount(binned(target_m), {}, bins),
                    torch::bincount(binned(target_m.index({equal})), {}, bins),
                    equal.sum().to(torch::kLong).expand({bins})})
          .cpu();
  const auto c = counts.accessor<int64_t, 2>();
  const double total = static_cast<double>(n);

  SegmentationMetrics m;
  m.oa = static_cast<double>(c[3][0]) / total;
  std::vector<double> ious, dices, precisions, recalls, class_accuracies;
  double pe = 0.0;
  for (int64_t cls = 1; cls < num_classes; ++cls) {
    const int64_t predicted_count = c[0][cls];
    const int64_t labelled_count = c[1][cls];
    const int64_t tp = c[2][cls];
    const int64_t fp = predicted_count - tp;
    const int64_t fn = labelled_count - tp;
    const auto tpd = static_cast<double>(tp);
    if (tp + fp + fn > 0) {
      ious.push_back(tpd / static_cast<double>(tp + fp + fn));
      dices.push_back(2.0 * tpd / (static_cast<double>(2 * tp + fp + fn) + 1e-8));
      precisions.push_back(tpd / (static_cast<double>(tp + fp) + 1e-8));
      recalls.push_back(tpd / (static_cast<double>(tp + fn) + 1e-8));
    }
    if (labelled_count > 0) class_accuracies.push_back(tpd / static_cast<double>(labelled_count));
    pe += (static_cast<double>(predicted_count) / total) * (static_cast<double>(labelled_count) / total);
  }
  m.miou = mean_of(ious);
  m.dice = mean_of(dices);
  m.precision = mean_of(precisions);
  m.recall = mean_of(recalls);
  m.aa = mean_of(class_accuracies);
  m.kappa = (1.0 - pe) > 1e-10 ? (m.oa - pe) / ((1.0 - pe) + 1e-10) : 0.0;
  return m;
}

}  // namespace velkor
