// The predict command run in-process on a tiny synthetic scene and a small
// hand-built models file: the passes of every routing mode and their reports
// against a recount, the encoder sources and fallbacks, and the error exits
// (option errors, malformed or hostile models files, an empty test split).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/mat_fixture.h"
#include "support/test_helpers.h"
#include "velkor/command.h"
#include "velkor/datasets/lindquay.h"
#include "velkor/models/ferrowin.h"
#include "velkor/models/marrowick.h"
#include "velkor/models_file.h"
#include "velkor/predict.h"
#include "velkor/utils/display.h"
#include "velkor/utils/files.h"
#include "velkor/utils/pickle_io.h"
#include "velkor/utils/weights_io.h"
#include "velkor/vuze/ambrel.h"
#include "velkor/vuze/quorvel.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;

constexpr int64_t BANDS = 8;
constexpr int64_t D_MODEL = 64;  // the file's fallbacks, so a file without them still fits
constexpr int64_t D_STATE = 16;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

using testing::RunResult;

RunResult run(std::vector<std::string> args) { return testing::run_main(predict_main, "predict", std::move(args)); }

// A failed run ends with one clear line on standard error, never a backtrace.
void expect_clean_error(const RunResult& r, const std::string& needle) {
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: "));
  EXPECT_THAT(r.err, HasSubstr(needle));
  EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("Exception raised from")));
}

ForestRecord make_forest(const std::vector<int64_t>& classes) {
  ForestRecord forest;
  for (size_t i = 0; i < classes.size(); ++i) {
    forest.global_to_local[classes[i]] = static_cast<int64_t>(i) + 1;
    forest.local_to_global[static_cast<int64_t>(i) + 1] = classes[i];
  }
  forest.network = MarrowickOptions(BANDS, static_cast<int64_t>(classes.size()) + 1)
                       .num_filters(2)
                       .num_blocks(1)
                       .base_filters(4);
  forest.state_dict = cpu_copy(*Marrowick(forest.network));
  return forest;
}

NodeResult make_node(const std::vector<int64_t>& classes, bool with_router) {
  NodeResult node;
  node.forests = {make_forest(classes)};
  if (with_router) node.router_state = cpu_copy(*Quorvel(D_MODEL));
  node.node_classes = classes;
  node.network = node.forests.front().network;
  node.d_model = D_MODEL;
  return node;
}

class PredictRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testing::make_temp_dir("velkor_predict");
    const auto scene = testing::make_synthetic_scene(24, 20, BANDS, 4, 3);
    paths_ = testing::write_scene(dir_, scene.cube, scene.labels);

    // Untrained networks serve: the command must score whatever they predict.
    torch::manual_seed(7);
    tree_ = new TreeNode{{1, 2, 3, 4}, 0, nullptr, nullptr};
    tree_->left = std::make_shared<TreeNode>(TreeNode{{1, 2}, 1, nullptr, nullptr});
    tree_->right = std::make_shared<TreeNode>(TreeNode{{4, 3}, 1, nullptr, nullptr});
    models_ = new TrainedModels;
    models_->insert("root", make_node({1, 2, 3, 4}, true));
    models_->insert("root_L", make_node({1, 2}, false));
    models_->insert("root_R", make_node({3, 4}, false));
    ssm_state_ = new StateDict(cpu_copy(*FerrowinEncoder(D_MODEL, D_STATE)));
    other_encoder_ = dir_ + "/other_encoder.pt";
    write_state_dict(cpu_copy(*FerrowinEncoder(D_MODEL, D_STATE)), other_encoder_);

    ::testing::internal::CaptureStdout();
    test_ds_ = new Lindquay(paths_.data_path, paths_.gt_path, LindquayOptions().split("test"));
    ::testing::internal::GetCapturedStdout();
    eval_labels_ = new torch::Tensor(evaluation_labels(test_ds_->split_mask, test_ds_->labels));
  }

  // The models file's record as the training command writes it.
  static c10::impl::GenericDict full_record() {
    c10::impl::GenericDict record = new_record();
    record.insert("trained_models", trained_models_to_ivalue(*models_));
    record.insert("tree", tree_to_ivalue(*tree_));
    record.insert("ssm_state", state_dict_to_ivalue(*ssm_state_));
    record.insert("d_model", D_MODEL);
    record.insert("d_state", D_STATE);
    return record;
  }

  static c10::impl::GenericDict without(c10::impl::GenericDict record, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) (void)record.erase(key);
    return record;
  }

  static std::string write_models(const std::string& name, const c10::impl::GenericDict& record) {
    const std::string path = dir_ + "/" + name;
    write_pickle_file(record, path);
    return path;
  }

  static std::vector<std::string> args(const std::string& model, const std::string& out_dir,
                                       const std::vector<std::string>& extra = {}) {
    std::vector<std::string> a = {"--data", paths_.data_path, "--gt", paths_.gt_path,
                                  "--model", model, "--out-dir", out_dir};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Scores and reports of one mode, recounted without the command (and
  // without any shared inference work), compared with what it wrote.
  static void expect_reports_match_recount(const std::string& out_dir, const std::string& mode,
                                           const std::optional<StateDict>& encoder_state) {
    EncoderHandle handle;
    if (encoder_state) {
      FerrowinEncoder encoder(D_MODEL, D_STATE);
      load_state_dict(*encoder, *encoder_state);
      encoder->eval();
      handle = make_encoder_handle(encoder);
    }
    const torch::Tensor pred = run_inference(*tree_, *models_, test_ds_->data, handle, torch::kCPU,
                                             test_ds_->num_classes, mode);
    const VuzeMetrics m = compute_vuze_metrics(pred, *eval_labels_, test_ds_->num_classes);

    const std::string summary =
        "routing,test_oa,test_miou,test_dice,test_precision,test_recall,test_aa,test_kappa\r\n" + mode + "," +
        format_metric(m.oa) + "," + format_metric(m.miou) + "," + format_metric(m.dice) + "," +
        format_metric(m.precision) + "," + format_metric(m.recall) + "," + format_metric(m.aa) + "," +
        format_metric(m.kappa) + "\r\n";
    EXPECT_EQ(read_file(out_dir + "/test_results_" + mode + ".csv"), summary) << mode;

    const std::string expected_report = out_dir + "/expected_class_report_" + mode + ".csv";
    write_class_report(expected_report, pred, *eval_labels_, m.per_class_ious);
    EXPECT_EQ(read_file(out_dir + "/class_report_" + mode + ".csv"), read_file(expected_report)) << mode;
    fs::remove(expected_report);
  }

  static std::string dir_;
  static testing::ScenePaths paths_;
  static TreeNode* tree_;
  static TrainedModels* models_;
  static StateDict* ssm_state_;
  static std::string other_encoder_;
  static Lindquay* test_ds_;
  static torch::Tensor* eval_labels_;
};
std::string PredictRun::dir_;
testing::ScenePaths PredictRun::paths_;
TreeNode* PredictRun::tree_ = nullptr;
TrainedModels* PredictRun::models_ = nullptr;
StateDict* PredictRun::ssm_state_ = nullptr;
std::string PredictRun::other_encoder_;
Lindquay* PredictRun::test_ds_ = nullptr;
torch::Tensor* PredictRun::eval_labels_ = nullptr;

TEST_F(PredictRun, AllModesWriteSixReportsThatMatchARecount) {
  const std::string model = write_models("full.pkl", full_record());
  const std::string out = dir_ + "/all/a/b";
  const RunResult r = run(args(model, out));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Start-up in order, then the three passes with their encoder lines.
  const std::vector<std::string> in_order = {
      "  Routing       : all\n",
      "test: ",
      "\n\nLoading models from " + model + " ...\nModels loaded.\n",
      "\n=== Running Cascade Inference (routing=forest) ===\nForest-only routing \u2014 SSM encoder not needed.\n"
      "  Inference complete in ",
      "Test Results [forest]",
      "\n=== Running Cascade Inference (routing=hybrid) ===\nLoading SSM encoder from checkpoint ...\n"
      "  Inference complete in ",
      "Test Results [hybrid]",
      "\n=== Running Cascade Inference (routing=soft) ===\nLoading SSM encoder from checkpoint ...\n"
      "  Inference complete in ",
      "Test Results [soft]",
      "\n  " + GRAY + "Total predict time: ",
      "Training complete!"};
  size_t at = 0;
  for (const std::string& piece : in_order) {
    const size_t found = r.out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << r.out;
    at = found + piece.size();
  }

  // Six saved lines, two per pass, after that pass's table.
  std::string saved;
  for (const std::string mode : {"forest", "hybrid", "soft"}) {
    saved += saved_line(join_path(out, "test_results_" + mode + ".csv")) + "\n" +
             saved_line(join_path(out, "class_report_" + mode + ".csv")) + "\n";
  }
  std::string printed;
  for (size_t p = r.out.find("  " + GREEN + "Saved"); p != std::string::npos;
       p = r.out.find("  " + GREEN + "Saved", p + 1)) {
    printed += r.out.substr(p, r.out.find('\n', p) + 1 - p);
  }
  EXPECT_EQ(printed, saved);

  expect_reports_match_recount(out, "forest", std::nullopt);
  expect_reports_match_recount(out, "hybrid", *ssm_state_);
  expect_reports_match_recount(out, "soft", *ssm_state_);
}

TEST_F(PredictRun, WithoutEncoderWeightsEveryPassRunsAsForest) {
  // Also without the two widths: nothing here needs them.
  const std::string model = write_models("no_ssm.pkl", without(full_record(), {"ssm_state", "d_model", "d_state"}));
  const std::string out = dir_ + "/no_ssm";
  const RunResult r = run(args(model, out));
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(count_of(r.out, "Test Results [forest]"), 3u);
  EXPECT_EQ(count_of(r.out, "WARNING: No SSM weights found. Falling back to forest-only routing.\n"), 2u);
  for (const std::string mode : {"forest", "hybrid", "soft"}) {
    EXPECT_THAT(r.out, HasSubstr("(routing=" + mode + ") ==="));
  }
  EXPECT_EQ(count_of(r.out, saved_line(join_path(out, "test_results_forest.csv"))), 3u);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(out)) files.push_back(entry.path().filename().string());
  EXPECT_THAT(files, ::testing::UnorderedElementsAre("test_results_forest.csv", "class_report_forest.csv"));
  expect_reports_match_recount(out, "forest", std::nullopt);
}

TEST_F(PredictRun, EncoderWeightsAndWidths) {
  // The encoder comes from --ssm_load when given (never opened by a forest
  // pass), else from the file's "ssm_state"; its widths default to 64 and 16.
  const std::string full = write_models("enc_full.pkl", full_record());
  const std::string no_dims = write_models("enc_no_dims.pkl", without(full_record(), {"d_model", "d_state"}));
  c10::impl::GenericDict narrow = full_record();
  narrow.insert_or_assign("d_model", int64_t{32});
  const std::string narrow_path = write_models("enc_narrow.pkl", narrow);
  const std::string missing = dir_ + "/no_such_encoder.pt";

  struct Case {
    std::string name, model, routing;
    std::optional<std::string> ssm_load;
    std::string loading_line;  // printed after the heading
    std::optional<StateDict> weights;  // expected encoder; nullopt: the run fails
    std::string error;
  };
  const std::vector<Case> cases = {
      {"file_first", full, "soft", other_encoder_, "Loading SSM encoder from " + other_encoder_ + " ...",
       read_state_dict(other_encoder_), ""},
      {"missing_file", full, "hybrid", missing, "Loading SSM encoder from " + missing + " ...", std::nullopt,
       "no_such_encoder.pt"},
      {"forest_ignores_file", full, "forest", missing, "Forest-only routing", StateDict(), ""},
      {"fallback_widths", no_dims, "hybrid", std::nullopt, "Loading SSM encoder from checkpoint ...",
       *ssm_state_, ""},
      {"stored_width_read", narrow_path, "soft", std::nullopt, "Loading SSM encoder from checkpoint ...",
       std::nullopt, "do not fit FerrowinEncoder(d_model=32, d_state=16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ + "/enc_" + c.name;
    std::vector<std::string> extra = {"--routing", c.routing};
    if (c.ssm_load) extra.insert(extra.end(), {"--ssm_load", *c.ssm_load});
    const RunResult r = run(args(c.model, out, extra));
    EXPECT_THAT(r.out, HasSubstr("(routing=" + c.routing + ") ===\n" + c.loading_line));
    if (!c.weights) {
      expect_clean_error(r, c.error);
      EXPECT_FALSE(fs::exists(out + "/test_results_" + c.routing + ".csv"));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    expect_reports_match_recount(out, c.routing,
                                 c.routing == "forest" ? std::nullopt : std::optional<StateDict>(*c.weights));
  }
}

TEST_F(PredictRun, MalformedOrHostileModelsFilesFailCleanly) {
  const std::string marker = dir_ + "/system_was_called";
  const std::string command = "touch " + marker;
  // A pickle that would call posix.system(command) while being read.
  std::string hostile = "\x80\x02" "cposix\nsystem\n" "X";
  const uint32_t length = static_cast<uint32_t>(command.size());
  for (int i = 0; i < 4; ++i) hostile += static_cast<char>((length >> (8 * i)) & 0xff);
  hostile += command + "\x85" "R.";
  const std::string hostile_path = dir_ + "/hostile.pkl";
  std::ofstream(hostile_path, std::ios::binary) << hostile;

  const std::string full_bytes = pickle_dumps(full_record());
  const std::string truncated_path = dir_ + "/truncated.pkl";
  std::ofstream(truncated_path, std::ios::binary) << full_bytes.substr(0, full_bytes.size() / 2);

  auto with = [](const std::string& key, const c10::IValue& value) {
    c10::impl::GenericDict record = full_record();
    record.insert_or_assign(key, value);
    return record;
  };
  // Fresh conversions, so changing a nested record leaves the fixture alone.
  auto root_of = [](const c10::impl::GenericDict& record) {
    return record.at("trained_models").toGenericDict().at("root").toGenericDict();
  };
  c10::impl::GenericDict forests_not_list = full_record();
  root_of(forests_not_list).insert_or_assign("forests", int64_t{5});
  c10::impl::GenericDict forest_missing_key = full_record();
  (void)root_of(forest_missing_key).at("forests").toListRef()[0].toGenericDict().erase("num_bands");
  // Weights of the recorded sizes' count but another shape reach the strict
  // load; a count that differs is refused before anything is built.
  c10::impl::GenericDict state_misfit = full_record();
  {
    auto state = root_of(state_misfit).at("forests").toListRef()[0].toGenericDict().at("state_dict").toGenericDict();
    state.insert_or_assign(state.begin()->key(), state.begin()->value().toTensor().reshape({-1}));
  }
  c10::impl::GenericDict count_misfit = full_record();
  {
    auto state = root_of(count_misfit).at("forests").toListRef()[0].toGenericDict().at("state_dict").toGenericDict();
    state.insert_or_assign(state.begin()->key(), torch::zeros({3}));
  }

  struct Case {
    std::string name, path, error;
    bool loaded;  // "Models loaded." printed before the failure
  };
  const std::vector<Case> cases = {
      {"no_tree", write_models("no_tree.pkl", without(full_record(), {"tree"})), "'tree'", false},
      {"no_trained_models", write_models("no_tm.pkl", without(full_record(), {"trained_models"})),
       "'trained_models'", false},
      {"tree_not_map", write_models("tree_int.pkl", with("tree", int64_t{3})), "class-tree node", false},
      {"forests_not_list", write_models("forests_int.pkl", forests_not_list), "'forests'", false},
      {"forest_missing_key", write_models("forest_key.pkl", forest_missing_key), "'num_bands'", false},
      {"d_model_absurd", write_models("huge.pkl", with("d_model", int64_t{1} << 40)), "'d_model'", false},
      {"hostile", hostile_path, "hostile.pkl", false},
      {"truncated", truncated_path, "truncated.pkl", false},
      {"missing", dir_ + "/absent.pkl", "absent.pkl", false},
      {"state_misfit", write_models("misfit.pkl", state_misfit), "size mismatch", true},
      {"count_misfit", write_models("count_misfit.pkl", count_misfit), "node 'root' forest 0: its sizes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(args(c.path, dir_ + "/bad_" + c.name, {"--routing", "forest"}));
    expect_clean_error(r, c.error);
    EXPECT_THAT(r.out, HasSubstr("Loading models from " + c.path + " ...\n"));
    EXPECT_EQ(r.out.find("Models loaded.") != std::string::npos, c.loaded);
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PredictRun, EmptyTestSplitFailsBeforeThePasses) {
  const std::string model = write_models("empty_split.pkl", full_record());
  const RunResult r = run(args(model, dir_ + "/empty_split", {"--train_ratio", "1", "--val_ratio", "0"}));
  expect_clean_error(r, "test split");
  EXPECT_THAT(r.err, HasSubstr("empty"));
  EXPECT_THAT(r.out, Not(HasSubstr("Running Cascade Inference")));
}

TEST_F(PredictRun, OptionErrorsExitWithTwoBeforeAnything) {
  const std::string out = dir_ + "/usage_never_created";
  const std::vector<std::string> base = {"--data", paths_.data_path, "--gt", paths_.gt_path, "--out-dir", out};
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no_model", {}, "--model"},
      {"routing_capital", {"--model", "m.pkl", "--routing", "Forest"}, "--routing"},
      {"unknown_option", {"--model", "m.pkl", "--epochs", "3"}, "--epochs"},
      {"ratio_above_one", {"--model", "m.pkl", "--train_ratio", "1.5"}, "--train_ratio"},
      {"ratios_sum_above_one", {"--model", "m.pkl", "--train_ratio", "0.7", "--val_ratio", "0.4"}, "--val_ratio"},
      {"negative_seed", {"--model", "m.pkl", "--seed", "-1"}, "--seed"},
      {"seed_above_32_bits", {"--model", "m.pkl", "--seed", "4294967296"}, "--seed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> a = base;
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    const RunResult r = run(a);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("usage: predict"));
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(out));
  }

  const RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("VELKOR \u2014 Standalone Inference"));
  EXPECT_THAT(help.out, HasSubstr("Path to vuze_models.pkl"));
}

}  // namespace
}  // namespace velkor
