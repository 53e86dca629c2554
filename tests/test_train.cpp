// Unit tests of the train command's pieces that need no training: the scorer,
// the CSV rows, path joining and the command line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_helpers.h"
#include "velkor/train.h"
#include "velkor/utils/display.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/files.h"

namespace velkor {
namespace {

using ::testing::HasSubstr;

using testing::logits_for;
using testing::read_file;

// Checks the scorer, the CSV text, path joining and the option parser through small inputs with
// hand-worked answers, with no network trained. The scorer tests turn lists of class ids into a
// one-row image, 1x1xN labels beside matching scores, so that a pixel is just a list position.
// Label 0 means unlabelled and is left out of the counts. The parser tests go through one helper
// that captures both output streams and returns them with the exit status and the filled options.
// The case tables name the current case in the failure trace.
torch::Tensor labels_for(const std::vector<int64_t>& labels) {
  return torch::tensor(labels, torch::kLong).reshape({1, 1, -1});
}

// Lists the metrics in the column order of the CSV rows, so one matcher can compare all of them as
// they would be printed.
std::vector<std::string> formatted(const TrainMetrics& m) {
  std::vector<std::string> out;
  for (double v : {m.oa, m.miou, m.dice, m.precision, m.recall, m.aa, m.kappa}) out.push_back(format_metric(v));
  return out;
}

// Class 1 has one hit, one miss and no false alarm: IoU 1/2, Dice 2/3, precision 1, recall 1/2.
// Class 2 has one hit, one miss and one false alarm: IoU 1/3, Dice 1/2, precision 1/2, recall 1/2.
// The last labelled pixel is predicted as background, so it is a miss for class 2 and a false
// alarm for neither class.
TEST(ComputeMetrics, WorkedExample) {
  // True (1, 1, 2, 2) predicted (1, 2, 2, 0); two unlabelled pixels whose
  // predictions must not matter.
  const TrainMetrics m = compute_metrics(logits_for({1, 2, 2, 0, 2, 1}, 3), labels_for({1, 1, 2, 2, 0, 0}), 3);
  // Each class mean is unweighted, for example Dice (2/3 + 1/2) / 2 = 0.5833 and precision (1 +
  // 1/2) / 2 = 0.75.
  EXPECT_THAT(formatted(m),
              ::testing::ElementsAre("0.5000", "0.4167", "0.5833", "0.7500", "0.5000", "0.5000", "0.2000"));
  EXPECT_DOUBLE_EQ(m.oa, 0.5);
  // Four decimals would hide small errors, so mIoU and kappa are also checked close to double
  // precision.
  EXPECT_NEAR(m.miou, (0.5 + 1.0 / 3.0) / 2.0, 1e-15);
  // Chance agreement is (2*1 + 2*2) / 16 = 0.375, from the true and predicted counts of classes 1
  // and 2 over 4 pixels squared. The 1e-10 in the denominator moves kappa by about 3e-11, which
  // this tolerance is tight enough to notice.
  EXPECT_NEAR(m.kappa, (0.5 - 0.375) / (0.625 + 1e-10), 1e-15);
}

// Covers inputs where a denominator would be zero or where a class appears on one side only. The
// small constants that keep the divisions finite are part of the expected values, so changing one
// of them in the scorer fails here.
TEST(ComputeMetrics, DegenerateCases) {
  struct Case {
    const char* name;
    std::vector<int64_t> predicted, labels;
    int64_t num_classes;
    // Filled by position: OA, mIoU, Dice, precision, recall, AA, kappa.
    TrainMetrics expected;
  };
  // The hit count of the first case as a double, so its formulas can be written out the way the
  // scorer evaluates them.
  const double tp3 = 3.0;
  const std::vector<Case> cases = {
      // All correct, one class: pe_sum is 1, so kappa is 0; Dice etc. fall short by the 1e-8 terms.
      {"all_correct_one_class", {1, 1, 1}, {1, 1, 1}, 3,
       {1.0, 1.0, 2 * tp3 / (2 * tp3 + 1e-8), tp3 / (tp3 + 1e-8), tp3 / (tp3 + 1e-8), 1.0, 0.0}},
      // Everything predicted as background: every present class scores 0.
      {"all_background", {0, 0, 0, 0}, {1, 2, 2, 1}, 3, {0, 0, 0, 0, 0, 0, 0}},
      // Class 2 predicted but never labelled: enters mIoU etc. with 0, not AA.
      {"predicted_not_labelled", {1, 2}, {1, 1}, 3,
       {0.5, 0.25, (2.0 / (3 + 1e-8)) / 2, (1 / (1 + 1e-8)) / 2, (1 / (2 + 1e-8)) / 2, 0.5,
        (0.5 - 0.5) / (0.5 + 1e-10)}},
      // No class scored: the means are 0, kappa = OA / (1 + 1e-10).
      {"one_class_only", {1, 0}, {1, 1}, 1, {0.5, 0, 0, 0, 0, 0, 0.5 / (1 + 1e-10)}},
      // A label outside 1..num_classes-1 counts in OA (wrong here) but in no class.
      {"label_out_of_range", {1, 1}, {1, 5}, 2,
       {0.5, 0.5, 2.0 / (3 + 1e-8), 1 / (2 + 1e-8), 1 / (1 + 1e-8), 1.0, (0.5 - 0.5) / (0.5 + 1e-10)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The predictions use ids up to 2 even when num_classes is 1, so the score tensor needs at
    // least three channels to express them. The scorer still gets the case's own num_classes.
    const int64_t channels = std::max<int64_t>(c.num_classes, 3);
    const TrainMetrics m = compute_metrics(logits_for(c.predicted, channels), labels_for(c.labels), c.num_classes);
    // This comparison allows 4 units in the last place. That is far finer than the 1e-8 terms,
    // which pull the first case's Dice about 1.7e-9 below 1.
    EXPECT_DOUBLE_EQ(m.oa, c.expected.oa);
    EXPECT_DOUBLE_EQ(m.miou, c.expected.miou);
    EXPECT_DOUBLE_EQ(m.dice, c.expected.dice);
    EXPECT_DOUBLE_EQ(m.precision, c.expected.precision);
    EXPECT_DOUBLE_EQ(m.recall, c.expected.recall);
    EXPECT_DOUBLE_EQ(m.aa, c.expected.aa);
    EXPECT_DOUBLE_EQ(m.kappa, c.expected.kappa);
  }
}

TEST(ComputeMetrics, TiesGoToTheLowestChannel) {
  // Equal scores everywhere: every pixel is predicted as class 0, so wrong.
  const TrainMetrics m = compute_metrics(torch::zeros({1, 3, 2, 2}), torch::ones({1, 2, 2}, torch::kLong), 3);
  // All four labels are 1, so breaking the tie towards channel 1 would give an OA of 1 instead of
  // 0.
  EXPECT_EQ(m.oa, 0.0);
}

TEST(ComputeMetrics, RejectsNoLabelledPixelAndShapeMismatch) {
  // With all labels 0 no pixel is left to count, and OA would be 0 / 0.
  EXPECT_THROW(compute_metrics(torch::zeros({1, 3, 2, 2}), torch::zeros({1, 2, 2}, torch::kLong), 3), ValueError);
  // The label map is one column wider than the scores.
  EXPECT_THROW(compute_metrics(torch::zeros({1, 3, 2, 2}), torch::ones({1, 2, 3}, torch::kLong), 3), ValueError);
  // Only the batch sizes differ. Tensor comparison would broadcast the single label map over both
  // predictions, so this mismatch does not fail by itself.
  EXPECT_THROW(compute_metrics(torch::zeros({2, 3, 2, 2}), torch::ones({1, 2, 2}, torch::kLong), 3), ValueError);
}

TEST(TrainCsv, RowsAreByteExact) {
  // The rows end in CRLF, and the header has to keep the same column order as the rows below.
  EXPECT_EQ(training_log_header(),
            "epoch,train_loss,val_loss,val_oa,val_miou,val_dice,val_precision,val_recall,val_aa,val_kappa\r\n");
  // Losses are rounded to four decimals like the metrics, so 1.23456 becomes 1.2346. Default
  // metrics print as zeros, which is what an epoch without any validation so far shows.
  EXPECT_EQ(training_log_row(1, 1.23456, 0.0, TrainMetrics{}),
            "1,1.2346,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000\r\n");
  // Seven different metric values expose a swapped column. A NaN loss is written as plain nan, and
  // a negative kappa keeps its sign.
  EXPECT_EQ(training_log_row(30, std::nan(""), 0.5, TrainMetrics{0.91, 0.8, 0.7, 0.6, 0.5, 0.4, -0.1}),
            "30,nan,0.5000,0.9100,0.8000,0.7000,0.6000,0.5000,0.4000,-0.1000\r\n");

  const std::string path = ::testing::TempDir() + "/velkor_test_results.csv";
  // The inputs carry more digits than the file shows: 0.41666 must come back as 0.4167 and 0.58333
  // as 0.5833.
  write_test_results(path, 290, TrainMetrics{0.5, 0.41666, 0.58333, 0.75, 0.5, 0.5, 0.2});
  EXPECT_EQ(read_file(path),
            "best_epoch,test_oa,test_miou,test_dice,test_precision,test_recall,test_aa,test_kappa\r\n"
            "290,0.5000,0.4167,0.5833,0.7500,0.5000,0.5000,0.2000\r\n");
}

TEST(JoinPath, AbsoluteNameStandsAlone) {
  EXPECT_EQ(join_path(".", "best_model.pth"), "./best_model.pth");
  // A directory that already ends in a slash does not get a second one.
  EXPECT_EQ(join_path("runs/a/", "log.csv"), "runs/a/log.csv");
  EXPECT_EQ(join_path("runs", "sub/log.csv"), "runs/sub/log.csv");
  // An absolute name discards the directory, so a file can be sent outside the output directory.
  EXPECT_EQ(join_path("runs", "/tmp/log.csv"), "/tmp/log.csv");
}

// Parses `args` (after the program name), capturing both streams.
struct ParseResult {
  // Empty when the caller should go on with the options. Otherwise it is the exit status: 0 after
  // help, 2 after an error.
  std::optional<int> status;
  TrainOptions options;
  std::string out, err;
};
// The pointers in argv refer to the strings in args, so the program name is inserted before they
// are collected. A later insertion could move the strings and leave the pointers dangling.
ParseResult parse(std::vector<std::string> args) {
  args.insert(args.begin(), "train");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  ParseResult r;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Runs between the start and the end of both captures, so r.out and r.err hold just what the
  // parser printed.
  r.status = parse_train_options(static_cast<int>(argv.size()), argv.data(), r.options);
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

TEST(TrainOptions, DefaultsWithOnlyDataAndGt) {
  const ParseResult r = parse({"--data", "cube.mat", "--gt", "gt.mat"});
  EXPECT_FALSE(r.status.has_value());
  // Joining the streams checks in one step that a successful parse prints nothing on either.
  EXPECT_EQ(r.out + r.err, "");
  const TrainOptions& o = r.options;
  EXPECT_EQ(o.data, "cube.mat");
  EXPECT_EQ(o.gt, "gt.mat");
  // Exact equality is intended: the parsed or default value must be the same double as the
  // literal.
  EXPECT_EQ(o.train_ratio, 0.2);
  EXPECT_EQ(o.val_ratio, 0.1);
  EXPECT_EQ(o.network.base_filters(), 32);
  EXPECT_EQ(o.network.num_filters(), 8);
  EXPECT_EQ(o.network.num_blocks(), 3);
  EXPECT_EQ(o.epochs, 300);
  EXPECT_EQ(o.lr, 1e-4);
  EXPECT_EQ(o.seed, 42);
  EXPECT_EQ(o.loss, "ce");
  EXPECT_EQ(o.focal_gamma, 2.0);
  EXPECT_FALSE(o.network.use_fp16());
  EXPECT_EQ(o.out_dir, ".");
  EXPECT_EQ(o.save, "best_model.pth");
  EXPECT_EQ(o.log, "training_log.csv");
}

// Each value differs from its default, so an option that is accepted but not stored is caught.
TEST(TrainOptions, ReadsEveryOption) {
  const ParseResult r = parse({"--data", "d", "--gt", "g", "--train_ratio", "0.3", "--val_ratio", "0.15",
                               "--base_filters", "16", "--num_filters", "4", "--num_blocks", "2", "--epochs",
                               "25", "--lr", "1e-3", "--seed", "7", "--loss", "focal", "--focal_gamma", "3",
                               "--fp16", "--out-dir", "runs/x", "--save", "w.pth", "--log", "l.csv"});
  // Stops here on a refusal, since the options would then say nothing, and shows the parser's
  // message.
  ASSERT_FALSE(r.status.has_value()) << r.err;
  const TrainOptions& o = r.options;
  EXPECT_EQ(o.train_ratio, 0.3);
  EXPECT_EQ(o.val_ratio, 0.15);
  EXPECT_EQ(o.network.base_filters(), 16);
  EXPECT_EQ(o.network.num_filters(), 4);
  EXPECT_EQ(o.network.num_blocks(), 2);
  EXPECT_EQ(o.epochs, 25);
  EXPECT_EQ(o.lr, 1e-3);
  EXPECT_EQ(o.seed, 7);
  EXPECT_EQ(o.loss, "focal");
  EXPECT_EQ(o.focal_gamma, 3.0);
  EXPECT_TRUE(o.network.use_fp16());
  EXPECT_EQ(o.out_dir, "runs/x");
  EXPECT_EQ(o.save, "w.pth");
  EXPECT_EQ(o.log, "l.csv");
}

TEST(TrainOptions, ErrorsPrintUsageAndExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;  // must be named on standard error
  };
  // Negative numbers such as -3 and -1e-4 still count as values and reach the range check, unlike
  // option names. Epochs have two lower bounds with separate messages: 0 falls below 1, while 1
  // and 9 fall below the validation interval of 10. Entries ending in a newline also fix where the
  // message ends.
  const std::vector<Case> cases = {
      {{"--gt", "g"}, "--data"},
      {{"--data", "d"}, "--gt"},
      {{"--data", "d", "--gt", "g", "--loss", "dice2"}, "--loss"},
      {{"--data", "d", "--gt", "g", "--epochs", "ten"}, "--epochs"},
      {{"--data", "d", "--gt", "g", "--lr", "fast"}, "--lr"},
      {{"--data", "d", "--gt", "g", "--unknown", "1"}, "--unknown"},
      {{"--data", "d", "--gt", "g", "stray"}, "stray"},
      // Values that could only fail later, or make the run meaningless.
      {{"--data", "d", "--gt", "g", "--epochs", "0"}, "--epochs: must be at least 1 (got 0)"},
      {{"--data", "d", "--gt", "g", "--epochs", "-3"}, "--epochs: must be at least 1"},
      {{"--data", "d", "--gt", "g", "--epochs", std::string(5000, '9')}, "--epochs: '9999"},
      // No validation, so no weights would be saved to test.
      {{"--data", "d", "--gt", "g", "--epochs", "9"},
       "argument --epochs: must be at least 10, since validation, which saves the best weights, runs every 10 "
       "epochs (got 9)\n"},
      {{"--data", "d", "--gt", "g", "--epochs", "1"}, "--epochs: must be at least 10"},
      // An option name is never taken as a value.
      {{"--data", "d", "--gt", "g", "--save", "--log", "l.csv"}, "argument --save: expected one argument\n"},
      {{"--data", "--gt", "g"}, "argument --data: expected one argument\n"},
      {{"--data", "d", "--gt", "g", "--out-dir", "--fp16"}, "argument --out-dir: expected one argument\n"},
      {{"--data", "d", "--gt", "g", "--log", "--help"}, "argument --log: expected one argument\n"},
      {{"--data", "d", "--gt", "g", "--num_filters", "0"}, "--num_filters: must be at least 1"},
      {{"--data", "d", "--gt", "g", "--base_filters", "-1"}, "--base_filters: must be at least 1"},
      {{"--data", "d", "--gt", "g", "--num_blocks", "0"}, "--num_blocks: must be at least 1"},
      {{"--data", "d", "--gt", "g", "--lr", "nan"}, "--lr: must be a number greater than 0 and at most 10000"},
      {{"--data", "d", "--gt", "g", "--lr", "inf"}, "--lr: must be a number greater than 0"},
      {{"--data", "d", "--gt", "g", "--lr", "1e300"}, "--lr: must be a number greater than 0"},
      {{"--data", "d", "--gt", "g", "--lr", "0"}, "--lr: must be a number greater than 0"},
      {{"--data", "d", "--gt", "g", "--lr", "-1e-4"}, "--lr: must be a number greater than 0"},
      {{"--data", "d", "--gt", "g", "--train_ratio", "1.5"}, "--train_ratio: must be a number from 0 to 1"},
      {{"--data", "d", "--gt", "g", "--val_ratio", "-0.1"}, "--val_ratio: must be a number from 0 to 1"},
      {{"--data", "d", "--gt", "g", "--val_ratio", "nan"}, "--val_ratio: must be a number from 0 to 1"},
      {{"--data", "d", "--gt", "g", "--train_ratio", "0.8", "--val_ratio", "0.5"},
       "--train_ratio and --val_ratio: must sum to at most 1 (got 0.8 + 0.5)"},
      {{"--data", "d", "--gt", "g", "--seed", "-1"}, "--seed: must be a whole number from 0 to 4294967295"},
      {{"--data", "d", "--gt", "g", "--seed", "4294967296"}, "--seed: must be a whole number from 0 to 4294967295"},
      {{"--data", "d", "--gt", "g", "--loss", "focal", "--focal_gamma", "nan"}, "--focal_gamma: must be"},
      {{"--data", "d", "--gt", "g", "--loss", "focal", "--focal_gamma", "-1"}, "--focal_gamma: must be"},
      {{"--data", "d", "--gt", "g", "--fp16=0"}, "argument --fp16: ignored explicit argument '0'"},
      {{"--data", "d", "--gt", "g", "--fp16=1"}, "argument --fp16: ignored explicit argument '1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    const ParseResult r = parse(c.args);
    // The status is dereferenced next, which an empty optional does not allow.
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(*r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("usage: train [-h] --data DATA --gt GT"));
    EXPECT_THAT(r.err, HasSubstr("train: error: "));
    // The usage text names options too, so a search of the whole output for --data would succeed
    // whatever the error was. Only the part from "error: " on is searched.
    EXPECT_THAT(r.err.substr(r.err.find("error: ")), HasSubstr(c.problem));
  }
}

// Checks acceptance by the parser alone. Ratios of 1 and 0 pass here, although a run with them
// stops later for want of a validation split.
TEST(TrainOptions, ValuesAtTheLimitsStillRun) {
  struct Case {
    std::vector<std::string> extra;
  };
  // The bounds are inclusive: ratios summing to exactly 1, a learning rate of 10000, the largest
  // 32-bit seed and 10 epochs all pass. A learning rate has no lower limit other than being above
  // 0, hence 1e-30.
  const std::vector<Case> cases = {
      {{"--train_ratio", "0.7", "--val_ratio", "0.3"}},
      {{"--train_ratio", "0", "--val_ratio", "0"}},
      {{"--train_ratio", "1", "--val_ratio", "0"}},
      {{"--lr", "1e4", "--seed", "4294967295", "--epochs", "10"}},
      {{"--lr", "1e-30", "--seed", "0"}},
      // Only the focal loss reads gamma.
      {{"--loss", "ce", "--focal_gamma", "nan"}},
      {{"--loss", "focal", "--focal_gamma", "0"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--data", "d", "--gt", "g"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ParseResult r = parse(args);
    EXPECT_FALSE(r.status.has_value()) << r.err;
  }
}

TEST(TrainOptions, HelpListsOptionsInOrder) {
  const ParseResult r = parse({"--help"});
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(*r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, ::testing::StartsWith("VELKOR \u2014 Hyperspectral Segmentation Training\n"));
  // The order matters: the loop below expects the help text to list the options in this sequence.
  const std::vector<std::pair<std::string, std::string>> options = {
      {"--data", "Path to hyperspectral data .mat file"},
      {"--gt", "Path to ground truth labels .mat file"},
      {"--train_ratio", "Fraction of labeled pixels per class for training (default: 0.2)"},
      {"--val_ratio", "Fraction of labeled pixels per class for validation (default: 0.1)"},
      {"--base_filters", "Base filter count for encoder/decoder (default: 32)"},
      {"--num_filters", "Filters in Spectral3DStack (default: 8)"},
      {"--num_blocks", "Number of 3D conv blocks (default: 3)"},
      {"--epochs", "Number of training epochs (default: 300)"},
      {"--lr", "Learning rate (default: 1e-4)"},
      {"--seed", "Random seed (default: 42)"},
      {"--loss",
       "Loss function (default: ce). squared_ce: CE squared, amplifies hard-example penalty. focal: focal "
       "loss with --focal_gamma. dice: combined CrossEntropy + Dice loss."},
      {"--focal_gamma", "Focal loss gamma \u2014 higher values focus more on hard examples (default: 2.0)"},
      {"--fp16", "Use mixed precision (float16) training"},
      {"--out-dir", "Output directory"},
      {"--save", "Path to save best model weights (default: best_model.pth)"},
      {"--log", "Path to training log CSV (default: training_log.csv)"},
  };
  size_t position = 0;
  for (const auto& [flag, help] : options) {
    // The two leading spaces and the trailing space match an option's own entry, not a mention of
    // it. The help of --loss contains "--focal_gamma." and lies inside the searched range, but it
    // has one space before it and a full stop after it.
    const size_t at = r.out.find("  " + flag + " ", position);
    ASSERT_NE(at, std::string::npos) << flag << " missing or out of order";
    // The description is searched as one unbroken string after its flag, so wrapping it over
    // several lines would fail the test.
    const size_t help_at = r.out.find(help, at);
    ASSERT_NE(help_at, std::string::npos) << flag;
    // The next search starts at this description, so an option listed earlier than its predecessor
    // is not found.
    position = help_at;
  }
}

}  // namespace
}  // namespace velkor
