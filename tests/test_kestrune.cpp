// Node training pieces that need no trained network: node datasets, epoch
// budgets, the node scorer, text helpers, the forest schedule and the history
// file.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/mat_fixture.h"
#include "support/test_helpers.h"
#include "velkor/utils/display.h"
#include "velkor/utils/errors.h"
#include "velkor/vuze/kestrune.h"

namespace velkor {
namespace {

using testing::logits_for;
using testing::read_file;

int64_t count_prefixed(const std::vector<std::string>& lines, const std::string& prefix) {
  int64_t n = 0;
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------
// NodeDataset

// 3 x 4 label map with classes 3, 7, 12, one unlabelled pixel and a class 5
// that belongs to no node below.
torch::Tensor small_labels() {
  return torch::tensor({{3, 7, 12, 0}, {5, 3, 7, 12}, {12, 12, 3, 5}}, torch::kLong);
}

TEST(KestruneNodeDataset, MapsMaskAndCounts) {
  const torch::Tensor data = torch::rand({2, 3, 4});
  const torch::Tensor coords =
      torch::tensor({{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {2, 0}, {2, 0}}, torch::kLong);
  NodeDataset ds(data, small_labels(), {12, 3, 7}, coords);

  EXPECT_EQ(ds.global_to_local, (ClassIdMap{{3, 1}, {7, 2}, {12, 3}}));
  EXPECT_EQ(ds.local_to_global, (ClassIdMap{{1, 3}, {2, 7}, {3, 12}}));
  EXPECT_EQ(ds.num_classes, 4);
  // (0,3) is unlabelled and (1,0) holds class 5: both stay 0; (2,0) is listed
  // twice and counted once.
  const torch::Tensor expected =
      torch::tensor({{1, 2, 3, 0}, {0, 0, 0, 0}, {3, 0, 0, 0}}, torch::kLong);
  EXPECT_TRUE(torch::equal(ds.split_mask, expected));
  EXPECT_EQ(ds.num_pixels, 4);
  // The cube is shared, not copied; every item is the same pair.
  EXPECT_TRUE(ds.data.is_same(data));
  EXPECT_EQ(*ds.size(), 1u);
  for (size_t index : {0u, 5u}) {
    auto item = ds.get(index);
    EXPECT_TRUE(item.data.is_same(data));
    EXPECT_TRUE(item.target.is_same(ds.split_mask));
  }
}

TEST(KestruneNodeDataset, EmptyCases) {
  const torch::Tensor data = torch::rand({2, 3, 4});
  const torch::Tensor coords = torch::tensor({{0, 0}, {1, 1}}, torch::kLong);
  // No class of the node in the split.
  NodeDataset absent(data, small_labels(), {7, 12}, coords);
  EXPECT_EQ(absent.num_pixels, 0);
  EXPECT_EQ(absent.split_mask.sum().item<int64_t>(), 0);
  // No class at all.
  NodeDataset none(data, small_labels(), {}, coords);
  EXPECT_TRUE(none.global_to_local.empty());
  EXPECT_TRUE(none.local_to_global.empty());
  EXPECT_EQ(none.num_classes, 1);
  EXPECT_EQ(none.num_pixels, 0);
  // No coordinate.
  NodeDataset no_pixels(data, small_labels(), {3}, torch::zeros({0, 2}, torch::kLong));
  EXPECT_EQ(no_pixels.num_pixels, 0);
}

TEST(KestruneNodeDataset, RefusesBadShapes) {
  const torch::Tensor data = torch::rand({2, 3, 4});
  const torch::Tensor coords = torch::tensor({{0, 0}}, torch::kLong);
  EXPECT_THROW(NodeDataset(data, torch::zeros({1, 3, 4}, torch::kLong), {3}, coords), ValueError);
  EXPECT_THROW(NodeDataset(data, small_labels(), {3}, torch::tensor({{0, 0, 1}}, torch::kLong)),
               ValueError);
  EXPECT_ANY_THROW(NodeDataset(data, small_labels(), {3}, torch::tensor({{3, 0}}, torch::kLong)));
}

// ---------------------------------------------------------------------------
// Epoch budget and forest count

TEST(KestruneBudget, EpochTable) {
  struct Case {
    int64_t base, classes, total, expected;
  } cases[] = {
      {300, 16, 16, 300}, {300, 10, 16, 187}, {300, 8, 16, 150}, {300, 2, 16, 150},
      {300, 3, 16, 150},  {301, 2, 16, 150},  {1, 3, 16, 0},     {1, 15, 16, 0},
      {1, 16, 16, 1},     {0, 3, 6, 0},       {400, 6, 6, 400},  {400, 5, 6, 333},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> classes(static_cast<size_t>(c.classes));
    EXPECT_EQ(get_node_epochs(c.base, classes, c.total), c.expected)
        << c.base << " epochs, " << c.classes << "/" << c.total << " classes";
  }
  EXPECT_THROW(get_node_epochs(300, {1, 2}, 0), ValueError);
}

TEST(KestruneBudget, ForestCount) {
  struct Case {
    int64_t classes, num_forests, leaf_forests, expected;
  } cases[] = {{2, 5, 3, 3}, {2, 2, 3, 2}, {3, 5, 3, 5}, {3, 5, 8, 5},
               {2, 5, 8, 5}, {1, 5, 3, 3}, {16, 0, 3, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(node_forest_count(c.classes, c.num_forests, c.leaf_forests), c.expected)
        << c.classes << " classes";
  }
}

// ---------------------------------------------------------------------------
// Node scorer

torch::Tensor target_for(const std::vector<int64_t>& labels) {
  return torch::tensor(labels, torch::kLong).reshape({1, 1, -1});
}

TEST(KestruneNodeMetrics, WorkedExample) {
  // Labelled (1, 1, 2, 2) predicted (1, 2, 2, 0); an unlabelled pixel predicted 1.
  const NodeMetrics m = compute_node_metrics(logits_for({1, 2, 2, 0, 1}, 3),
                                             target_for({1, 1, 2, 2, 0}), 3);
  EXPECT_NEAR(m.oa, 0.5, 1e-12);
  EXPECT_NEAR(m.miou, (0.5 + 1.0 / 3) / 2, 1e-9);
  EXPECT_NEAR(m.dice, (2.0 / 3 + 0.5) / 2, 1e-8);
  EXPECT_NEAR(m.precision, 0.75, 1e-8);
  EXPECT_NEAR(m.recall, 0.5, 1e-8);
  EXPECT_NEAR(m.aa, 0.5, 1e-12);
  EXPECT_NEAR(m.kappa, (0.5 - 0.375) / (0.625 + 1e-10), 1e-12);
  EXPECT_EQ(format_metric(m.kappa), "0.2000");
}

TEST(KestruneNodeMetrics, EdgeCases) {
  // No labelled pixel: seven zeros whatever is predicted.
  NodeMetrics m = compute_node_metrics(logits_for({1, 2}, 3), target_for({0, 0}), 3);
  for (double v : {m.oa, m.miou, m.dice, m.precision, m.recall, m.aa, m.kappa}) EXPECT_EQ(v, 0.0);

  // All correct, one class: kappa falls to 0 (pe = 1).
  m = compute_node_metrics(logits_for({2, 2}, 3), target_for({2, 2}), 3);
  EXPECT_EQ(m.oa, 1.0);
  EXPECT_EQ(m.miou, 1.0);
  EXPECT_EQ(m.aa, 1.0);
  EXPECT_LT(m.dice, 1.0);
  EXPECT_NEAR(m.dice, 1.0, 1e-8);
  EXPECT_EQ(m.kappa, 0.0);

  // Everything predicted as background.
  m = compute_node_metrics(logits_for({0, 0, 0}, 3), target_for({1, 2, 2}), 3);
  for (double v : {m.oa, m.miou, m.dice, m.precision, m.recall, m.aa, m.kappa}) EXPECT_EQ(v, 0.0);

  // A class predicted but never labelled enters mIoU with 0, not AA.
  m = compute_node_metrics(logits_for({1, 2}, 3), target_for({1, 1}), 3);
  EXPECT_NEAR(m.miou, 0.25, 1e-12);  // class 1: 1/2, class 2: 0
  EXPECT_NEAR(m.aa, 0.5, 1e-12);

  // No class scored: only OA and kappa.
  m = compute_node_metrics(logits_for({1, 0}, 3), target_for({1, 2}), 1);
  EXPECT_EQ(m.oa, 0.5);
  EXPECT_EQ(m.miou, 0.0);
  EXPECT_EQ(m.aa, 0.0);
  EXPECT_NEAR(m.kappa, 0.5 / (1 + 1e-10), 1e-15);

  // A label above the scored classes counts in OA only.
  m = compute_node_metrics(logits_for({1, 1}, 3), target_for({1, 7}), 3);
  EXPECT_EQ(m.oa, 0.5);
  EXPECT_NEAR(m.miou, 0.5, 1e-12);  // class 1: tp 1, fp 1
  EXPECT_EQ(m.aa, 1.0);

  // Mismatched shapes are the tensor library's error.
  EXPECT_ANY_THROW(compute_node_metrics(logits_for({1, 1}, 3), target_for({1, 1, 1}), 3));
}

// ---------------------------------------------------------------------------
// Text helpers

TEST(KestruneText, ElapsedAndColours) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{3725.9, "1h 2m 5s"}, {3600, "1h 0m 0s"}, {125, "2m 5s"}, {59.99, "59s"}, {0, "0s"}};
  for (const Case& c : cases) EXPECT_EQ(format_elapsed(c.seconds), c.text) << c.seconds;

  // _elapsed_str reads the clock itself: however long the call is delayed,
  // its text must be that of some time between 125.5 s and 125.5 s plus the
  // delay measured around it.
  const double before = wall_clock_seconds();
  const std::string text = _elapsed_str(before - 125.5);
  const double delay = wall_clock_seconds() - before;
  std::vector<std::string> possible;
  for (int64_t s = 125; s <= static_cast<int64_t>(125.5 + delay); ++s) possible.push_back(format_elapsed(s));
  EXPECT_THAT(possible, ::testing::Contains(text)) << "delay " << delay << " s";

  EXPECT_EQ(_colorize_metric("mIoU", 0.9), GREEN + "mIoU 0.9000" + RESET);
  EXPECT_EQ(_colorize_metric("OA", 0.7), YELLOW + "OA 0.7000" + RESET);
  EXPECT_EQ(_colorize_metric("AA", 0.5), RED + "AA 0.5000" + RESET);
}

TEST(KestruneText, Summary) {
  const std::string text = format_node_summary("root_L", {0.70, 0.50, 0.40}, 1, 3, "2m 5s");
  const std::string expected =
      "\n  " + BOLD + "Node 'root_L'" + RESET + " — 3 forests trained in 2m 5s\n" +
      "  mIoU  " + GREEN + "0.7000" + RESET + "  " + YELLOW + "0.5000" + RESET + "  " + RED +
      "0.4000" + RESET + "   " + GRAY + "mean 0.5333 ± 0.1247" + RESET + "\n" + "  " + GREEN +
      "Best" + RESET + ": Forest 1 (0.7000)  " + RED + "Worst" + RESET + ": Forest 3 (0.4000)  " +
      GRAY + "Early stops: 1/3" + RESET + "\n\n";
  EXPECT_EQ(text, expected);

  const std::string single = format_node_summary("root", {0.65}, 0, 1, "1s");
  EXPECT_NE(single.find("mean 0.6500 ± 0.0000"), std::string::npos);
  EXPECT_NE(single.find("Forest 1 (0.6500)  " + RED + "Worst" + RESET + ": Forest 1"),
            std::string::npos);

  // Ties: the first best and the first worst.
  const std::string ties = format_node_summary("root", {0.3, 0.8, 0.3, 0.8}, 0, 4, "1s");
  EXPECT_NE(ties.find("Best" + RESET + ": Forest 2 (0.8000)"), std::string::npos);
  EXPECT_NE(ties.find("Worst" + RESET + ": Forest 1 (0.3000)"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Forest schedule

// Scripted forest: validation mIoUs by epoch (0.0 where not given), every call logged.
class ScriptedForest : public ForestSteps {
 public:
  explicit ScriptedForest(std::map<int64_t, double> mious) : mious_(std::move(mious)) {}

  void set_learning_rate(double lr) override {
    lrs.push_back(lr);
    log.push_back("lr");
  }
  double train_step(int64_t epoch) override {
    trained.push_back(epoch);
    log.push_back("train " + std::to_string(epoch));
    return 1.0 / static_cast<double>(epoch);
  }
  void step_scheduler(double loss) override {
    scheduler_steps.push_back(trained.back());
    EXPECT_EQ(loss, 1.0 / static_cast<double>(trained.back()));
    log.push_back("scheduler");
  }
  ValidationResult validate(int64_t epoch) override {
    validated.push_back(epoch);
    log.push_back("validate " + std::to_string(epoch));
    ValidationResult result;
    auto it = mious_.find(epoch);
    result.metrics.miou = it == mious_.end() ? 0.0 : it->second;
    result.metrics.oa = static_cast<double>(epoch);  // marks the validation
    return result;
  }
  void keep_best_state() override { log.push_back("best " + std::to_string(trained.back())); }
  void show_progress(int64_t epoch, double, const ValidationResult* validation) override {
    log.push_back((validation ? "progress+ " : "progress ") + std::to_string(epoch));
  }
  void write_history_row(int64_t epoch, double, const ValidationResult&) override {
    log.push_back("history " + std::to_string(epoch));
  }
  void announce_early_stop(const std::string& message) override { log.push_back(message); }

  std::vector<std::string> log;
  std::vector<double> lrs;
  std::vector<int64_t> trained, scheduler_steps, validated;

 private:
  std::map<int64_t, double> mious_;
};

ForestSchedule schedule_of(int64_t epochs, int64_t warmup = 0) {
  ForestSchedule s;
  s.epochs = epochs;
  s.lr = 1e-4;
  s.warmup_epochs = warmup;
  s.val_interval = 20;
  s.patience = 50;
  s.min_epochs = 40;
  return s;
}

TEST(KestruneSchedule, ValidationEpochsAndStops) {
  std::map<int64_t, double> rising;
  for (int64_t e = 20; e <= 150; e += 10) rising[e] = 0.1 + 0.005 * static_cast<double>(e);
  const std::string stalled = "  ⚡ Early stop: no improvement for 50 epochs at epoch 80";
  struct Case {
    const char* name;
    int64_t epochs;
    std::map<int64_t, double> mious;
    std::vector<int64_t> validations;
    std::string stop_message;  // empty: no early stop
    int64_t best_epoch;
    int64_t counter;
  } cases[] = {
      {"budget 150", 150, rising, {20, 40, 60, 80, 100, 120, 140, 150}, "", 150, 0},
      {"budget 15", 15, {{15, 0.3}}, {15}, "", 15, 0},
      {"patience", 300, {{20, 0.5}, {40, 0.5}, {60, 0.4}, {80, 0.2}}, {20, 40, 60, 80}, stalled,
       20, 60},
      {"near perfect", 300, {{20, 0.995}, {40, 0.995}}, {20, 40},
       "  ⚡ Early stop: mIoU ≥ 0.99 at epoch 40", 20, 20},
      {"never above 0", 30, {}, {20, 30}, "", 0, 40},
      // The last epoch adds a whole interval to the counter too.
      {"stall at last epoch", 45, {}, {20, 40, 45},
       "  ⚡ Early stop: no improvement for 50 epochs at epoch 45", 0, 60},
      {"budget 0", 0, {}, {}, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedForest forest(c.mious);
    const ForestOutcome outcome = run_forest_schedule(schedule_of(c.epochs), forest);
    EXPECT_EQ(forest.validated, c.validations);
    EXPECT_EQ(outcome.best_epoch, c.best_epoch);
    EXPECT_EQ(outcome.best_oa, static_cast<double>(c.best_epoch));
    EXPECT_EQ(outcome.has_best_state, c.best_epoch > 0);
    EXPECT_EQ(outcome.epochs_without_improvement, c.counter);
    EXPECT_EQ(outcome.stopped_early, !c.stop_message.empty());
    const int64_t last = c.validations.empty() ? 0 : c.validations.back();
    EXPECT_EQ(outcome.last_epoch, last);
    if (c.stop_message.empty()) {
      // Every epoch was trained and the last one ends on a validation line.
      EXPECT_EQ(static_cast<int64_t>(forest.trained.size()), c.epochs);
      if (c.epochs > 0) {
        EXPECT_EQ(forest.log.back(), "history " + std::to_string(c.epochs));
      } else {
        EXPECT_TRUE(forest.log.empty());
      }
    } else {
      EXPECT_EQ(forest.log.back(), c.stop_message);
    }
    EXPECT_EQ(count_prefixed(forest.log, "history"), static_cast<int64_t>(c.validations.size()));
  }
}

TEST(KestruneSchedule, OrderOfEffects) {
  ForestSchedule s = schedule_of(60);
  s.min_epochs = 0;
  s.patience = 20;
  ScriptedForest forest({{20, 0.5}, {40, 0.5}});
  run_forest_schedule(s, forest);
  std::vector<std::string> tail(forest.log.end() - 5, forest.log.end());
  // 40 ties with 20: no improvement, the counter reaches the patience at once.
  EXPECT_EQ(tail, (std::vector<std::string>{"scheduler", "validate 40", "progress+ 40", "history 40",
                                            "  ⚡ Early stop: no improvement for 20 epochs at epoch 40"}));
  std::vector<std::string> around20(forest.log.begin() + 3 * 19, forest.log.begin() + 3 * 19 + 7);
  EXPECT_EQ(around20, (std::vector<std::string>{"train 20", "scheduler", "validate 20", "best 20",
                                                "progress+ 20", "history 20", "train 21"}));
  EXPECT_EQ(forest.log[2], "progress 1");
}

TEST(KestruneSchedule, WarmupRates) {
  ScriptedForest forest({});
  run_forest_schedule(schedule_of(8, 5), forest);
  ASSERT_EQ(forest.lrs.size(), 5u);
  const double expected[] = {2e-5, 4e-5, 6e-5, 8e-5, 1e-4};
  for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(forest.lrs[i], expected[i], 1e-18);
  EXPECT_EQ(forest.lrs[4], 1e-4);
  EXPECT_EQ(forest.scheduler_steps, (std::vector<int64_t>{6, 7, 8}));
  EXPECT_EQ(forest.log[0], "lr");  // the rate is set before the step

  // Warm-up longer than the budget: never stepped, the last epoch at lr * 3/5.
  ScriptedForest short_forest({});
  run_forest_schedule(schedule_of(3, 5), short_forest);
  EXPECT_TRUE(short_forest.scheduler_steps.empty());
  EXPECT_EQ(short_forest.lrs.back(), 1e-4 * (3.0 / 5.0));

  // No warm-up: the rate is never touched and the scheduler steps every epoch.
  ScriptedForest plain({});
  run_forest_schedule(schedule_of(3), plain);
  EXPECT_TRUE(plain.lrs.empty());
  EXPECT_EQ(plain.scheduler_steps, (std::vector<int64_t>{1, 2, 3}));
}

TEST(KestruneSchedule, RefusesNonPositiveInterval) {
  for (int64_t interval : {0, -20}) {
    ForestSchedule s = schedule_of(10);
    s.val_interval = interval;
    ScriptedForest forest({});
    EXPECT_THROW(run_forest_schedule(s, forest), ValueError);
    EXPECT_TRUE(forest.log.empty());
  }
}

// ---------------------------------------------------------------------------
// Training history

ValidationResult validation_of(double miou) {
  ValidationResult v;
  v.loss = 0.25;
  v.metrics = {1.0, miou, 0.5, 0.5, 0.5, 0.5, -0.125};
  return v;
}

TEST(KestruneHistory, HeaderOnceRowsAppended) {
  const std::string dir = testing::make_temp_dir("kestrune_history");
  const std::string path = dir + "/training_history.csv";
  const std::string header =
      "node_id,forest_idx,epoch,loss,val_loss,OA,mIoU,Dice,Precision,Recall,AA,kappa\r\n";

  // Two nodes into a new file: one header at the top.
  bool root_written = false;
  append_history_row(path, root_written, "root", 1, 20, 1.0 / 3.0, validation_of(0.5));
  append_history_row(path, root_written, "root", 1, 25, 2.0, validation_of(0.75));
  EXPECT_TRUE(root_written);
  bool child_written = false;
  append_history_row(path, child_written, "root_L", 1, 10, std::nan(""),
                     validation_of(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(child_written);
  EXPECT_EQ(read_file(path),
            header +
                "root,1,20,0.333333,0.250000,1.000000,0.500000,0.500000,0.500000,0.500000,"
                "0.500000,-0.125000\r\n"
                "root,1,25,2.000000,0.250000,1.000000,0.750000,0.500000,0.500000,0.500000,"
                "0.500000,-0.125000\r\n"
                "root_L,1,10,nan,0.250000,1.000000,inf,0.500000,0.500000,0.500000,0.500000,"
                "-0.125000\r\n");

  // A file left by an earlier run is continued without a header.
  const std::string old_path = dir + "/old.csv";
  { std::ofstream(old_path, std::ios::binary) << "earlier\r\n"; }
  bool written = false;
  append_history_row(old_path, written, "root", 2, 5, 0.0, validation_of(0.0));
  // A node id that needs it is quoted as the CSV writer quotes.
  append_history_row(old_path, written, "a,\"b\"", 1, 5, 0.0, validation_of(0.0));
  EXPECT_EQ(read_file(old_path),
            "earlier\r\nroot,2,5,0.000000,0.250000,1.000000,0.000000,0.500000,0.500000,0.500000,"
            "0.500000,-0.125000\r\n"
            "\"a,\"\"b\"\"\",1,5,0.000000,0.250000,1.000000,0.000000,0.500000,0.500000,0.500000,"
            "0.500000,-0.125000\r\n");

  // The file disappears mid-node: it is recreated without a second header.
  std::filesystem::remove(path);
  append_history_row(path, root_written, "root", 2, 20, 0.0, validation_of(0.0));
  EXPECT_EQ(read_file(path).rfind("root,2,20,", 0), 0u);

  EXPECT_THROW(append_history_row(dir + "/missing/training_history.csv", written, "root", 1, 1, 0.0,
                                  validation_of(0.0)),
               FileNotFoundError);
}

}  // namespace
}  // namespace velkor
