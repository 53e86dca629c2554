// Node and tree training with real (small) networks: the pre-order walk and its
// ids, the records, the history file, seeding, the router lines, and a short
// run on the Salinas-A scene.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/mat_fixture.h"
#include "support/test_helpers.h"
#include "velkor/datasets/lindquay.h"
#include "velkor/models/marrowick.h"
#include "velkor/models_file.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/numpy_random.h"
#include "velkor/utils/weights_io.h"
#include "velkor/vuze/kestrune.h"

namespace velkor {
namespace {

using testing::read_file;
using testing::tree_node;

// Splits at '\n' and drops it but leaves any '\r' in place, so a history file with CRLF endings
// gives rows that still end in '\r'; the row checks below rely on that. A final newline adds no
// empty last element: "a\r\nb\r\n" gives two lines, "a\r" and "b\r".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Counts occurrences of piece anywhere in text, not just at line starts. The search resumes one
// character after each hit, so overlapping matches count: "aa" occurs twice in "aaa".
int64_t count_of(const std::string& text, const std::string& piece) {
  int64_t n = 0;
  for (size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1)) ++n;
  return n;
}

// Every forest state must load strictly into a Marrowick rebuilt from its record.
void expect_loadable(const TrainedModels& models) {
  for (const auto& node : models) {
    for (const ForestRecord& forest : node.value().forests) {
      // The network is built from the options stored in the record, not from the test's own
      // settings, so a record whose options and weights disagree fails on the next line.
      Marrowick rebuilt(forest.network);
      EXPECT_NO_THROW(load_state_dict(*rebuilt, forest.state_dict)) << node.key();
      for (const auto& item : forest.state_dict) EXPECT_TRUE(item.value().device().is_cpu());
    }
    // Leaves, and runs without a feature map, hold no router state, so the optional must be tested
    // before it is dereferenced.
    if (node.value().router_state) {
      for (const auto& item : *node.value().router_state) EXPECT_TRUE(item.value().device().is_cpu());
    }
  }
}

// A 32 x 32 scene of 5 classes in stripes; even labelled pixels train, odd ones validate.
class KestruneSmallScene : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so a test may change the coordinates or options
  // without affecting the others.
  void SetUp() override {
    const testing::SyntheticScene scene = testing::make_synthetic_scene(32, 32, 8, 5, 3);
    // The scene comes as rows x columns x bands and training takes bands first. permute only
    // changes the strides, so contiguous() is what lays the values out in the new order.
    data = scene.cube.permute({2, 0, 1}).to(torch::kFloat).contiguous();
    // One mean and one deviation over the whole cube, not per band, so the bands keep their
    // relative levels.
    data = (data - data.mean()) / data.std();
    labels = scene.labels.to(torch::kLong);
    // nonzero lists (row, column) pairs in row-major order and leaves out label 0. Taking every
    // second row from 0 and from 1 then gives two disjoint sets that together cover all labelled
    // pixels.
    const torch::Tensor coords = torch::nonzero(labels);
    train_coords = coords.index({torch::indexing::Slice(0, torch::indexing::None, 2)}).contiguous();
    val_coords = coords.index({torch::indexing::Slice(1, torch::indexing::None, 2)}).contiguous();
    // Baseline for the whole fixture. Tests copy it and override single settings; the networks
    // rebuilt by hand further down must repeat these sizes, or their weights will differ in shape.
    options.device(torch::kCPU).num_forests(1).ssm_d_model(4);
    options.network().num_filters(2).num_blocks(1).base_filters(4);
  }

  // Trains on the fixture's data with 5 as the total class count, which is the divisor of the node
  // epoch budgets. Standard output is captured throughout and handed over through output only when
  // training succeeds.
  TrainedModels run_tree(const TreeNode& tree, const NodeTrainingOptions& opts,
                         const std::optional<torch::Tensor>& fp_map, std::string* output = nullptr) {
    ::testing::internal::CaptureStdout();
    TrainedModels models;
    try {
      models = train_tree(tree, data, labels, 5, train_coords, val_coords, fp_map, opts);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      // GoogleTest allows one stdout capture at a time, so the capture is ended before the
      // exception moves on; otherwise the next CaptureStdout would abort the test program.
      throw;
    }
    const std::string text = ::testing::internal::GetCapturedStdout();
    if (output) *output = text;
    return models;
  }

  torch::Tensor data, labels, train_coords, val_coords;
  NodeTrainingOptions options;
};

// Ids grow by _L and _R from the root's id, and a node comes before its whole left subtree, then
// its right. A single-class child gets no record, but its sibling keeps its own suffix: in the
// last case [4] is skipped and [2, 5] is still n_R_R. A single-class root is recorded all the
// same.
TEST_F(KestruneSmallScene, TreeWalkIdsInPreOrder) {
  struct Case {
    const char* name;
    std::shared_ptr<TreeNode> tree;
    std::string node_id;
    std::vector<std::string> keys;
  } cases[] = {
      {"root leaf", tree_node({2}), "root", {"root"}},
      {"single-class left child", tree_node({1, 2, 3}, tree_node({1}), tree_node({2, 3})), "root",
       {"root", "root_R"}},
      {"seven nodes",
       tree_node({1, 2, 3, 4, 5}, tree_node({1, 2, 3}, tree_node({1, 2}), tree_node({3, 1})),
                 tree_node({4, 5, 2}, tree_node({4, 5}), tree_node({2, 5}))),
       "root",
       {"root", "root_L", "root_L_L", "root_L_R", "root_R", "root_R_L", "root_R_R"}},
      {"printed example",
       tree_node({1, 2, 3, 4, 5}, tree_node({1, 3}), tree_node({4, 2, 5}, tree_node({4}), tree_node({2, 5}))),
       "n", {"n", "n_L", "n_R", "n_R_R"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeTrainingOptions opts = options;
    // A base of 0 gives every node a budget of 0, so the walk is exercised without any training.
    opts.base_epochs(0).node_id(c.node_id);
    const TrainedModels models = run_tree(*c.tree, opts, std::nullopt);
    // The keys are compared as a vector, so this checks the visiting order as well as the set of
    // ids.
    EXPECT_EQ(models.keys(), c.keys);
    for (const auto& item : models) {
      EXPECT_FALSE(item.value().router_state.has_value());
      // The extra output is local class 0, the background: a node with classes 1, 2, 3 has 4
      // outputs.
      EXPECT_EQ(item.value().network.num_classes(), static_cast<int64_t>(item.value().node_classes.size()) + 1);
    }
  }
}

TEST_F(KestruneSmallScene, ZeroBudgetKeepsFreshNetwork) {
  NodeTrainingOptions opts = options;
  opts.base_epochs(0).num_forests(2);
  const auto tree = tree_node({3, 1, 4});
  seed_all_generators(7);  // whatever the caller's seed, forest i uses 42 + i
  const TrainedModels models = run_tree(*tree, opts, std::nullopt);
  const NodeResult& root = models["root"];
  ASSERT_EQ(root.forests.size(), 2u);
  EXPECT_EQ(root.node_classes, (std::vector<int64_t>{3, 1, 4}));
  // Local ids follow ascending class ids, not the node's own order: [3, 1, 4] maps 1 to 1, 3 to 2
  // and 4 to 3, while node_classes above keeps the order as given.
  EXPECT_EQ(root.forests[0].global_to_local, (ClassIdMap{{1, 1}, {3, 2}, {4, 3}}));
  EXPECT_EQ(root.forests[0].local_to_global, (ClassIdMap{{1, 1}, {2, 3}, {3, 4}}));
  for (int64_t i = 0; i < 2; ++i) {
    // Building the network right after seeding repeats the forest's initial draws. Any other
    // random call between the two lines would shift the stream and change the weights.
    seed_all_generators(42 + i);
    // 8 bands and 4 outputs, that is three classes plus background; the other sizes repeat the
    // fixture's options.
    Marrowick fresh(MarrowickOptions(8, 4).num_filters(2).num_blocks(1).base_filters(4));
    const StateDict expected = state_dict(*fresh);
    const StateDict& stored = root.forests[static_cast<size_t>(i)].state_dict;
    ASSERT_EQ(stored.keys(), expected.keys());
    for (const auto& item : expected) {
      EXPECT_TRUE(torch::equal(stored[item.key()], item.value())) << "forest " << i << " " << item.key();
      EXPECT_FALSE(stored[item.key()].is_same(item.value()));
    }
  }
}

TEST_F(KestruneSmallScene, TrainsNodesHistoryAndRouters) {
  const std::string out_dir = testing::make_temp_dir("kestrune_tree");
  NodeTrainingOptions opts = options;
  // Putting the start 7200 s in the past makes elapsed times read "2h ...", which sets them apart
  // from times measured from the real start of the run.
  opts.base_epochs(4).num_forests(2).val_interval(2).out_dir(out_dir).global_start(wall_clock_seconds() - 7200);
  const auto tree = tree_node({1, 2, 3, 4, 5}, tree_node({1}), tree_node({2, 3}));
  // One vector per pixel; its length of 4 matches the fixture's ssm_d_model.
  const torch::Tensor fp_map = torch::randn({32, 32, 4});
  std::string output;
  const TrainedModels models = run_tree(*tree, opts, fp_map, &output);

  ASSERT_EQ(models.keys(), (std::vector<std::string>{"root", "root_R"}));
  EXPECT_EQ(models["root"].forests.size(), 2u);
  EXPECT_EQ(models["root_R"].forests.size(), 2u);  // two classes: min(num_forests, leaf_forests)
  EXPECT_TRUE(models["root"].router_state.has_value());
  EXPECT_FALSE(models["root_R"].router_state.has_value());  // a leaf
  EXPECT_EQ(models["root"].d_model, 4);
  expect_loadable(models);

  // root: budget 4 (all classes), validations at 2 and 4; root_R: budget
  // max(trunc(4 * 2 / 5), 2) = 2, one validation; one header for the run.
  const std::vector<std::string> rows = lines_of(read_file(out_dir + "/training_history.csv"));
  // The header, two forests with two validations each for root, and two forests with one each for
  // root_R: 1 + 4 + 2 = 7.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], "node_id,forest_idx,epoch,loss,val_loss,OA,mIoU,Dice,Precision,Recall,AA,kappa\r");
  // Forest numbers in the file start at 1. All rows of one forest come before the next forest's,
  // and root is finished before root_R begins.
  const char* prefixes[] = {"root,1,2,", "root,1,4,", "root,2,2,", "root,2,4,", "root_R,1,2,", "root_R,2,2,"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(rows[i + 1].rfind(prefixes[i], 0), 0u) << rows[i + 1];
    EXPECT_EQ(rows[i + 1].back(), '\r');
  }

  // The elapsed time of every forest counts from the given global start.
  EXPECT_EQ(count_of(output, "2h "), 4);
  EXPECT_EQ(count_of(output, "  Training RARO router for node 'root' ...\n"), 1);
  EXPECT_EQ(count_of(output, "  Router trained.\n"), 1);
  // Together with the exact line counted above, this shows that root is the only node for which a
  // router was announced.
  EXPECT_EQ(count_of(output, "Training RARO router"), 1);
  EXPECT_EQ(count_of(output, "Early stops: 0/2"), 2);
  // The search is case-sensitive: the router line says "node" in lower case and cannot satisfy the
  // first find. If "Node 'root'" were absent, npos would make the comparison fail.
  EXPECT_LT(output.find("Node 'root'"), output.find("Training RARO router"));

  // A second run appends below the first, with no new header.
  NodeTrainingOptions again = opts;
  // The root holds all 5 classes, so its budget is the full 1 epoch. The interval of 2 is never
  // reached, yet the last epoch is validated anyway, giving one row per forest.
  again.base_epochs(1);
  run_tree(*tree_node({1, 2, 3, 4, 5}), again, std::nullopt);
  const std::vector<std::string> more = lines_of(read_file(out_dir + "/training_history.csv"));
  ASSERT_EQ(more.size(), 9u);  // 2 forests of one validation each
  // Index 7 is the first line after the earlier seven; finding a data row there shows that no
  // second header was written.
  EXPECT_EQ(more[7].rfind("root,1,1,", 0), 0u);
}

TEST_F(KestruneSmallScene, RouterSkippedWithTooFewPixels) {
  NodeTrainingOptions opts = options;
  opts.base_epochs(0);
  const auto tree = tree_node({1, 2, 3, 4, 5}, tree_node({1}), tree_node({2, 3, 4, 5}));
  // Leaves three training pixels for the whole scene. A feature map is still passed below, so the
  // skip comes from the pixel count and not from a missing map.
  train_coords = train_coords.slice(0, 0, 3);
  std::string output;
  const TrainedModels models = run_tree(*tree, opts, torch::randn({32, 32, 4}), &output);
  EXPECT_FALSE(models["root"].router_state.has_value());
  // Both messages are searched as one string, so they must follow each other directly, with a line
  // break before the first.
  EXPECT_EQ(count_of(output, "\n  Training RARO router for node 'root' ...\n  Router skipped (too few pixels).\n"), 1);
  EXPECT_EQ(count_of(output, "Training RARO router"), 1);  // root_R is a leaf
}

TEST_F(KestruneSmallScene, SameSeedsSameForests) {
  NodeTrainingOptions opts = options;
  opts.base_epochs(2).val_interval(1);
  const auto tree = tree_node({1, 2, 3, 4, 5});
  // The two runs start from different caller seeds on purpose. Equal weights after two trained
  // epochs mean that nothing in the result depends on random state from before the forest's own
  // seeding.
  seed_all_generators(1);
  const TrainedModels first = run_tree(*tree, opts, std::nullopt);
  seed_all_generators(2);
  const TrainedModels second = run_tree(*tree, opts, std::nullopt);
  const StateDict& a = first["root"].forests[0].state_dict;
  const StateDict& b = second["root"].forests[0].state_dict;
  ASSERT_EQ(a.keys(), b.keys());
  for (const auto& item : a) EXPECT_TRUE(torch::equal(item.value(), b[item.key()])) << item.key();
}

// After a forest the random stream is where PyTorch's would be: the forest's
// seed, the network's initial weights, then per epoch one loader draw and the
// dropout masks of the training pass, and one loader draw per validation.
TEST_F(KestruneSmallScene, RandomStreamAdvancesLikeLoaderPasses) {
  NodeTrainingOptions opts = options;
  opts.base_epochs(5).val_interval(2);
  const std::vector<int64_t> classes = {1, 2, 3, 4, 5};
  const auto tree = tree_node(classes);
  run_tree(*tree, opts, std::nullopt);
  // Must come straight after the run: these four numbers mark where the run left the global CPU
  // generator, and any draw in between would move it.
  const torch::Tensor after_run = torch::rand({4});

  const int64_t epochs = get_node_epochs(5, classes, 5);
  ASSERT_GE(epochs, 3);  // at least one validation before the last epoch
  // 42 is the seed of the first forest, the only one here. From this point the test repeats just
  // the draws of a run, without loss, gradients or optimizer, since only the position in the
  // stream matters.
  seed_all_generators(42);
  Marrowick network(MarrowickOptions(8, 6).num_filters(2).num_blocks(1).base_filters(4));
  const torch::Tensor cube = torch::ones({1, 8, 32, 32});  // dropout draws depend on shapes only
  for (int64_t epoch = 1; epoch <= epochs; ++epoch) {
    draw_loader_seed();
    // Dropout draws masks only in training mode. Validation runs without dropout, so its forward
    // pass can be left out below and only its loader draw is repeated.
    network->train();
    network->forward(cube);
    // With 5 epochs this holds at 2, 4 and 5, so the replay makes eight loader draws in all: five
    // for training and three for validation.
    if (epoch % 2 == 0 || epoch == epochs) draw_loader_seed();
  }
  EXPECT_TRUE(torch::equal(after_run, torch::rand({4})));
}

TEST_F(KestruneSmallScene, RefusesRuntimeInvalidSettings) {
  const auto tree = tree_node({1, 2, 3});
  struct Case {
    const char* name;
    NodeTrainingOptions opts;
  } cases[] = {
      {"val_interval 0", NodeTrainingOptions(options).val_interval(0)},
      {"negative forests", NodeTrainingOptions(options).num_forests(-1)},
      {"negative leaf forests", NodeTrainingOptions(options).leaf_forests(-2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    // Calls train_tree directly because run_tree throws the captured text away on an exception,
    // and here that text must be shown to be empty.
    EXPECT_THROW(train_tree(*tree, data, labels, 5, train_coords, val_coords, std::nullopt, c.opts),
                 ValueError);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // refused before any node is trained
  }
  ::testing::internal::CaptureStdout();
  // The loss name is tested through train_node. Its captured output is dropped without a
  // comparison, so nothing is asserted about what was printed before the refusal.
  EXPECT_THROW(train_node(*tree, data, labels, 5, train_coords, val_coords, std::nullopt,
                          NodeTrainingOptions(options).loss_type("dice2")),
               ValueError);
  ::testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// Salinas-A: a short run of a four-node tree on the real scene.

TEST(KestruneSalinas, RecordHistoryAndReload) {
  const testing::SceneFiles scene = testing::salinas_a_files();
  // GTEST_SKIP returns from the test body, so the dataset objects below are built only when the
  // scene files are present.
  if (!scene.missing.empty()) GTEST_SKIP() << scene.missing;
  const std::string& data_path = scene.data;
  const std::string& gt_path = scene.gt;
  ::testing::internal::CaptureStdout();
  Lindquay train(data_path, gt_path, "train");
  // Only the validation coordinates are taken from this object; the cube, labels and training
  // coordinates come from the train one.
  Lindquay val(data_path, gt_path, "val");
  ::testing::internal::GetCapturedStdout();

  // root 1..6; left [1, 3] is a leaf; right [2, 4, 5, 6] splits into [4]
  // (single class, skipped) and the leaf [2, 5, 6].
  const auto tree =
      tree_node({1, 2, 3, 4, 5, 6}, tree_node({1, 3}),
                tree_node({2, 4, 5, 6}, tree_node({4}), tree_node({2, 5, 6})));
  const std::string out_dir = testing::make_temp_dir("kestrune_salinas");
  NodeTrainingOptions opts;
  // Small networks keep the test short.
  opts.device(torch::kCPU).base_epochs(2).num_forests(1).val_interval(20).ssm_d_model(8).out_dir(out_dir);
  opts.network().num_filters(2).num_blocks(1).base_filters(8);
  // Rows and columns come from the label map, and the last dimension must follow the ssm_d_model
  // of 8 set above.
  const torch::Tensor fp_map = torch::randn({train.labels.size(0), train.labels.size(1), 8});

  ::testing::internal::CaptureStdout();
  // num_classes also counts label 0, so one is taken off to get the 6 real classes that the epoch
  // budgets are divided by.
  const TrainedModels models = train_tree(*tree, train.data, train.labels, train.num_classes - 1,
                                          train.train_coords, val.val_coords, fp_map, opts);
  const std::string output = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(models.keys(), (std::vector<std::string>{"root", "root_L", "root_R", "root_R_R"}));
  EXPECT_EQ(models["root"].network.num_bands(), 204);
  EXPECT_EQ(models["root"].network.num_classes(), 7);
  EXPECT_EQ(models["root_R"].forests[0].local_to_global, (ClassIdMap{{1, 2}, {2, 4}, {3, 5}, {4, 6}}));
  EXPECT_TRUE(models["root"].router_state.has_value());
  // A single-class child does not turn its parent into a leaf: root_R still needs a router to
  // choose between [4] and [2, 5, 6].
  EXPECT_TRUE(models["root_R"].router_state.has_value());
  EXPECT_FALSE(models["root_L"].router_state.has_value());
  EXPECT_EQ(count_of(output, "  Router trained.\n"), 2);
  expect_loadable(models);

  // Budgets: root 2 epochs, every other node max(trunc(2n/6), 1) = 1; one
  // validation per forest, at its last epoch.
  const std::vector<std::string> rows = lines_of(read_file(out_dir + "/training_history.csv"));
  // The header plus one row for each of the four trained nodes. For root_L the formula gives
  // trunc(4/6) = 0, which is raised to 1, so it has a row too.
  ASSERT_EQ(rows.size(), 5u);
  const char* prefixes[] = {"root,1,2,", "root_L,1,1,", "root_R,1,1,", "root_R_R,1,1,"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rows[i + 1].rfind(prefixes[i], 0), 0u) << rows[i + 1];

  // The record survives the models file unchanged.
  const std::string path = out_dir + "/models.pkl";
  c10::impl::GenericDict file = new_record();
  file.insert("trained_models", trained_models_to_ivalue(models));
  write_record(file, path);
  // The reloaded models are built from what was read back from disk, so the comparisons below
  // cover both the conversion and the file format.
  const TrainedModels back = trained_models_from_ivalue(read_record(path).toGenericDict().at("trained_models"));
  ASSERT_EQ(back.keys(), models.keys());
  expect_loadable(back);
  for (const auto& item : models) {
    const StateDict& a = item.value().forests[0].state_dict;
    const StateDict& b = back[item.key()].forests[0].state_dict;
    // Stops here if the key lists differ, since the loop below looks up each key of a in b. The
    // tensors are then compared exactly, with no tolerance, because saving must not alter a value.
    ASSERT_EQ(a.keys(), b.keys());
    for (const auto& t : a) EXPECT_TRUE(torch::equal(t.value(), b[t.key()])) << t.key();
  }
}

}  // namespace
}  // namespace velkor
