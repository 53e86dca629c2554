#include "velkor/predict.h"

#include <chrono>
#include <iostream>
#include <utility>

#include "velkor/command.h"
#include "velkor/datasets/lindquay.h"
#include "velkor/models/ferrowin.h"
#include "velkor/models_file.h"
#include "velkor/utils/display.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/files.h"
#include "velkor/utils/weights_io.h"
#include "velkor/vuze/ambrel.h"

namespace velkor {

namespace {

const char* const DESCRIPTION = "VELKOR \u2014 Standalone Inference";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The encoder of a "hybrid" or "soft" pass, and where its weights came from.
struct PassEncoder {
  EncoderHandle handle;  // empty: the pass runs as "forest"
  std::string source;
};

// Builds the frozen encoder from --ssm_load, else from the models file's
// "ssm_state"; without either the pass falls back to "forest" routing.
// Prints the pass's one encoder line.
PassEncoder prepare_encoder(const PredictOptions& options, const ModelsFile& models,
                            const torch::Device& device, std::string& current_routing) {
  if (current_routing != "hybrid" && current_routing != "soft") {
    std::cout << "Forest-only routing \u2014 SSM encoder not needed." << std::endl;
    return {};
  }

  StateDict state;
  std::string source;
  if (options.ssm_load) {
    std::cout << "Loading SSM encoder from " << *options.ssm_load << " ..." << std::endl;
    state = read_state_dict(*options.ssm_load, device);
    source = "file " + *options.ssm_load;
  } else if (models.ssm_state) {
    std::cout << "Loading SSM encoder from checkpoint ..." << std::endl;
    state = state_dict_from_ivalue(*models.ssm_state, "models file entry 'ssm_state'");
    source = "models file entry 'ssm_state'";
  } else {
    std::cout << "WARNING: No SSM weights found. Falling back to forest-only routing." << std::endl;
    current_routing = "forest";
    return {};
  }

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
  return {make_encoder_handle(encoder), source};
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
  print_predict_start();
  create_out_dir(options.out_dir);
  const torch::Device device = pick_device();
  print_config_box("VELKOR Predict", {{"Device", device_text(device)},
                                      {"Model", options.model},
                                      {"Data", options.data},
                                      {"Routing", options.routing}});
  std::cout.flush();  // the box shows before the scene is read

  Lindquay test_ds(options.data, options.gt,
                   LindquayOptions()
                       .split("test")
                       .train_ratio(options.train_ratio)
                       .val_ratio(options.val_ratio)
                       .seed(options.seed));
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
  const ModelsFile models = read_models_file(options.model);
  std::cout << "Models loaded." << std::endl;

  const std::vector<std::string> routings = routing_list(options.routing);
  const auto overall_start = std::chrono::steady_clock::now();

  // The passes share the work that does not depend on the mode: the forests'
  // node probability maps (the same in every pass) and the fingerprints (the
  // same whenever the encoder comes from the same source).
  InferenceCache cache;
  std::string fingerprint_source;

  for (const std::string& requested : routings) {
    std::string current_routing = requested;
    std::cout << "\n=== Running Cascade Inference (routing=" << requested << ") ===" << std::endl;

    const PassEncoder encoder = prepare_encoder(options, models, device, current_routing);
    if (encoder.handle && encoder.source != fingerprint_source) {
      cache.fingerprints = torch::Tensor();
      fingerprint_source = encoder.source;
    }

    const auto t0 = std::chrono::steady_clock::now();
    const torch::Tensor final_pred = run_inference(models.tree, models.trained_models, data, encoder.handle,
                                                   device, num_classes, current_routing, &cache);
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
