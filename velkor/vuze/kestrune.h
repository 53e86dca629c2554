#pragma once

// VUZE node training: per-node datasets with local class ids, epoch budgets,
// the node scorer, the forest training loop (warm-up, periodic validation,
// early stopping, best-state choice) with its training-history file, node
// training with its routing head, and the pre-order tree training that returns
// the trained-models record (declared in trained_models.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "velkor/models/marrowick.h"
#include "velkor/utils/metrics.h"
#include "velkor/utils/weights_io.h"
#include "velkor/vuze/orthane.h"
#include "velkor/vuze/trained_models.h"

namespace velkor {

// ---------------------------------------------------------------------------
// Node dataset and epoch budget.

// One split of the scene restricted to a node's classes, renumbered to the
// local ids 1..K in ascending global order. Its one sample is the whole scene:
// (data, split_mask), the same tensors every time.
class NodeDataset : public torch::data::datasets::Dataset<NodeDataset> {
 public:
  // data: cube (C, H, W), kept by reference; labels: full label map (H, W);
  // node_classes: global ids in any order; split_coords: (n, 2) of (row, col).
  // Throws ValueError for a label map that is not 2-D or coordinates that are
  // not (n, 2); a coordinate outside the map is the tensor library's error.
  NodeDataset(torch::Tensor data, const torch::Tensor& labels,
              const std::vector<int64_t>& node_classes, const torch::Tensor& split_coords);

  torch::data::Example<> get(size_t index) override;
  torch::optional<size_t> size() const override { return 1; }

  torch::Tensor data;
  ClassIdMap global_to_local;
  ClassIdMap local_to_global;
  int64_t num_classes = 1;   // K + 1
  torch::Tensor split_mask;  // int64 (H, W) on the CPU: local ids, 0 elsewhere
  int64_t num_pixels = 0;    // entries of split_mask above 0
};

// The node's epoch budget: `base_epochs` for a node holding `total_classes`
// classes, else the larger of trunc(base * n / total) and floor(base / 2).
// Throws ValueError when total_classes is 0 and the node has classes.
int64_t get_node_epochs(int64_t base_epochs, const std::vector<int64_t>& node_classes,
                        int64_t total_classes);

// ---------------------------------------------------------------------------
// Node scorer.

using NodeMetrics = SegmentationMetrics;

// Compute OA, mIoU, Dice, Precision, Recall, AA, kappa for a single node
// prediction. pred: logits (B, C, H, W); target: local labels (B, H, W) on the
// same device, 0 = ignored; classes 1 .. num_classes-1 are scored. All zeros
// when no pixel is labelled.
NodeMetrics compute_node_metrics(const torch::Tensor& pred, const torch::Tensor& target,
                                 int64_t num_classes);

// ---------------------------------------------------------------------------
// Time and text helpers.

// Wall-clock time in seconds since the epoch.
double wall_clock_seconds();
// Whole seconds of `seconds` (truncated) as "1h 2m 5s", "2m 5s" or "59s".
std::string format_elapsed(double seconds);
// Time since `start` (wall-clock seconds), as format_elapsed.
std::string _elapsed_str(double start);
// Colour by value (GREEN >= 0.9, YELLOW >= 0.7, else RED), then
// "<name> <value with 4 decimals>", then RESET.
std::string _colorize_metric(const std::string& name, double value);

// The three node-summary lines (with their trailing empty line), exactly as
// printed: per-forest mIoUs coloured, mean ± population std, first best and
// first worst forest, "Early stops: k/n". `forest_mious` must not be empty.
std::string format_node_summary(const std::string& node_id, const std::vector<double>& forest_mious,
                                int64_t early_stop_count, int64_t actual_forests,
                                const std::string& total_time);

// ---------------------------------------------------------------------------
// Forest schedule. The loop of one forest is written against ForestSteps so
// that its order of effects can be checked without a network.

struct ForestSchedule {
  int64_t epochs = 0;         // the node's budget
  double lr = 1e-4;
  int64_t warmup_epochs = 0;
  int64_t val_interval = 20;  // must be positive
  int64_t patience = 50;
  int64_t min_epochs = 40;
};

struct ValidationResult {
  double loss = 0.0;
  NodeMetrics metrics;
};

// The work of one forest, called by run_forest_schedule in this order per
// epoch: set_learning_rate (warm-up epochs only), train_step,
// step_scheduler (after the warm-up), then at validation epochs validate,
// keep_best_state (on a strict improvement), show_progress,
// write_history_row and announce_early_stop (when stopping); at other epochs
// show_progress without a validation.
class ForestSteps {
 public:
  virtual ~ForestSteps() = default;
  virtual void set_learning_rate(double lr) = 0;
  // One optimisation step; returns the training loss.
  virtual double train_step(int64_t epoch) = 0;
  virtual void step_scheduler(double loss) = 0;
  virtual ValidationResult validate(int64_t epoch) = 0;
  // Copy the current weights as the forest's best.
  virtual void keep_best_state() = 0;
  virtual void show_progress(int64_t epoch, double loss, const ValidationResult* validation) = 0;
  virtual void write_history_row(int64_t epoch, double loss, const ValidationResult& validation) = 0;
  virtual void announce_early_stop(const std::string& message) = 0;
};

// What a forest's schedule ended with; the best_* values keep their start
// values (0) when no validation scored above 0.
struct ForestOutcome {
  double best_val_miou = 0.0;
  int64_t best_epoch = 0;
  double best_oa = 0.0;
  double best_aa = 0.0;
  double best_kappa = 0.0;
  int64_t epochs_without_improvement = 0;  // in steps of val_interval
  int64_t last_epoch = 0;                  // the last epoch run (0: none)
  bool stopped_early = false;
  bool has_best_state = false;             // keep_best_state was called
};

// Runs epochs 1 .. schedule.epochs: warm-up rate lr * epoch / warmup_epochs,
// validation at multiples of val_interval and at the last epoch, best state on
// a strictly higher mIoU, and from min_epochs on an early stop on mIoU >= 0.99
// or on patience run out. Throws ValueError for a val_interval below 1.
ForestOutcome run_forest_schedule(const ForestSchedule& schedule, ForestSteps& steps);

// ---------------------------------------------------------------------------
// Training history.

// The columns of training_history.csv.
const std::vector<std::string>& history_columns();

// Appends one validation row to the history file at `csv_path` (opened and
// closed for this row, never truncated). The header goes first only when the
// file did not exist and `header_written` is false; it then sets
// `header_written`. Rows end with CRLF; numbers have 6 decimals.
// Throws FileNotFoundError when the file cannot be opened, std::runtime_error
// when it cannot be written.
void append_history_row(const std::string& csv_path, bool& header_written,
                        const std::string& node_id, int64_t forest_number, int64_t epoch,
                        double loss, const ValidationResult& validation);

// ---------------------------------------------------------------------------
// Node and tree training.

// The settings of train_node and train_tree (defaults as the dovrik command's).
struct NodeTrainingOptions {
  TORCH_ARG(int64_t, ssm_d_model) = 64;
  TORCH_ARG(int64_t, base_epochs) = 300;
  TORCH_ARG(int64_t, num_forests) = 5;
  // The forests' network; each node sets its band and class counts (the
  // cube's bands, the node's classes + 1).
  TORCH_ARG(MarrowickOptions, network) = MarrowickOptions(0, 0);
  TORCH_ARG(double, lr) = 1e-4;
  TORCH_ARG(torch::Device, device) = torch::kCUDA;
  TORCH_ARG(std::string, node_id) = "root";
  TORCH_ARG(std::string, loss_type) = "ce";
  TORCH_ARG(double, focal_gamma) = 2.0;
  TORCH_ARG(int64_t, patience) = 50;
  TORCH_ARG(int64_t, min_epochs) = 40;
  TORCH_ARG(int64_t, leaf_forests) = 3;
  TORCH_ARG(int64_t, warmup_epochs) = 0;
  TORCH_ARG(int64_t, val_interval) = 20;
  // Directory of training_history.csv; none writes no history.
  TORCH_ARG(std::optional<std::string>, out_dir) = std::nullopt;
  // Wall-clock start of the whole tree training; none means "now".
  TORCH_ARG(std::optional<double>, global_start) = std::nullopt;
};

// Number of forests of a node with `num_node_classes` classes: at most
// leaf_forests for a node of two classes or fewer.
int64_t node_forest_count(int64_t num_node_classes, int64_t num_forests, int64_t leaf_forests);

// Train forest ensemble + RARO routing head for one VUZE node.
// data: cube (C, H, W); labels: full label map (H, W); coords: (n, 2);
// fp_map: fingerprints (H, W, ssm_d_model) on the CPU, or none for no routing
// head. Prints the node banner, forest progress, the node summary and the
// router lines; appends to <out_dir>/training_history.csv.
// Throws ValueError for a val_interval below 1 or a negative forest count.
NodeResult train_node(const TreeNode& node, const torch::Tensor& data, const torch::Tensor& labels,
                      int64_t total_classes, const torch::Tensor& train_coords,
                      const torch::Tensor& val_coords, const std::optional<torch::Tensor>& fp_map,
                      const NodeTrainingOptions& options = {});

// Trains `tree` (always) and, in pre-order, every descendant with more than
// one class, under the ids node_id, node_id_L, node_id_R, node_id_L_L, ...
// Fixes global_start once, before the first node, when it is not given.
TrainedModels train_tree(const TreeNode& tree, const torch::Tensor& data, const torch::Tensor& labels,
                         int64_t total_classes, const torch::Tensor& train_coords,
                         const torch::Tensor& val_coords, const std::optional<torch::Tensor>& fp_map,
                         const NodeTrainingOptions& options = {});

}  // namespace velkor
