// The predict command run in-process on a tiny synthetic scene and a small
// hand-built models file: the passes of every routing mode and their reports
// against a recount, the encoder sources and fallbacks, and the error exits
// (option errors, malformed or hostile models files, an empty test split).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/mat_fixture.h"
#include "support/test_helpers.h"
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
#include "velkor/vuze_reports.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;

// Every forest is built for this many bands by default, and so is every synthetic scene except the
// sparse one. The band-count test trains on twice as many, 16, to create a mismatch.
constexpr int64_t BANDS = 8;
constexpr int64_t D_MODEL = 64;  // the file's fallbacks, so a file without them still fits
constexpr int64_t D_STATE = 16;

// Counts occurrences by resuming the search one character past the start of the last hit, so
// overlapping hits count separately: "aa" occurs twice in "aaa". The needles used here cannot
// overlap themselves, so for them the count is that of printed lines or titles.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

using testing::RunResult;

// Calls the command's entry point inside the test process. The result carries the exit status and
// the two captured streams, so tests can tell an error line on err from progress text on out.
RunResult run(std::vector<std::string> args) { return testing::run_main(predict_main, "predict", std::move(args)); }

using testing::expect_clean_error;

// Builds a one-forest record with untrained weights and a two-way class map. Local ids start at 1
// in the order given: {3, 4} gives 3->1 and 4->2, and local 0 belongs to no class. The classes
// must be distinct, because a repeated one would keep only its last local id in global_to_local.
ForestRecord make_forest(const std::vector<int64_t>& classes, int64_t bands = BANDS) {
  ForestRecord forest;
  for (size_t i = 0; i < classes.size(); ++i) {
    forest.global_to_local[classes[i]] = static_cast<int64_t>(i) + 1;
    forest.local_to_global[static_cast<int64_t>(i) + 1] = classes[i];
  }
  // One output more than there are classes, since local ids start at 1. The root's four classes
  // give 5 outputs, which is the "num_classes 5" that the size checks further down expect in their
  // messages.
  forest.network = MarrowickOptions(bands, static_cast<int64_t>(classes.size()) + 1)
                       .num_filters(2)
                       .num_blocks(1)
                       .base_filters(4);
  // The weights come from a network built with the very options stored in the record, so sizes and
  // weights agree until a test changes one of them. They are drawn from torch's global generator,
  // hence the seeding in SetUpTestSuite.
  forest.state_dict = cpu_copy(*Marrowick(forest.network));
  return forest;
}

// Wraps a single forest as a node result. The routing head is optional because only a node with
// children needs one; d_model is recorded either way.
NodeResult make_node(const std::vector<int64_t>& classes, bool with_router, int64_t bands = BANDS) {
  NodeResult node;
  node.forests = {make_forest(classes, bands)};
  if (with_router) node.router_state = cpu_copy(*Quorvel(D_MODEL));
  node.node_classes = classes;
  // Taken from the forest and not built again, so the node's sizes cannot disagree with those of
  // its forest. Loading compares the two and refuses a file in which they differ.
  node.network = node.forests.front().network;
  node.d_model = D_MODEL;
  return node;
}

// Scene, tree, models and encoders are built once for the suite and shared by the tests, which
// therefore must not change them. A test that needs a faulty models file edits a record from
// full_record() and writes it under its own name in dir_.
class PredictRun : public ::testing::Test {
 protected:
  // The order matters: the directory must exist before the scene and the encoder are written into
  // it, the seed must be set before any network is built, and the dataset reads the scene files
  // back, so it comes after them.
  static void SetUpTestSuite() {
    dir_ = testing::make_temp_dir("velkor_predict");
    // 24 by 20 pixels stays above the network's minimum of 16 each way, and the four classes are
    // the ones the tree's root holds.
    const auto scene = testing::make_synthetic_scene(24, 20, BANDS, 4, 3);
    paths_ = testing::write_scene(dir_, scene.cube, scene.labels);

    // Untrained networks serve: the command must score whatever they predict.
    torch::manual_seed(7);
    // A root over classes 1..4 with two children that are leaves. The right child lists its
    // classes as {4, 3} while the matching node result below lists {3, 4}, so the runs also show
    // that the two lists need not be in the same order.
    tree_ = new TreeNode{{1, 2, 3, 4}, 0, nullptr, nullptr};
    tree_->left = std::make_shared<TreeNode>(TreeNode{{1, 2}, 1, nullptr, nullptr});
    tree_->right = std::make_shared<TreeNode>(TreeNode{{4, 3}, 1, nullptr, nullptr});
    models_ = new TrainedModels;
    // The keys spell the path from the root, _L for the left child and _R for the right, and this
    // is how a tree node finds its result. Only the root has children, so only the root gets a
    // routing head.
    models_->insert("root", make_node({1, 2, 3, 4}, true));
    models_->insert("root_L", make_node({1, 2}, false));
    models_->insert("root_R", make_node({3, 4}, false));
    // One encoder goes into the models file and another of the same widths into a file of its own.
    // Either fits wherever the other does, so only the scores can show which of them a run really
    // used.
    ssm_state_ = new StateDict(cpu_copy(*FerrowinEncoder(D_MODEL, D_STATE)));
    other_encoder_ = dir_ + "/other_encoder.pt";
    write_state_dict(cpu_copy(*FerrowinEncoder(D_MODEL, D_STATE)), other_encoder_);

    ::testing::internal::CaptureStdout();
    // Only the split's name is set; the ratios and the seed keep their defaults, as they do in the
    // runs that pass no such option. The recount is valid only while both sides end up with the
    // same test pixels. What the constructor prints is captured and dropped.
    test_ds_ = new Lindquay(paths_.data_path, paths_.gt_path, LindquayOptions().split("test"));
    ::testing::internal::GetCapturedStdout();
    eval_labels_ = new torch::Tensor(evaluation_labels(test_ds_->split_mask, test_ds_->labels));
  }

  // The models file's record as the training command writes it.
  static c10::impl::GenericDict full_record() {
    // Each call converts the fixture again into a new dictionary, so a test may change what it
    // gets. The values come from trees and models in memory, and the keys are the ones that the
    // tests remove or replace by name.
    c10::impl::GenericDict record = new_record();
    record.insert("trained_models", trained_models_to_ivalue(*models_));
    record.insert("tree", tree_to_ivalue(*tree_));
    record.insert("ssm_state", state_dict_to_ivalue(*ssm_state_));
    record.insert("d_model", D_MODEL);
    record.insert("d_state", D_STATE);
    return record;
  }

  // A c10 dictionary is a handle to shared storage, so passing it by value does not protect the
  // caller's record: the keys vanish there too. Callers pass a temporary from full_record(), for
  // which this makes no difference. A key that is not present is skipped silently.
  static c10::impl::GenericDict without(c10::impl::GenericDict record, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) (void)record.erase(key);
    return record;
  }

  // Returns the path, so the call can stand directly where --model is expected. A second call with
  // the same name replaces the earlier file.
  static std::string write_models(const std::string& name, const c10::impl::GenericDict& record) {
    const std::string path = dir_ + "/" + name;
    write_pickle_file(record, path);
    return path;
  }

  // Gives the four options that a normal run needs. With no extra options --routing is left out,
  // and the command then runs all three modes.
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
    // Without encoder weights the handle stays empty, which is enough for a forest pass. With
    // weights, the network is switched to evaluation mode before the handle is made, so that the
    // recount runs it as inference and not as training.
    EncoderHandle handle;
    if (encoder_state) {
      FerrowinEncoder encoder(D_MODEL, D_STATE);
      load_state_dict(*encoder, *encoder_state);
      encoder->eval();
      handle = make_encoder_handle(encoder);
    }
    // Predicts from the tree and models in memory, not from the file the command read. A value
    // lost or altered while writing or loading the models file would therefore show up as a
    // difference in the reports.
    const torch::Tensor pred = run_inference(*tree_, *models_, test_ds_->data, handle, torch::kCPU,
                                             test_ds_->num_classes, mode);
    const VuzeMetrics m = compute_vuze_metrics(pred, *eval_labels_, test_ds_->num_classes);

    // The summary is compared as whole bytes: one header row and one data row, each ending in a
    // carriage return and a line feed. Both sides format numbers with format_metric, so equal
    // scores give equal text.
    const std::string summary =
        "routing,test_oa,test_miou,test_dice,test_precision,test_recall,test_aa,test_kappa\r\n" + mode + "," +
        format_metric(m.oa) + "," + format_metric(m.miou) + "," + format_metric(m.dice) + "," +
        format_metric(m.precision) + "," + format_metric(m.recall) + "," + format_metric(m.aa) + "," +
        format_metric(m.kappa) + "\r\n";
    EXPECT_EQ(read_file(out_dir + "/test_results_" + mode + ".csv"), summary) << mode;

    // The expected report is written next to the real one under a different name and removed after
    // the comparison, which leaves the directory as the command left it. The same writer produces
    // both, so what is compared is the predictions and scores, not the layout.
    const std::string expected_report = out_dir + "/expected_class_report_" + mode + ".csv";
    write_class_report(expected_report, pred, *eval_labels_, m.per_class_ious);
    EXPECT_EQ(read_file(out_dir + "/class_report_" + mode + ".csv"), read_file(expected_report)) << mode;
    fs::remove(expected_report);
  }

  static std::string dir_;
  static testing::ScenePaths paths_;
  // Held by pointer, so the objects come into being in SetUpTestSuite, after the seed is set, and
  // not during static initialisation. They are null until then.
  static TreeNode* tree_;
  static TrainedModels* models_;
  static StateDict* ssm_state_;
  // The path of the second encoder's file, not its weights; tests pass it to --ssm_load and read
  // the weights back from it when they recount.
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
  // Neither "all" nor "a" nor "b" exists yet, so the run must create the whole chain of
  // directories.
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
  // Each search starts where the last piece ended, so the pieces must appear in this order, while
  // other text may stand between them. A piece that is printed too early fails just like one that
  // is missing.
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
  // Collects every saved line together with its line feed. If the last one had no line feed, npos
  // + 1 would wrap to 0 and 0 - p to a huge length, which substr cuts off at the end of the text.
  for (size_t p = r.out.find("  " + GREEN + "Saved"); p != std::string::npos;
       p = r.out.find("  " + GREEN + "Saved", p + 1)) {
    printed += r.out.substr(p, r.out.find('\n', p) + 1 - p);
  }
  // Comparing the joined text checks number, order and paths at once: summary before class report
  // within a pass, and the passes in the order forest, hybrid, soft.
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

  // All three passes are titled forest, but only the hybrid and soft ones had to give something
  // up, so the warning appears twice and not three times.
  EXPECT_EQ(count_of(r.out, "Test Results [forest]"), 3u);
  EXPECT_EQ(count_of(r.out, "WARNING: No SSM weights found. Falling back to forest-only routing.\n"), 2u);
  // The heading still names the mode that was asked for; the fallback shows only in the result
  // title and in the report names.
  for (const std::string mode : {"forest", "hybrid", "soft"}) {
    EXPECT_THAT(r.out, HasSubstr("(routing=" + mode + ") ==="));
  }
  // Every pass saves under the forest name, so the same path is announced three times and the
  // directory ends up with just two files.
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
  // Only the recorded width changes; the stored weights are still those of width 64. The refusal
  // that names d_model=32 proves that the width is read from the file and not replaced by the
  // fallback of 64.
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
  // Rows with a missing encoder file come in pairs: hybrid must fail on it, while forest must
  // succeed because it never opens it. The forest row holds an empty StateDict only to mark that
  // the run succeeds.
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
    // The encoder is checked after the models file, so "Models loaded." is already printed, but no
    // pass may have started and no report may exist.
    if (!c.weights) {
      // Loaded and refused before the first pass.
      expect_clean_error(r, c.error);
      EXPECT_THAT(r.out, HasSubstr("Models loaded.\n"));
      EXPECT_THAT(r.out, Not(HasSubstr("Running Cascade Inference")));
      EXPECT_FALSE(fs::exists(out + "/test_results_" + c.routing + ".csv"));
      continue;
    }
    // The loading line must follow the heading directly. It names the source, so a run that took
    // the encoder from the wrong place fails here before any scores are compared.
    EXPECT_THAT(r.out, HasSubstr("(routing=" + c.routing + ") ===\n" + c.loading_line));
    ASSERT_EQ(r.status, 0) << r.err;
    // A forest pass is recounted without an encoder. The empty StateDict in its row must not get
    // as far as load_state_dict, where it would not fit the network.
    expect_reports_match_recount(out, c.routing,
                                 c.routing == "forest" ? std::nullopt : std::optional<StateDict>(*c.weights));
  }
}

TEST_F(PredictRun, MalformedOrHostileModelsFilesFailCleanly) {
  // This file would appear only if loading the pickle ran the command. Its absence is checked
  // after all the cases have run.
  const std::string marker = dir_ + "/system_was_called";
  const std::string command = "touch " + marker;
  // A pickle that would call posix.system(command) while being read.
  std::string hostile = "\x80\x02" "cposix\nsystem\n" "X";
  const uint32_t length = static_cast<uint32_t>(command.size());
  // Writes the length of the text as four bytes, lowest first, as the pickle format wants it: a
  // length of 300, which is 0x12c, would become 0x2c, 0x01, 0x00, 0x00.
  for (int i = 0; i < 4; ++i) hostile += static_cast<char>((length >> (8 * i)) & 0xff);
  hostile += command + "\x85" "R.";
  const std::string hostile_path = dir_ + "/hostile.pkl";
  std::ofstream(hostile_path, std::ios::binary) << hostile;

  const std::string full_bytes = pickle_dumps(full_record());
  const std::string truncated_path = dir_ + "/truncated.pkl";
  // Half of a valid file, so it begins correctly and breaks off in the middle. The temporary
  // stream closes at the end of the statement, which puts the bytes on disk before the run.
  std::ofstream(truncated_path, std::ios::binary) << full_bytes.substr(0, full_bytes.size() / 2);

  const std::string shared_subtree_path = dir_ + "/shared_subtree.pkl";
  std::ofstream(shared_subtree_path, std::ios::binary) << testing::shared_subtree_models_pickle(60);

  // Replaces one top-level entry in a new record. Faults deeper down are made through root_of
  // instead.
  auto with = [](const std::string& key, const c10::IValue& value) {
    c10::impl::GenericDict record = full_record();
    record.insert_or_assign(key, value);
    return record;
  };
  // Fresh conversions, so changing a nested record leaves the fixture alone.
  auto root_of = [](const c10::impl::GenericDict& record) {
    // Each step returns a handle to the same storage and not a copy, so a change made through the
    // result lands in the caller's record, even though that record came in as a const reference.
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
    // Flattening keeps the number of values and changes only the shape. The count check at load
    // time passes, and the mismatch comes up only when the weights are put into the network, after
    // "Models loaded.".
    state.insert_or_assign(state.begin()->key(), state.begin()->value().toTensor().reshape({-1}));
  }
  c10::impl::GenericDict count_misfit = full_record();
  {
    auto state = root_of(count_misfit).at("forests").toListRef()[0].toGenericDict().at("state_dict").toGenericDict();
    // Three values in place of the first weight change the total, so this file is already refused
    // while it is being loaded.
    state.insert_or_assign(state.begin()->key(), torch::zeros({3}));
  }

  struct Case {
    std::string name, path, error;
    bool loaded;  // "Models loaded." printed before the failure
  };
  // The expected texts are fragments: the key at fault where the structure is wrong, and only the
  // file's name where the reader itself gives up, since its wording may differ with the place
  // where it stops.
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
      // 2^60 paths through 61 objects: refused at once, whichever check sees it first.
      {"shared_subtree", shared_subtree_path, "shared_subtree.pkl", false},
      {"count_misfit", write_models("count_misfit.pkl", count_misfit), "node 'root' forest 0: its sizes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda limits the address-space cap to the run. The cap is 2 << 30, or 2147483648, and
    // it ends before the checks below, which are free to allocate.
    const RunResult r = [&] {
      // Should a refusal break, an allocation fails instead of the machine.
      testing::AddressSpaceCap cap(int64_t{2} << 30);
      return run(args(c.path, dir_ + "/bad_" + c.name, {"--routing", "forest"}));
    }();
    expect_clean_error(r, c.error);
    EXPECT_THAT(r.out, HasSubstr("Loading models from " + c.path + " ...\n"));
    // An equality and not an implication: the line must be there when the failure comes after
    // loading and must be absent when loading itself failed.
    EXPECT_EQ(r.out.find("Models loaded.") != std::string::npos, c.loaded);
  }
  EXPECT_FALSE(fs::exists(marker));
}

// The sizes a models file records must be those of the weights it stores:
// checked before any network is built, so numbers that would build gigabytes
// (or overflow) end with one line naming the node and the sizes.
TEST_F(PredictRun, RecordedSizesMustMatchTheStoredWeights) {
  // Gives a handle into the record's own storage, so forest_with can change a size in place. The
  // weights stay as they were, and the recorded number alone becomes wrong.
  auto forest_of_root = [](const c10::impl::GenericDict& record) {
    return record.at("trained_models").toGenericDict().at("root").toGenericDict().at("forests").toListRef()[0]
        .toGenericDict();
  };
  auto forest_with = [&](const std::string& key, int64_t value) {
    c10::impl::GenericDict record = full_record();
    forest_of_root(record).insert_or_assign(key, value);
    return record;
  };
  c10::impl::GenericDict wide_head = full_record();
  // Widens only the root's recorded d_model; router_state still has the weights for 64. Both
  // counts in the expected message equal (d_model + 1) * 32 + 33: 65 * 32 + 33 = 2113 and 4097 *
  // 32 + 33 = 131137.
  wide_head.at("trained_models").toGenericDict().at("root").toGenericDict().insert_or_assign("d_model", int64_t{4096});
  c10::impl::GenericDict wide_encoder = full_record();
  wide_encoder.insert_or_assign("d_model", int64_t{4096});
  wide_encoder.insert_or_assign("d_state", int64_t{4096});

  struct Case {
    std::string name;
    c10::impl::GenericDict record;
    std::string routing;
    std::string error;
    bool loaded;  // the encoder's widths are checked by the pass that builds it
  };
  // The count 9223372036854775807 in the overflow case is the largest int64. For base_filters of
  // 2^61 the size is expected to stop at that limit instead of wrapping round to a small or
  // negative number that could pass for a real one.
  const std::vector<Case> cases = {
      {"base_filters", forest_with("base_filters", 600), "forest",
       "node 'root' forest 0: its sizes (num_classes 5, num_bands 8, num_filters 2, num_blocks 1, base_filters 600) "
       "make a network of ",
       false},
      {"num_blocks", forest_with("num_blocks", 100000000), "forest", "num_blocks 100000000, base_filters 4) make",
       false},
      // Its node's output count, and its tree node's classes, are not those of the forest's either.
      {"num_classes", forest_with("num_classes", 60000), "forest",
       "node 'root': node result 'num_classes' is 5 but its forests have 60000 outputs", false},
      {"overflowing base_filters", forest_with("base_filters", int64_t{1} << 61), "forest",
       "make a network of 9223372036854775807 values", false},
      {"no filters", forest_with("num_filters", 0), "forest", "num_filters 0, num_blocks 1, base_filters 4) must be positive",
       false},
      {"routing head width", wide_head, "forest",
       "node 'root': a routing head of d_model 4096 has 131137 values, but its router_state holds 2113", false},
      {"encoder widths", wide_encoder, "soft",
       "SSM encoder weights from models file entry 'ssm_state' do not fit FerrowinEncoder(d_model=4096, "
       "d_state=4096)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files are named by the case's position, since some case names contain spaces. The loop
    // variable must stay a reference into the vector, or the subtraction would not give an index.
    const std::string model = write_models("sizes_" + std::to_string(&c - cases.data()) + ".pkl", c.record);
    const std::string out = dir_ + "/sizes_" + std::to_string(&c - cases.data());
    const RunResult r = [&] {
      testing::AddressSpaceCap cap(int64_t{2} << 30);
      return run(args(model, out, {"--routing", c.routing}));
    }();
    expect_clean_error(r, c.error);
    // For a case that fails after loading, the expected text is empty and matches anything. So the
    // prefix with the file's name is demanded only of refusals made while reading.
    EXPECT_THAT(r.err, HasSubstr(c.loaded ? "" : "models file " + model + ": "));
    EXPECT_EQ(r.out.find("Models loaded.") != std::string::npos, c.loaded);
    EXPECT_THAT(r.out, Not(HasSubstr("Inference complete")));
  }
}

// Inference reads of a node result only its forests, and its routing head
// only in a "soft" or "hybrid" pass at a node with children; of a forest
// record the weights, the five sizes and (the first one's) class map. Files
// without the rest score the same; a routing-head key that is missing ends a
// run with a pass that reads it, naming it, before the first pass, and no
// other.
TEST_F(PredictRun, ReadsOnlyWhatInferenceReads) {
  c10::impl::GenericDict lean = full_record();
  for (const auto& entry : lean.at("trained_models").toGenericDict()) {
    c10::impl::GenericDict node = entry.value().toGenericDict();
    // Each erase must report exactly one removed key. Should a key be renamed in the file format,
    // the test fails here instead of passing without having removed anything. The dictionaries are
    // handles, so the removals reach lean itself.
    for (const char* key : {"node_classes", "num_classes", "num_bands", "num_filters", "num_blocks", "base_filters"})
      ASSERT_EQ(node.erase(key), 1u) << key;
    for (const c10::IValue& forest : node.at("forests").toListRef())
      ASSERT_EQ(forest.toGenericDict().erase("global_to_local"), 1u);
  }
  const std::string lean_path = write_models("lean.pkl", lean);
  const RunResult all = run(args(lean_path, dir_ + "/lean"));
  ASSERT_EQ(all.status, 0) << all.err;
  expect_reports_match_recount(dir_ + "/lean", "forest", std::nullopt);
  expect_reports_match_recount(dir_ + "/lean", "hybrid", *ssm_state_);
  expect_reports_match_recount(dir_ + "/lean", "soft", *ssm_state_);

  // Takes one entry from the root's node result, the only node with children and thus the only one
  // whose routing head a pass reads.
  auto without_root_key = [](const std::string& key) {
    c10::impl::GenericDict record = full_record();
    (void)record.at("trained_models").toGenericDict().at("root").toGenericDict().erase(key);
    return record;
  };
  const std::string no_head = write_models("no_router_state.pkl", without_root_key("router_state"));
  const std::string no_width = write_models("no_d_model.pkl", without_root_key("d_model"));
  struct Case {
    std::string name, model, routing;
    std::string error;  // empty: the pass runs
  };
  const std::vector<Case> cases = {
      {"forest without router_state", no_head, "forest", ""},
      {"soft without router_state", no_head, "soft", "node 'root' has no key 'router_state', which routing 'soft' reads"},
      {"forest without d_model", no_width, "forest", ""},
      {"hybrid without d_model", no_width, "hybrid", "node 'root' has no key 'd_model', which routing 'hybrid' reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ + "/keys_" + std::to_string(&c - cases.data());
    const RunResult r = run(args(c.model, out, {"--routing", c.routing}));
    // The cases that succeed are both forest passes, so their recount needs no encoder.
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      expect_reports_match_recount(out, c.routing, std::nullopt);
      continue;
    }
    // The missing key is reported with the file, the node and the mode that reads it. This comes
    // after loading, because whether the key matters depends on the passes asked for.
    expect_clean_error(r, "models file " + c.model + ": " + c.error);
    EXPECT_THAT(r.out, HasSubstr("Models loaded.\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Running Cascade Inference")));
    EXPECT_FALSE(fs::exists(out + "/test_results_" + c.routing + ".csv"));
  }
}

// Every report the run can write is checked at start-up, before the banner
// and the scene: a report that would overwrite an input, or that cannot be
// written, ends the run at once and every input survives byte for byte.
TEST_F(PredictRun, OutputsAreCheckedBeforeTheScene) {
  const std::string models_bytes = pickle_dumps(full_record());
  struct Case {
    std::string name;
    std::string routing;
    // When set, the second encoder is passed as --ssm_load. A hybrid run then no longer depends on
    // weights from the models file and has no reason to fall back to forest.
    bool ssm_load;
    // Makes the output directory's trap; returns the --gt to pass.
    std::function<std::string(const std::string& out, const std::string& model)> prepare;
    std::string error;  // empty: the run goes ahead
  };
  // The temporary stream is closed before the function returns, so the copy is complete when its
  // path is used.
  const auto copy_of = [](const std::string& from, const std::string& to) {
    std::ofstream(to, std::ios::binary) << read_file(from);
    return to;
  };
  // The last two cases differ only in --ssm_load. Without it, a hybrid run may yet turn out to
  // write forest reports, because the check comes before the models file is read and nobody knows
  // whether it holds encoder weights; a blocked forest report must stop the run. With it the
  // fallback is impossible, and the same blocked path does no harm.
  const std::vector<Case> cases = {
      {"a report is a link to the models file", "forest", false,
       [](const std::string& out, const std::string& model) {
         fs::create_symlink(model, out + "/class_report_forest.csv");
         return paths_.gt_path;
       },
       "Cannot write per-class report '"},
      {"--gt is where a report goes", "forest", false,
       [&](const std::string& out, const std::string&) { return copy_of(paths_.gt_path, out + "/class_report_forest.csv"); },
       "it is the input file"},
      {"a directory where a later pass's report goes", "all", false,
       [](const std::string& out, const std::string&) {
         fs::create_directory(out + "/test_results_soft.csv");
         return paths_.gt_path;
       },
       "Cannot write summary report '"},
      {"a device where a report goes", "all", false,
       [](const std::string& out, const std::string&) {
         fs::create_symlink("/dev/null", out + "/test_results_soft.csv");
         return paths_.gt_path;
       },
       "it exists and is not a regular file"},
      {"the forest reports of a fallback", "hybrid", false,
       [](const std::string& out, const std::string&) {
         fs::create_directory(out + "/class_report_forest.csv");
         return paths_.gt_path;
       },
       "Cannot write per-class report '"},
      {"no fallback with --ssm_load", "hybrid", true,
       [](const std::string& out, const std::string&) {
         fs::create_directory(out + "/class_report_forest.csv");
         return paths_.gt_path;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ + "/outputs_" + std::to_string(&c - cases.data());
    fs::create_directories(out);
    // Each case has its own copy of the models file inside its output directory. One case links a
    // report to it, and a run that wrote through the link would spoil only this copy. The
    // directory and the model must both exist before prepare is called.
    const std::string model = out + "/model.pkl";
    std::ofstream(model, std::ios::binary) << models_bytes;
    const std::string gt = c.prepare(out, model);
    const std::string gt_bytes = read_file(gt);
    std::vector<std::string> a = {"--data", paths_.data_path, "--gt", gt, "--model", model,
                                  "--out-dir", out, "--routing", c.routing};
    if (c.ssm_load) a.insert(a.end(), {"--ssm_load", other_encoder_});
    const RunResult r = run(a);
    // Both inputs are compared before the outcome is looked at, so the run that goes ahead must
    // leave them untouched as well.
    EXPECT_EQ(read_file(model), models_bytes);
    EXPECT_EQ(read_file(gt), gt_bytes);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    expect_clean_error(r, c.error);
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: Cannot write "));
    // Not even the banner may be printed, which shows that the check comes before any other
    // output.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(out + "/test_results_forest.csv"));
  }
  // --ssm_load is an input too.
  const std::string out = dir_ + "/outputs_ssm_load";
  fs::create_directories(out);
  // The encoder is placed exactly where the soft pass would put its summary, so the input and the
  // output are one file.
  const std::string encoder = copy_of(other_encoder_, out + "/test_results_soft.csv");
  const RunResult r = run(args(write_models("outputs.pkl", full_record()), out,
                               {"--routing", "soft", "--ssm_load", encoder}));
  expect_clean_error(r, "it is the input file '" + encoder + "'");
  EXPECT_EQ(read_file(encoder), read_file(other_encoder_));
}

// The network's four poolings need 16 pixels each way in evaluation mode
// (16x16 runs): smaller scenes end with one line before the models file is read.
TEST_F(PredictRun, ScenesTooSmallForTheNetwork) {
  const std::string model = write_models("small_scenes.pkl", full_record());
  struct Case {
    int64_t height, width;
    bool runs;
  };
  // The first two cases are one pixel short in a single direction, so each side must be checked
  // separately. Halving four times takes 16 to 8, 4, 2 and 1, whereas 15 goes to 7, 3, 1 and then
  // 0.
  for (const Case& c : std::vector<Case>{{15, 32, false}, {32, 15, false}, {8, 8, false}, {16, 16, true}}) {
    const std::string size = std::to_string(c.height) + "\u00d7" + std::to_string(c.width);
    SCOPED_TRACE(size);
    const auto scene = testing::make_synthetic_scene(c.height, c.width, BANDS, 4, 5);
    // The size is part of the file stem, which keeps these scenes apart from one another and from
    // the fixture's scene in the same directory.
    const auto paths = testing::write_scene(dir_, scene.cube, scene.labels, testing::MatVersion::V5, "small" + size);
    const RunResult r = run({"--data", paths.data_path, "--gt", paths.gt_path, "--model", model, "--out-dir",
                             dir_ + "/small" + size});
    if (c.runs) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: scene of " + size + " pixels is too small for the network: it needs at least 16\u00d716\n");
    EXPECT_THAT(r.out, Not(HasSubstr("Loading models")));
  }
}

// A label map whose ids run far past its classes sizes every class map of
// the cascade by its highest id: refused after loading, before any pass,
// with the renumbering that fixes it.
TEST_F(PredictRun, SparseClassIdsAreRefusedBeforeThePasses) {
  // Large enough that its class maps fit no machine; compressed, so small.
  const auto paths = testing::write_sparse_class_scene(dir_, 2048, 2048, 1);
  // The smallest network that matches the scene: one band, and 4 outputs for three classes plus
  // local 0. The fixture's models would be refused for their 8 bands before the class ids were
  // looked at.
  ForestRecord forest;
  forest.local_to_global = {{1, 1}, {2, 2}, {3, 3}};
  forest.network = MarrowickOptions(1, 4).num_filters(1).num_blocks(1).base_filters(1);
  forest.state_dict = cpu_copy(*Marrowick(forest.network));
  ModelsFile models;
  models.trained_models.insert("root", NodeResult{{forest}, std::nullopt, {1, 2, 3}, forest.network, D_MODEL});
  // A root without children, so a single node result makes a complete models file.
  models.tree = TreeNode{{1, 2, 3}, 0, nullptr, nullptr};
  const std::string model = dir_ + "/one_band.pkl";
  write_models_file(models, model);

  // Under the cap, an attempt to allocate the maps would fail quickly. One value per class and
  // pixel already makes 65536 * 2048 * 2048 = 2^38 values; the 65536 is the highest id, 65535,
  // plus one for id 0.
  const RunResult r = [&] {
    testing::AddressSpaceCap cap(int64_t{2} << 30);
    return run({"--data", paths.data_path, "--gt", paths.gt_path, "--model", model, "--routing", "forest",
                "--out-dir", dir_ + "/sparse"});
  }();
  testing::expect_memory_refusal(r, "the class maps of 65536 classes on a 2048\u00d72048 scene: ",
                                 "class ids run up to 65535 but only 4 classes occur: renumber the classes 1..4");
  EXPECT_THAT(r.out, HasSubstr("Models loaded.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Running Cascade Inference")));
}

// The scene's band count is compared with the models file's once, from the
// scene's header, in every mode: a "soft" pass over leaves of one class each
// runs no forest, so nothing else would compare them.
TEST_F(PredictRun, BandCountComparedOnceInEveryMode) {
  const int64_t trained_bands = 2 * BANDS;
  c10::impl::GenericDict full = full_record();
  {
    TrainedModels wide;
    for (const char* id : {"root", "root_L", "root_R"}) {
      // Repeats the fixture's cascade with the same classes but for 16 bands, so the band count is
      // the only thing that does not suit the scene. As before, only the root gets a routing head.
      NodeResult node = make_node((*models_)[id].node_classes, std::string(id) == "root", trained_bands);
      wide.insert(id, node);
    }
    full.insert_or_assign("trained_models", trained_models_to_ivalue(wide));
  }
  // Root {1, 2} with a routing head above two untrained leaves {1} and {2}.
  c10::impl::GenericDict one_class_leaves = full_record();
  {
    TrainedModels root_only;
    // The leaves hold one class each and have no entry of their own: there is nothing left to tell
    // apart, so they need no forest.
    root_only.insert("root", make_node({1, 2}, true, trained_bands));
    one_class_leaves.insert_or_assign("trained_models", trained_models_to_ivalue(root_only));
    one_class_leaves.insert_or_assign("tree", tree_to_ivalue(*testing::tree_node({1, 2}, testing::tree_node({1}),
                                                                                 testing::tree_node({2}))));
  }
  const std::string full_path = write_models("bands_full.pkl", full);
  const std::string leaves_path = write_models("bands_leaves.pkl", one_class_leaves);
  // Both models use the same output directories. That causes no clash, because every one of these
  // runs is refused before it writes a report.
  for (const std::string& model : {full_path, leaves_path}) {
    for (const std::string routing : {"forest", "hybrid", "soft", "all"}) {
      SCOPED_TRACE(model + " " + routing);
      const std::string out = dir_ + "/bands_" + routing;
      const RunResult r = run(args(model, out, {"--routing", routing}));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: models file " + model + " was trained on 16 bands but scene " + paths_.data_path +
                           " has 8\n");
      // Refused from the header: no split, no pass.
      EXPECT_THAT(r.out, HasSubstr("  Routing       : " + routing + "\n"));
      EXPECT_THAT(r.out, Not(HasSubstr("test: ")));
      EXPECT_THAT(r.out, Not(HasSubstr("Loading models")));
      // In "all" the forest pass comes first, so its summary is the one that would exist if the
      // run had gone any further.
      EXPECT_FALSE(fs::exists(out + "/test_results_" + (routing == "all" ? "forest" : routing) + ".csv"));
    }
  }
}

// What a pass would meet mid-way is refused when the models file is read,
// before the scene, naming the file and the node; a record that only the
// cascade can refuse names them too.
TEST_F(PredictRun, FaultsOfTheModelsFileNameTheFileAndTheNode) {
  auto root_of = [](const c10::impl::GenericDict& record) {
    return record.at("trained_models").toGenericDict().at("root").toGenericDict();
  };
  auto forest_state = [&](const c10::impl::GenericDict& record) {
    return root_of(record).at("forests").toListRef()[0].toGenericDict().at("state_dict").toGenericDict();
  };
  c10::impl::GenericDict nan_weights = full_record();
  {
    auto state = forest_state(nan_weights);
    // The clone gives the tensor storage of its own. Without it, the NaN would be written in place
    // into weights that the record may share with the fixture, and later tests could see it.
    torch::Tensor bias = state.at("decoder.final.bias").toTensor().clone();
    bias[1] = std::numeric_limits<float>::quiet_NaN();
    state.insert_or_assign("decoder.final.bias", bias);
  }
  c10::impl::GenericDict no_root = full_record();
  (void)no_root.at("trained_models").toGenericDict().erase("root");
  c10::impl::GenericDict negative_class = full_record();
  // Turns the right child's {4, 3} into {4, -5}. The message must call the node 'root_R', a name
  // that comes from its position in the tree and is not stored in this edit.
  negative_class.at("tree").toGenericDict().at("right").toGenericDict().insert_or_assign("classes",
                                                                                         c10::List<int64_t>({4, -5}));
  c10::impl::GenericDict no_forests = full_record();
  root_of(no_forests).insert_or_assign("forests", new_record_list());
  // The right count of weights in another shape: only the strict load finds it.
  c10::impl::GenericDict misfit = full_record();
  {
    auto state = forest_state(misfit);
    state.insert_or_assign(state.begin()->key(), state.begin()->value().toTensor().reshape({-1}));
  }

  struct Case {
    std::string name;
    c10::impl::GenericDict record;
    std::string error;  // after "Error: models file <path>: "
    // True when reading the file is enough to find the fault. Neither "Models loaded." nor the
    // scene's "test: " line may then have been printed; for the shape misfit both must have been.
    bool at_load;
  };
  const std::vector<Case> cases = {
      {"nan weights", nan_weights,
       "node 'root' forest 0 'state_dict': weight 'decoder.final.bias' holds a non-finite value (nan)", true},
      {"no root entry", no_root, "class-tree node 'root' holds 4 classes but 'trained_models' has no entry for it",
       true},
      {"negative class id", negative_class, "class-tree node 'root_R' holds class id -5, which is negative", true},
      {"no forests", no_forests, "node 'root': node result has no forests", true},
      {"weights of another shape", misfit, "node 'root': ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = write_models("faults_" + std::to_string(&c - cases.data()) + ".pkl", c.record);
    const std::string out = dir_ + "/faults_" + std::to_string(&c - cases.data());
    const RunResult r = run(args(model, out, {"--routing", "forest"}));
    expect_clean_error(r, "models file " + model + ": " + c.error);
    // Stricter than the check before it, which looks for the text within the error: here the line
    // must begin with the file's name and the fault.
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: models file " + model + ": " + c.error));
    EXPECT_THAT(r.out, HasSubstr("\nLoading models from " + model + " ...\n"));
    EXPECT_EQ(r.out.find("Models loaded.") != std::string::npos, !c.at_load);
    EXPECT_EQ(r.out.find("test: ") != std::string::npos, !c.at_load);  // read before the scene
    EXPECT_FALSE(fs::exists(out + "/test_results_forest.csv"));
  }
}

// Encoder weights from --ssm_load that are not finite, or float64 weights
// that the encoder's 32-bit floats cannot hold (they would become
// infinities), are refused before the first pass; they are named with the
// key.
TEST_F(PredictRun, NonFiniteEncoderWeightsFromAFileAreRefused) {
  struct Case {
    const char* name;
    torch::ScalarType dtype;
    double value;
    std::string error;
  };
  // The largest 32-bit float is about 3.4028e38, so -3.5e38 lies just outside on the negative side
  // and 1e300 far outside. Both are finite as float64 and would turn infinite only when narrowed,
  // so testing the stored values for finiteness would not find them.
  const std::vector<Case> cases = {
      {"inf", torch::kFloat, std::numeric_limits<float>::infinity(), "holds a non-finite value (inf)"},
      {"float64 1e300", torch::kDouble, 1e300, "holds 1e+300, beyond the largest 32-bit float"},
      {"float64 -3.5e38", torch::kDouble, -3.5e38, "holds -3.5e+38, beyond the largest 32-bit float"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for every case, because the lines below change the first weight's type and value
    // in place. That weight's key is the one the message must name.
    StateDict state = read_state_dict(other_encoder_);
    state.begin()->value() = state.begin()->value().to(c.dtype);
    // The flattened view shares storage with the weight, so this sets its first value whatever its
    // shape is.
    state.begin()->value().view(-1)[0] = c.value;
    const std::string encoder = dir_ + "/inf_encoder.pt";
    write_state_dict(state, encoder);
    const std::string out = dir_ + "/inf_encoder";
    const RunResult r = run(args(write_models("inf_encoder.pkl", full_record()), out,
                                 {"--routing", "all", "--ssm_load", encoder}));
    expect_clean_error(r, "SSM encoder weights from file " + encoder + ": weight '" + state.begin()->key() + "' " +
                              c.error);
    EXPECT_THAT(r.out, Not(HasSubstr("Running Cascade Inference")));
    EXPECT_FALSE(fs::exists(out + "/test_results_forest.csv"));
  }
}

// Everything any pass needs is loaded and checked before the first: a run
// refused leaves the reports of an earlier run in its directory as they
// were, byte for byte.
TEST_F(PredictRun, EveryPassIsCheckedBeforeTheFirst) {
  const std::string out = dir_ + "/checked_first";
  // A complete run supplies the reports that the refused runs must not touch. It uses the same
  // directory as all the cases below.
  ASSERT_EQ(run(args(write_models("checked_first.pkl", full_record()), out)).status, 0);
  const auto before = testing::snapshot(out);
  // Three modes with two reports each. Without this check, comparing two empty snapshots would
  // prove nothing.
  ASSERT_EQ(before.size(), 6u);

  const std::string narrow_encoder = dir_ + "/narrow_encoder.pt";
  write_state_dict(cpu_copy(*FerrowinEncoder(32, D_STATE)), narrow_encoder);
  auto root_of = [](const c10::impl::GenericDict& record) {
    return record.at("trained_models").toGenericDict().at("root").toGenericDict();
  };
  c10::impl::GenericDict no_head = full_record();
  (void)root_of(no_head).erase("router_state");
  // A head of another width, whose weights fit that width.
  c10::impl::GenericDict narrow_head = full_record();
  // The head's weights and its recorded width change together, so the file is consistent in itself
  // and loads. What remains wrong is that the encoder's fingerprints are 64 wide and this head
  // reads 32.
  root_of(narrow_head).insert_or_assign("router_state", state_dict_to_ivalue(cpu_copy(*Quorvel(32))));
  root_of(narrow_head).insert_or_assign("d_model", int64_t{32});
  // A head whose weights hold the right count under other keys.
  c10::impl::GenericDict renamed_head = full_record();
  {
    StateDict head = cpu_copy(*Quorvel(D_MODEL));
    StateDict renamed;
    // Every value is kept and only the names get a prefix, so the count of values is still right.
    // Only loading by name can find the fault.
    for (const auto& item : head) renamed.insert("x." + item.key(), item.value());
    root_of(renamed_head).insert_or_assign("router_state", state_dict_to_ivalue(renamed));
  }
  struct Case {
    std::string name;
    c10::impl::GenericDict record;
    std::optional<std::string> ssm_load;
    std::string error;
  };
  // No case sets --routing, so each run plans all three passes. The missing head is reported for
  // 'hybrid', the first of them that reads it, though the forest pass before it could have run.
  const std::vector<Case> cases = {
      {"missing encoder file", full_record(), dir_ + "/absent_encoder.pt", "absent_encoder.pt"},
      {"encoder of other widths", full_record(), narrow_encoder, "do not fit FerrowinEncoder(d_model=64, d_state=16)"},
      {"no routing head", no_head, std::nullopt, "node 'root' has no key 'router_state', which routing 'hybrid' reads"},
      {"routing head of another width", narrow_head, std::nullopt,
       "node 'root': its routing head reads fingerprints of width 32 but the encoder's 'd_model' is 64"},
      {"routing head under other keys", renamed_head, std::nullopt,
       "node 'root': Error(s) in loading state_dict for Quorvel: Missing key(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = write_models("checked_first_" + std::to_string(&c - cases.data()) + ".pkl", c.record);
    std::vector<std::string> extra;
    if (c.ssm_load) extra = {"--ssm_load", *c.ssm_load};
    const RunResult r = run(args(model, out, extra));
    expect_clean_error(r, c.error);
    EXPECT_THAT(r.out, Not(HasSubstr("Running Cascade Inference")));
    // The forest pass needs neither encoder nor head. Had it been allowed to start before the
    // others were checked, it could have rewritten its two reports.
    EXPECT_EQ(testing::snapshot(out), before);
  }
}

// A label map none of whose classes the models file knows is refused,
// naming both sets; one where only some are unknown is scored, with one
// warning line naming them (they can only score 0).
TEST_F(PredictRun, LabelClassesTheModelsFileNeverSaw) {
  const std::string model = write_models("label_classes.pkl", full_record());
  const auto scene = testing::make_synthetic_scene(24, 20, BANDS, 4, 3);
  struct Case {
    const char* name;
    torch::Tensor labels;
    std::string error;    // empty: the run goes ahead
    std::string warning;  // the warning line, when one is printed
  };
  // Moves classes 1..4 to 7..10 and leaves 0 where it is, so the unlabelled pixels stay
  // unlabelled.
  const torch::Tensor shifted = torch::where(scene.labels > 0, scene.labels + 6, scene.labels);
  const torch::Tensor one_more = torch::where(scene.labels == 4, torch::full_like(scene.labels, 5), scene.labels);
  // Built on one_more but chosen by the original labels, so 3 becomes 12 and 4 becomes 5. Classes
  // 1 and 2 remain known, which is enough for the run to go ahead.
  const torch::Tensor two_more =
      torch::where(scene.labels == 3, torch::full_like(scene.labels, 12), one_more);
  const std::vector<Case> cases = {
      {"shifted by 6", shifted, "holds classes 7..10, none of which the models file " + model +
                                    " knows (it knows classes 1..4)", ""},
      {"one class unknown", one_more, "", "holds classes the models file never saw (5); they can only score 0.\n"},
      {"two classes unknown", two_more, "", "holds classes the models file never saw (5, 12); they can only score 0.\n"},
      {"all known", scene.labels, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = "labels_" + std::to_string(&c - cases.data());
    const testing::ScenePaths paths = testing::write_scene(dir_, scene.cube, c.labels, testing::MatVersion::V5, stem);
    const RunResult r = run({"--data", paths.data_path, "--gt", paths.gt_path, "--model", model, "--routing",
                             "forest", "--out-dir", dir_ + "/" + stem});
    if (!c.error.empty()) {
      expect_clean_error(r, "label map " + paths.gt_path + " " + c.error);
      EXPECT_THAT(r.out, Not(HasSubstr("Running Cascade Inference")));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "WARNING"), c.warning.empty() ? 0u : 1u);
    if (!c.warning.empty()) {
      // Fixes the place of the warning: directly after loading and before the first heading, so it
      // is printed once for the run and not once per pass.
      EXPECT_THAT(r.out, HasSubstr("Models loaded.\nWARNING: label map " + paths.gt_path + " " + c.warning +
                                   "\n=== Running Cascade Inference"));
    }
  }
}

// A label map whose ids run far past its classes is refused before any pass
// by the same rule as dovrik's, even where the memory would hold its class
// maps; an 8-bit numbering with gaps still runs.
TEST_F(PredictRun, SparseClassIdsAreRefusedWhateverTheMemory) {
  const std::string model = write_models("sparse_rule.pkl", full_record());
  struct Case {
    int64_t stray_id;
    std::string error;  // empty: the run goes ahead
  };
  // The five classes are the scene's four and the stray one. Id 255 is also unknown to the models
  // file, but since classes 1..4 are known this does not stop the run.
  const std::vector<Case> cases = {
      {65535, "class ids run up to 65535 but only 5 classes occur: renumber the classes 1..5"},
      {4096, "class ids run up to 4096 but only 5 classes occur: renumber the classes 1..5"},
      {255, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stray_id);
    const std::string stem = "stray" + std::to_string(c.stray_id);
    // Made anew in each round, because the stray id is written into the label tensor itself. A
    // single pixel is enough to raise the highest id.
    auto scene = testing::make_synthetic_scene(24, 20, BANDS, 4, 3);
    scene.labels[0][0] = c.stray_id;
    // This call comes first because it writes the cube and also a label file. The next call then
    // replaces that label file with one wide enough for 65535.
    const testing::ScenePaths paths = testing::write_scene(dir_, scene.cube, scene.labels, testing::MatVersion::V5, stem);
    // write_scene stores uint8 labels; the stray id needs 16 bits.
    testing::write_label_map(paths.gt_path, "gt", scene.labels, testing::MatVersion::V5, testing::MatClass::UInt16);
    const RunResult r = [&] {
      testing::AddressSpaceCap cap(int64_t{2} << 30);
      return run({"--data", paths.data_path, "--gt", paths.gt_path, "--model", model, "--routing", "forest",
                  "--out-dir", dir_ + "/" + stem});
    }();
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: label map " + paths.gt_path + ": " + c.error + "\n");
    EXPECT_THAT(r.out, HasSubstr("Models loaded.\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Running Cascade Inference")));
  }
}

TEST_F(PredictRun, EmptyTestSplitFailsBeforeThePasses) {
  const std::string model = write_models("empty_split.pkl", full_record());
  // All labelled pixels go to training and none to validation, which leaves the test split with
  // nothing to score.
  const RunResult r = run(args(model, dir_ + "/empty_split", {"--train_ratio", "1", "--val_ratio", "0"}));
  expect_clean_error(r, "test split");
  EXPECT_THAT(r.err, HasSubstr("empty"));
  EXPECT_THAT(r.out, Not(HasSubstr("Running Cascade Inference")));
}

TEST_F(PredictRun, OptionErrorsExitWithTwoBeforeAnything) {
  // Must not exist after any of the runs: wrong options are reported before the output directory
  // is created.
  const std::string out = dir_ + "/usage_never_created";
  const std::vector<std::string> base = {"--data", paths_.data_path, "--gt", paths_.gt_path, "--out-dir", out};
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string error;
  };
  // The file m.pkl does not exist, and no case may complain about it, since options are checked
  // before files. The ratios 0.7 and 0.4 are each valid and fail only by their sum of 1.1, which
  // is put down to --val_ratio. The seed 4294967296 is 2^32, one more than 32 bits can hold.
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
    // Wrong usage exits with 2 and prints to the error stream only, whereas faults found in the
    // inputs exit with 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("usage: predict"));
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(out));
  }

  // Asking for help is not an error: the text goes to standard output with status 0, and the
  // otherwise required options may be missing.
  const RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("VELKOR \u2014 Standalone Inference"));
  EXPECT_THAT(help.out, HasSubstr("Path to vuze_models.pkl"));
}

}  // namespace
}  // namespace velkor
