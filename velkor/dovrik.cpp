#include "velkor/dovrik.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "velkor/datasets/lindquay.h"
#include "velkor/memory_check.h"
#include "velkor/models/marrowick.h"
#include "velkor/models_file.h"
#include "velkor/option_parser.h"
#include "velkor/program.h"
#include "velkor/utils/device.h"
#include "velkor/utils/display.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/files.h"
#include "velkor/utils/numpy_random.h"
#include "velkor/utils/saturating.h"
#include "velkor/utils/weights_io.h"
#include "velkor/vuze/ambrel.h"
#include "velkor/vuze/kestrune.h"
#include "velkor/vuze/orthane.h"
#include "velkor/vuze/tamsor.h"
#include "velkor/vuze_reports.h"

namespace velkor {

namespace {

const char* const DESCRIPTION = "VELKOR VUZE + RARO Training";
const char* const HISTORY_FILE = "training_history.csv";
constexpr int64_t FINGERPRINT_STRIP_ROWS = 32;

// "auto", "full" or digits only: the texts depth_mode_from_text turns into a
// depth the tree builder knows.
bool is_depth_text(const std::string& depth) {
  if (depth == "auto" || depth == "full") return true;
  return !depth.empty() && std::all_of(depth.begin(), depth.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void build_parser(OptionParser& p, DovrikOptions& o) {
  p.add("--data", o.data, "", true);
  p.add("--gt", o.gt, "", true);
  p.add("--train_ratio", o.train_ratio);
  p.add("--val_ratio", o.val_ratio);
  p.add("--depth", o.depth, "auto | full | integer");
  p.add("--forests", o.forests);
  p.add("--base_filters", o.network.base_filters());
  p.add("--num_filters", o.network.num_filters());
  p.add("--num_blocks", o.network.num_blocks());
  p.add("--epochs", o.epochs);
  p.add("--lr", o.lr);
  p.add_choice("--loss", o.loss, {"ce", "squared_ce", "focal", "dice"},
               "Loss function (default: ce). squared_ce: CE squared, amplifies hard-example penalty. "
               "focal: focal loss with --focal_gamma. dice: combined CrossEntropy + Dice loss.");
  p.add("--focal_gamma", o.focal_gamma, "Focal loss gamma (default: 2.0)");
  p.add("--patience", o.patience, "Stop if val mIoU has not improved for this many epochs (default: 50)");
  p.add("--min_epochs", o.min_epochs, "Never early-stop before this epoch (default: 40)");
  p.add("--leaf_forests", o.leaf_forests,
        "Number of forests for leaf nodes with \u2264 2 classes (default: 3)");
  p.add("--warmup_epochs", o.warmup_epochs,
        "Linear LR warmup epochs from lr/10 \u2192 lr (default: 0 = disabled)");
  p.add("--val_interval", o.val_interval,
        "Validate every N epochs (default: 20). Lower = finer checkpointing but slower.");
  p.add("--d_model", o.d_model);
  p.add("--d_state", o.d_state);
  p.add("--ssm_epochs", o.ssm_epochs);
  p.add("--ssm_lr", o.ssm_lr);
  p.add("--ssm_save", o.ssm_save);
  p.add("--ssm_load", o.ssm_load);
  p.add_choice("--routing", o.routing, {"hybrid", "forest", "soft"});
  p.add("--seed", o.seed);
  p.add("--save", o.save);
  p.add("--out-dir", o.out_dir);

  // Values that cannot give a run are refused here rather than after minutes
  // of pre-training: a node without forests has nothing to infer with, a
  // network or encoder needs at least one filter, block and feature.
  // Counts that merely switch something off (--patience, --min_epochs,
  // --warmup_epochs, --ssm_epochs of 0 or below) stay accepted.
  p.require_split_ratios(o.train_ratio, o.val_ratio);
  // The tree builder knows no other depth, and would refuse it only after
  // pre-training.
  p.require_text("--depth", o.depth, is_depth_text, "auto, full or a whole number written in digits");
  p.require_at_least("--forests", o.forests, 1);
  p.require_at_least("--base_filters", o.network.base_filters(), 1);
  p.require_at_least("--num_filters", o.network.num_filters(), 1);
  p.require_at_least("--num_blocks", o.network.num_blocks(), 1);
  p.require_at_least("--epochs", o.epochs, 1);
  p.require_learning_rate("--lr", o.lr);
  p.require_focal_gamma(o.loss, o.focal_gamma);
  p.require_at_least("--leaf_forests", o.leaf_forests, 1);
  p.require_at_least("--val_interval", o.val_interval, 1);
  // The models file's reader refuses other widths.
  p.require_between("--d_model", o.d_model, kMinEncoderWidth, kMaxEncoderWidth);
  p.require_between("--d_state", o.d_state, kMinEncoderWidth, kMaxEncoderWidth);
  p.require_learning_rate("--ssm_lr", o.ssm_lr);
  p.require_seed(o.seed);
}

// The encoder's fingerprint map and its passes over the scene, which the
// header alone sizes; with `pretraining_bytes`, the most of these and of its
// pre-training. On a CUDA device only the map is in this machine's memory.
void check_encoder_memory(const DovrikOptions& o, int64_t height, int64_t width, int64_t bands,
                          const torch::Device& device, int64_t pretraining_bytes = 0) {
  // The map is kept while the encoder runs over strips of rows and, for a
  // "hybrid" or "soft" evaluation, over the whole scene.
  const int64_t fingerprint_map = saturating_product({height, width, o.d_model, int64_t{sizeof(float)}});
  int64_t encoder_bytes = fingerprint_map;
  if (device.is_cpu()) {
    const int64_t pass_rows = o.routing == "forest" ? std::min(height, FINGERPRINT_STRIP_ROWS) : height;
    encoder_bytes = saturating_sum(
        {fingerprint_map, ferrowin_encoder_pass_bytes_lower_bound(o.d_model, o.d_state, pass_rows * width, bands)});
    encoder_bytes = std::max(encoder_bytes, pretraining_bytes);
  }
  check_memory_for("the spectral encoder (d_model " + std::to_string(o.d_model) + ", d_state " +
                       std::to_string(o.d_state) + ") on a " + scene_size_text(height, width, bands) + " scene",
                   encoder_bytes, "lower --d_model or --d_state");
}

// The root's forests, the largest networks (a node's K + 1 outputs are at
// most num_classes).
void check_network_memory(const DovrikOptions& o, int64_t height, int64_t width, int64_t bands,
                          int64_t num_classes, const torch::Device& device) {
  MarrowickOptions largest_network = o.network;
  largest_network.num_bands(bands).num_classes(num_classes);
  check_network_training_memory(height, width, bands,
                                marrowick_training_bytes_lower_bound(largest_network, height, width), device);
}

// What the scene's header alone decides, before its data is read: its size,
// the forests' training (with the fewest classes a scene has: class 0 and
// one more; checked again once the labels are known) and the encoder's
// passes. Each memory need is a lower bound, so a run refused could not fit.
void check_scene_header(const DovrikOptions& o, const SceneHeader& scene, const torch::Device& device) {
  check_marrowick_input_size(scene.height, scene.width);
  check_network_memory(o, scene.height, scene.width, scene.bands, 2, device);
  check_encoder_memory(o, scene.height, scene.width, scene.bands, device);
}

// Set-up: the three splits of the scene, built from one read of its files.
SceneSplits load_splits(const DovrikOptions& o, const torch::Device& device) {
  return load_scene_splits(o.data, o.gt,
                           LindquayOptions()
                               .train_ratio(o.train_ratio)
                               .val_ratio(o.val_ratio)
                               .seed(o.seed)
                               .check_header([&](const SceneHeader& scene) { check_scene_header(o, scene, device); }));
}

void print_configuration(const DovrikOptions& o, const SceneSplits& splits, const torch::Device& device) {
  const Lindquay& train = splits.train;
  print_config_box("VELKOR VUZE Training",
                   {{"Device", device_text(device)},
                    {"Loss", loss_text(o.loss, o.focal_gamma)},
                    {"Routing", o.routing},
                    {"Train pixels", format_thousands(train.coords.size(0)) + " (" +
                                         std::to_string(train.num_classes - 1) + " classes)"},
                    {"Val pixels", format_thousands(splits.val.coords.size(0))},
                    {"Test pixels", format_thousands(splits.test.coords.size(0))},
                    {"Output", o.out_dir}});
}

// The encoder, loaded from --ssm_load or pre-trained, then frozen.
FerrowinEncoder prepare_encoder(const DovrikOptions& o, const SceneSplits& splits, const torch::Device& device) {
  const Lindquay& train = splits.train;
  std::cout << "\n=== SSM Encoder ===\n";
  FerrowinEncoder encoder(o.d_model, o.d_state);
  encoder->to(device);
  std::cout << "  " << YELLOW << "\u26a0 SSM Encoder is experimental \u2014 results may vary" << RESET << "\n";

  if (o.ssm_load) {
    std::cout << "Loading SSM weights from " << *o.ssm_load << std::endl;
    const StateDict state = read_state_dict(*o.ssm_load, device);
    // They go into the models file, whose reader refuses them otherwise.
    check_finite_weights(state, "SSM encoder weights from file " + *o.ssm_load);
    load_state_dict(*encoder, state);
  } else {
    const std::string save_path = join_path(o.out_dir, o.ssm_save);
    std::cout << "SSM will be saved to: " << save_path << std::endl;
    encoder = pretrain_ssm(train.data, train.labels, train.train_coords, splits.val.val_coords,
                           SsmPretrainingOptions()
                               .d_model(o.d_model)
                               .d_state(o.d_state)
                               .num_classes(train.num_classes)
                               .epochs(o.ssm_epochs)
                               .lr(o.ssm_lr)
                               .device(device)
                               .save_path(save_path));
  }

  for (torch::Tensor& p : encoder->parameters()) p.requires_grad_(false);
  encoder->eval();
  return encoder;
}

// Training keeps every forest of the class tree until they are written to
// the models file, whose bytes are made in memory beside them: the forests
// of every node of the tree this scene gives (the tree is built the same way
// later, printed then), twice. Sized by --forests and --leaf_forests, which
// no other bound holds.
void check_forests_memory(const DovrikOptions& o, const Lindquay& train) {
  const TreeNode tree = plan_vuze_tree(train.data, train.labels, train.num_classes, depth_mode_from_text(o.depth));
  int64_t forests = 0, values = 0;
  std::vector<const TreeNode*> nodes = {&tree};
  while (!nodes.empty()) {
    const TreeNode& node = *nodes.back();
    nodes.pop_back();
    const auto k = static_cast<int64_t>(node.classes.size());
    if (&node != &tree && k <= 1) continue;  // the root is trained whatever it holds, other nodes of one class not
    const int64_t count = node_forest_count(k, o.forests, o.leaf_forests);
    MarrowickOptions network = o.network;
    network.num_bands(train.num_bands).num_classes(k + 1);
    forests = saturating_sum({forests, count});
    values = saturating_sum({values, saturating_product({count, marrowick_state_element_count(network)})});
    if (node.left) nodes.push_back(node.left.get());
    if (node.right) nodes.push_back(node.right.get());
  }
  check_memory_for("the " + std::to_string(forests) + " forests the class tree trains, kept until the models file "
                   "is written",
                   saturating_product({2, values, int64_t{sizeof(float)}}), "lower --forests or --leaf_forests");
}

// An empty test split leaves nothing to evaluate: refused before any work.
void check_test_split(const Lindquay& test) {
  if (test.split_mask.gt(0).any().item<bool>()) return;
  throw ValueError("The test split has no labelled pixels, so there is nothing to evaluate. Lower --train_ratio / "
                   "--val_ratio or use a scene with more labelled pixels per class");
}

// What the labels decide, checked before the encoder is pre-trained and
// before the output directory is made (the header's checks came first): a
// test split to evaluate on, the class tree and the class maps, sized by the
// highest class id, the root's forests with the scene's class count, every
// forest the tree trains and the encoder's pre-training.
void check_scene(const DovrikOptions& o, const SceneSplits& splits, const torch::Device& device) {
  const Lindquay& train = splits.train;
  const int64_t height = train.data.size(1), width = train.data.size(2), bands = train.num_bands;
  const int64_t num_classes = train.num_classes;
  check_test_split(splits.test);

  // The class tree (built on the CPU) and the evaluation's class maps: at
  // least a trained root's map and its product with the path weight.
  check_memory_for("the class tree of " + std::to_string(num_classes - 1) + " classes",
                   vuze_tree_bytes_lower_bound(num_classes), class_count_advice(train.labels));
  check_class_maps_memory(train.labels, num_classes, 2);
  check_class_ids_not_sparse(train.labels, o.gt);

  check_network_memory(o, height, width, bands, num_classes, device);
  check_forests_memory(o, train);
  int64_t pretraining_bytes = 0;
  if (!o.ssm_load) {
    const SsmPretrainingOptions pretraining =
        SsmPretrainingOptions().d_model(o.d_model).d_state(o.d_state).num_classes(num_classes);
    pretraining_bytes = ssm_pretraining_bytes_lower_bound(pretraining, train.train_coords.size(0), bands);
  }
  check_encoder_memory(o, height, width, bands, device, pretraining_bytes);
}

}  // namespace

std::optional<int> parse_dovrik_options(int argc, const char* const* argv, DovrikOptions& options) {
  OptionParser parser(DESCRIPTION);
  build_parser(parser, options);
  return parser.parse(argc, argv);
}

bool apply_forest_routing_notice(DovrikOptions& options, std::ostream& out) {
  if (options.routing != "forest" || options.ssm_epochs <= 1) return false;
  out << "Forest-only routing selected \u2014 skipping SSM pretraining (set --ssm_epochs manually to override)\n";
  options.ssm_epochs = 1;
  return true;
}

DepthMode depth_mode_from_text(const std::string& depth) {
  if (depth.empty() || !std::all_of(depth.begin(), depth.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return depth;
  // Beyond int64 every depth rule is the same: no node is that deep.
  constexpr int64_t LIMIT = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : depth) {
    const int64_t digit = c - '0';
    if (value > (LIMIT - digit) / 10) return LIMIT;
    value = value * 10 + digit;
  }
  return value;
}

torch::Tensor compute_fingerprint_map(FerrowinEncoder& encoder, const torch::Tensor& data,
                                      const torch::Device& device, int64_t d_model) {
  const int64_t H = data.size(1), W = data.size(2);
  torch::Tensor fp_map = torch::zeros({H, W, d_model}, torch::kFloat32);
  torch::NoGradGuard no_grad;
  for (int64_t row_start = 0; row_start < H; row_start += FINGERPRINT_STRIP_ROWS) {
    const int64_t row_end = std::min(row_start + FINGERPRINT_STRIP_ROWS, H);
    const torch::Tensor strip = data.slice(1, row_start, row_end).unsqueeze(0).to(device);
    const torch::Tensor out = encoder->forward(strip).squeeze(0).permute({1, 2, 0}).to(torch::kCPU);
    fp_map.slice(0, row_start, row_end).copy_(out);
    release_cuda_cache();
  }
  return fp_map;
}

int run_dovrik(const DovrikOptions& o) {
  // Set-up. The outputs are checked first, so a path that cannot be written
  // fails now, with nothing created, rather than after hours of training;
  // their directories are held from now on, and every write goes into them.
  const std::string models_path = join_path(o.out_dir, o.save);
  const std::string report_path = join_path(o.out_dir, "class_report_" + o.routing + ".csv");
  std::vector<std::string> inputs = {o.data, o.gt};
  std::vector<OutputFile> outputs = {OutputFile("models file (--save)", models_path).replaced_atomically(true)};
  if (o.ssm_load) {
    inputs.push_back(*o.ssm_load);
  } else {
    outputs.push_back(
        OutputFile("encoder weights file (--ssm_save)", join_path(o.out_dir, o.ssm_save)).replaced_atomically(true));
  }
  outputs.push_back({"training history", join_path(o.out_dir, HISTORY_FILE)});
  outputs.push_back(OutputFile("per-class report", report_path).replaced_atomically(true));
  RunOutputs run_outputs(inputs, outputs, o.out_dir);

  seed_all_generators(o.seed);
  const torch::Device device = pick_device();
  const SceneSplits splits = load_splits(o, device);
  const Lindquay& train = splits.train;
  const torch::Tensor& data = train.data;
  const torch::Tensor& labels = train.labels;
  const int64_t num_classes = train.num_classes;
  check_scene(o, splits, device);
  run_outputs.create_out_dir();
  print_configuration(o, splits, device);

  // Spectral encoder and fingerprint map.
  FerrowinEncoder encoder = prepare_encoder(o, splits, device);
  std::cout << "\nPre-computing fingerprint map ..." << std::endl;
  const torch::Tensor fp_map = compute_fingerprint_map(encoder, data, device, o.d_model);
  std::cout << "Fingerprint map shape: (" << fp_map.size(0) << ", " << fp_map.size(1) << ", " << fp_map.size(2)
            << ")\n";

  // Class tree and its training.
  std::cout << "\n=== Building VUZE Tree ===\n";
  const TreeNode tree = std::get<0>(build_vuze_tree(data, labels, num_classes, depth_mode_from_text(o.depth)));
  print_tree(tree);
  print_training_start();
  std::cout << "\n=== Training VUZE Forest + RARO Routers (loss=" << o.loss << ") ===" << std::endl;
  const TrainedModels trained_models =
      train_tree(tree, data, labels, num_classes - 1, train.train_coords, splits.val.val_coords, fp_map,
                 NodeTrainingOptions()
                     .ssm_d_model(o.d_model)
                     .base_epochs(o.epochs)
                     .num_forests(o.forests)
                     .network(o.network)
                     .lr(o.lr)
                     .device(device)
                     .loss_type(o.loss)
                     .focal_gamma(o.focal_gamma)
                     .patience(o.patience)
                     .min_epochs(o.min_epochs)
                     .leaf_forests(o.leaf_forests)
                     .warmup_epochs(o.warmup_epochs)
                     .val_interval(o.val_interval)
                     .out_dir(o.out_dir));

  // Models file, written before the evaluation so a failure there loses nothing.
  ModelsFile models_file;
  models_file.trained_models = trained_models;
  models_file.tree = tree;
  models_file.ssm_state = state_dict_to_ivalue(cpu_copy(*encoder));
  models_file.d_model = o.d_model;
  models_file.d_state = o.d_state;
  write_models_file(models_file, models_path);
  print_training_done();

  // Cascade evaluation on the test split.
  std::cout << "\n=== Running Cascade Inference (routing=" << o.routing << ") ===" << std::endl;
  const torch::Tensor final_pred = run_inference(tree, trained_models, data, make_encoder_handle(encoder), device,
                                                 num_classes, o.routing);
  const torch::Tensor eval_labels = evaluation_labels(splits.test.split_mask, labels);
  const VuzeMetrics metrics = compute_vuze_metrics(final_pred, eval_labels, num_classes);
  print_results_box(results_record(metrics), o.routing);
  const std::map<int64_t, double> class_ious = per_class_iou(final_pred, eval_labels, num_classes);
  print_per_class_iou(class_ious);
  write_class_report(report_path, final_pred, eval_labels, class_ious);
  std::cout << saved_line(report_path) << "\n";
  print_save_and_next(o.out_dir, o.save, o.data, o.gt, o.train_ratio, o.val_ratio);
  std::cout.flush();
  return 0;
}

int dovrik_main(int argc, char** argv) {
  DovrikOptions options;
  if (std::optional<int> status = parse_dovrik_options(argc, argv, options)) return *status;
  apply_forest_routing_notice(options);
  set_up_threads();
  return run_program([&options] { return run_dovrik(options); });
}

}  // namespace velkor
