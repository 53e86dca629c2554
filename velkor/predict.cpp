#include "velkor/predict.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <utility>

#include "velkor/datasets/lindquay.h"
#include "velkor/models/ferrowin.h"
#include "velkor/models/marrowick.h"
#include "velkor/memory_check.h"
#include "velkor/models_file.h"
#include "velkor/option_parser.h"
#include "velkor/program.h"
#include "velkor/utils/device.h"
#include "velkor/utils/display.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/files.h"
#include "velkor/utils/weights_io.h"
#include "velkor/vuze/ambrel.h"
#include "velkor/vuze/quorvel.h"
#include "velkor/vuze_reports.h"

namespace velkor {

namespace {

const char* const DESCRIPTION = "VELKOR \u2014 Standalone Inference";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool runs_encoder(const std::string& routing) { return routing == "hybrid" || routing == "soft"; }

// Every report the passes can write, once each, for --routing's modes. A
// "hybrid" or "soft" pass without encoder weights falls back to "forest" and
// writes the forest reports: without --ssm_load that depends on the models
// file, not read yet, so they count then. Checked, and their directory held
// for the run.
std::unique_ptr<RunOutputs> hold_outputs(const PredictOptions& options, const std::vector<std::string>& routings) {
  std::vector<std::string> modes;
  auto add = [&modes](const std::string& mode) {
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.push_back(mode);
  };
  for (const std::string& routing : routings) {
    if (runs_encoder(routing) && !options.ssm_load) add("forest");
    add(routing);
  }
  std::vector<OutputFile> outputs;
  for (const std::string& mode : modes) {
    outputs.push_back(OutputFile("summary report", join_path(options.out_dir, "test_results_" + mode + ".csv"))
                          .replaced_atomically(true));
    outputs.push_back(OutputFile("per-class report", join_path(options.out_dir, "class_report_" + mode + ".csv"))
                          .replaced_atomically(true));
  }
  std::vector<std::string> inputs = {options.data, options.gt, options.model};
  if (options.ssm_load) inputs.push_back(*options.ssm_load);
  return std::make_unique<RunOutputs>(inputs, outputs, options.out_dir);
}

// Encoder weights must be those of an encoder of the file's widths: counted
// before one is built, since the widths alone may ask for gigabytes.
void check_encoder_weights(const ModelsFile& models, const StateDict& state, const std::string& source) {
  const std::string what = "SSM encoder weights from " + source;
  const int64_t stored = stored_weight_count(state, what);
  const int64_t expected = ferrowin_encoder_state_element_count(models.d_model, models.d_state);
  if (stored == expected) return;
  throw ValueError(what + " do not fit FerrowinEncoder(d_model=" + std::to_string(models.d_model) +
                   ", d_state=" + std::to_string(models.d_state) + "): it has " + std::to_string(expected) +
                   " values and the weights hold " + std::to_string(stored));
}

// Reads the models file and checks, before anything is built, that each
// forest network and routing head has the sizes of its stored weights (the
// encoder's are checked by the pass that builds it). It is read before the
// scene, whose header it checks; its two lines keep their place after the
// test split's summary line (run_predict), and a read that fails prints the
// first of them before its error, as it did when the file was read there.
ModelsFile read_checked_models(const PredictOptions& options) {
  try {
    ModelsFile models = read_models_file(options.model);
    try {
      for (const auto& item : models.trained_models) check_stored_sizes(item.value(), item.key());
    } catch (const ValueError& error) {
      throw ValueError("models file " + options.model + ": " + error.what());
    }
    return models;
  } catch (...) {
    std::cout << "\nLoading models from " << options.model << " ..." << std::endl;
    throw;
  }
}

// Whether the encoder weights stored in the models file fit its widths; a
// pass that would use weights that do not refuses them itself.
bool stored_encoder_fits(const ModelsFile& models) {
  try {
    const StateDict state = state_dict_from_ivalue(*models.ssm_state);
    return stored_weight_count(state, "ssm_state") ==
           ferrowin_encoder_state_element_count(models.d_model, models.d_state);
  } catch (const std::invalid_argument&) {  // not a state dict
    return false;
  }
}

// The class maps the passes will hold on the scene, before the first (the
// cache keeps each trained node's map across the passes); they are sized by
// the label map's highest id, so ids far past its classes are refused too.
void check_class_maps(const PredictOptions& options, const ModelsFile& models, const Lindquay& scene,
                      const std::vector<std::string>& routings) {
  const bool has_encoder = options.ssm_load || models.ssm_state;
  std::set<std::string> cached_ids;
  int64_t maps = 0;
  for (const std::string& routing : routings) {
    const std::string runs_as = runs_encoder(routing) && !has_encoder ? "forest" : routing;
    maps = std::max(maps, descent_class_maps(models.tree, models.trained_models, runs_as, &cached_ids));
  }
  check_class_maps_memory(scene.labels, scene.num_classes, maps);
  check_class_ids_not_sparse(scene.labels, options.gt);
}

// What the scene's header alone decides, before the cube is read: its band
// count against the models file's (once, for every mode: a "soft" pass may
// run no forest), its size, and the memory of the largest forest network's
// pass and of the encoder's pass.
void check_scene_header(const PredictOptions& options, const ModelsFile& models, const SceneHeader& scene,
                        const std::vector<std::string>& routings, const torch::Device& device) {
  const int64_t height = scene.height, width = scene.width, bands = scene.bands;
  if (bands != models.num_bands) {
    throw ValueError("models file " + options.model + " was trained on " + std::to_string(models.num_bands) +
                     " bands but scene " + scene.data_path + " has " + std::to_string(bands));
  }
  check_marrowick_inference_size(height, width);

  if (!device.is_cpu()) return;  // the networks run in the device's memory
  const ForestRecord* largest = nullptr;
  std::string largest_node;
  int64_t largest_bytes = 0;
  for (const auto& item : models.trained_models) {
    for (const ForestRecord& forest : item.value().forests) {
      const int64_t bytes = marrowick_inference_bytes_lower_bound(forest.network, height, width);
      if (largest == nullptr || bytes > largest_bytes) {
        largest = &forest;
        largest_node = item.key();
        largest_bytes = bytes;
      }
    }
  }
  if (largest != nullptr) {
    check_memory_for("the forest networks of node '" + largest_node + "' on a " +
                         scene_size_text(height, width, bands) + " scene",
                     largest_bytes, "the models file's networks are too large for a scene of this size");
  }
  // Widths that do not fit the stored weights are refused by the pass that
  // would build the encoder, with what is wrong.
  const bool encoder_runs = std::any_of(routings.begin(), routings.end(), runs_encoder);
  if (encoder_runs && (options.ssm_load || (models.ssm_state && stored_encoder_fits(models)))) {
    check_memory_for("the spectral encoder (d_model " + std::to_string(models.d_model) + ", d_state " +
                         std::to_string(models.d_state) + ") on a " + scene_size_text(height, width, bands) +
                         " scene",
                     ferrowin_encoder_pass_bytes_lower_bound(models.d_model, models.d_state, height * width, bands),
                     "the encoder's d_model and d_state are too large for a scene of this size");
  }
}

// A label map's classes that the models file never saw can only score 0:
// a label map none of whose classes it knows (the class tree's root holds
// every class it knows) is refused, and one where only some are unknown is
// scored with one warning line naming them.
void check_label_classes(const PredictOptions& options, const ModelsFile& models, const torch::Tensor& labels) {
  const std::set<int64_t> known(models.tree.classes.begin(), models.tree.classes.end());
  const torch::Tensor ids = std::get<0>(torch::_unique(labels.flatten().to(torch::kLong)));
  std::set<int64_t> present, unknown;
  for (int64_t i = 0; i < ids.numel(); ++i) {
    const int64_t id = ids[i].item<int64_t>();
    if (id <= 0) continue;  // unlabelled
    present.insert(id);
    if (known.count(id) == 0) unknown.insert(id);
  }
  if (unknown.empty()) return;
  if (unknown.size() == present.size()) {
    throw ValueError("label map " + options.gt + " holds classes " + class_ids_text(present) +
                     ", none of which the models file " + options.model + " knows (it knows classes " +
                     class_ids_text(known) + ")");
  }
  std::cout << "WARNING: label map " << options.gt << " holds classes the models file never saw ("
            << class_ids_text(unknown) << "); they can only score 0." << std::endl;
}

// The encoder of the "hybrid" and "soft" passes, and where its weights came
// from.
struct PassEncoder {
  EncoderHandle handle;  // empty: such a pass runs as "forest"
  std::string source;
};

// The routing heads a descent that runs them reaches (at trained nodes with
// children) must read the encoder's fingerprints and load strictly.
void check_routing_heads(const TreeNode& node, const std::string& id, const ModelsFile& models) {
  if (!models.trained_models.contains(id) || node.is_leaf()) return;
  const NodeResult& result = models.trained_models[id];
  if (result.router_state) {
    if (result.d_model != models.d_model) {
      throw ValueError("node '" + id + "': its routing head reads fingerprints of width " +
                       std::to_string(result.d_model) + " but the encoder's 'd_model' is " +
                       std::to_string(models.d_model));
    }
    Quorvel head(result.d_model);
    try {
      load_state_dict(*head, *result.router_state);
    } catch (const ValueError& error) {
      throw ValueError("node '" + id + "': " + error.what());
    }
  }
  check_routing_heads(*node.left, id + "_L", models);
  check_routing_heads(*node.right, id + "_R", models);
}

// Everything the passes that run the encoder need, loaded and checked before
// the first pass so that a run refused leaves every report as it was: the
// frozen encoder, from --ssm_load, else from the models file's "ssm_state",
// and the routing heads it feeds. Empty when no pass runs the encoder, or
// when there are no weights (those passes fall back to "forest").
PassEncoder load_pass_encoder(const PredictOptions& options, const ModelsFile& models,
                              const std::vector<std::string>& routings, const torch::Device& device) {
  const auto first_encoder_pass = std::find_if(routings.begin(), routings.end(), runs_encoder);
  if (first_encoder_pass == routings.end() || (!options.ssm_load && !models.ssm_state)) return {};
  if (models.missing_routing_key) {
    throw KeyError("models file " + options.model + ": " + *models.missing_routing_key + ", which routing '" +
                   *first_encoder_pass + "' reads");
  }

  const std::string source = options.ssm_load ? "file " + *options.ssm_load : "models file entry 'ssm_state'";
  const StateDict state = options.ssm_load ? read_state_dict(*options.ssm_load, device)
                                           : state_dict_from_ivalue(*models.ssm_state, source);
  check_encoder_weights(models, state, source);
  // The models file's weights were checked when it was read.
  if (options.ssm_load) check_finite_weights(state, "SSM encoder weights from " + source);
  FerrowinEncoder encoder(models.d_model, models.d_state);
  encoder->to(device);
  try {
    load_state_dict(*encoder, state);  // strict; copies onto the encoder's device
  } catch (const ValueError& error) {
    throw ValueError("SSM encoder weights from " + source + " do not fit FerrowinEncoder(d_model=" +
                     std::to_string(models.d_model) + ", d_state=" + std::to_string(models.d_state) +
                     "): " + error.what());
  }
  encoder->eval();
  for (torch::Tensor& parameter : encoder->parameters()) parameter.requires_grad_(false);

  try {
    check_routing_heads(models.tree, "root", models);
  } catch (const ValueError& error) {
    throw ValueError("models file " + options.model + ": " + error.what());
  }
  return {make_encoder_handle(encoder), source};
}

// Prints the pass's one encoder line and gives the encoder it runs with;
// without weights a "hybrid" or "soft" pass falls back to "forest" routing.
PassEncoder pass_encoder(const PassEncoder& loaded, const PredictOptions& options, std::string& current_routing) {
  if (!runs_encoder(current_routing)) {
    std::cout << "Forest-only routing \u2014 SSM encoder not needed." << std::endl;
    return {};
  }
  if (!loaded.handle) {
    std::cout << "WARNING: No SSM weights found. Falling back to forest-only routing." << std::endl;
    current_routing = "forest";
    return {};
  }
  if (options.ssm_load) {
    std::cout << "Loading SSM encoder from " << *options.ssm_load << " ..." << std::endl;
  } else {
    std::cout << "Loading SSM encoder from checkpoint ..." << std::endl;
  }
  return loaded;
}

// The two reports of a pass, then their saved lines.
void write_pass_reports(const std::string& out_dir, const std::string& routing, const VuzeMetrics& metrics,
                        const torch::Tensor& final_pred, const torch::Tensor& eval_labels) {
  const std::string out_csv = join_path(out_dir, "test_results_" + routing + ".csv");
  write_csv(out_csv,
            {{"routing", "test_oa", "test_miou", "test_dice", "test_precision", "test_recall", "test_aa",
              "test_kappa"},
             {routing, format_metric(metrics.oa), format_metric(metrics.miou), format_metric(metrics.dice),
              format_metric(metrics.precision), format_metric(metrics.recall), format_metric(metrics.aa),
              format_metric(metrics.kappa)}},
            "summary report");

  const std::string report_csv = join_path(out_dir, "class_report_" + routing + ".csv");
  write_class_report(report_csv, final_pred, eval_labels, metrics.per_class_ious);

  std::cout << saved_line(out_csv) << '\n' << saved_line(report_csv) << std::endl;
}

}  // namespace

std::optional<int> parse_predict_options(int argc, const char* const* argv, PredictOptions& options) {
  PredictOptions& o = options;
  OptionParser parser(DESCRIPTION);
  parser.add("--data", o.data, "", /*required=*/true);
  parser.add("--gt", o.gt, "", /*required=*/true);
  parser.add("--model", o.model, "Path to vuze_models.pkl", /*required=*/true);
  parser.add("--ssm_load", o.ssm_load);
  parser.add("--train_ratio", o.train_ratio);
  parser.add("--val_ratio", o.val_ratio);
  parser.add("--seed", o.seed);
  parser.add_choice("--routing", o.routing, {"hybrid", "forest", "soft", "all"});
  parser.add("--out-dir", o.out_dir);

  // Values the split would certainly fail on, refused before anything runs.
  parser.require_split_ratios(o.train_ratio, o.val_ratio);
  parser.require_seed(o.seed);
  return parser.parse(argc, argv);
}

std::vector<std::string> routing_list(const std::string& routing) {
  if (routing == "all") return {"forest", "hybrid", "soft"};
  return {routing};
}

int run_predict(const PredictOptions& options) {
  // Outputs first: one that cannot be written, or that would overwrite an
  // input, ends the run before anything is read or created.
  const std::vector<std::string> routings = routing_list(options.routing);
  const std::unique_ptr<RunOutputs> run_outputs = hold_outputs(options, routings);
  print_predict_start();
  run_outputs->create_out_dir();
  const torch::Device device = pick_device();
  print_config_box("VELKOR Predict", {{"Device", device_text(device)},
                                      {"Model", options.model},
                                      {"Data", options.data},
                                      {"Routing", options.routing}});
  std::cout.flush();  // the box shows before the scene is read

  const ModelsFile models = read_checked_models(options);
  Lindquay test_ds(options.data, options.gt,
                   LindquayOptions()
                       .split("test")
                       .train_ratio(options.train_ratio)
                       .val_ratio(options.val_ratio)
                       .seed(options.seed)
                       .check_header([&](const SceneHeader& scene) {
                         check_scene_header(options, models, scene, routings, device);
                       }));
  const torch::Tensor& data = test_ds.data;
  const int64_t num_classes = test_ds.num_classes;
  // The same for every pass: the split and the labels never change.
  const torch::Tensor eval_labels = evaluation_labels(test_ds.split_mask, test_ds.labels);
  if (eval_labels.gt(0).sum().item<int64_t>() == 0) {
    throw ValueError("the test split of " + options.data +
                     " is empty: no labelled pixel is left for testing with --train_ratio " +
                     format_real(options.train_ratio) + " and --val_ratio " + format_real(options.val_ratio));
  }

  std::cout << "\nLoading models from " << options.model << " ..." << std::endl;
  std::cout << "Models loaded." << std::endl;
  check_class_maps(options, models, test_ds, routings);
  check_label_classes(options, models, test_ds.labels);

  const auto overall_start = std::chrono::steady_clock::now();
  const PassEncoder loaded_encoder = load_pass_encoder(options, models, routings, device);

  // The passes share the work that does not depend on the mode: the forests'
  // node probability maps (the same in every pass) and the fingerprints (the
  // same whenever the encoder comes from the same source).
  InferenceCache cache;
  std::string fingerprint_source;

  for (const std::string& requested : routings) {
    std::string current_routing = requested;
    std::cout << "\n=== Running Cascade Inference (routing=" << requested << ") ===" << std::endl;

    const PassEncoder encoder = pass_encoder(loaded_encoder, options, current_routing);
    if (encoder.handle && encoder.source != fingerprint_source) {
      cache.fingerprints = torch::Tensor();
      fingerprint_source = encoder.source;
    }

    const auto t0 = std::chrono::steady_clock::now();
    torch::Tensor final_pred;
    try {
      final_pred = run_inference(models.tree, models.trained_models, data, encoder.handle, device, num_classes,
                                 current_routing, &cache);
    } catch (const ValueError& error) {  // what the cascade refuses is in the models file
      throw ValueError("models file " + options.model + ": " + error.what());
    }
    std::cout << "  Inference complete in " << format_fixed(seconds_since(t0), 1) << "s" << std::endl;

    const VuzeMetrics metrics = compute_vuze_metrics(final_pred, eval_labels, num_classes);
    print_results_box(results_record(metrics), current_routing);
    print_per_class_iou(metrics.per_class_ious, class_pixel_counts(eval_labels, metrics.per_class_ious));

    write_pass_reports(options.out_dir, current_routing, metrics, final_pred, eval_labels);
  }

  std::cout << "\n  " << GRAY << "Total predict time: " << format_fixed(seconds_since(overall_start), 1) << "s"
            << RESET << std::endl;
  print_training_done();
  return 0;
}

int predict_main(int argc, char** argv) {
  return run_program([&] {
    PredictOptions options;
    if (const std::optional<int> status = parse_predict_options(argc, argv, options)) return *status;
    set_up_threads();
    return run_predict(options);
  });
}

}  // namespace velkor
