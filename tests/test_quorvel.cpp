// Routing head: its two input paths and stored keys, and its training on a
// node's pixels (pixel selection, weighting, evaluation schedule, best state).

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "velkor/utils/errors.h"
#include "velkor/utils/weights_io.h"
#include "velkor/vuze/orthane.h"
#include "velkor/vuze/quorvel.h"

namespace velkor {
namespace {

const int64_t kDModel = 8;
const int64_t kSeed = 7;

TEST(Quorvel, StateDictKeysAndShapes) {
  Quorvel head(16);
  const StateDict state = state_dict(*head);
  std::vector<std::string> keys;
  for (const auto& item : state) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"head.0.weight", "head.0.bias", "head.2.weight", "head.2.bias"}));
  EXPECT_EQ(state["head.0.weight"].sizes(), (std::vector<int64_t>{32, 16}));
  EXPECT_EQ(state["head.2.weight"].sizes(), (std::vector<int64_t>{1, 32}));
  EXPECT_EQ(state["head.2.bias"].sizes(), (std::vector<int64_t>{1}));

  Quorvel copy(16);
  load_state_dict(*copy, state);
  const torch::Tensor x = torch::randn({5, 16});
  EXPECT_TRUE(torch::equal(copy->forward(x), head->forward(x)));
  Quorvel other_width(8);
  EXPECT_THROW(load_state_dict(*other_width, state), ValueError);

  // Its size, counted without building a head.
  for (const int64_t d_model : {1, 16, 64}) {
    int64_t values = 0;
    for (const auto& item : state_dict(*Quorvel(d_model))) values += item.value().numel();
    EXPECT_EQ(quorvel_state_element_count(d_model), values) << d_model;
  }
  EXPECT_EQ(quorvel_state_element_count(int64_t{1} << 60), std::numeric_limits<int64_t>::max());
}

TEST(Quorvel, ImagePathMatchesBatchPathAndModesAgree) {
  torch::manual_seed(0);
  Quorvel head(kDModel);
  const torch::Tensor image = torch::randn({2, kDModel, 3, 5});
  const torch::Tensor probs = head->forward(image);
  ASSERT_EQ(probs.sizes(), (std::vector<int64_t>{2, 3, 5}));
  EXPECT_TRUE(torch::all(probs > 0).item<bool>() && torch::all(probs < 1).item<bool>());
  for (int64_t b = 0; b < 2; ++b)
    for (int64_t r = 0; r < 3; ++r)
      for (int64_t c = 0; c < 5; ++c) {
        const torch::Tensor pixel = image.index({b, torch::indexing::Slice(), r, c}).unsqueeze(0);
        EXPECT_TRUE(torch::allclose(head->forward(pixel)[0], probs[b][r][c]));
      }
  EXPECT_EQ(head->forward(torch::randn({1, kDModel})).sizes(), (std::vector<int64_t>{1}));
  EXPECT_EQ(head->forward(torch::randn({4, 6, kDModel})).sizes(), (std::vector<int64_t>{4, 6}));

  head->train();
  const torch::Tensor in_training = head->forward(image);
  head->eval();
  EXPECT_TRUE(torch::equal(in_training, head->forward(image)));
}

// ---------------------------------------------------------------------------
// train_router on a 4 x 8 scene. Left child: class 1; right child: classes 2
// and 3; class 4 belongs to another branch. Fingerprint feature 0 tells the
// sides apart, except at (2,5) and (3,5): class 2 pixels that look left.
//   row 0: 1 1 1 1 2 2 3 3
//   row 1: 1 1 1 1 2 2 3 3
//   row 2: 0 0 4 4 1 2 3 0
//   row 3: 4 4 0 0 1 2 3 1
class TrainRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    labels = torch::tensor({{1, 1, 1, 1, 2, 2, 3, 3},
                            {1, 1, 1, 1, 2, 2, 3, 3},
                            {0, 0, 4, 4, 1, 2, 3, 0},
                            {4, 4, 0, 0, 1, 2, 3, 1}},
                           torch::kLong);
    torch::manual_seed(123);
    fp_map = 0.3 * torch::randn({4, 8, kDModel});
    torch::Tensor side = torch::where(labels == 1, 2.0, -2.0).to(torch::kFloat);
    side[2][5] = 2.0;
    side[3][5] = 2.0;
    fp_map.select(2, 0).add_(side);
    node.classes = {1, 2, 3};
    node.left = std::make_shared<TreeNode>(TreeNode{{1}, 1, nullptr, nullptr});
    node.right = std::make_shared<TreeNode>(TreeNode{{2, 3}, 1, nullptr, nullptr});
  }

  static torch::Tensor coords(const std::vector<std::pair<int64_t, int64_t>>& pixels) {
    torch::Tensor out = torch::zeros({static_cast<int64_t>(pixels.size()), 2}, torch::kLong);
    for (size_t i = 0; i < pixels.size(); ++i) {
      out[i][0] = pixels[i].first;
      out[i][1] = pixels[i].second;
    }
    return out;
  }

  torch::Tensor gather(const torch::Tensor& c) const {
    return fp_map.index({c.select(1, 0), c.select(1, 1)});
  }

  // What training must do, written out: the head built after seeding, full
  // batch AdamW steps on the weighted BCE, states kept at the given epochs.
  struct Replay {
    std::vector<StateDict> states;
    std::vector<double> train_acc, val_acc;
  };
  static Replay replay(const torch::Tensor& x, const torch::Tensor& y, const torch::Tensor& weights,
                       const torch::Tensor& val_x, const torch::Tensor& val_y, int64_t epochs,
                       const std::vector<int64_t>& eval_epochs) {
    torch::manual_seed(kSeed);
    Quorvel head(kDModel);
    torch::optim::AdamW optimizer(head->parameters(), torch::optim::AdamWOptions(1e-3).weight_decay(1e-4));
    Replay out;
    for (int64_t epoch = 1; epoch <= epochs; ++epoch) {
      head->train();
      torch::Tensor loss = (torch::binary_cross_entropy(head->forward(x), y, {}, at::Reduction::None) * weights).mean();
      optimizer.zero_grad();
      loss.backward();
      optimizer.step();
      if (std::find(eval_epochs.begin(), eval_epochs.end(), epoch) == eval_epochs.end()) continue;
      torch::NoGradGuard no_grad;
      auto acc = [&](const torch::Tensor& in, const torch::Tensor& t) {
        return ((head->forward(in) > 0.5).to(torch::kFloat) == t).to(torch::kDouble).mean().item<double>();
      };
      out.train_acc.push_back(acc(x, y));
      out.val_acc.push_back(val_x.defined() ? acc(val_x, val_y) : 0.0);
      StateDict copy;
      for (const auto& item : state_dict(*head)) copy.insert(item.key(), item.value().clone());
      out.states.push_back(copy);
    }
    return out;
  }

  // Training and replay may round differently (e.g. GEMM paths that depend
  // on memory alignment), and AdamW carries such differences through up to
  // 120 steps, where a gradient near zero can flip the direction of a whole
  // step. The tolerance is a tenth of one step (lr = 1e-3): far above float32
  // rounding, far below what one step more or fewer, or another epoch's
  // state, changes.
  static void expect_same_weights(Quorvel& head, const StateDict& expected) {
    for (const auto& item : state_dict(*head)) {
      const double difference = (item.value() - expected[item.key()]).abs().max().item<double>();
      EXPECT_TRUE(torch::allclose(item.value(), expected[item.key()], 1e-4, 1e-4))
          << item.key() << ": largest difference " << difference;
    }
  }

  Quorvel run(const torch::Tensor& train_coords, const torch::Tensor& val_coords, int64_t epochs,
              std::string* printed) {
    torch::manual_seed(kSeed);
    ::testing::internal::CaptureStdout();
    Quorvel head = train_router(node, labels, train_coords, val_coords, fp_map, kDModel, epochs, 1e-3, torch::kCPU);
    *printed = ::testing::internal::GetCapturedStdout();
    return head;
  }

  torch::Tensor labels, fp_map;
  TreeNode node;
};

TEST_F(TrainRouter, TooFewNodePixelsGiveNoHeadAndNoOutput) {
  // Unlabelled and other-branch pixels do not count.
  const torch::Tensor train = coords({{0, 0}, {2, 0}, {2, 2}, {0, 4}, {3, 0}, {0, 6}});
  std::string printed;
  Quorvel head = run(train, coords({{1, 0}, {1, 4}}), 20, &printed);
  EXPECT_FALSE(head);
  EXPECT_EQ(printed, "");
}

TEST_F(TrainRouter, WeightsBalanceTheSidesWithoutValidation) {
  // Three left pixels and one right pixel, mixed with pixels that must drop
  // out; a single validation pixel means no validation.
  const torch::Tensor train = coords({{0, 0}, {2, 0}, {0, 1}, {2, 2}, {0, 4}, {0, 2}});
  const torch::Tensor kept = coords({{0, 0}, {0, 1}, {0, 4}, {0, 2}});
  const torch::Tensor targets = torch::tensor({1.0f, 1.0f, 0.0f, 1.0f});
  struct Case {
    const char* name;
    torch::Tensor train, kept, targets, weights;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"3 left, 1 right", train, kept, targets,
       torch::tensor({4.0f / 6, 4.0f / 6, 2.0f, 4.0f / 6}), " | no val | left=3 right=1\n"},
      {"all left", coords({{0, 0}, {0, 1}, {0, 2}, {0, 3}}), coords({{0, 0}, {0, 1}, {0, 2}, {0, 3}}),
       torch::ones({4}), torch::ones({4}), " | no val | left=4 right=0\n"},
  };
  const int64_t epochs = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string printed;
    Quorvel head = run(c.train, coords({{1, 0}, {2, 0}}), epochs, &printed);
    ASSERT_TRUE(head);
    const Replay expected = replay(gather(c.kept), c.targets, c.weights, {}, {}, epochs, {epochs});
    expect_same_weights(head, expected.states.back());
    EXPECT_EQ(printed, "    Router: train_acc=" + fmt::format("{:.4f}", expected.train_acc.back()) + c.tail);
    EXPECT_FALSE(head->is_training());
    for (const torch::Tensor& p : head->parameters()) EXPECT_TRUE(p.device().is_cpu());
  }
}

TEST_F(TrainRouter, KeepsTheEarliestBestValidationState) {
  // Separable: validation reaches its best at epoch 50 and keeps it.
  const torch::Tensor train = coords({{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7},
                                      {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}});
  const torch::Tensor val = coords({{2, 4}, {2, 6}, {3, 4}, {3, 6}, {3, 7}, {2, 0}, {2, 2}});
  const torch::Tensor val_kept = coords({{2, 4}, {2, 6}, {3, 4}, {3, 6}, {3, 7}});
  torch::Tensor y = torch::tensor({1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0}, torch::kFloat);
  const int64_t epochs = 120;
  std::string printed;
  Quorvel head = run(train, val, epochs, &printed);
  ASSERT_TRUE(head);
  const Replay expected = replay(gather(train), y, torch::ones({16}), gather(val_kept),
                                 torch::tensor({1.0f, 0.0f, 1.0f, 0.0f, 1.0f}), epochs, {50, 100, 120});
  ASSERT_EQ(expected.val_acc, (std::vector<double>{1.0, 1.0, 1.0})) << "fixture no longer separable";
  expect_same_weights(head, expected.states[0]);
  // The last state lies well outside the tolerance of expect_same_weights.
  EXPECT_FALSE(
      torch::allclose(state_dict(*head)["head.0.weight"], expected.states[2]["head.0.weight"], 1e-4, 1e-4));
  EXPECT_EQ(printed, "    Router: train_acc=" + fmt::format("{:.4f}", expected.train_acc[2]) +
                         " | val_acc=1.0000 | left=8 right=8\n");
}

TEST_F(TrainRouter, NoValidationGainKeepsTheFinalState) {
  // The two validation pixels are class 2 but look left: accuracy stays 0.
  const torch::Tensor train = coords({{0, 0}, {0, 1}, {0, 4}, {0, 6}, {1, 0}, {1, 4}});
  std::string printed;
  Quorvel head = run(train, coords({{2, 5}, {3, 5}}), 60, &printed);
  ASSERT_TRUE(head);
  const Replay expected =
      replay(gather(train), torch::tensor({1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f}), torch::ones({6}),
             gather(coords({{2, 5}, {3, 5}})), torch::zeros({2}), 60, {50, 60});
  ASSERT_EQ(expected.val_acc, (std::vector<double>{0.0, 0.0}));
  expect_same_weights(head, expected.states.back());
  EXPECT_NE(printed.find(" | val_acc=0.0000 | left=3 right=3\n"), std::string::npos) << printed;
}

TEST_F(TrainRouter, RefusesALeafAndZeroEpochs) {
  TreeNode leaf;
  leaf.classes = {1};
  const torch::Tensor train = coords({{0, 0}, {0, 1}, {0, 4}, {0, 6}});
  EXPECT_THROW(train_router(leaf, labels, train, train, fp_map, kDModel, 10, 1e-3, torch::kCPU), ValueError);
  EXPECT_THROW(train_router(node, labels, train, train, fp_map, kDModel, 0, 1e-3, torch::kCPU), ValueError);
}

}  // namespace
}  // namespace velkor
