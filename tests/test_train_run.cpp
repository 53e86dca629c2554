// The train command run end to end on a tiny synthetic scene with a tiny
// network: start-up lines, the training log and test report byte formats,
// the validation schedule, the checkpoint, and the error exits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/mat_fixture.h"
#include "support/test_helpers.h"
#include "velkor/datasets/lindquay.h"
#include "velkor/models/marrowick.h"
#include "velkor/program.h"
#include "velkor/train.h"
#include "velkor/utils/display.h"
#include "velkor/utils/files.h"
#include "velkor/utils/numpy_random.h"
#include "velkor/utils/weights_io.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> TINY_NET = {"--base_filters", "4", "--num_filters", "2", "--num_blocks", "1"};

using testing::parameter_count;
using testing::read_file;

using testing::expect_clean_error;
using testing::read_csv;

using testing::RunResult;

RunResult run(std::vector<std::string> args) { return testing::run_main(train_main, "train", std::move(args)); }

// run_train with `epochs` set after parsing, as a caller that skips the
// parser's checks may set it.
RunResult run_with_epochs(std::vector<std::string> args, int64_t epochs) {
  args.insert(args.begin(), "train");
  std::vector<char*> argv = testing::argv_of(args);
  TrainOptions options;
  EXPECT_EQ(parse_train_options(static_cast<int>(argv.size()), argv.data(), options), std::nullopt);
  options.epochs = epochs;
  return testing::capture_run([&options] { return run_program([&options] { return run_train(options); }); });
}

class TrainRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The scene is tiny and ctest runs tests side by side: one thread is fastest.
    torch::set_num_threads(1);
    dir_ = testing::make_temp_dir("velkor_train_run");
    const auto scene = testing::make_synthetic_scene(32, 32, 8, 3, 5);
    paths_ = testing::write_scene(dir_, scene.cube, scene.labels);
  }

  // Options for a run on the tiny scene into `out_dir`, followed by `extra`.
  static std::vector<std::string> args(const std::string& out_dir, const std::vector<std::string>& extra) {
    std::vector<std::string> a = {"--data", paths_.data_path, "--gt", paths_.gt_path, "--out-dir", out_dir};
    a.insert(a.end(), TINY_NET.begin(), TINY_NET.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  static Marrowick tiny_model() {
    return Marrowick(MarrowickOptions(8, 4).num_filters(2).num_blocks(1).base_filters(4));
  }

  static std::string dir_;
  static testing::ScenePaths paths_;
};
std::string TrainRun::dir_;
testing::ScenePaths TrainRun::paths_;

TEST_F(TrainRun, TwentyFiveEpochsValidateAtTenAndTwenty) {
  const std::string out = dir_ + "/run25/nested";
  fs::create_directories(out);
  std::ofstream(out + "/training_log.csv") << "stale log of an earlier run\n";

  const RunResult r = run(args(out, {"--epochs", "25"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Start-up: three dataset lines, then the three lines describing the run.
  const std::string device = torch::cuda::is_available() ? "cuda" : "cpu";
  const std::string startup = "Training on " + device + " | fp32 (full precision)\nBands: 8 | Classes: 4 | Parameters: " +
                              format_thousands(parameter_count(*tiny_model())) + "\nLoss: ce\n\n";
  const size_t at = r.out.find(startup);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_LT(r.out.find("test: "), at);

  // The last epoch's progress line ends its terminal line, though it has no validation.
  const size_t last_bar = r.out.find("25/25");
  ASSERT_NE(last_bar, std::string::npos);
  EXPECT_EQ(r.out[r.out.find_first_of("\r\n", last_bar)], '\n');

  // Log: header and 25 rows; validation values only from epochs 10 and 20 on.
  const auto log = read_csv(out + "/training_log.csv");
  ASSERT_EQ(log.size(), 26u);
  EXPECT_EQ(log[0], (std::vector<std::string>{"epoch", "train_loss", "val_loss", "val_oa", "val_miou", "val_dice",
                                              "val_precision", "val_recall", "val_aa", "val_kappa"}));
  const std::regex four_decimals("-?[0-9]+\\.[0-9]{4}");
  const std::vector<std::string> no_validation(8, "0.0000");
  for (int epoch = 1; epoch <= 25; ++epoch) {
    const auto& row = log[epoch];
    ASSERT_EQ(row.size(), 10u);
    EXPECT_EQ(row[0], std::to_string(epoch));
    for (size_t i = 1; i < row.size(); ++i) EXPECT_TRUE(std::regex_match(row[i], four_decimals)) << row[i];
    const std::vector<std::string> val(row.begin() + 2, row.end());
    const int shown_validation = epoch / 10 * 10;
    if (shown_validation == 0) {
      EXPECT_EQ(val, no_validation) << "epoch " << epoch;
    } else {
      EXPECT_EQ(val, std::vector<std::string>(log[shown_validation].begin() + 2, log[shown_validation].end()))
          << "epoch " << epoch;
    }
  }
  EXPECT_NE(std::vector<std::string>(log[10].begin() + 2, log[10].end()), no_validation);

  // The best epoch is the first validation with the highest mIoU above 0.
  const double miou10 = std::stod(log[10][4]), miou20 = std::stod(log[20][4]);
  ASSERT_GT(std::max(miou10, miou20), 0.0);
  const int best_epoch = miou20 > miou10 ? 20 : 10;

  const auto results = read_csv(out + "/test_results.csv");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (std::vector<std::string>{"best_epoch", "test_oa", "test_miou", "test_dice", "test_precision",
                                                  "test_recall", "test_aa", "test_kappa"}));
  EXPECT_EQ(results[1][0], std::to_string(best_epoch));
  EXPECT_THAT(r.out, HasSubstr("  " + BOLD + "Best epoch:" + RESET + " " + std::to_string(best_epoch) +
                               "  |  Logs: training_log.csv  |  Test results: test_results.csv\n"));

  // The reported test values are the scorer's for the saved weights.
  Marrowick model = tiny_model();
  load_state_dict(*model, read_state_dict(out + "/best_model.pth"));
  model->eval();
  torch::NoGradGuard no_grad;
  Lindquay test_ds(paths_.data_path, paths_.gt_path, LindquayOptions().split("test"));
  const TrainMetrics m =
      compute_metrics(model->forward(test_ds.data.unsqueeze(0)), test_ds.split_mask.unsqueeze(0), test_ds.num_classes);
  EXPECT_EQ(std::vector<std::string>(results[1].begin() + 1, results[1].end()),
            (std::vector<std::string>{format_metric(m.oa), format_metric(m.miou), format_metric(m.dice),
                                      format_metric(m.precision), format_metric(m.recall), format_metric(m.aa),
                                      format_metric(m.kappa)}));
  // The results box shows the same values.
  EXPECT_THAT(r.out, HasSubstr("Test Results"));
  EXPECT_THAT(r.out, HasSubstr(format_metric(m.miou)));
}

// What the test does before each write or read-back of a run's output (the
// path as the run spells it): set_run_output_hook with a closure.
std::function<void(const std::string&)> g_at_output;
void call_at_output(const char* path) {
  if (g_at_output) g_at_output(path);
}

// A checkpoint rewritten in place between its save and its read-back (by
// another run's weights of the same size, or by bytes of another size) is
// refused in one line: the run tests only the weights it saved, writes no
// test results and leaves the file as the other process left it.
TEST_F(TrainRun, ACheckpointChangedBeforeItsReadBackIsRefused) {
  // Another run's checkpoint: the same network with other weights.
  const std::string other = dir_ + "/other_best_model.pth";
  write_state_dict(state_dict(*tiny_model()), other);
  const std::string foreign = read_file(other);
  for (const std::string change : {"same size", "longer", "shorter"}) {
    SCOPED_TRACE(change);
    const std::string out = dir_ + "/changed_checkpoint_" + change;
    const std::string checkpoint = out + "/best_model.pth";
    std::string written;
    int calls = 0;
    g_at_output = [&](const std::string& path) {
      // The second use of the checkpoint is its read-back, after the save at epoch 10.
      if (path != checkpoint || ++calls != 2) return;
      written = foreign;
      if (change == "same size") {
        ASSERT_EQ(fs::file_size(checkpoint), foreign.size());
      }
      if (change == "longer") written += "more";
      if (change == "shorter") written.resize(foreign.size() / 2);
      ASSERT_TRUE(testing::rewrite_in_place(checkpoint, written));
    };
    set_run_output_hook(call_at_output);
    const RunResult r = run(args(out, {"--epochs", "10"}));
    set_run_output_hook(nullptr);
    g_at_output = nullptr;
    ASSERT_EQ(calls, 2);
    expect_clean_error(r, "Cannot open " + checkpoint + ": it has been changed since the run last wrote it");
    EXPECT_EQ(read_file(checkpoint), written);
    EXPECT_FALSE(fs::exists(out + "/test_results.csv"));
  }
}

TEST_F(TrainRun, WithoutCheckpointStopsBeforeTheTestPass) {
  // The parser refuses fewer epochs than the validation interval; run_train
  // itself must still end cleanly on such a budget.
  struct Case {
    int64_t epochs;
    size_t rows;
  };
  for (const Case& c : {Case{9, 9}}) {
    SCOPED_TRACE(c.epochs);
    const std::string out = dir_ + "/no_checkpoint_" + std::to_string(c.epochs);
    fs::create_directories(out);
    // A checkpoint of the right layout left by an earlier run must not be tested.
    write_state_dict(state_dict(*tiny_model()), out + "/best_model.pth");
    const std::string stale = read_file(out + "/best_model.pth");

    const RunResult r = run_with_epochs(args(out, {"--loss", "focal", "--focal_gamma", "3"}), c.epochs);
    EXPECT_EQ(r.status, 1);
    expect_clean_error(r, "No checkpoint was saved in this run");
    EXPECT_THAT(r.err, HasSubstr("--epochs"));
    EXPECT_THAT(r.out, HasSubstr("Loss: focal | gamma=3.0\n\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Test Results")));
    EXPECT_FALSE(fs::exists(out + "/test_results.csv"));
    EXPECT_EQ(read_file(out + "/best_model.pth"), stale);

    const auto log = read_csv(out + "/training_log.csv");
    ASSERT_EQ(log.size(), c.rows + 1);
    for (size_t epoch = 1; epoch < log.size(); ++epoch)
      EXPECT_EQ(std::vector<std::string>(log[epoch].begin() + 2, log[epoch].end()),
                std::vector<std::string>(8, "0.0000"));
  }
}

// The random stream after a run is where PyTorch's would be: seeding, the
// network's initial weights, then per epoch one loader draw and the dropout
// masks of the training pass, one loader draw for the validation at epoch 10
// and one for the test pass.
TEST_F(TrainRun, RandomStreamAdvancesLikeLoaderPasses) {
  const std::string out = dir_ + "/random_stream";
  const RunResult r = run(args(out, {"--epochs", "10"}));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_THAT(r.out, HasSubstr("Test Results"));
  const torch::Tensor after_run = torch::rand({4});

  seed_all_generators(42);
  Marrowick model = tiny_model();
  const torch::Tensor cube = torch::ones({1, 8, 32, 32});  // dropout draws depend on shapes only
  for (int epoch = 1; epoch <= 10; ++epoch) {
    draw_loader_seed();
    model->train();
    model->forward(cube);
  }
  draw_loader_seed();  // validation at epoch 10
  draw_loader_seed();  // test pass
  EXPECT_TRUE(torch::equal(after_run, torch::rand({4})));
}

TEST_F(TrainRun, Fp16WithoutCudaTrainsInFloat32) {
  if (torch::cuda::is_available()) GTEST_SKIP() << "checks the CPU fallback";
  const std::string out = dir_ + "/fp16";
  const RunResult r = run(args(out, {"--epochs", "10", "--fp16"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Training on cpu | fp16 (mixed precision)\n"));
  EXPECT_EQ(read_csv(out + "/test_results.csv")[1][0], "10");
}

TEST_F(TrainRun, FailuresEndWithAClearMessage) {
  const std::string blocker = dir_ + "/a_file";
  std::ofstream(blocker) << "not a directory";
  const std::string only_2d = dir_ + "/only_2d.mat";
  testing::write_label_map(only_2d, "gt", torch::ones({32, 32}, torch::kLong));

  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string data;
    std::string needle;
    int log_rows;  // -1: the output directory must not exist
    bool saved_checkpoint;  // a new checkpoint makes an earlier test report stale
  };
  // The scene's classes hold 320, 320 and 291 pixels: a train ratio of 0.999
  // leaves one validation pixel per class and no test pixel.
  const std::vector<Case> cases = {
      {"missing_scene", {"--epochs", "10"}, dir_ + "/missing.mat", "missing.mat", -1, false},
      {"undetectable_variables", {"--epochs", "10"}, only_2d, "Could not auto-detect keys.", -1, false},
      // Refused before the first epoch: no validation could choose weights.
      {"empty_validation_split", {"--epochs", "10", "--train_ratio", "1.0", "--val_ratio", "0"}, "",
       "validation split", -1, false},
      {"empty_test_split", {"--epochs", "10", "--train_ratio", "0.999", "--val_ratio", "0"}, "", "test split", 10,
       true},
      {"save_in_missing_subdir", {"--epochs", "10", "--save", "no/such/dir/w.pth"}, "", "no/such/dir/w.pth", -1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ + "/fail_" + c.name;
    std::vector<std::string> a = args(out, c.extra);
    if (!c.data.empty()) a[1] = c.data;
    if (c.log_rows >= 0) {
      fs::create_directories(out);
      std::ofstream(out + "/test_results.csv") << "report of an earlier run\n";
    }
    const RunResult r = run(a);
    expect_clean_error(r, c.needle);
    if (c.log_rows < 0) {
      EXPECT_FALSE(fs::exists(out));
    } else {
      EXPECT_EQ(read_csv(out + "/training_log.csv").size(), static_cast<size_t>(c.log_rows) + 1);
      EXPECT_EQ(fs::exists(out + "/test_results.csv"), !c.saved_checkpoint);
      EXPECT_EQ(fs::exists(out + "/best_model.pth"), c.saved_checkpoint);
    }
  }

  // An output directory that cannot be created: refused before the scene is read.
  const RunResult r = run(args(blocker + "/out", {"--epochs", "10"}));
  expect_clean_error(r, "Cannot create output directory");
  EXPECT_THAT(r.out, Not(HasSubstr("train: ")));
}

// Sizes whose training step cannot fit in memory end with one line before
// the network is built and before the output directory is made.
TEST_F(TrainRun, NetworksTooLargeForTheMemoryAreRefusedBeforeBuilding) {
  for (const auto& [option, value] : testing::oversized_network_options()) {
    SCOPED_TRACE(option);
    const std::string out = dir_ + "/too_large" + option;
    const RunResult r = [&] {
      // Should the refusal break, building the network fails an allocation
      // here instead of taking the machine's memory.
      testing::AddressSpaceCap cap(int64_t{4} << 30);
      return run(args(out, {option, value, "--epochs", "10"}));
    }();
    testing::expect_memory_refusal(r, "32\u00d732\u00d78");
    EXPECT_THAT(r.out, Not(HasSubstr("Parameters:")));
    EXPECT_FALSE(fs::exists(out));
  }
}

// A label map whose ids run far past its classes gives the network an
// output per id: refused before the network is built by the rule of dovrik
// and predict, with the renumbering that fixes it; an 8-bit numbering with
// gaps still trains.
TEST_F(TrainRun, SparseClassIdsAreRefusedBeforeBuilding) {
  struct Case {
    int64_t stray_id;
    std::string error;  // empty: the run goes ahead
  };
  const std::vector<Case> cases = {
      {65535, "class ids run up to 65535 but only 4 classes occur: renumber the classes 1..4"},
      {1021, "class ids run up to 1021 but only 4 classes occur: renumber the classes 1..4"},
      {255, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stray_id);
    const std::string stem = "stray" + std::to_string(c.stray_id);
    auto scene = testing::make_synthetic_scene(32, 32, 8, 3, 5);
    scene.labels[0][0] = c.stray_id;
    const testing::ScenePaths paths = testing::write_scene(dir_, scene.cube, scene.labels, testing::MatVersion::V5, stem);
    // write_scene stores uint8 labels; the stray id needs 16 bits.
    testing::write_label_map(paths.gt_path, "gt", scene.labels, testing::MatVersion::V5, testing::MatClass::UInt16);
    const std::string out = dir_ + "/" + stem;
    std::vector<std::string> a = {"--data", paths.data_path, "--gt", paths.gt_path, "--out-dir", out, "--epochs", "10"};
    a.insert(a.end(), TINY_NET.begin(), TINY_NET.end());
    const RunResult r = [&] {
      testing::AddressSpaceCap cap(int64_t{4} << 30);
      return run(a);
    }();
    if (c.error.empty()) {
      // The network is built with an output per id and trained (whether
      // ten epochs leave a checkpoint is not at stake).
      EXPECT_THAT(r.out, HasSubstr("Bands: 8 | Classes: 256 | Parameters: "));
      EXPECT_EQ(read_csv(out + "/training_log.csv").size(), 11u);
      EXPECT_THAT(r.err, Not(HasSubstr("renumber")));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: label map " + paths.gt_path + ": " + c.error + "\n");
    EXPECT_THAT(r.out, Not(HasSubstr("Parameters:")));
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(TrainRun, OutputsThatCannotBeWrittenAreRefusedBeforeLoading) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string needle;
  };
  const std::vector<Case> cases = {
      {"save_over_the_scene", {"--save", paths_.data_path}, "it is the input file"},
      {"log_over_the_labels", {"--log", "../" + fs::path(paths_.gt_path).filename().string()}, "input file"},
      {"save_and_log_alike", {"--save", "x", "--log", "x"}, "it is also where the checkpoint (--save) goes"},
      {"log_over_test_results", {"--log", "test_results.csv"}, "test results"},
      {"save_on_a_device", {"--save", "/dev/full"}, "it exists and is not a regular file"},
      {"save_as_directory", {"--save", "."}, "names a directory"},
      {"empty_log_name", {"--log", ""}, "names a directory"},
      {"overlong_name", {"--save", std::string(300, 'w')}, "longer than"},
      {"no_room_for_the_temporary", {"--save", std::string(250, 'w')}, "too long for the temporary file of its save"},
  };
  const std::string scene_before = read_file(paths_.data_path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output directory sits next to the scene, so "../" names the scene's directory.
    const std::string out = dir_ + "/refused_" + c.name;
    std::vector<std::string> a = args(out, c.extra);
    a.insert(a.end(), {"--epochs", "10"});
    const RunResult r = run(a);
    EXPECT_EQ(r.status, 1);
    expect_clean_error(r, c.needle);
    EXPECT_EQ(r.out, "");  // nothing loaded, nothing printed
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(read_file(paths_.data_path), scene_before);
}

}  // namespace
}  // namespace velkor
