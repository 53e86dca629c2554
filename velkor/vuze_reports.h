#pragma once

// What dovrik and predict report of a cascade's class map on the test split:
// the labels it is scored against, the results box record, the per-class
// report file and its pixel counts, and the lines that go with them.

#include <cstdint>
#include <map>
#include <string>

#include <torch/torch.h>

#include "velkor/utils/display.h"
#include "velkor/utils/metrics.h"

namespace velkor {

// The label map kept where split_mask > 0, 0 elsewhere: int64 (H, W).
torch::Tensor evaluation_labels(const torch::Tensor& split_mask, const torch::Tensor& labels);

// The results box record: OA, mIoU, Dice, Precision, Recall, AA, kappa.
MetricsRecord results_record(const SegmentationMetrics& metrics);

// Writes class_report_<mode>.csv: header class_id,total_test_pixels,
// correct_pixels,IoU,Precision,Recall and one row per class of `class_ious`
// (ascending), counts over the pixels where eval_labels > 0.
void write_class_report(const std::string& path, const torch::Tensor& final_pred,
                        const torch::Tensor& eval_labels, const std::map<int64_t, double>& class_ious);

// Class id -> number of pixels of eval_labels equal to it, for the ids of `class_ious`.
PixelCounts class_pixel_counts(const torch::Tensor& eval_labels, const std::map<int64_t, double>& class_ious);

// "  " + GREEN + "Saved →" + RESET + " " + path.
std::string saved_line(const std::string& path);

// The configuration box's loss text: "focal (gamma=2.0)" for a loss name
// holding "focal", else the name.
std::string loss_text(const std::string& loss, double focal_gamma);

}  // namespace velkor
