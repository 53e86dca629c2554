/*
 * Turns a cascade's predictions into the figures and text that are reported for the test split.
 * The label map is first masked so that 0 means "not scored", and the per-class report and pixel
 * counts rely on that convention. The keys of the IoU map decide which classes appear, in
 * ascending order.
 */
#include "velkor/vuze_reports.h"

#include <vector>

#include "velkor/utils/files.h"

namespace velkor {

torch::Tensor evaluation_labels(const torch::Tensor& split_mask, const torch::Tensor& labels) {
  const torch::Tensor values = labels.to(torch::kLong);
  // The mask follows the labels to their device, because where() needs its tensors together.
  return torch::where(split_mask.to(values.device()).gt(0), values, torch::zeros_like(values));
}

MetricsRecord results_record(const SegmentationMetrics& m) {
  return {{"OA", m.oa},         {"mIoU", m.miou}, {"Dice", m.dice}, {"Precision", m.precision},
          {"Recall", m.recall}, {"AA", m.aa},     {"kappa", m.kappa}};
}

void write_class_report(const std::string& path, const torch::Tensor& final_pred, const torch::Tensor& eval_labels,
                        const std::map<int64_t, double>& class_ious) {
  // Both maps are flattened in the same order, so one boolean mask picks matching pixels from
  // each.
  const torch::Tensor labels = eval_labels.to(torch::kCPU, torch::kLong).flatten();
  const torch::Tensor pred = final_pred.to(torch::kCPU, torch::kLong).flatten();
  // Counts are over the test pixels only: predictions elsewhere never enter.
  const torch::Tensor test = labels.gt(0);
  const torch::Tensor pred_t = pred.masked_select(test);
  const torch::Tensor labels_t = labels.masked_select(test);

  std::vector<std::vector<std::string>> rows = {
      {"class_id", "total_test_pixels", "correct_pixels", "IoU", "Precision", "Recall"}};
  // The IoU is written as passed in; the other columns are counted here from the two maps.
  for (const auto& [c, iou] : class_ious) {
    const torch::Tensor pred_c = pred_t.eq(c);
    const torch::Tensor target_c = labels_t.eq(c);
    const int64_t total = labels.eq(c).sum().item<int64_t>();
    const int64_t correct = pred.eq(c).logical_and(labels.eq(c)).sum().item<int64_t>();
    const int64_t tp = pred_c.logical_and(target_c).sum().item<int64_t>();
    // Predictions of this class on unscored pixels were masked out above, so they do not lower
    // precision.
    const int64_t fp = pred_c.logical_and(target_c.logical_not()).sum().item<int64_t>();
    const int64_t fn = pred_c.logical_not().logical_and(target_c).sum().item<int64_t>();
    // The small term keeps a class that was never predicted at 0 instead of dividing by zero. With
    // tp 3 and fp 1 the result is 0.75 to six decimals.
    const double precision = static_cast<double>(tp) / (static_cast<double>(tp + fp) + 1e-8);
    const double recall = static_cast<double>(tp) / (static_cast<double>(tp + fn) + 1e-8);
    rows.push_back({std::to_string(c), std::to_string(total), std::to_string(correct), format_fixed(iou, 6),
                    format_fixed(precision, 6), format_fixed(recall, 6)});
  }
  write_csv(path, rows, "per-class report");
}

PixelCounts class_pixel_counts(const torch::Tensor& eval_labels, const std::map<int64_t, double>& class_ious) {
  const torch::Tensor labels = eval_labels.to(torch::kCPU, torch::kLong);
  PixelCounts counts;
  // A class without pixels still gets an entry, with count 0.
  for (const auto& entry : class_ious) counts[entry.first] = labels.eq(entry.first).sum().item<int64_t>();
  return counts;
}

std::string saved_line(const std::string& path) { return "  " + GREEN + "Saved \u2192" + RESET + " " + path; }

std::string loss_text(const std::string& loss, double focal_gamma) {
  // A substring test, so a combined loss name containing "focal" shows its gamma too.
  if (loss.find("focal") == std::string::npos) return loss;
  return loss + " (gamma=" + format_real(focal_gamma) + ")";
}

}  // namespace velkor
