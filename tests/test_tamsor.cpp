// Encoder pre-training: printed lines, best-state choice and fallback, the
// encoder's final mode, the weights file, and the empty-split errors.

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/test_helpers.h"
#include "velkor/datasets/lindquay.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/weights_io.h"
#include "velkor/vuze/tamsor.h"

namespace fs = std::filesystem;

namespace velkor {
namespace {

// run() hands both sizes to the pre-training, and one test expects them in the banner as
// "d_model=8  d_state=4", so a change here needs the same change there.
const int64_t kDModel = 8;
const int64_t kDState = 4;

// getline drops each newline, so blank lines inside the text come back as empty strings, while a
// newline at the very end adds no extra entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Searching backwards from position 0 can match only at the start of the line, which makes this a
// prefix test.
std::vector<std::string> progress_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(text))
    if (line.rfind("  Epoch ", 0) == 0) out.push_back(line);
  return out;
}

// Exact comparison, key order included. The key check is an ASSERT because it must leave this
// helper before b is indexed with a key it does not hold; the caller carries on afterwards.
void expect_equal_states(const StateDict& a, const StateDict& b) {
  ASSERT_EQ(a.keys(), b.keys());
  for (const auto& item : a) EXPECT_TRUE(torch::equal(item.value().cpu(), b[item.key()].cpu())) << item.key();
}

// A 6 x 6 scene of 12 bands; classes 1 and 2 have different spectral shapes.
// Class 3 sits only in rows 4-5, which the tests use as validation pixels
// that training never sees.
class PretrainSsm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tiny batches: one thread avoids contention on a busy machine.
    threads = torch::get_num_threads();
    torch::set_num_threads(1);
    // One directory per test case: ctest may run the cases in parallel.
    dir = fs::path(VELKOR_BUILD_DIR) /
          (std::string("test_tamsor_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an interrupted run would break the test that expects this directory to be
    // empty.
    fs::remove_all(dir);
    fs::create_directories(dir);
    labels = torch::zeros({6, 6}, torch::kLong);
    // The slices are views, so filling them writes into labels: 12 pixels for each class.
    labels.slice(0, 0, 2).fill_(1);
    labels.slice(0, 2, 4).fill_(2);
    labels.slice(0, 4, 6).fill_(3);
    torch::manual_seed(5);
    const torch::Tensor bands = torch::linspace(0.0, 1.0, 12);
    // Over the 12 bands one shape climbs from 1 to 2, one falls from 2 to 1, and the third rises
    // to nearly 2 around the middle and ends near 1.14. The noise added below, with deviation
    // 0.05, is small next to these differences.
    const torch::Tensor rising = 1.0 + bands, falling = 2.0 - bands, bump = 1.0 + torch::sin(3.0 * bands);
    data = torch::zeros({12, 6, 6});
    for (int64_t r = 0; r < 6; ++r)
      for (int64_t c = 0; c < 6; ++c) {
        const torch::Tensor& shape = r < 2 ? rising : (r < 4 ? falling : bump);
        data.index_put_({torch::indexing::Slice(), r, c}, shape + 0.05 * torch::randn({12}));
      }
  }
  void TearDown() override {
    fs::remove_all(dir);
    torch::set_num_threads(threads);
  }

  // Pixels of rows [first, last) in row-major order.
  static torch::Tensor rows(int64_t first, int64_t last) {
    // Row and column alternate in one flat list that the reshape cuts into pairs: rows(4, 5) gives
    // the six pixels (4,0) to (4,5).
    std::vector<int64_t> flat;
    for (int64_t r = first; r < last; ++r)
      for (int64_t c = 0; c < 6; ++c) {
        flat.push_back(r);
        flat.push_back(c);
      }
    return torch::tensor(flat, torch::kLong).reshape({-1, 2});
  }

  // Trains on the fixture's scene and hands back the encoder; the captured output reaches *printed
  // even when training throws.
  FerrowinEncoder run(const torch::Tensor& train, const torch::Tensor& val, int64_t epochs, int64_t batch_size,
                      std::string* printed, const std::string& name = "tamsored.pt",
                      std::optional<int64_t> num_classes = std::nullopt) {
    // Seeding right before the call gives every run the same starting weights and random draws.
    // The comparisons between runs of different length, and with a freshly built encoder, depend
    // on it.
    torch::manual_seed(11);
    ::testing::internal::CaptureStdout();
    // Both ways out must end the capture: GoogleTest allows one stdout capturer at a time, so one
    // left open by an exception would abort the next run().
    try {
      FerrowinEncoder encoder = pretrain_ssm(data, labels, train, val,
                                             SsmPretrainingOptions()
                                                 .d_model(kDModel)
                                                 .d_state(kDState)
                                                 .num_classes(num_classes)
                                                 .epochs(epochs)
                                                 .batch_size(batch_size)
                                                 .device(torch::kCPU)
                                                 .save_path((dir / name).string()));
      *printed = ::testing::internal::GetCapturedStdout();
      return encoder;
    } catch (...) {
      *printed = ::testing::internal::GetCapturedStdout();
      throw;
    }
  }

  // Thread count found by SetUp, put back by TearDown so that later tests in the process keep it.
  int threads = 1;
  fs::path dir;
  torch::Tensor data, labels;
};

TEST_F(PretrainSsm, WithoutValidationSavesTheFinalOrFreshWeights) {
  // Both counts stay below 10, the first epoch that validates, so no best state exists and the
  // accuracy remains 0.
  for (int64_t epochs : {0, 1}) {
    SCOPED_TRACE(epochs);
    std::string printed;
    FerrowinEncoder encoder = run(rows(0, 4), rows(4, 5), epochs, 512, &printed);
    const std::string path = (dir / "tamsored.pt").string();
    EXPECT_EQ(printed, "\n=== Pre-training SSM Encoder ===\n"
                       "    d_model=8  d_state=4  epochs=" + std::to_string(epochs) + "  batch_size=512\n"
                       "    Train pixels: 24  |  Val pixels: 6\n"
                       "\nSSM pre-trained | Best Val Acc: 0.0000 | Saved → " + path + "\n");
    // Only a validation leaves the encoder in evaluation mode, and none took place.
    EXPECT_TRUE(encoder->is_training());
    const StateDict saved = read_state_dict(path);
    expect_equal_states(saved, state_dict(*encoder));
    if (epochs == 0) {
      // Same seed, same first draws: this matches only while pretrain_ssm builds the encoder
      // before it uses the generator for anything else.
      torch::manual_seed(11);
      FerrowinEncoder fresh(kDModel, kDState);
      expect_equal_states(saved, state_dict(*fresh));
    }
  }
}

TEST_F(PretrainSsm, ValidatesEveryTenthEpochAndKeepsTheBestWeights) {
  // Validation on held-back pixels of classes 1 and 2; 13 training pixels in
  // batches of 4 end with a batch of one.
  const torch::Tensor all = rows(0, 4);
  // SetUp seeded the generator, so the split is the same each time: 13 pixels to train on and the
  // other 11 to validate, with no overlap.
  const torch::Tensor perm = torch::randperm(24);
  const torch::Tensor train = all.index_select(0, perm.slice(0, 0, 13));
  const torch::Tensor val = all.index_select(0, perm.slice(0, 13, 24));
  std::string printed;
  FerrowinEncoder encoder = run(train, val, 25, 4, &printed);

  const std::vector<std::string> progress = progress_lines(printed);
  ASSERT_EQ(progress.size(), 2u) << printed;
  // The epoch is padded to four characters. Group 2 is the accuracy, and the fixed rate at the end
  // means the scheduler has not cut it yet.
  const std::regex line(R"(  Epoch   (10|20) \| Loss: \d+\.\d{4} \| Val Acc: (\d\.\d{4}) \| LR: 1\.0e-03)");
  std::vector<double> accs;
  for (const std::string& p : progress) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(p, m, line)) << p;
    // Four decimals are enough to rank the two: with 11 validation pixels, accuracies differ by at
    // least 1/11, about 0.09, or not at all.
    accs.push_back(std::stod(m[2]));
  }
  const double best = std::max(accs[0], accs[1]);
  // At zero accuracy the final weights would be kept instead, and the comparisons below would no
  // longer test the choice of the best state.
  EXPECT_GT(best, 0.0);
  EXPECT_NE(printed.find(fmt::format("SSM pre-trained | Best Val Acc: {:.4f} | Saved → ", best)), std::string::npos);
  EXPECT_TRUE(encoder->is_training()) << "epochs 21-25 trained after the last validation";
  expect_equal_states(read_state_dict((dir / "tamsored.pt").string()), state_dict(*encoder));

  // The same seed replays the same epochs, so runs of 20 and 10 epochs give
  // the weights of those validations: 25 epochs must return one of them,
  // the better one (the earlier on a tie), never the epoch-25 weights.
  std::string printed_20, printed_10;
  FerrowinEncoder upto_20 = run(train, val, 20, 4, &printed_20, "upto20.pt");
  FerrowinEncoder upto_10 = run(train, val, 10, 4, &printed_10, "upto10.pt");
  // Equal lines, losses included, confirm that the shorter run followed the same path before its
  // weights serve as reference.
  EXPECT_EQ(progress_lines(printed_20), progress);
  EXPECT_FALSE(upto_20->is_training());
  // The 20-epoch run makes the same choice between the same two validations, so this holds
  // whichever of them won.
  expect_equal_states(state_dict(*encoder), state_dict(*upto_20));
  const torch::Tensor kept = state_dict(*encoder)["ssm.out_proj.0.weight"];
  // Tells which validation won: the weights must equal those of epoch 10 if its accuracy is at
  // least that of epoch 20, and must differ otherwise.
  EXPECT_EQ(torch::equal(kept, state_dict(*upto_10)["ssm.out_proj.0.weight"]), accs[0] >= accs[1]);
}

TEST_F(PretrainSsm, PlateauHalvesTheRateAndZeroAccuracyKeepsTheFinalWeights) {
  // Validation pixels are class 3 and the head has outputs 0-2 only: accuracy
  // stays 0, so the scheduler sees no gain after its first step and halves
  // the rate at the 22nd validation (epoch 220).
  std::string printed;
  // The batch size exceeds the 24 training pixels, so an epoch is a single step; 230 epochs give
  // 23 validations.
  FerrowinEncoder encoder = run(rows(0, 4), rows(4, 6), 230, 512, &printed, "tamsored.pt", 3);
  const std::vector<std::string> progress = progress_lines(printed);
  ASSERT_EQ(progress.size(), 23u);
  for (const std::string& p : progress) EXPECT_NE(p.find("| Val Acc: 0.0000 |"), std::string::npos) << p;
  // Index 20 is epoch 210, the last line at the old rate. The suffix "| LR: 1.0e-03" is 13
  // characters long.
  EXPECT_EQ(progress[20].substr(progress[20].size() - 13), "| LR: 1.0e-03");
  EXPECT_EQ(progress[21].substr(0, 12), "  Epoch  220");
  EXPECT_EQ(progress[21].substr(progress[21].size() - 13), "| LR: 5.0e-04");
  EXPECT_NE(printed.find("SSM pre-trained | Best Val Acc: 0.0000 |"), std::string::npos);
  EXPECT_FALSE(encoder->is_training()) << "230 is a multiple of 10";
  expect_equal_states(read_state_dict((dir / "tamsored.pt").string()), state_dict(*encoder));
}

TEST_F(PretrainSsm, WeightsFileHasTheEncoderKeysAndLoadsStrictly) {
  std::string printed;
  FerrowinEncoder encoder = run(rows(0, 4), rows(4, 5), 1, 512, &printed);
  const StateDict saved = read_state_dict((dir / "tamsored.pt").string());
  // Counts buffers as well as parameters, so adding or removing a layer in the encoder changes
  // this number.
  EXPECT_EQ(saved.size(), 50u);
  EXPECT_EQ(saved.keys(), state_dict(*encoder).keys());
  for (const auto& item : saved) {
    EXPECT_TRUE(item.value().device().is_cpu());
    // With every key under "ssm.", nothing of the classification head gets into the file.
    EXPECT_EQ(item.key().rfind("ssm.", 0), 0u) << item.key();
  }
  // This batch normalisation counter is an integer and must not come back from the file as a
  // float.
  EXPECT_EQ(saved["ssm.narrow_branch.1.num_batches_tracked"].scalar_type(), torch::kLong);
  FerrowinEncoder same(kDModel, kDState);
  EXPECT_NO_THROW(load_state_dict(*same, saved));
  // With d_model 16 instead of 8 the shapes no longer fit, and strict loading has to refuse the
  // file.
  FerrowinEncoder wider(2 * kDModel, kDState);
  EXPECT_THROW(load_state_dict(*wider, saved), ValueError);
}

TEST_F(PretrainSsm, EmptySplitsFailNamingTheSplitAndWriteNothing) {
  // Zero rows but still two columns, so that the split is empty without being malformed.
  const torch::Tensor none = torch::zeros({0, 2}, torch::kLong);
  struct Case {
    const char* name;
    torch::Tensor train, val;
    int64_t epochs;
    const char* message;  // null: the run completes
  };
  // An empty split is an error only once it is needed: training needs its split from epoch 1,
  // validation from epoch 10. Hence 10 epochs fail where 9 complete, and 0 epochs complete without
  // training pixels.
  const std::vector<Case> cases = {
      {"empty training split", none, rows(4, 5), 1, "training split"},
      {"empty validation split reaching a validation", rows(0, 4), none, 10, "validation split"},
      {"empty validation split never used", rows(0, 4), none, 9, nullptr},
      {"empty training split, no epoch", none, rows(4, 5), 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, and a file written by an earlier one would spoil the checks
    // on whether this case wrote any.
    fs::remove(dir / "tamsored.pt");
    std::string printed;
    if (c.message) {
      try {
        run(c.train, c.val, c.epochs, 512, &printed);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        // The message has to name the split at fault; an exception of another type is not caught
        // here and fails the test.
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
      EXPECT_FALSE(fs::exists(dir / "tamsored.pt"));
      // Also rules out a partial or temporary file under another name.
      EXPECT_TRUE(fs::is_empty(dir));
    } else {
      run(c.train, c.val, c.epochs, 512, &printed);
      EXPECT_TRUE(fs::exists(dir / "tamsored.pt"));
    }
  }
}

TEST(PretrainSsmSalinasA, ShortRunBeatsChance) {
  const testing::SceneFiles files = testing::salinas_a_files();
  // The scene files are optional: without them the test is skipped and the reason shown.
  if (!files.missing.empty()) GTEST_SKIP() << files.missing;
  const std::string& cube = files.data;
  const std::string& gt = files.gt;
  ::testing::internal::CaptureStdout();
  Lindquay train(cube, gt, "train");
  Lindquay val(cube, gt, "val");
  ::testing::internal::GetCapturedStdout();
  const fs::path path = fs::path(VELKOR_BUILD_DIR) / "test_tamsor_salinas.pt";
  // A small encoder for a few seconds of training; one thread keeps the run
  // reproducible (and quick on a busy machine).
  const int threads = torch::get_num_threads();
  // This test does not use the fixture, so it has to set and restore the thread count itself.
  torch::set_num_threads(1);
  torch::manual_seed(42);
  ::testing::internal::CaptureStdout();
  // 40 epochs validate at 10, 20, 30 and 40, and the best of the four is what the last line
  // reports.
  FerrowinEncoder encoder = pretrain_ssm(train.data, train.labels, train.train_coords, val.val_coords,
                                         SsmPretrainingOptions()
                                             .d_model(8)
                                             .d_state(4)
                                             .num_classes(train.num_classes)
                                             .epochs(40)
                                             .lr(3e-3)
                                             .batch_size(64)
                                             .device(torch::kCPU)
                                             .save_path(path.string()));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  torch::set_num_threads(threads);
  // Repeats the captured progress so that it still appears in the test log.
  std::cout << printed;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(Best Val Acc: (\d\.\d{4}))")));
  // Six classes: chance is 1/6 and the largest class holds 29% of the pixels.
  EXPECT_GT(std::stod(m[1]), 0.4);
  // The file must hold the very weights that were returned, here too after a run on real data.
  expect_equal_states(read_state_dict(path.string()), state_dict(*encoder));
  fs::remove(path);
}

}  // namespace
}  // namespace velkor
