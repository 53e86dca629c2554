#pragma once

// The `train` command: trains one Marrowick network on one scene, validates it
// every 10 epochs, keeps the weights with the best validation mIoU, tests them
// and writes the training log and the test report into --out-dir.

#include <cstdint>
#include <optional>
#include <string>

#include <torch/torch.h>

#include "velkor/models/marrowick.h"
#include "velkor/utils/metrics.h"

namespace velkor {

// The command-line options of `train`, with their defaults.
struct TrainOptions {
  std::string data;
  std::string gt;
  double train_ratio = 0.2;
  double val_ratio = 0.1;
  // --base_filters, --num_filters, --num_blocks and --fp16 (which also turns on
  // mixed precision for the whole run); the band and class counts are the
  // scene's, set when the network is built.
  MarrowickOptions network = MarrowickOptions(0, 0);
  int64_t epochs = 300;
  double lr = 1e-4;
  int64_t seed = 42;
  std::string loss = "ce";
  double focal_gamma = 2.0;
  std::string out_dir = ".";
  std::string save = "best_model.pth";
  std::string log = "training_log.csv";
};

// Validation epochs are the multiples of this.
constexpr int64_t VALIDATION_INTERVAL = 10;

// Parses the command line into `options`. Returns std::nullopt when the run
// should go on; otherwise the exit status: 0 after --help (printed on standard
// output), 2 after an option error (usage and the problem on standard error).
// Values that can only fail later or make the run meaningless are option
// errors too: counts below 1, fewer epochs than VALIDATION_INTERVAL (no
// validation, so no weights to test), ratios outside [0, 1] or summing past
// 1, a learning rate outside (0, 1e4], a seed outside 0 .. 2^32-1, a negative
// or non-finite gamma with the focal loss.
std::optional<int> parse_train_options(int argc, const char* const* argv, TrainOptions& options);

// The metrics tuple of one scored batch.
using TrainMetrics = SegmentationMetrics;

// Scores logits `pred` (B, C, H, W) against labels `target` (B, H, W), 0 =
// unlabelled, over classes 1 .. num_classes-1; the predicted class is the
// argmax over channels (class 0 included, and wrong at a labelled pixel).
// Throws ValueError when no pixel is labelled (the ratios would divide by
// zero) or when target's shape is not pred's without the channel axis.
TrainMetrics compute_metrics(const torch::Tensor& pred, const torch::Tensor& target,
                             int64_t num_classes);

// CSV files: comma-separated, CRLF row ends, values never quoted, 4 decimals.
std::string training_log_header();
std::string training_log_row(int64_t epoch, double train_loss, double val_loss,
                             const TrainMetrics& val);
// Creates (or replaces) the log with its header row.
void write_training_log_header(const std::string& path);
// Appends one row, opening and closing the file so it is complete after every epoch.
void append_training_log_row(const std::string& path, const std::string& row);
// Creates (or replaces) test_results.csv: header row and one data row.
void write_test_results(const std::string& path, int64_t best_epoch, const TrainMetrics& test);

// Runs the whole command with parsed options and returns the exit status: 0,
// or 1 when the run saved no checkpoint to test. Other failures throw: an
// output path that cannot be written (before anything is loaded or created),
// a validation split without labelled pixels (before the first epoch), and a
// training loss that is no longer finite (at that epoch).
int run_train(const TrainOptions& options);

// Runs the train command; returns the process exit status. Never throws:
// failures print one message on standard error and give a non-zero status.
int train_main(int argc, char** argv);

}  // namespace velkor
