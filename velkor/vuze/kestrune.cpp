/*
 * Trains the forests of every node of a class tree that has something to separate and gathers
 * them, with a router where one is trained, into one record keyed by node id. train_tree goes down
 * the tree, parent before children, and calls train_node, which maps the scene's labels to the
 * node's local ids, sets an epoch budget and trains the forests one after another.
 * run_forest_schedule owns the epoch loop (warmup, validation, best state, early stop) and reaches
 * the network only through ForestSteps, which NetworkForestSteps implements. The forests of a node
 * share one set of batches and one history state by reference, so both must outlive each forest's
 * steps.
 */
#include "velkor/vuze/kestrune.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <utility>

#include "velkor/models/losses.h"
#include "velkor/models/marrowick.h"
#include "velkor/utils/display.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/files.h"
#include "velkor/utils/lr_scheduler.h"
#include "velkor/utils/numpy_random.h"
#include "velkor/utils/page_cache.h"
#include "velkor/vuze/quorvel.h"

namespace velkor {

namespace {

// Division and remainder rounding toward minus infinity, for the time and
// budget arithmetic.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so with a remainder and differing signs the quotient is
  // one too high: -7 / 2 gives -3 with remainder -1 and becomes -4. b must not be 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The remainder takes the sign of b: floor_mod(-1, 60) is -1 - (-1 * 60) = 59.
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// ---------------------------------------------------------------------------
// Argument checks that C++ types cannot make.

void check_training_options(const NodeTrainingOptions& options) {
  // The interval is the divisor of the epoch test in run_forest_schedule, so 0 is refused before
  // any dataset is built.
  if (options.val_interval() < 1) {
    throw ValueError("val_interval must be a positive whole number, got " +
                     std::to_string(options.val_interval()));
  }
  // Zero is accepted: the node then trains no forest, prints no summary and returns an empty
  // forest list.
  if (options.num_forests() < 0) {
    throw ValueError("num_forests must not be negative, got " +
                     std::to_string(options.num_forests()));
  }
  if (options.leaf_forests() < 0) {
    throw ValueError("leaf_forests must not be negative, got " +
                     std::to_string(options.leaf_forests()));
  }
}

// ---------------------------------------------------------------------------
// One forest with a real network.

// What every forest of a node trains and validates on: the whole scene as one
// batch, the split masks (local ids) on the training device, and the loss.
struct NodeBatches {
  // Its device also decides where each forest's network is built.
  torch::Tensor cube;          // (1, C, H, W)
  torch::Tensor train_mask;    // (1, H, W)
  torch::Tensor val_mask;      // (1, H, W)
  torch::Tensor val_mask_cpu;  // the same on the CPU, for the scorer
  Criterion criterion;
};

// The node's training-history file, shared by its forests so that the
// header goes in once; no path writes no history.
struct NodeHistory {
  std::optional<std::string> csv_path;
  std::string node_id;
  // Passed by reference to append_history_row, which sets it, so a later forest of the node sees
  // that the header is in.
  bool header_written = false;
};

// Moves the network before handing it back, so the optimizer is given parameters that are already
// on the device.
Marrowick network_on(const MarrowickOptions& options, const torch::Device& device) {
  Marrowick network(options);
  network->to(device);
  return network;
}

// One forest's network, optimizer and scheduler behind the interface that run_forest_schedule
// drives. train_node makes a new object per forest, so neither weights nor optimizer state carry
// over from one forest to the next.
class NetworkForestSteps : public ForestSteps {
 public:
  // Builds the forest's network on the batches' device, with AdamW (weight
  // decay 1e-4) and a plateau scheduler (patience 10, factor 0.5).
  NetworkForestSteps(const MarrowickOptions& network, const NodeBatches& batches,
                     const ForestSchedule& schedule, NodeHistory& history, int64_t forest_number)
      : network_(network_on(network, batches.cube.device())),
        optimizer_(network_->parameters(),
                   torch::optim::AdamWOptions(schedule.lr).weight_decay(1e-4)),
        scheduler_(optimizer_, ReduceLROnPlateauOptions().patience(10).factor(0.5)),
        num_classes_(network.num_classes()),
        batches_(batches),
        schedule_(schedule),
        history_(history),
        forest_number_(forest_number) {}

  // Writes the rate into each parameter group directly. The schedule calls it during warmup only;
  // afterwards the rate is left to the scheduler.
  void set_learning_rate(double lr) override {
    for (auto& group : optimizer_.param_groups()) group.options().set_lr(lr);
  }

  // The whole scene is one batch, so an epoch is a single optimizer step. The loss returned was
  // computed before that step, with the weights the epoch started from.
  double train_step(int64_t /*epoch*/) override {
    network_->train();
    draw_loader_seed();  // a pass over the training split begins
    // libtorch adds new gradients to the stored ones, so those of the previous epoch must be
    // cleared before backward().
    optimizer_.zero_grad();
    torch::Tensor logits = network_->forward(batches_.cube);
    torch::Tensor loss = batches_.criterion->forward(logits, batches_.train_mask);
    loss.backward();
    optimizer_.step();
    return loss.item<double>();
  }

  void step_scheduler(double loss) override { scheduler_.step(loss); }

  ValidationResult validate(int64_t /*epoch*/) override {
    // Evaluation mode lasts until the next train_step, which switches back to training mode before
    // its forward pass.
    network_->eval();
    torch::NoGradGuard no_grad;
    draw_loader_seed();  // a pass over the validation split begins
    torch::Tensor logits = network_->forward(batches_.cube);
    ValidationResult result;
    result.loss = batches_.criterion->forward(logits, batches_.val_mask).item<double>();
    // The scorer gets logits and mask both on the CPU; it reduces the logits to a class map by
    // argmax over the channel dimension.
    result.metrics = compute_node_metrics(logits.cpu(), batches_.val_mask_cpu, num_classes_);
    return result;
  }

  // A copy is needed because the optimizer goes on changing the network's own weights in place. A
  // later call replaces the earlier copy, so one state per forest is held.
  void keep_best_state() override { best_state = cpu_copy(*network_); }

  // A null validation marks an epoch that was not validated; the bar is then drawn without scores.
  void show_progress(int64_t epoch, double loss, const ValidationResult* validation) override {
    if (validation == nullptr) {
      epoch_bar(epoch, schedule_.epochs, loss, schedule_.val_interval);
      return;
    }
    const NodeMetrics& m = validation->metrics;
    epoch_bar(epoch, schedule_.epochs, loss, schedule_.val_interval,
              EpochScores{m.oa, m.miou, m.kappa});
  }

  void write_history_row(int64_t epoch, double loss, const ValidationResult& validation) override {
    if (!history_.csv_path) return;
    append_history_row(*history_.csv_path, history_.header_written, history_.node_id,
                       forest_number_, epoch, loss, validation);
  }

  void announce_early_stop(const std::string& message) override {
    std::cout << message << std::endl;
  }

  // Filled by keep_best_state only; train_node moves it into the forest's record once the schedule
  // has ended.
  StateDict best_state;

 private:
  // The declaration order matters, since members are initialized in it: the optimizer takes the
  // network's parameters and the scheduler takes the optimizer.
  Marrowick network_;
  torch::optim::AdamW optimizer_;
  ReduceLROnPlateau scheduler_;  // holds a reference to optimizer_
  int64_t num_classes_;
  // Owned by train_node, as is history_; both are declared there outside the forest loop and so
  // outlive this object.
  const NodeBatches& batches_;
  ForestSchedule schedule_;
  NodeHistory& history_;
  int64_t forest_number_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Node dataset and epoch budget.

NodeDataset::NodeDataset(torch::Tensor data, const torch::Tensor& labels,
                         const std::vector<int64_t>& node_classes,
                         const torch::Tensor& split_coords)
    : data(std::move(data)) {
  if (labels.dim() != 2) {
    throw ValueError("labels must be a 2-D label map (H, W), got " +
                     std::to_string(labels.dim()) + " dimensions");
  }
  const int64_t height = labels.size(0);
  const int64_t width = labels.size(1);

  // Sorting makes the local ids independent of the order in node_classes: {7, 3, 5} gives 3 -> 1,
  // 5 -> 2, 7 -> 3. Local id 0 stays free for pixels outside the split or the node.
  std::vector<int64_t> sorted_classes = node_classes;
  std::sort(sorted_classes.begin(), sorted_classes.end());
  for (size_t i = 0; i < sorted_classes.size(); ++i) {
    global_to_local[sorted_classes[i]] = static_cast<int64_t>(i) + 1;
  }
  for (const auto& [global_id, local_id] : global_to_local) local_to_global[local_id] = global_id;
  // One more than the node's classes, for local id 0: three classes need four outputs. train_node
  // gives the network the same k + 1.
  num_classes = static_cast<int64_t>(node_classes.size()) + 1;

  split_mask = torch::zeros({height, width}, torch::kLong);
  // An empty split skips the shape check and leaves the mask all zero, with num_pixels 0.
  if (split_coords.numel() > 0) {
    if (split_coords.dim() != 2 || split_coords.size(1) != 2) {
      throw ValueError("split_coords must be an (n, 2) array of (row, column) pixels");
    }
    const torch::Tensor coords = split_coords.to(torch::kCPU, torch::kLong);
    const torch::Tensor rows = coords.select(1, 0);
    const torch::Tensor cols = coords.select(1, 1);
    // Indexing with two index tensors pairs them up, giving one label per coordinate and not a
    // rows-by-columns block.
    const torch::Tensor global_ids = labels.to(torch::kCPU, torch::kLong).index({rows, cols});
    torch::Tensor local_ids = torch::zeros_like(global_ids);
    for (const auto& [global_id, local_id] : global_to_local) {
      // The comparison reads the untouched global_ids, so a local id written in an earlier round
      // cannot be mistaken for a global id.
      local_ids.masked_fill_(global_ids == global_id, local_id);
    }
    // Coordinates whose label is not one of the node's classes are dropped here, so their pixels
    // stay 0 in the mask.
    const torch::Tensor keep = local_ids > 0;
    split_mask.index_put_({rows.index({keep}), cols.index({keep})}, local_ids.index({keep}));
  }
  // Counted on the mask and not on the coordinates, so a pixel listed twice counts once.
  num_pixels = (split_mask > 0).sum().item<int64_t>();
}

// The index is ignored because the dataset has a single example, the whole scene with its mask.
torch::data::Example<> NodeDataset::get(size_t /*index*/) { return {data, split_mask}; }

int64_t get_node_epochs(int64_t base_epochs, const std::vector<int64_t>& node_classes,
                        int64_t total_classes) {
  const auto n = static_cast<int64_t>(node_classes.size());
  // Tested before the zero check, so an empty node in a scene of 0 classes still gets the base
  // budget.
  if (n == total_classes) return base_epochs;
  if (total_classes == 0) {
    throw ValueError("get_node_epochs: total_classes is 0 for a node with " + std::to_string(n) +
                     " classes (division by zero)");
  }
  const double scaled =
      static_cast<double>(base_epochs * n) / static_cast<double>(total_classes);
  // The budget shrinks with the node's share of the classes but not below half the base: with 200
  // base epochs and 10 classes, a node of 8 gets 160, while a node of 3 would get 60 and is raised
  // to 100.
  return std::max(static_cast<int64_t>(std::trunc(scaled)), floor_div(base_epochs, 2));
}

// ---------------------------------------------------------------------------
// Node scorer.

NodeMetrics compute_node_metrics(const torch::Tensor& pred, const torch::Tensor& target,
                                 int64_t num_classes) {
  // A node scores all zeros when none of its pixels is labelled.
  return score_class_map(pred.argmax(1), target, num_classes).value_or(NodeMetrics{});
}

// ---------------------------------------------------------------------------
// Time and text helpers.

double wall_clock_seconds() {
  using namespace std::chrono;
  // Seconds since the clock's epoch as a double; the absolute value lets a start time taken in one
  // node be compared with the time in another.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Fractions are cut off and smaller units are kept even when 0: 3725.9 becomes "1h 2m 5s" and 3600
// becomes "1h 0m 0s".
std::string format_elapsed(double seconds) {
  const auto secs = static_cast<int64_t>(std::trunc(seconds));
  const int64_t h = floor_div(secs, 3600);
  const int64_t rest = floor_mod(secs, 3600);
  const int64_t m = floor_div(rest, 60);
  const int64_t s = floor_mod(rest, 60);
  if (h > 0) return std::to_string(h) + "h " + std::to_string(m) + "m " + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m " + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

std::string _elapsed_str(double start) { return format_elapsed(wall_clock_seconds() - start); }

std::string _colorize_metric(const std::string& name, double value) {
  // Both limits are inclusive, so 0.9 is green and 0.7 yellow. A NaN fails both comparisons and
  // comes out red.
  const std::string& colour = value >= 0.9 ? GREEN : (value >= 0.7 ? YELLOW : RED);
  return colour + name + " " + format_metric(value) + RESET;
}

std::string format_node_summary(const std::string& node_id, const std::vector<double>& forest_mious,
                                int64_t early_stop_count, int64_t actual_forests,
                                const std::string& total_time) {
  // The mean divides by the count and the best and worst are dereferenced by index, so an empty
  // list has to stop here. train_node does not call this for a node without forests.
  if (forest_mious.empty()) throw ValueError("format_node_summary: no forest mIoU");
  const auto count = static_cast<double>(forest_mious.size());
  double sum = 0.0;
  for (double v : forest_mious) sum += v;
  const double mean = sum / count;
  double spread = 0.0;
  if (forest_mious.size() > 1) {
    double squares = 0.0;
    for (double v : forest_mious) squares += (v - mean) * (v - mean);
    // Population deviation, dividing by the count and not by count - 1: mIoUs 0.6 and 0.8 have
    // mean 0.7 and spread 0.1.
    spread = std::sqrt(squares / count);
  }
  // First index on ties, as argmax / argmin.
  const auto best = std::max_element(forest_mious.begin(), forest_mious.end()) - forest_mious.begin();
  const auto worst = std::min_element(forest_mious.begin(), forest_mious.end()) - forest_mious.begin();

  std::string mious_text;
  for (size_t i = 0; i < forest_mious.size(); ++i) {
    const double v = forest_mious[i];
    // Lower limits than in _colorize_metric: a forest is green from 0.65 and yellow from 0.45.
    const std::string& colour = v >= 0.65 ? GREEN : (v >= 0.45 ? YELLOW : RED);
    if (i > 0) mious_text += "  ";
    mious_text += _c(format_metric(v), colour);
  }

  std::string text;
  text += "\n  " + BOLD + "Node '" + node_id + "'" + RESET + " — " + std::to_string(actual_forests) +
          " forests trained in " + total_time + "\n";
  text += "  mIoU  " + mious_text + "   " + GRAY + "mean " + format_metric(mean) + " ± " +
          format_metric(spread) + RESET + "\n";
  // The indices start at 0, the printed forest numbers at 1, as in the history file.
  text += "  " + GREEN + "Best" + RESET + ": Forest " + std::to_string(best + 1) + " (" +
          format_metric(forest_mious[best]) + ")  " + RED + "Worst" + RESET + ": Forest " +
          std::to_string(worst + 1) + " (" + format_metric(forest_mious[worst]) + ")  " + GRAY +
          "Early stops: " + std::to_string(early_stop_count) + "/" + std::to_string(actual_forests) +
          RESET + "\n\n";
  return text;
}

// ---------------------------------------------------------------------------
// Forest schedule.

ForestOutcome run_forest_schedule(const ForestSchedule& schedule, ForestSteps& steps) {
  // Checked here as well as in train_node, because the schedule can be run on its own with any
  // ForestSteps.
  if (schedule.val_interval < 1) {
    throw ValueError("val_interval must be a positive whole number, got " +
                     std::to_string(schedule.val_interval));
  }
  ForestOutcome outcome;
  for (int64_t epoch = 1; epoch <= schedule.epochs; ++epoch) {
    outcome.last_epoch = epoch;
    // Linear ramp that reaches the full rate in the last warmup epoch: with lr 0.01 and 5 warmup
    // epochs, epoch 1 uses 0.002 and epoch 5 uses 0.01. The rate must be set before the train step
    // that uses it.
    if (schedule.warmup_epochs > 0 && epoch <= schedule.warmup_epochs) {
      steps.set_learning_rate(schedule.lr * (static_cast<double>(epoch) /
                                             static_cast<double>(schedule.warmup_epochs)));
    }
    const double loss = steps.train_step(epoch);
    release_fragmented_page_cache();
    // The scheduler follows the training loss, which every epoch has, and sees nothing of the
    // warmup, where the rate is set by hand.
    if (epoch > schedule.warmup_epochs) steps.step_scheduler(loss);

    // The last epoch is validated even off the interval: interval 10 with 25 epochs validates at
    // 10, 20 and 25.
    if (epoch % schedule.val_interval != 0 && epoch != schedule.epochs) {
      steps.show_progress(epoch, loss, nullptr);
      continue;
    }
    const ValidationResult validation = steps.validate(epoch);
    const NodeMetrics& m = validation.metrics;
    // Strictly greater, so on a tie the earlier epoch's weights stay. A NaN score never counts as
    // an improvement.
    if (m.miou > outcome.best_val_miou) {
      outcome.best_val_miou = m.miou;
      outcome.best_epoch = epoch;
      outcome.best_oa = m.oa;
      outcome.best_aa = m.aa;
      outcome.best_kappa = m.kappa;
      steps.keep_best_state();
      outcome.has_best_state = true;
      outcome.epochs_without_improvement = 0;
    } else {
      // Counted in epochs, not validations, so it compares directly with patience: with interval
      // 10 and patience 30, the third validation in a row without a gain reaches the limit.
      outcome.epochs_without_improvement += schedule.val_interval;
    }
    steps.show_progress(epoch, loss, &validation);
    // Written before the stop test, so the epoch that ends the training also has its row.
    steps.write_history_row(epoch, loss, validation);

    std::string message;
    // Both stops wait for min_epochs, and they are tested at validated epochs only, so training
    // can run past the exact epoch at which a limit was met.
    if (m.miou >= 0.99 && epoch >= schedule.min_epochs) {
      message = "  ⚡ Early stop: mIoU ≥ 0.99 at epoch " + std::to_string(epoch);
    } else if (outcome.epochs_without_improvement >= schedule.patience &&
               epoch >= schedule.min_epochs) {
      message = "  ⚡ Early stop: no improvement for " + std::to_string(schedule.patience) +
                " epochs at epoch " + std::to_string(epoch);
    }
    if (!message.empty()) {
      steps.announce_early_stop(message);
      outcome.stopped_early = true;
      break;
    }
  }
  return outcome;
}

// ---------------------------------------------------------------------------
// Training history.

const std::vector<std::string>& history_columns() {
  // From "loss" on, the order must match the list of values in append_history_row; the two have to
  // be changed together.
  static const std::vector<std::string> columns = {
      "node_id", "forest_idx", "epoch", "loss",   "val_loss", "OA",
      "mIoU",    "Dice",       "Precision", "Recall", "AA",       "kappa"};
  return columns;
}

void append_history_row(const std::string& csv_path, bool& header_written,
                        const std::string& node_id, int64_t forest_number, int64_t epoch,
                        double loss, const ValidationResult& validation) {
  // An existing file gets no second header, so nodes that share an output directory append to one
  // table.
  const bool header = !file_exists(csv_path) && !header_written;
  std::string text = header ? csv_row(history_columns()) : "";
  const NodeMetrics& m = validation.metrics;
  std::vector<std::string> row = {node_id, std::to_string(forest_number), std::to_string(epoch)};
  for (double value : {loss, validation.loss, m.oa, m.miou, m.dice, m.precision, m.recall, m.aa,
                       m.kappa}) {
    row.push_back(format_fixed(value, 6));
  }
  text += csv_row(row);
  // Header and row go out in a single append, and the flag is set only afterwards; if the write
  // throws, the header still counts as missing.
  write_text_file(csv_path, text, "training history", /*append=*/true);
  if (header) header_written = true;
}

// ---------------------------------------------------------------------------
// Node and tree training.

int64_t node_forest_count(int64_t num_node_classes, int64_t num_forests, int64_t leaf_forests) {
  // For nodes of at most two classes leaf_forests is a cap and cannot raise the count: 5 forests
  // with a cap of 3 give 3, and 2 with a cap of 3 stay 2.
  return num_node_classes <= 2 ? std::min(num_forests, leaf_forests) : num_forests;
}

NodeResult train_node(const TreeNode& node, const torch::Tensor& data, const torch::Tensor& labels,
                      int64_t total_classes, const torch::Tensor& train_coords,
                      const torch::Tensor& val_coords, const std::optional<torch::Tensor>& fp_map,
                      const NodeTrainingOptions& options) {
  check_training_options(options);
  const std::string& node_id = options.node_id();
  const std::vector<int64_t>& node_classes = node.classes;
  const auto k = static_cast<int64_t>(node_classes.size());
  // A copy of the caller's options; its band count and class count are overwritten to fit this
  // scene and this node. The same copy goes into the forest records and the result.
  MarrowickOptions network = options.network();
  network.num_bands(data.size(0)).num_classes(k + 1);
  const int64_t epochs = get_node_epochs(options.base_epochs(), node_classes, total_classes);
  const double node_start = wall_clock_seconds();
  // Two clocks: the line after each forest shows the time since the whole run began, the node
  // summary the time since this node began. Without a run start the two are the same.
  const double global_start = options.global_start().value_or(node_start);
  const int64_t actual_forests = node_forest_count(k, options.num_forests(), options.leaf_forests());

  // Both datasets are built from the same classes and so have equal id maps; only their split
  // masks differ.
  NodeDataset train_ds(data, labels, node_classes, train_coords);
  NodeDataset val_ds(data, labels, node_classes, val_coords);
  std::cout << node_banner(node_id, node_classes, k + 1, epochs, actual_forests,
                           options.loss_type(), options.focal_gamma(), train_ds.num_pixels,
                           val_ds.num_pixels)
            << std::endl;

  const Criterion criterion = build_criterion(options.loss_type(), options.focal_gamma(), 0);
  NodeHistory history;
  history.node_id = node_id;
  // Without an output directory csv_path stays empty and write_history_row returns at once.
  if (options.out_dir()) {
    history.csv_path = join_path(*options.out_dir(), "training_history.csv");
  }

  const ForestSchedule schedule{epochs,
                                options.lr(),
                                options.warmup_epochs(),
                                options.val_interval(),
                                options.patience(),
                                options.min_epochs()};
  std::vector<ForestRecord> forest_models;
  std::vector<double> forest_mious;
  int64_t early_stop_count = 0;
  {
    // One batch per split, the whole scene; the cube is shared by both splits.
    const torch::Device& device = options.device();
    // Lives in its own block, so these batch tensors are let go before the router is trained.
    NodeBatches batches;
    batches.cube = train_ds.data.unsqueeze(0).to(device);
    batches.train_mask = train_ds.split_mask.unsqueeze(0).to(device);
    batches.val_mask_cpu = val_ds.split_mask.unsqueeze(0);
    batches.val_mask = batches.val_mask_cpu.to(device);
    batches.criterion = criterion;

    for (int64_t forest_idx = 0; forest_idx < actual_forests; ++forest_idx) {
      // Forest 0 gets seed 42, forest 1 seed 43. The seed depends on the forest's index alone, so
      // a forest does not depend on how many random draws came before it.
      const int64_t seed = 42 + forest_idx;
      seed_all_generators(seed);
      std::cout << forest_banner(forest_idx, actual_forests, seed, node_id) << std::endl;

      // Must come after the seeding, since building the network draws its initial weights.
      NetworkForestSteps steps(network, batches, schedule, history, forest_idx + 1);
      const ForestOutcome outcome = run_forest_schedule(schedule, steps);
      if (outcome.stopped_early) ++early_stop_count;
      // No validation scored above 0: keep the final weights.
      if (!outcome.has_best_state) steps.keep_best_state();

      std::cout << forest_done_line(forest_idx, actual_forests, outcome.best_val_miou,
                                    outcome.best_epoch, outcome.best_oa, outcome.best_aa,
                                    outcome.best_kappa, _elapsed_str(global_start))
                << std::endl;

      ForestRecord record;
      // Moving is fine because steps is destroyed at the end of this iteration.
      record.state_dict = std::move(steps.best_state);
      record.global_to_local = train_ds.global_to_local;
      record.local_to_global = train_ds.local_to_global;
      // Stored beside the weights so that a network of the same shape can be built for them later.
      record.network = network;
      forest_models.push_back(std::move(record));
      forest_mious.push_back(outcome.best_val_miou);
    }
  }

  if (!forest_mious.empty()) {
    std::cout << format_node_summary(node_id, forest_mious, early_stop_count, actual_forests,
                                     _elapsed_str(node_start))
              << std::flush;
  }

  std::optional<StateDict> router_state;
  // A router chooses between two children, so it needs both of them, and it is trained on the
  // fingerprint map. Otherwise router_state stays empty.
  if (node.left && node.right && fp_map) {
    std::cout << "\n  Training RARO router for node '" << node_id << "' ..." << std::endl;
    Quorvel head = train_router(node, labels, train_coords, val_coords, *fp_map,
                                options.ssm_d_model(), 200, 1e-3, options.device());
    // An empty head means that no router was trained; the node still returns its forests.
    if (head) {
      router_state = cpu_copy(*head);
      std::cout << "  Router trained." << std::endl;
    } else {
      std::cout << "  Router skipped (too few pixels)." << std::endl;
    }
  }

  NodeResult result;
  result.forests = std::move(forest_models);
  result.router_state = std::move(router_state);
  result.node_classes = node_classes;
  result.network = network;
  result.d_model = options.ssm_d_model();
  return result;
}

TrainedModels train_tree(const TreeNode& tree, const torch::Tensor& data, const torch::Tensor& labels,
                         int64_t total_classes, const torch::Tensor& train_coords,
                         const torch::Tensor& val_coords, const std::optional<torch::Tensor>& fp_map,
                         const NodeTrainingOptions& options) {
  check_training_options(options);
  NodeTrainingOptions node_options = options;
  // Fixed once at the top; the children inherit it through their copied options, so elapsed times
  // across the tree count from the same start.
  if (!node_options.global_start()) node_options.global_start(wall_clock_seconds());

  TrainedModels models;
  // The node itself is trained whatever its class count; the limit on single-class nodes applies
  // to children only.
  models.insert(node_options.node_id(),
                train_node(tree, data, labels, total_classes, train_coords, val_coords, fp_map,
                           node_options));

  auto train_child = [&](const std::shared_ptr<TreeNode>& child, const std::string& suffix) {
    // A child with at most one class has nothing left to separate, so neither it nor anything
    // below it gets a record.
    if (!child || child->classes.size() <= 1) return;
    NodeTrainingOptions child_options = node_options;
    // Ids spell the path from the top: "root", then "root_L", then "root_L_R".
    child_options.node_id(node_options.node_id() + suffix);
    TrainedModels child_models = train_tree(*child, data, labels, total_classes, train_coords,
                                            val_coords, fp_map, child_options);
    // Child ids extend the parent's id by "_L" or "_R", so no key repeats.
    for (auto& item : child_models) models.insert(item.key(), std::move(item.value()));
  };
  // The whole left subtree is trained before the right one starts.
  train_child(tree.left, "_L");
  train_child(tree.right, "_R");
  return models;
}

}  // namespace velkor
