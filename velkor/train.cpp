#include "velkor/train.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <CLI/CLI.hpp>
#include <c10/util/Exception.h>

#include "velkor/datasets/lindquay.h"
#include "velkor/models/losses.h"
#include "velkor/models/marrowick.h"
#include "velkor/utils/amp.h"
#include "velkor/utils/display.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/lr_scheduler.h"
#include "velkor/utils/numpy_random.h"
#include "velkor/utils/threads.h"
#include "velkor/utils/weights_io.h"

namespace velkor {

namespace {

const char* const DESCRIPTION = "VELKOR \u2014 Hyperspectral Segmentation Training";
const char* const TEST_RESULTS_FILE = "test_results.csv";

void build_parser(CLI::App& app, TrainOptions& o) {
  // Like argparse, a repeated option keeps its last value.
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  app.add_option("--data", o.data, "Path to hyperspectral data .mat file")->required()->multi_option_policy(last);
  app.add_option("--gt", o.gt, "Path to ground truth labels .mat file")->required()->multi_option_policy(last);
  app.add_option("--train_ratio", o.train_ratio,
                 "Fraction of labeled pixels per class for training (default: 0.2)")->multi_option_policy(last);
  app.add_option("--val_ratio", o.val_ratio,
                 "Fraction of labeled pixels per class for validation (default: 0.1)")->multi_option_policy(last);
  app.add_option("--base_filters", o.base_filters, "Base filter count for encoder/decoder (default: 32)")
      ->multi_option_policy(last);
  app.add_option("--num_filters", o.num_filters, "Filters in Spectral3DStack (default: 8)")->multi_option_policy(last);
  app.add_option("--num_blocks", o.num_blocks, "Number of 3D conv blocks (default: 3)")->multi_option_policy(last);
  app.add_option("--epochs", o.epochs, "Number of training epochs (default: 300)")->multi_option_policy(last);
  app.add_option("--lr", o.lr, "Learning rate (default: 1e-4)")->multi_option_policy(last);
  app.add_option("--seed", o.seed, "Random seed (default: 42)")->multi_option_policy(last);
  app.add_option("--loss", o.loss,
                 "Loss function (default: ce). squared_ce: CE squared, amplifies hard-example penalty. "
                 "focal: focal loss with --focal_gamma. dice: combined CrossEntropy + Dice loss.")
      ->check(CLI::IsMember({"ce", "squared_ce", "focal", "dice"}))
      ->multi_option_policy(last);
  app.add_option("--focal_gamma", o.focal_gamma,
                 "Focal loss gamma \u2014 higher values focus more on hard examples (default: 2.0)")
      ->multi_option_policy(last);
  app.add_flag("--fp16", o.fp16, "Use mixed precision (float16) training");
  app.add_option("--out-dir", o.out_dir, "Output directory")->multi_option_policy(last);
  app.add_option("--save", o.save, "Path to save best model weights (default: best_model.pth)")
      ->multi_option_policy(last);
  app.add_option("--log", o.log, "Path to training log CSV (default: training_log.csv)")->multi_option_policy(last);
}

// argparse-style usage text: "usage: train [-h] --data DATA --gt GT [--train_ratio TRAIN_RATIO] ...",
// wrapped under the program name.
std::string usage_text(const CLI::App& app, const std::string& prog) {
  std::vector<std::string> parts = {"[-h]"};
  for (const CLI::Option* opt : app.get_options()) {
    const std::string name = opt->get_name();
    if (name == "--help" || name == "-h") continue;
    std::string part = name;
    if (!opt->get_type_name().empty()) {  // flags have no type
      std::string metavar = name.substr(name.find_first_not_of('-'));
      for (char& ch : metavar) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(ch));
      part += " " + metavar;
    }
    parts.push_back(opt->get_required() ? part : "[" + part + "]");
  }
  const std::string head = "usage: " + prog + " ";
  const std::string indent(head.size(), ' ');
  std::string text = head;
  size_t line_width = head.size();
  bool first = true;
  for (const auto& part : parts) {
    if (!first && line_width + 1 + part.size() > 80) {
      text += "\n" + indent;
      line_width = indent.size();
    } else if (!first) {
      text += " ";
      ++line_width;
    }
    text += part;
    line_width += part.size();
    first = false;
  }
  return text + "\n";
}

std::string program_name(int argc, const char* const* argv) {
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return "train";
  return std::filesystem::path(argv[0]).filename().string();
}

std::string open_error(const std::string& what, const std::string& path) {
  return "Cannot write " + what + " '" + path + "': " + std::strerror(errno);
}

void write_text_file(const std::string& path, const std::string& text, std::ios::openmode mode,
                     const std::string& what) {
  errno = 0;
  std::ofstream file(path, std::ios::binary | mode);
  if (!file) throw std::runtime_error(open_error(what, path));
  file << text;
  file.close();
  if (!file) throw std::runtime_error(open_error(what, path));
}

// The scene's one batch: cube (1, C, H, W) and split mask (1, H, W) on `device`.
std::pair<torch::Tensor, torch::Tensor> scene_batch(Lindquay& dataset, const torch::Device& device) {
  torch::data::Example<> item = dataset.get(0);
  return {item.data.unsqueeze(0).to(device), item.target.unsqueeze(0).to(device)};
}

// The scorer divides by the number of labelled pixels; say which split is empty instead.
TrainMetrics score_split(const torch::Tensor& logits, const torch::Tensor& mask, int64_t num_classes,
                         const std::string& split_name) {
  if (!mask.ne(0).any().item<bool>())
    throw ValueError("The " + split_name +
                     " split has no labelled pixels, so there is nothing to score; "
                     "lower --train_ratio / --val_ratio or use a scene with more labelled pixels per class");
  return compute_metrics(logits, mask, num_classes);
}

int64_t count_parameters(const torch::nn::Module& model) {
  int64_t count = 0;
  for (const auto& p : model.parameters()) count += p.numel();
  return count;
}

void create_out_dir(const std::string& out_dir) {
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) throw std::runtime_error("Cannot create output directory '" + out_dir + "': " + ec.message());
  if (!std::filesystem::is_directory(out_dir))
    throw std::runtime_error("Cannot create output directory '" + out_dir + "': not a directory");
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
  CLI::App app(DESCRIPTION, program_name(argc, argv));
  build_parser(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    std::cout.flush();
    return 0;
  } catch (const CLI::ParseError& e) {
    const std::string prog = program_name(argc, argv);
    std::cerr << usage_text(app, prog) << prog << ": error: " << e.what() << "\n";
    return 2;
  }
  return std::nullopt;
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

std::string join_path(const std::string& dir, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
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

void write_training_log_header(const std::string& path) {
  write_text_file(path, training_log_header(), std::ios::trunc, "training log");
}

void append_training_log_row(const std::string& path, const std::string& row) {
  write_text_file(path, row, std::ios::app, "training log");
}

void write_test_results(const std::string& path, int64_t best_epoch, const TrainMetrics& t) {
  std::string text =
      "best_epoch,test_oa,test_miou,test_dice,test_precision,test_recall,test_aa,test_kappa\r\n" +
      std::to_string(best_epoch);
  for (double v : {t.oa, t.miou, t.dice, t.precision, t.recall, t.aa, t.kappa}) text += "," + format_metric(v);
  write_text_file(path, text + "\r\n", std::ios::trunc, "test results");
}

int run_train(const TrainOptions& o) {
  // Start-up. Nothing touches the file system before the output directory is made.
  seed_all_generators(o.seed);
  const torch::Device device = torch::cuda::is_available() ? torch::kCUDA : torch::kCPU;

  auto dataset_options = [&](const char* split) {
    return LindquayOptions().split(split).train_ratio(o.train_ratio).val_ratio(o.val_ratio).seed(o.seed).use_fp16(
        o.fp16);
  };
  Lindquay train_ds(o.data, o.gt, dataset_options("train"));
  Lindquay val_ds(o.data, o.gt, dataset_options("val"));
  Lindquay test_ds(o.data, o.gt, dataset_options("test"));

  Marrowick model(train_ds.num_bands, train_ds.num_classes, o.num_filters, o.num_blocks, o.base_filters, o.fp16);
  model->to(device);

  std::cout << "Training on " << device.str() << " | "
            << (o.fp16 ? "fp16 (mixed precision)" : "fp32 (full precision)") << "\n";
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
  GradScaler scaler(GradScalerOptions().enabled(o.fp16));

  create_out_dir(o.out_dir);
  const std::string log_path = join_path(o.out_dir, o.log);
  const std::string checkpoint_path = join_path(o.out_dir, o.save);
  write_training_log_header(log_path);
  print_training_start();

  // Training loop: one step on the whole scene per epoch, validation every 10th.
  auto [train_cube, train_mask] = scene_batch(train_ds, device);
  auto [val_cube, val_mask] = scene_batch(val_ds, device);

  double best_val_miou = 0.0;
  int64_t best_epoch = 0;
  double val_loss = 0.0;
  TrainMetrics val;
  bool progress_line_open = false;  // between validations the bar line has no line end yet
  try {
    for (int64_t epoch = 1; epoch <= o.epochs; ++epoch) {
      model->train();
      optimizer.zero_grad();
      torch::Tensor loss;
      {
        AutocastRegion autocast(o.fp16);
        torch::Tensor logits = model->forward(train_cube);
        loss = criterion->forward(logits, train_mask);
      }
      scaler.scale(loss).backward();
      scaler.step(optimizer);
      scaler.update();
      const double train_loss = loss.item<double>();
      scheduler.step(train_loss);

      if (epoch % VALIDATION_INTERVAL == 0) {
        model->eval();
        torch::NoGradGuard no_grad;
        torch::Tensor logits;
        {
          AutocastRegion autocast(o.fp16);
          logits = model->forward(val_cube);
          val_loss = criterion->forward(logits, val_mask).item<double>();
        }
        val = score_split(logits, val_mask, train_ds.num_classes, "validation");
        epoch_bar(epoch, o.epochs, train_loss, val_loss, val.oa, val.miou, val.aa, val.kappa, VALIDATION_INTERVAL);
      } else {
        epoch_bar(epoch, o.epochs, train_loss, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  VALIDATION_INTERVAL);
      }
      progress_line_open = epoch != o.epochs && epoch % VALIDATION_INTERVAL != 0;
      append_training_log_row(log_path, training_log_row(epoch, train_loss, val_loss, val));

      if (val.miou > best_val_miou) {
        best_val_miou = val.miou;
        best_epoch = epoch;
        write_state_dict(state_dict(*model), checkpoint_path);
      }
    }
  } catch (...) {
    // End the half-drawn progress line so the error message starts on its own line.
    if (progress_line_open) std::cout << std::endl;
    throw;
  }

  // Test pass on the best weights of this run; a file left by an earlier run is never tested.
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
    auto [test_cube, test_mask] = scene_batch(test_ds, device);
    torch::Tensor logits;
    {
      AutocastRegion autocast(o.fp16);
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
  write_test_results(join_path(o.out_dir, TEST_RESULTS_FILE), best_epoch, test);
  std::cout << "  " << BOLD << "Best epoch:" << RESET << " " << best_epoch << "  |  Logs: " << o.log
            << "  |  Test results: " << TEST_RESULTS_FILE << "\n";
  print_save_and_next(o.out_dir, o.save, o.data, o.gt, o.train_ratio, o.val_ratio);
  std::cout.flush();
  return 0;
}

int train_main(int argc, char** argv) {
  TrainOptions options;
  if (std::optional<int> status = parse_train_options(argc, argv, options)) return *status;
  use_all_cores();
  try {
    return run_train(options);
  } catch (const c10::Error& e) {
    // LibTorch messages carry a C++ backtrace after the first line; keep the message only.
    std::string message = e.what_without_backtrace();
    std::cout.flush();
    std::cerr << "Error: " << message.substr(0, message.find('\n')) << "\n";
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Error: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace velkor
