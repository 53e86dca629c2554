// The train command on the real Salinas-A scene: start-up lines, log and report
// formats, and test values that are the scorer's for the saved weights. Once
// with labels 1..6 and once with the original ids (1, 10..14), whose gaps count
// as empty classes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/mat_fixture.h"
#include "support/test_helpers.h"
#include "velkor/datasets/lindquay.h"
#include "velkor/models/marrowick.h"
#include "velkor/train.h"
#include "velkor/utils/display.h"
#include "velkor/utils/weights_io.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing::parameter_count;
using testing::read_file;

// One labelling of the scene to train on. The class count includes empty ids: labels 1 to 6 give
// 7, while original ids up to 14 give 15, although both hold the same six labelled classes.
struct Expected {
  const char* gt_file;
  int epochs;
  int64_t num_classes;     // class 0 counted
  const char* parameters;  // formatted count, empty: not checked
};

void PrintTo(const Expected& e, std::ostream* os) { *os << e.gt_file; }

class TrainSalinas : public ::testing::TestWithParam<Expected> {
 protected:
  // ctest runs tests side by side; a few threads each avoid oversubscribing the cores.
  void SetUp() override { torch::set_num_threads(std::min(4, torch::get_num_threads())); }
};

TEST_P(TrainSalinas, RunsEndToEnd) {
  const Expected& e = GetParam();
  const testing::SceneFiles files = testing::salinas_a_files(e.gt_file);
  if (!files.missing.empty()) GTEST_SKIP() << files.missing;
  const std::string& data = files.data;
  const std::string& gt = files.gt;
  const std::string out = testing::make_temp_dir("velkor_train_salinas") + "/out";

  std::vector<std::string> args = {"train", "--data", data, "--gt", gt, "--epochs", std::to_string(e.epochs),
                                   "--out-dir", out, "--log", "logs.csv"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not grow or change until train_main
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  ::testing::internal::CaptureStdout();
  const int status = train_main(static_cast<int>(argv.size()), argv.data());
  const std::string stdout_text = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0) << stdout_text;

  // Six labelled classes of 391, 1343, 616, 1525, 674 and 799 pixels, split
  // per class as max(1, trunc(n * ratio)).
  const std::string K = std::to_string(e.num_classes - 1);
  // A ratio of 0.2 gives 78 + 268 + 123 + 305 + 134 + 159 = 1067 pixels and 0.1 gives 39 + 134 +
  // 61 + 152 + 67 + 79 = 532; the remaining 3749 of 5348 are the test split. Between the two label
  // files just K differs: 6 or 14.
  EXPECT_THAT(stdout_text, HasSubstr("train: 1067 pixels across " + K + " classes\n"
                                     "val: 532 pixels across " + K + " classes\n"
                                     "test: 3749 pixels across " + K + " classes\n"));
  std::string parameters = e.parameters;
  if (parameters.empty()) {
    // Without a given count, the number comes from a fresh model with the same bands and classes,
    // so this case checks the printed value and its format against the network itself.
    parameters = format_thousands(parameter_count(*Marrowick(MarrowickOptions(204, e.num_classes))));
  }
  EXPECT_THAT(stdout_text, HasSubstr("Bands: 204 | Classes: " + std::to_string(e.num_classes) +
                                     " | Parameters: " + parameters + "\nLoss: ce\n\n"));

  // Training log: header, one CRLF row per epoch, 4 decimals.
  const std::string log = read_file(out + "/logs.csv");
  const std::regex row(
      "[0-9]+(,-?[0-9]+\\.[0-9]{4}){9}\r\n");
  size_t start = log.find("\r\n") + 2;
  EXPECT_EQ(log.substr(0, start),
            "epoch,train_loss,val_loss,val_oa,val_miou,val_dice,val_precision,val_recall,val_aa,val_kappa\r\n");
  int rows = 0;
  // Each pass takes one CRLF-terminated line; afterwards start sits behind the last one, so start
  // equal to log.size() proves that no partial row trails.
  for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2, ++rows)
    EXPECT_TRUE(std::regex_match(log.substr(start, end - start + 2), row)) << log.substr(start, end - start);
  EXPECT_EQ(rows, e.epochs);
  EXPECT_EQ(start, log.size());

  // Test report: the scorer's values for the saved weights.
  const std::string results = read_file(out + "/test_results.csv");
  const std::string header = "best_epoch,test_oa,test_miou,test_dice,test_precision,test_recall,test_aa,test_kappa\r\n";
  // Fatal, because values is cut off behind the header and would be meaningless, or throw for a
  // shorter file, if the header differed.
  ASSERT_EQ(results.substr(0, header.size()), header);
  const std::string values = results.substr(header.size());
  const std::string best_epoch = values.substr(0, values.find(','));
  EXPECT_TRUE(best_epoch == "10" || best_epoch == "20" || best_epoch == "30") << best_epoch;

  Marrowick model(MarrowickOptions(204, e.num_classes));
  load_state_dict(*model, read_state_dict(out + "/best_model.pth"));
  model->eval();
  torch::NoGradGuard no_grad;
  Lindquay test_ds(data, gt, LindquayOptions().split("test"));
  // The scene goes through whole as a batch of one, hence unsqueeze(0) on both data and mask; the
  // metrics are recomputed here instead of being read from the run.
  const TrainMetrics m =
      compute_metrics(model->forward(test_ds.data.unsqueeze(0)), test_ds.split_mask.unsqueeze(0), test_ds.num_classes);
  std::string expected = best_epoch;
  // This order is the column order of the report header, so the two must change together.
  for (double v : {m.oa, m.miou, m.dice, m.precision, m.recall, m.aa, m.kappa}) expected += "," + format_metric(v);
  EXPECT_EQ(values, expected + "\r\n");
  EXPECT_THAT(stdout_text, HasSubstr("Best epoch:" + RESET + " " + best_epoch +
                                     "  |  Logs: logs.csv  |  Test results: test_results.csv\n"));
}

INSTANTIATE_TEST_SUITE_P(Scenes, TrainSalinas,
                         ::testing::Values(Expected{"SalinasA_gt_1to6.mat", 20, 7, "8,578,637"},
                                           Expected{"SalinasA_gt.mat", 10, 15, ""}),
                         [](const ::testing::TestParamInfo<Expected>& info) {
                           // Test names may hold only letters, digits and underscores, so the file
                           // names with their dots cannot serve; index 0 is the 1to6 entry.
                           return info.index == 0 ? std::string("Labels1to6") : std::string("OriginalIds");
                         });

}  // namespace
}  // namespace velkor
