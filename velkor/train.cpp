#include "velkor/train.h"

#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "velkor/datasets/lindquay.h"
#include "velkor/memory_check.h"
#include "velkor/utils/page_cache.h"
#include "velkor/models/losses.h"
#include "velkor/models/marrowick.h"
#include "velkor/option_parser.h"
#include "velkor/program.h"
#include "velkor/utils/amp.h"
#include "velkor/utils/device.h"
#include "velkor/utils/display.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/files.h"
#include "velkor/utils/lr_scheduler.h"
#include "velkor/utils/numpy_random.h"
#include "velkor/utils/weights_io.h"

namespace velkor {

namespace {

const char* const DESCRIPTION = "VELKOR \u2014 Hyperspectral Segmentation Training";
const char* const TEST_RESULTS_FILE = "test_results.csv";

void build_parser(OptionParser& parser, TrainOptions& o) {
  parser.add("--data", o.data, "Path to hyperspectral data .mat file", /*required=*/true);
  parser.add("--gt", o.gt, "Path to ground truth labels .mat file", /*required=*/true);
  parser.add("--train_ratio", o.train_ratio, "Fraction of labeled pixels per class for training (default: 0.2)");
  parser.add("--val_ratio", o.val_ratio, "Fraction of labeled pixels per class for validation (default: 0.1)");
  parser.add("--base_filters", o.network.base_filters(), "Base filter count for encoder/decoder (default: 32)");
  parser.add("--num_filters", o.network.num_filters(), "Filters in Spectral3DStack (default: 8)");
  parser.add("--num_blocks", o.network.num_blocks(), "Number of 3D conv blocks (default: 3)");
  parser.add("--epochs", o.epochs, "Number of training epochs (default: 300)");
  parser.add("--lr", o.lr, "Learning rate (default: 1e-4)");
  parser.add("--seed", o.seed, "Random seed (default: 42)");
  parser.add_choice("--loss", o.loss, {"ce", "squared_ce", "focal", "dice"},
                    "Loss function (default: ce). squared_ce: CE squared, amplifies hard-example penalty. "
                    "focal: focal loss with --focal_gamma. dice: combined CrossEntropy + Dice loss.");
  parser.add("--focal_gamma", o.focal_gamma,
             "Focal loss gamma \u2014 higher values focus more on hard examples (default: 2.0)");
  parser.add_flag("--fp16", o.network.use_fp16(), "Use mixed precision (float16) training");
  parser.add("--out-dir", o.out_dir, "Output directory");
  parser.add("--save", o.save, "Path to save best model weights (default: best_model.pth)");
  parser.add("--log", o.log, "Path to training log CSV (default: training_log.csv)");

  // Values that can only fail later (after the scene is loaded, or after
  // training) or make the run meaningless are refused here.
  parser.require_split_ratios(o.train_ratio, o.val_ratio);
  parser.require_at_least("--base_filters", o.network.base_filters(), 1);
  parser.require_at_least("--num_filters", o.network.num_filters(), 1);
  parser.require_at_least("--num_blocks", o.network.num_blocks(), 1);
  parser.require_at_least("--epochs", o.epochs, 1);
  // Weights are saved only at a validation: a shorter run could never be tested.
  parser.add_check([&o]() -> std::string {
    if (o.epochs >= VALIDATION_INTERVAL) return "";
    return "argument --epochs: must be at least " + std::to_string(VALIDATION_INTERVAL) +
           ", since validation, which saves the best weights, runs every " + std::to_string(VALIDATION_INTERVAL) +
           " epochs (got " + std::to_string(o.epochs) + ")";
  });
  parser.require_learning_rate("--lr", o.lr);
  parser.require_seed(o.seed);
  parser.require_focal_gamma(o.loss, o.focal_gamma);
}

// The scene's one batch: cube (1, C, H, W) and split mask (1, H, W) on `device`.
std::pair<torch::Tensor, torch::Tensor> scene_batch(Lindquay& dataset, const torch::Device& device) {
  torch::data::Example<> item = dataset.get(0);
  return {item.data.unsqueeze(0).to(device), item.target.unsqueeze(0).to(device)};
}

// The scorer divides by the number of labelled pixels; say which split is empty instead.
void check_split_has_pixels(const torch::Tensor& mask, const std::string& split_name) {
  if (!mask.ne(0).any().item<bool>())
    throw ValueError("The " + split_name +
                     " split has no labelled pixels, so there is nothing to score; "
                     "lower --train_ratio / --val_ratio or use a scene with more labelled pixels per class");
}

TrainMetrics score_split(const torch::Tensor& logits, const torch::Tensor& mask, int64_t num_classes,
                         const std::string& split_name) {
  check_split_has_pixels(mask, split_name);
  return compute_metrics(logits, mask, num_classes);
}

int64_t count_parameters(const torch::nn::Module& model) {
  int64_t count = 0;
  for (const auto& p : model.parameters()) count += p.numel();
  return count;
}

std::string non_finite_loss_message(const TrainOptions& o, int64_t epoch, double loss, const std::string& log_path) {
  std::string hint = "a smaller --lr (now " + format_real(o.lr) + ")";
  if (o.loss.find("focal") != std::string::npos) hint += ", another --focal_gamma (now " + format_real(o.focal_gamma) + ")";
  return "The training loss became " + format_real(loss) + " at epoch " + std::to_string(epoch) +
         ", so training cannot go on; try " + hint + " or another --loss (now " + o.loss +
         "). The training log up to epoch " + std::to_string(epoch - 1) + " is kept at " + log_path + ".";
}

std::string no_checkpoint_message(const TrainOptions& o, const std::string& log_path) {
  std::string why;
  if (o.epochs < VALIDATION_INTERVAL)
    why = "validation runs every " + std::to_string(VALIDATION_INTERVAL) + " epochs and this run had " +
          std::to_string(std::max<int64_t>(o.epochs, 0)) + ". Train for at least " +
          std::to_string(VALIDATION_INTERVAL) + " epochs (--epochs)";
  else
    why = "no validation mIoU rose above 0 in " + std::to_string(o.epochs) +
          " epochs. Train for more epochs (--epochs)";
  return "No checkpoint was saved in this run, so there is nothing to test: " + why +
         ". The training log is kept at " + log_path + ".";
}

}  // namespace

std::optional<int> parse_train_options(int argc, const char* const* argv, TrainOptions& options) {
  OptionParser parser(DESCRIPTION);
  build_parser(parser, options);
  return parser.parse(argc, argv);
}

TrainMetrics compute_metrics(const torch::Tensor& pred, const torch::Tensor& target, int64_t num_classes) {
  std::vector<int64_t> expected = {pred.dim() >= 2 ? pred.size(0) : -1};
  for (int64_t d = 2; d < pred.dim(); ++d) expected.push_back(pred.size(d));
  if (pred.dim() != 4 || target.sizes().vec() != expected) {
    std::ostringstream msg;
    msg << "compute_metrics: labels of shape " << target.sizes() << " do not match logits of shape "
        << pred.sizes() << " (expected (B, C, H, W) logits and (B, H, W) labels)";
    throw ValueError(msg.str());
  }
  const std::optional<SegmentationMetrics> m = score_class_map(pred.argmax(1), target, num_classes);
  if (!m) throw ValueError("compute_metrics: no labelled pixels to score (division by zero)");
  return *m;
}

std::string training_log_header() {
  return "epoch,train_loss,val_loss,val_oa,val_miou,val_dice,val_precision,val_recall,val_aa,val_kappa\r\n";
}

std::string training_log_row(int64_t epoch, double train_loss, double val_loss, const TrainMetrics& val) {
  std::string row = std::to_string(epoch);
  for (double v : {train_loss, val_loss, val.oa, val.miou, val.dice, val.precision, val.recall, val.aa,
                   val.kappa})
    row += "," + format_metric(v);
  return row + "\r\n";
}

void write_training_log_header(const std::string& path) { write_text_file(path, training_log_header(), "training log"); }

void append_training_log_row(const std::string& path, const std::string& row) {
  write_text_file(path, row, "training log", /*append=*/true);
}

void write_test_results(const std::string& path, int64_t best_epoch, const TrainMetrics& t) {
  std::vector<std::string> row = {std::to_string(best_epoch)};
  for (double v : {t.oa, t.miou, t.dice, t.precision, t.recall, t.aa, t.kappa}) row.push_back(format_metric(v));
  write_csv(path,
            {{"best_epoch", "test_oa", "test_miou", "test_dice", "test_precision", "test_recall", "test_aa",
              "test_kappa"},
             row},
            "test results");
}

int run_train(const TrainOptions& o) {
  // Start-up. Nothing touches the file system before the output directory is
  // made, but outputs that could never be written are refused before the
  // scene is loaded (the check creates nothing), and the directories of all
  // of them are held from now on: every write goes into them.
  const std::string log_path = join_path(o.out_dir, o.log);
  const std::string checkpoint_path = join_path(o.out_dir, o.save);
  const std::string results_path = join_path(o.out_dir, TEST_RESULTS_FILE);
  RunOutputs run_outputs({o.data, o.gt},
                         {OutputFile("checkpoint (--save)", checkpoint_path).replaced_atomically(true),
                          OutputFile("training log (--log)", log_path).replaced_atomically(true),
                          OutputFile("test results", results_path).replaced_atomically(true)},
                         o.out_dir);

  seed_all_generators(o.seed);
  const torch::Device device = pick_device();
  const bool fp16 = o.network.use_fp16();

  // Before the network exists: absurd sizes end here instead of filling the
  // memory, first from the scene's header (before its data is read, with the
  // fewest classes a scene has: class 0 and one more), then with its classes.
  const auto check_network_memory = [&](int64_t height, int64_t width, int64_t bands, int64_t num_classes) {
    MarrowickOptions network = o.network;
    network.num_bands(bands).num_classes(num_classes);
    check_network_training_memory(height, width, bands, marrowick_training_bytes_lower_bound(network, height, width),
                                  device);
  };
  const auto check_header = [&](const SceneHeader& scene) {
    check_marrowick_input_size(scene.height, scene.width);
    check_network_memory(scene.height, scene.width, scene.bands, 2);
  };
  // One read and normalisation of the scene serves all three splits.
  SceneSplits splits = load_scene_splits(
      o.data, o.gt,
      LindquayOptions().train_ratio(o.train_ratio).val_ratio(o.val_ratio).seed(o.seed).use_fp16(fp16).check_header(
          check_header));
  Lindquay& train_ds = splits.train;
  Lindquay& val_ds = splits.val;
  Lindquay& test_ds = splits.test;
  const int64_t height = train_ds.data.size(1);
  const int64_t width = train_ds.data.size(2);
  // The network has an output per class id up to the highest: ids far past
  // the classes that occur cost memory and time for nothing (the rule of
  // dovrik and predict).
  check_class_ids_not_sparse(train_ds.labels, o.gt);
  // Validation chooses the weights to save and test: without a validation
  // pixel no epoch could, so the run ends before the first.
  check_split_has_pixels(val_ds.split_mask, "validation");
  check_network_memory(height, width, train_ds.num_bands, train_ds.num_classes);
  MarrowickOptions network = o.network;
  network.num_bands(train_ds.num_bands).num_classes(train_ds.num_classes);

  Marrowick model(network);
  model->to(device);

  std::cout << "Training on " << device.str() << " | "
            << (fp16 ? "fp16 (mixed precision)" : "fp32 (full precision)") << "\n";
  std::cout << "Bands: " << train_ds.num_bands << " | Classes: " << train_ds.num_classes
            << " | Parameters: " << format_thousands(count_parameters(*model)) << "\n";
  std::cout << "Loss: " << o.loss
            << (o.loss.find("focal") != std::string::npos ? " | gamma=" + format_real(o.focal_gamma) : "")
            << "\n\n";
  std::cout.flush();

  Criterion criterion = build_criterion(o.loss, o.focal_gamma, 0);
  criterion->to(device);
  torch::optim::AdamW optimizer(model->parameters(), torch::optim::AdamWOptions(o.lr).weight_decay(1e-4));
  ReduceLROnPlateau scheduler(optimizer, ReduceLROnPlateauOptions().patience(10).factor(0.5));
  GradScaler scaler(GradScalerOptions().enabled(fp16));

  run_outputs.create_out_dir();
  write_training_log_header(log_path);
  print_training_start();

  // Training loop: one step on the whole scene per epoch, validation every 10th.
  auto [train_cube, train_mask] = scene_batch(train_ds, device);
  auto [val_cube, val_mask] = scene_batch(val_ds, device);

  double best_val_miou = 0.0;
  int64_t best_epoch = 0;
  double val_loss = 0.0;
  TrainMetrics val;
  bool replaced_checkpoint = false;
  bool progress_line_open = false;  // between validations the bar line has no line end yet
  try {
    for (int64_t epoch = 1; epoch <= o.epochs; ++epoch) {
      model->train();
      draw_loader_seed();  // a pass over the training split begins
      optimizer.zero_grad();
      torch::Tensor loss;
      {
        AutocastRegion autocast(fp16);
        torch::Tensor logits = model->forward(train_cube);
        loss = criterion->forward(logits, train_mask);
      }
      scaler.scale(loss).backward();
      scaler.step(optimizer);
      scaler.update();
      release_fragmented_page_cache();
      const double train_loss = loss.item<double>();
      if (!std::isfinite(train_loss)) throw std::runtime_error(non_finite_loss_message(o, epoch, train_loss, log_path));
      scheduler.step(train_loss);

      if (epoch % VALIDATION_INTERVAL == 0) {
        model->eval();
        torch::NoGradGuard no_grad;
        draw_loader_seed();  // a pass over the validation split begins
        torch::Tensor logits;
        {
          AutocastRegion autocast(fp16);
          logits = model->forward(val_cube);
          val_loss = criterion->forward(logits, val_mask).item<double>();
        }
        val = score_split(logits, val_mask, train_ds.num_classes, "validation");
        epoch_bar(epoch, o.epochs, train_loss, VALIDATION_INTERVAL, EpochScores{val.oa, val.miou, val.kappa});
      } else {
        epoch_bar(epoch, o.epochs, train_loss, VALIDATION_INTERVAL);
      }
      progress_line_open = epoch != o.epochs && epoch % VALIDATION_INTERVAL != 0;
      append_training_log_row(log_path, training_log_row(epoch, train_loss, val_loss, val));

      if (val.miou > best_val_miou) {
        best_val_miou = val.miou;
        best_epoch = epoch;
        write_state_dict(state_dict(*model), checkpoint_path);
        // A report left in the directory described the weights just replaced.
        if (!replaced_checkpoint) remove_file(results_path, "the earlier test results");
        replaced_checkpoint = true;
      }
    }
  } catch (...) {
    // End the half-drawn progress line so the error message starts on its own line.
    if (progress_line_open) std::cout << std::endl;
    throw;
  }

  // Test pass on the best weights of this run; a file left by an earlier run, or
  // changed since the save, is never tested (the read-back checks its bytes).
  if (best_epoch == 0) {
    std::cout.flush();
    std::cerr << "Error: " << no_checkpoint_message(o, log_path) << "\n";
    return 1;
  }
  load_state_dict(*model, read_state_dict(checkpoint_path));
  model->eval();
  TrainMetrics test;
  {
    torch::NoGradGuard no_grad;
    draw_loader_seed();  // the pass over the test split begins
    auto [test_cube, test_mask] = scene_batch(test_ds, device);
    torch::Tensor logits;
    {
      AutocastRegion autocast(fp16);
      logits = model->forward(test_cube);
    }
    test = score_split(logits, test_mask, test_ds.num_classes, "test");
  }

  print_training_done();
  print_results_box({{"OA", test.oa},
                     {"mIoU", test.miou},
                     {"Dice", test.dice},
                     {"Precision", test.precision},
                     {"Recall", test.recall},
                     {"AA", test.aa},
                     {"kappa", test.kappa}});
  write_test_results(results_path, best_epoch, test);
  std::cout << "  " << BOLD << "Best epoch:" << RESET << " " << best_epoch << "  |  Logs: " << o.log
            << "  |  Test results: " << TEST_RESULTS_FILE << "\n";
  print_save_and_next(o.out_dir, o.save, o.data, o.gt, o.train_ratio, o.val_ratio);
  std::cout.flush();
  return 0;
}

int train_main(int argc, char** argv) {
  TrainOptions options;
  if (std::optional<int> status = parse_train_options(argc, argv, options)) return *status;
  set_up_threads();
  return run_program([&options] { return run_train(options); },
                     "a smaller network (--base_filters, --num_filters, --num_blocks) or scene needs less");
}

}  // namespace velkor
