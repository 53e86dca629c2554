// The dovrik command: its options and forest-routing notice, the depth mode and
// fingerprint map, whole runs on a tiny synthetic scene (one-node tree, loaded
// encoder weights, refused output paths, an empty test split) and one run on
// the real Salinas-A scene whose models file and report are checked by
// reloading them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/mat_fixture.h"
#include "support/test_helpers.h"
#include "velkor/datasets/lindquay.h"
#include "velkor/dovrik.h"
#include "velkor/models/ferrowin.h"
#include "velkor/models/marrowick.h"
#include "velkor/models_file.h"
#include "velkor/program.h"
#include "velkor/utils/display.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/pickle_io.h"
#include "velkor/utils/weights_io.h"
#include "velkor/vuze/ambrel.h"
#include "velkor/vuze/orthane.h"
#include "velkor/vuze/quorvel.h"
#include "velkor/vuze/trained_models.h"
#include "velkor/vuze_reports.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::argv_of;
using testing::read_file;

const std::string NOTICE =
    "Forest-only routing selected \u2014 skipping SSM pretraining (set --ssm_epochs manually to override)\n";

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using testing::read_csv;

// Parses `args` (program name added) into a fresh options record.
std::optional<int> parse(std::vector<std::string> args, DovrikOptions& options) {
  args.insert(args.begin(), "dovrik");
  std::vector<char*> argv = argv_of(args);
  return parse_dovrik_options(static_cast<int>(argv.size()), argv.data(), options);
}

using testing::RunResult;

// dovrik_main without its thread set-up, so the tests keep their own thread count.
RunResult run(std::vector<std::string> args) {
  return testing::capture_run([&args] {
    DovrikOptions options;
    if (std::optional<int> parsed = parse(args, options)) return *parsed;
    apply_forest_routing_notice(options);
    return run_program([&options] { return run_dovrik(options); });
  });
}

c10::impl::GenericDict read_models_file(const std::string& path) {
  return read_pickle_file(path).toGenericDict();
}

std::vector<std::string> keys_of(const c10::impl::GenericDict& dict) {
  std::vector<std::string> keys;
  for (const auto& entry : dict) keys.push_back(entry.key().toStringRef());
  return keys;
}

const std::vector<std::string> MODELS_FILE_KEYS = {"trained_models", "tree", "ssm_state", "d_model", "d_state"};

// ---------------------------------------------------------------------------
// Options and the forest-routing notice.

TEST(DovrikOptions, DefaultsHoldWithOnlyTheTwoScenePaths) {
  DovrikOptions o;
  ASSERT_EQ(parse({"--data", "d.mat", "--gt", "g.mat"}, o), std::nullopt);
  const DovrikOptions d;
  EXPECT_EQ(o.data, "d.mat");
  EXPECT_EQ(o.gt, "g.mat");
  EXPECT_EQ(std::make_tuple(o.train_ratio, o.val_ratio, o.depth, o.forests, o.network.base_filters(),
                            o.network.num_filters(), o.network.num_blocks(), o.epochs, o.lr, o.loss, o.focal_gamma, o.patience, o.min_epochs),
            std::make_tuple(0.2, 0.1, std::string("auto"), int64_t{5}, int64_t{32}, int64_t{8}, int64_t{3},
                            int64_t{400}, 1e-4, std::string("ce"), 2.0, int64_t{50}, int64_t{40}));
  EXPECT_EQ(std::make_tuple(o.leaf_forests, o.warmup_epochs, o.val_interval, o.d_model, o.d_state, o.ssm_epochs,
                            o.ssm_lr, o.ssm_save, o.ssm_load, o.routing, o.seed, o.save, o.out_dir),
            std::make_tuple(int64_t{3}, int64_t{0}, int64_t{20}, int64_t{64}, int64_t{16}, int64_t{300}, 1e-3,
                            std::string("tamsored.pt"), std::optional<std::string>(), std::string("hybrid"),
                            int64_t{42}, std::string("vuze_models.pkl"), std::string(".")));
}

TEST(DovrikOptions, ValuesReachTheirFields) {
  DovrikOptions o;
  ASSERT_EQ(parse({"--data", "d", "--gt", "g", "--depth", "3", "--loss", "dice", "--ssm_load", "",
                   "--out-dir", "runs/a", "--d_model", "32", "--lr", "0.002", "--seed", "4294967295",
                   "--train_ratio", "0.7", "--val_ratio", "0.3", "--patience", "0", "--min_epochs", "-5",
                   "--base_filters", "16", "--num_filters", "4", "--num_blocks", "2"},
                  o),
            std::nullopt);
  EXPECT_EQ(o.depth, "3");
  EXPECT_EQ(o.loss, "dice");
  EXPECT_EQ(o.ssm_load, std::optional<std::string>(""));  // present, though empty
  EXPECT_EQ(o.out_dir, "runs/a");
  EXPECT_EQ(o.d_model, 32);
  EXPECT_EQ(o.lr, 0.002);
  EXPECT_EQ(o.seed, 4294967295);
  EXPECT_EQ(o.patience, 0);
  EXPECT_EQ(o.min_epochs, -5);
  EXPECT_EQ(std::make_tuple(o.network.base_filters(), o.network.num_filters(), o.network.num_blocks()),
            std::make_tuple(int64_t{16}, int64_t{4}, int64_t{2}));
}

TEST(DovrikOptions, ForestRoutingNotice) {
  struct Case {
    std::vector<std::string> args;
    bool notice;
    int64_t ssm_epochs;
  };
  const std::vector<Case> cases = {
      {{}, false, 300},
      {{"--routing", "forest"}, true, 1},
      {{"--routing", "forest", "--ssm_epochs", "50"}, true, 1},
      {{"--routing", "forest", "--ssm_epochs", "1"}, false, 1},
      {{"--routing", "forest", "--ssm_epochs", "0"}, false, 0},
      {{"--routing", "forest", "--ssm_epochs", "-4"}, false, -4},
      {{"--routing", "soft", "--ssm_epochs", "50"}, false, 50},
      {{"--routing", "hybrid"}, false, 300},
      {{"--routing", "forest", "--ssm_load", "w.pt"}, true, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--data", "d", "--gt", "g"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    DovrikOptions o;
    ASSERT_EQ(parse(args, o), std::nullopt);
    std::ostringstream out;
    EXPECT_EQ(apply_forest_routing_notice(o, out), c.notice);
    EXPECT_EQ(out.str(), c.notice ? NOTICE : "");
    EXPECT_EQ(o.ssm_epochs, c.ssm_epochs);
  }
}

// Option errors end with the usage message and status 2 before the command
// prints or creates anything, including values that cannot give a run.
TEST(DovrikOptions, RefusedValuesAreOptionErrors) {
  const std::string out_dir = testing::make_temp_dir("velkor_dovrik_options") + "/never";
  const std::vector<std::vector<std::string>> cases = {
      {"--gt", "g"},
      {"--data", "d"},
      {"--data", "d", "--gt", "g", "--bogus", "1"},
      {"--data", "d", "--gt", "g", "--epochs"},
      {"--data", "d", "--gt", "g", "--epochs", "2.5"},
      {"--data", "d", "--gt", "g", "--lr", "fast"},
      {"--data", "d", "--gt", "g", "--routing", "all"},
      {"--data", "d", "--gt", "g", "--routing", "Forest"},
      {"--data", "d", "--gt", "g", "--loss", "mse"},
      {"--data", "d", "--gt", "g", "--epochs", "0"},
      {"--data", "d", "--gt", "g", "--forests", "0"},
      {"--data", "d", "--gt", "g", "--leaf_forests", "0"},
      {"--data", "d", "--gt", "g", "--val_interval", "0"},
      {"--data", "d", "--gt", "g", "--num_blocks", "0"},
      {"--data", "d", "--gt", "g", "--d_model", "0"},
      {"--data", "d", "--gt", "g", "--d_model", "4097"},
      {"--data", "d", "--gt", "g", "--d_state", "1000000000"},
      {"--data", "d", "--gt", "g", "--d_state", "9223372036854775807"},
      {"--data", "d", "--gt", "g", "--train_ratio", "1.5"},
      {"--data", "d", "--gt", "g", "--val_ratio", "-0.1"},
      {"--data", "d", "--gt", "g", "--train_ratio", "0.8", "--val_ratio", "0.3"},
      {"--data", "d", "--gt", "g", "--lr", "0"},
      {"--data", "d", "--gt", "g", "--ssm_lr", "nan"},
      {"--data", "d", "--gt", "g", "--loss", "focal", "--focal_gamma", "-1"},
      {"--data", "d", "--gt", "g", "--seed", "-1"},
      {"--data", "d", "--gt", "g", "--seed", "4294967296"},
      {"--data", "d", "--gt", "g", "--depth", "bogus"},
      {"--data", "d", "--gt", "g", "--save", "--routing", "forest"},
  };
  for (std::vector<std::string> args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    args.insert(args.end(), {"--out-dir", out_dir});
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("usage: dovrik [-h] --data DATA --gt GT"));
    EXPECT_THAT(r.err, HasSubstr("dovrik: error: "));
  }
  EXPECT_FALSE(fs::exists(out_dir));
}

// One set of bounds serves the models file's writer and reader: an encoder
// width dovrik accepts is one predict's reader accepts, and one it refuses
// ends the run at parse time instead of after the training.
TEST(DovrikOptions, EncoderWidthsAreThoseTheModelsFileReaderAccepts) {
  const std::string dir = testing::make_temp_dir("velkor_dovrik_widths");
  ForestRecord forest;
  forest.network = MarrowickOptions(4, 2);
  forest.local_to_global = {{1, 1}};
  forest.state_dict.insert("w", torch::zeros({2}));
  ModelsFile models;
  models.trained_models.insert("root", NodeResult{{forest}, std::nullopt, {1}, forest.network, 0});
  models.tree = TreeNode{{1}, 0, nullptr, nullptr};
  for (const std::string key : {"d_model", "d_state"}) {
    for (const int64_t width : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{64}, int64_t{4096}, int64_t{4097},
                                int64_t{1} << 40}) {
      SCOPED_TRACE(key + " " + std::to_string(width));
      DovrikOptions options;
      const bool parsed = testing::capture_run([&] {
                            return parse({"--data", "d", "--gt", "g", "--" + key, std::to_string(width)}, options)
                                .value_or(0);
                          }).status == 0;
      (key == "d_model" ? models.d_model : models.d_state) = width;
      write_models_file(models, dir + "/m.pkl");
      bool read = true;
      try {
        velkor::read_models_file(dir + "/m.pkl");
      } catch (const ValueError&) {
        read = false;
      }
      EXPECT_EQ(parsed, read);
      EXPECT_EQ(parsed, width >= kMinEncoderWidth && width <= kMaxEncoderWidth);
    }
    (key == "d_model" ? models.d_model : models.d_state) = 16;
  }
}

// The tree builder knows "auto", "full" and digits; anything else could only
// fail after pre-training.
TEST(DovrikOptions, DepthIsAutoFullOrDigits) {
  struct Case {
    std::string depth;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"auto", true},  {"full", true},   {"0", true},    {"007", true}, {"99999999999999999999", true},
      {"bogus", false}, {"-1", false},   {"", false},    {"Auto", false}, {" 3", false},
      {"+3", false},    {"2.5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.depth + "'");
    DovrikOptions o;
    ::testing::internal::CaptureStderr();
    const std::optional<int> status = parse({"--data", "d", "--gt", "g", "--depth=" + c.depth}, o);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.accepted) {
      EXPECT_EQ(status, std::nullopt) << err;
      EXPECT_EQ(o.depth, c.depth);
    } else {
      EXPECT_EQ(status, std::optional<int>(2));
      EXPECT_THAT(err, ::testing::EndsWith("dovrik: error: argument --depth: must be auto, full or a whole number "
                                           "written in digits (got '" + c.depth + "')\n"));
    }
  }
}

TEST(DovrikOptions, HelpListsTheOptionsInOrder) {
  std::vector<std::string> args = {"dovrik", "--help"};
  std::vector<char*> argv = argv_of(args);
  ::testing::internal::CaptureStdout();
  const int status = dovrik_main(static_cast<int>(argv.size()), argv.data());
  const std::string help = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_THAT(help, HasSubstr("VELKOR VUZE + RARO Training"));
  size_t at = 0;
  for (const char* name : {"--data", "--gt", "--train_ratio", "--val_ratio", "--depth", "--forests",
                           "--base_filters", "--num_filters", "--num_blocks", "--epochs", "--lr", "--loss",
                           "--focal_gamma", "--patience", "--min_epochs", "--leaf_forests", "--warmup_epochs",
                           "--val_interval", "--d_model", "--d_state", "--ssm_epochs", "--ssm_lr", "--ssm_save",
                           "--ssm_load", "--routing", "--seed", "--save", "--out-dir"}) {
    const size_t found = help.find(std::string("\n  ") + name, at);
    ASSERT_NE(found, std::string::npos) << name << " missing or out of order in\n" << help;
    at = found + 1;
  }
  for (const char* text : {"auto | full | integer", "Focal loss gamma (default: 2.0)",
                           "Never early-stop before this epoch (default: 40)",
                           "Linear LR warmup epochs from lr/10 \u2192 lr (default: 0 = disabled)",
                           "Number of forests for leaf nodes with \u2264 2 classes (default: 3)"})
    EXPECT_THAT(help, HasSubstr(text));
}

TEST(DovrikDepth, DigitsBecomeAWholeNumberAndEverythingElseStaysText) {
  struct Case {
    std::string text;
    DepthMode mode;
  };
  const std::vector<Case> cases = {
      {"auto", std::string("auto")}, {"full", std::string("full")}, {"Auto", std::string("Auto")},
      {"3", int64_t{3}},             {"007", int64_t{7}},            {"0", int64_t{0}},
      {" 3", std::string(" 3")},     {"+3", std::string("+3")},      {"-1", std::string("-1")},
      {"2.5", std::string("2.5")},   {"", std::string("")},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(depth_mode_from_text(c.text), c.mode);
  }
}

// Strips of 32 rows (the last one short) give the map of one pass over the scene.
TEST(DovrikFingerprints, StripsEqualOnePass) {
  torch::manual_seed(3);
  FerrowinEncoder encoder(8, 4);
  encoder->eval();
  const torch::Tensor data = torch::randn({6, 70, 5});
  const torch::Tensor fp_map = compute_fingerprint_map(encoder, data, torch::kCPU, 8);
  EXPECT_EQ(fp_map.sizes(), (std::vector<int64_t>{70, 5, 8}));
  EXPECT_EQ(fp_map.dtype(), torch::kFloat32);
  torch::NoGradGuard no_grad;
  const torch::Tensor whole = encoder->forward(data.unsqueeze(0)).squeeze(0).permute({1, 2, 0});
  // Row chunks and one pass batch the pixels differently, so they agree up to
  // float32 rounding only (the same bound as the encoder's own strip test).
  EXPECT_TRUE(torch::allclose(fp_map, whole, 1e-4, 1e-5));
}

// ---------------------------------------------------------------------------
// Runs on a tiny synthetic scene.

const std::vector<std::string> TINY_RUN = {
    "--base_filters", "4", "--num_filters", "2", "--num_blocks", "1",   "--epochs",      "4",
    "--forests",      "1", "--leaf_forests", "1", "--val_interval", "2", "--min_epochs", "0",
    "--d_model",      "8", "--d_state",     "4", "--ssm_epochs",  "2"};

class DovrikRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The scene is tiny and ctest runs tests side by side: one thread is fastest.
    torch::set_num_threads(1);
    dir_ = testing::make_temp_dir("velkor_dovrik_run");
    const auto scene = testing::make_synthetic_scene(32, 32, 8, 3, 7);
    paths_ = testing::write_scene(dir_, scene.cube, scene.labels);
  }

  static std::vector<std::string> args(const std::string& out_dir, const std::vector<std::string>& extra) {
    std::vector<std::string> a = {"--data", paths_.data_path, "--gt", paths_.gt_path, "--out-dir", out_dir};
    a.insert(a.end(), TINY_RUN.begin(), TINY_RUN.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  static std::string dir_;
  static testing::ScenePaths paths_;
};
std::string DovrikRun::dir_;
testing::ScenePaths DovrikRun::paths_;

// --depth 0 trains the root alone; a second run loads the first run's encoder
// weights instead of pre-training, and stores them unchanged.
TEST_F(DovrikRun, OneNodeTreeThenLoadedEncoder) {
  const std::string first = dir_ + "/depth0/a/b";
  const RunResult r = run(args(first, {"--depth", "0", "--routing", "soft"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("SSM will be saved to: " + first + "/tamsored.pt\n"));
  EXPECT_THAT(r.out, HasSubstr("Fingerprint map shape: (32, 32, 8)\n"));
  EXPECT_THAT(r.out, HasSubstr("  Routing       : soft\n"));
  EXPECT_EQ(files_in(first), (std::vector<std::string>{"class_report_soft.csv", "tamsored.pt",
                                                       "training_history.csv", "vuze_models.pkl"}));

  const auto record = read_models_file(first + "/vuze_models.pkl");
  EXPECT_EQ(keys_of(record), MODELS_FILE_KEYS);
  const TreeNode tree = tree_from_ivalue(record.at("tree"));
  EXPECT_TRUE(tree.is_leaf());
  EXPECT_EQ(tree.classes.size(), 3u);
  const TrainedModels models = trained_models_from_ivalue(record.at("trained_models"));
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models.keys()[0], "root");
  EXPECT_FALSE(models["root"].router_state.has_value());
  EXPECT_EQ(models["root"].forests.size(), 1u);
  EXPECT_EQ(record.at("d_model").toInt(), 8);
  EXPECT_EQ(record.at("d_state").toInt(), 4);

  // The stored encoder weights are the ones pre-training saved.
  const StateDict saved = read_state_dict(first + "/tamsored.pt");
  const StateDict stored = state_dict_from_ivalue(record.at("ssm_state"));
  ASSERT_EQ(stored.keys(), saved.keys());
  for (const auto& item : saved) EXPECT_TRUE(torch::equal(stored[item.key()], item.value())) << item.key();

  // Python reads the file with plain pickle.
  if (std::system("/usr/bin/python3 -c 'import torch' > /dev/null 2>&1") == 0) {
    const std::string script = "import pickle, sys, torch\n"
                               "r = pickle.load(open(sys.argv[1], 'rb'))\n"
                               "assert list(r) == ['trained_models', 'tree', 'ssm_state', 'd_model', 'd_state']\n"
                               "assert list(r['trained_models']) == ['root']\n"
                               "assert r['trained_models']['root']['router_state'] is None\n"
                               "assert isinstance(r['ssm_state']['ssm.out_proj.0.weight'], torch.Tensor)\n";
    std::ofstream(dir_ + "/check.py") << script;
    EXPECT_EQ(std::system(("/usr/bin/python3 " + dir_ + "/check.py " + first + "/vuze_models.pkl").c_str()), 0);
  }

  const std::string second = dir_ + "/loaded";
  const RunResult loaded = run(args(second, {"--depth", "0", "--ssm_load", first + "/tamsored.pt"}));
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_THAT(loaded.out, HasSubstr("Loading SSM weights from " + first + "/tamsored.pt\n"));
  EXPECT_THAT(loaded.out, Not(HasSubstr("SSM will be saved")));
  EXPECT_THAT(loaded.out, Not(HasSubstr("Pre-training SSM Encoder")));
  EXPECT_EQ(files_in(second), (std::vector<std::string>{"class_report_hybrid.csv", "training_history.csv",
                                                        "vuze_models.pkl"}));
  const StateDict reloaded = state_dict_from_ivalue(read_models_file(second + "/vuze_models.pkl").at("ssm_state"));
  ASSERT_EQ(reloaded.keys(), saved.keys());
  for (const auto& item : saved) EXPECT_TRUE(torch::equal(reloaded[item.key()], item.value())) << item.key();

  // Weights of other dimensions fail at the load, before any fingerprint.
  const RunResult mismatch =
      run(args(dir_ + "/mismatch", {"--depth", "0", "--d_model", "16", "--ssm_load", first + "/tamsored.pt"}));
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_THAT(mismatch.err, ::testing::StartsWith("Error: "));
  EXPECT_THAT(mismatch.out, Not(HasSubstr("Fingerprint map")));
}

// A models or encoder file that cannot be written is refused before anything
// is created or trained, and files already in the output directory stay.
TEST_F(DovrikRun, UnwritableOutputsFailBeforeAnyWork) {
  const std::string out = dir_ + "/refused";
  fs::create_directories(out + "/a_directory");
  std::ofstream(out + "/vuze_models.pkl") << "models of an earlier run";
  // Writable, but its save's "<name>.tmp.XXXXXX" is too long a name to create.
  const std::string name_250(250, 'm');
  std::ofstream(out + "/" + name_250) << "models of an earlier run";
  struct Case {
    std::string out_dir;
    std::vector<std::string> extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {out, {"--save", "a_directory"}, "models file"},
      {out, {"--save", "missing/m.pkl"}, "does not exist"},
      {out, {"--ssm_save", "a_directory"}, "encoder weights"},
      {out, {"--ssm_save", "vuze_models.pkl"}, "also where the models file"},
      {out, {"--save", paths_.gt_path}, "input file"},
      {out + "/new", {"--save", out + "/missing/m.pkl"}, "does not exist"},
      {out, {"--save", name_250}, "cannot create the temporary file of its save"},
      {out, {"--ssm_save", name_250}, "cannot create the temporary file of its save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    const RunResult r = run(args(c.out_dir, c.extra));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: Cannot write "));
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  }
  EXPECT_EQ(files_in(out), (std::vector<std::string>{"a_directory", name_250, "vuze_models.pkl"}));
  EXPECT_EQ(read_file(out + "/vuze_models.pkl"), "models of an earlier run");
  EXPECT_TRUE(files_in(out + "/a_directory").empty());
}

// Sizes whose root forests cannot fit in memory end with one line before the
// encoder is pre-trained and before the output directory is made.
TEST_F(DovrikRun, NetworksTooLargeForTheMemoryAreRefusedBeforePretraining) {
  for (const auto& [option, value] : testing::oversized_network_options()) {
    SCOPED_TRACE(option);
    const std::string out = dir_ + "/too_large" + option;
    const RunResult r = [&] {
      // Should the refusal break, a failed allocation ends the run instead
      // of the machine's memory.
      testing::AddressSpaceCap cap(int64_t{4} << 30);
      return run(args(out, {option, value}));
    }();
    testing::expect_memory_refusal(r, "32\u00d732\u00d78");
    EXPECT_THAT(r.out, Not(HasSubstr("SSM")));
    EXPECT_FALSE(fs::exists(out));
  }
}

// Encoder widths whose pre-training, fingerprint map or pass cannot fit (here
// in the 4 GB of address space the test leaves the run) end with one line
// naming the options, before anything is pre-trained or made.
TEST_F(DovrikRun, EncodersTooLargeForTheMemoryAreRefusedBeforePretraining) {
  for (const auto& [option, value] : testing::oversized_encoder_options()) {
    SCOPED_TRACE(option + " " + value);
    const std::string out = dir_ + "/encoder_too_large" + option;
    const RunResult r = [&] {
      testing::AddressSpaceCap cap(int64_t{4} << 30);
      return run(args(out, {option, value}));
    }();
    testing::expect_memory_refusal(r, "the spectral encoder (d_model ", "lower --d_model or --d_state");
    EXPECT_THAT(r.err, HasSubstr(value));
    EXPECT_THAT(r.err, HasSubstr(") on a 32\u00d732\u00d78 scene: it needs at least "));
    EXPECT_THAT(r.out, Not(HasSubstr("SSM")));
    EXPECT_FALSE(fs::exists(out));
  }
}

// A label map whose ids run far past the classes it holds sizes the class
// tree (a matrix of every pair of ids) and every class map by its highest id:
// refused with the renumbering that fixes it, before any work.
TEST_F(DovrikRun, SparseClassIdsAreRefusedBeforePretraining) {
  // Large enough that its class maps fit no machine; compressed, so small.
  const auto paths = testing::write_sparse_class_scene(dir_, 2048, 2048, 1);
  const std::string out = dir_ + "/sparse";
  std::vector<std::string> a = {"--data", paths.data_path, "--gt", paths.gt_path, "--out-dir", out};
  a.insert(a.end(), TINY_RUN.begin(), TINY_RUN.end());
  const RunResult r = [&] {
    testing::AddressSpaceCap cap(int64_t{4} << 30);
    return run(a);
  }();
  // The class tree or, where the machine could hold it, the class maps.
  testing::expect_memory_refusal(r, "the class ",
                                 "class ids run up to 65535 but only 4 classes occur: renumber the classes 1..4");
  EXPECT_THAT(r.out, Not(HasSubstr("SSM")));
  EXPECT_FALSE(fs::exists(out));
}

// Ids past the sparse-class bound are refused by the rule predict applies
// too, also where the memory would hold the class tree and maps.
TEST_F(DovrikRun, SparseClassIdsAreRefusedWhateverTheMemory) {
  auto scene = testing::make_synthetic_scene(32, 32, 8, 3, 7);
  scene.labels[0][0] = 4096;
  const auto paths = testing::write_scene(dir_, scene.cube, scene.labels, testing::MatVersion::V5, "stray");
  testing::write_label_map(paths.gt_path, "gt", scene.labels, testing::MatVersion::V5, testing::MatClass::UInt16);
  const std::string out = dir_ + "/stray";
  std::vector<std::string> a = {"--data", paths.data_path, "--gt", paths.gt_path, "--out-dir", out};
  a.insert(a.end(), TINY_RUN.begin(), TINY_RUN.end());
  const RunResult r = [&] {
    testing::AddressSpaceCap cap(int64_t{4} << 30);
    return run(a);
  }();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: label map " + paths.gt_path +
                       ": class ids run up to 4096 but only 4 classes occur: renumber the classes 1..4\n");
  EXPECT_THAT(r.out, Not(HasSubstr("SSM")));
  EXPECT_FALSE(fs::exists(out));
}

// Encoder weights from --ssm_load go into the models file: weights that are
// not finite, or float64 weights the encoder's 32-bit floats cannot hold,
// are refused when loaded, before any fingerprint, naming the key.
TEST_F(DovrikRun, NonFiniteEncoderWeightsFromAFileAreRefused) {
  struct Case {
    torch::ScalarType dtype;
    double value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {torch::kFloat, std::numeric_limits<float>::quiet_NaN(), "holds a non-finite value (nan)"},
      {torch::kDouble, 1e300, "holds 1e+300, beyond the largest 32-bit float"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    StateDict state = cpu_copy(*FerrowinEncoder(8, 4));
    state.begin()->value() = state.begin()->value().to(c.dtype);
    state.begin()->value().view(-1)[0] = c.value;
    const std::string encoder = dir_ + "/nan_encoder.pt";
    write_state_dict(state, encoder);
    const RunResult r = run(args(dir_ + "/nan_encoder", {"--depth", "0", "--ssm_load", encoder}));
    testing::expect_clean_error(r, "SSM encoder weights from file " + encoder + ": weight '" + state.begin()->key() +
                                       "' " + c.error);
    EXPECT_THAT(r.out, Not(HasSubstr("Fingerprint map")));
    EXPECT_FALSE(fs::exists(dir_ + "/nan_encoder/vuze_models.pkl"));
  }
}

// Scenes smaller than training needs end with one line before any work.
TEST_F(DovrikRun, ScenesTooSmallForTheNetworkAreRefusedBeforePretraining) {
  for (const auto& [height, width] : std::vector<std::pair<int64_t, int64_t>>{{15, 32}, {16, 31}, {8, 8}}) {
    const std::string size = std::to_string(height) + "\u00d7" + std::to_string(width);
    SCOPED_TRACE(size);
    const auto scene = testing::make_synthetic_scene(height, width, 8, 3, 7);
    const auto paths = testing::write_scene(dir_, scene.cube, scene.labels, testing::MatVersion::V5, "small" + size);
    const std::string out = dir_ + "/small" + size;
    std::vector<std::string> a = {"--data", paths.data_path, "--gt", paths.gt_path, "--out-dir", out};
    a.insert(a.end(), TINY_RUN.begin(), TINY_RUN.end());
    const RunResult r = run(a);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: scene of " + size +
                         " pixels is too small for the network: it needs at least 16\u00d732 or 32\u00d716 "
                         "(16 pixels each way and 32 along one side)\n");
    EXPECT_THAT(r.out, Not(HasSubstr("SSM")));
    EXPECT_FALSE(fs::exists(out));
  }
}

// Every labelled pixel in training or validation: nothing could be
// evaluated, so the run ends with one line naming the empty test split
// before any work, and makes nothing.
TEST_F(DovrikRun, EmptyTestSplitFailsBeforeAnyWork) {
  // Stripes of 4 columns, so every class has an even pixel count and halves
  // leave no test pixel.
  const torch::Tensor labels = (torch::arange(32).floor_divide(4) % 3 + 1).repeat({32, 1});
  const auto scene = testing::make_synthetic_scene(32, 32, 8, 3, 1);
  const auto paths = testing::write_scene(dir_, scene.cube, labels, testing::MatVersion::V5, "halves");
  const std::string out = dir_ + "/empty_test";
  std::vector<std::string> a = {"--data", paths.data_path, "--gt", paths.gt_path, "--out-dir", out};
  a.insert(a.end(), TINY_RUN.begin(), TINY_RUN.end());
  a.insert(a.end(), {"--depth", "0", "--train_ratio", "0.5", "--val_ratio", "0.5"});
  const RunResult r = run(a);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("test: 0 pixels across 3 classes\n"));
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: The test split has no labelled pixels"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_THAT(r.out, Not(HasSubstr("SSM")));
  EXPECT_THAT(r.out, Not(HasSubstr("Test Results")));
  EXPECT_FALSE(fs::exists(out));
}

// Training keeps every forest of the class tree until the models file is
// written: forest counts whose networks cannot fit end with one line, naming
// how many forests the tree this scene gives trains, before any work.
TEST_F(DovrikRun, ForestsTheTreeKeepsAreCountedBeforeAnyWork) {
  struct Case {
    std::vector<std::string> extra;
    std::string what;
  };
  // The scene's three classes: a root, and with --depth full a child of two
  // classes (leaf forests) beside one of one class (none).
  const std::vector<Case> cases = {
      {{"--forests", "1000000", "--depth", "0"}, "the 1000000 forests the class tree trains"},
      {{"--forests", "1000000", "--depth", "full"}, "the 1000001 forests the class tree trains"},
      {{"--forests", "1000000", "--leaf_forests", "1000000", "--depth", "full"},
       "the 2000000 forests the class tree trains"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    const std::string out = dir_ + "/many_forests";
    const RunResult r = [&] {
      testing::AddressSpaceCap cap(int64_t{4} << 30);
      return run(args(out, c.extra));
    }();
    testing::expect_memory_refusal(r, c.what + ", kept until the models file is written: it needs at least ",
                                   "lower --forests or --leaf_forests");
    EXPECT_THAT(r.out, Not(HasSubstr("SSM")));
    EXPECT_FALSE(fs::exists(out));
  }
}

// ---------------------------------------------------------------------------
// The real Salinas-A scene (classes renumbered 1..6), small budgets.

TEST(DovrikSalinas, ModelsFileAndReportReloadAndRecount) {
  const testing::SceneFiles scene = testing::salinas_a_files();
  if (!scene.missing.empty()) GTEST_SKIP() << scene.missing;
  const std::string& data = scene.data;
  const std::string& gt = scene.gt;
  torch::set_num_threads(std::min(4, torch::get_num_threads()));
  const std::string out = testing::make_temp_dir("velkor_dovrik_salinas") + "/out";

  const RunResult r = run({"--data", data, "--gt", gt, "--out-dir", out, "--epochs", "10", "--forests", "1",
                           "--leaf_forests", "1", "--ssm_epochs", "2", "--val_interval", "5", "--base_filters",
                           "8", "--num_filters", "2", "--num_blocks", "1", "--d_model", "16", "--d_state", "4"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_THAT(r.out, HasSubstr("  Train pixels  : 1,067 (6 classes)\n"
                               "  Val pixels    : 532\n"
                               "  Test pixels   : 3,749\n"));
  EXPECT_THAT(r.out, HasSubstr("Fingerprint map shape: (83, 86, 16)\n"));
  EXPECT_THAT(r.out, HasSubstr("=== Training VUZE Forest + RARO Routers (loss=ce) ==="));
  EXPECT_THAT(r.out, HasSubstr(saved_line(out + "/class_report_hybrid.csv") + "\n"));

  // The models file: keys in order, the tree the builder gives, and every
  // stored network loading strictly into a freshly built one.
  const auto record = read_models_file(out + "/vuze_models.pkl");
  ASSERT_EQ(keys_of(record), MODELS_FILE_KEYS);
  EXPECT_EQ(record.at("d_model").toInt(), 16);
  EXPECT_EQ(record.at("d_state").toInt(), 4);
  const Lindquay train(data, gt, LindquayOptions());
  const Lindquay test(data, gt, LindquayOptions().split("test"));
  const TreeNode tree = tree_from_ivalue(record.at("tree"));
  EXPECT_EQ(tree, std::get<0>(build_vuze_tree(train.data, train.labels, train.num_classes, "auto")));
  ASSERT_FALSE(tree.is_leaf());

  const TrainedModels models = trained_models_from_ivalue(record.at("trained_models"));
  EXPECT_EQ(models.keys()[0], "root");
  for (const auto& item : models) {
    SCOPED_TRACE(item.key());
    const NodeResult& node = item.value();
    ASSERT_EQ(node.forests.size(), 1u);
    for (const ForestRecord& f : node.forests) {
      Marrowick net(f.network);
      EXPECT_NO_THROW(load_state_dict(*net, f.state_dict));
      const MarrowickOptions& n = f.network;
      EXPECT_EQ(std::make_tuple(n.num_bands(), n.num_filters(), n.num_blocks(), n.base_filters()),
                std::make_tuple(int64_t{204}, int64_t{2}, int64_t{1}, int64_t{8}));
    }
    EXPECT_EQ(node.d_model, 16);
    if (node.router_state) {
      Quorvel router(16);
      EXPECT_NO_THROW(load_state_dict(*router, *node.router_state));
    }
  }
  EXPECT_TRUE(models["root"].router_state.has_value());

  // The report's rows are a recount of the class map of the reloaded record.
  FerrowinEncoder encoder(16, 4);
  load_state_dict(*encoder, state_dict_from_ivalue(record.at("ssm_state")));
  encoder->eval();
  const torch::Tensor pred = run_inference(tree, models, train.data, make_encoder_handle(encoder), torch::kCPU,
                                           train.num_classes, "hybrid");
  const torch::Tensor eval_labels = torch::where(test.split_mask > 0, train.labels, torch::zeros_like(train.labels));
  const std::map<int64_t, double> ious = per_class_iou(pred, eval_labels, train.num_classes);
  const auto rows = read_csv(out + "/class_report_hybrid.csv");
  ASSERT_EQ(rows.size(), ious.size() + 1);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"class_id", "total_test_pixels", "correct_pixels", "IoU",
                                               "Precision", "Recall"}));
  EXPECT_EQ(ious.size(), 6u);
  const torch::Tensor tested = eval_labels > 0;
  size_t row = 1;
  for (const auto& [c, iou] : ious) {
    const int64_t tp = (tested & (pred == c) & (eval_labels == c)).sum().item<int64_t>();
    const int64_t fp = (tested & (pred == c) & (eval_labels != c)).sum().item<int64_t>();
    const int64_t fn = (tested & (pred != c) & (eval_labels == c)).sum().item<int64_t>();
    EXPECT_EQ(rows[row], (std::vector<std::string>{std::to_string(c), std::to_string(tp + fn), std::to_string(tp),
                                                   format_fixed(iou, 6), format_fixed(tp / (tp + fp + 1e-8), 6),
                                                   format_fixed(tp / (tp + fn + 1e-8), 6)}));
    ++row;
  }
}

}  // namespace
}  // namespace velkor
