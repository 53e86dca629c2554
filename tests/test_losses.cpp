/*
 * Checks the loss criteria against values worked out by hand or recomputed from log_softmax, both
 * through build_criterion, which picks a loss by name, and on losses constructed directly. Small
 * cases are written as one row of four class scores per pixel plus a label; scores_of and
 * targets_of turn them into network-shaped tensors, and value reads the scalar that comes back.
 * Label 0 is ignored unless a test passes another index, so cases mix in label-0 pixels whose
 * scores must not move the result.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "velkor/models/losses.h"
#include "velkor/utils/ce_dice_loss.h"
#include "velkor/utils/errors.h"

using namespace velkor;

namespace {

// Cross entropy of four equal scores: softmax gives the true class 1/4, and -ln(1/4) = ln 4, about
// 1.386.
const double kLn4 = std::log(4.0);

double value(const torch::Tensor& loss) {
  // item() also accepts a one-element tensor of shape (1), so the dimension check is what catches
  // a loss that was not reduced to a scalar.
  EXPECT_EQ(loss.dim(), 0);
  return loss.item<double>();
}

// Scores (1, 4, 1, n) and targets (1, 1, n) from per-pixel score rows.
torch::Tensor scores_of(const std::vector<std::vector<float>>& pixels) {
  std::vector<float> flat;
  for (const auto& pixel : pixels) flat.insert(flat.end(), pixel.begin(), pixel.end());
  const int64_t n = static_cast<int64_t>(pixels.size());
  // The flat data runs pixel by pixel, so it is first shaped with the classes innermost and then
  // permuted. Reshaping straight to (1, 4, 1, n) would mix the scores of different pixels.
  return torch::tensor(flat).reshape({1, n, 4, 1}).permute({0, 2, 3, 1}).contiguous();
}
torch::Tensor targets_of(const std::vector<int64_t>& labels) {
  return torch::tensor(labels, torch::kLong).reshape({1, 1, -1});
}

TEST(BuildCriterion, BuildsEachTypeWithItsSettings) {
  const Criterion ce = build_criterion("ce", 3.0, 0);
  auto* cross_entropy = dynamic_cast<CrossEntropyCriterionImpl*>(ce.get());
  ASSERT_NE(cross_entropy, nullptr);
  EXPECT_EQ(cross_entropy->loss->options.ignore_index(), 0);

  const Criterion squared_holder = build_criterion("squared_ce", 3.0);
  // The raw pointer is valid only while the holder lives, so the criterion is kept in a named
  // variable. No ignore index is passed here, which makes the check below pin the default of 0.
  auto* squared = dynamic_cast<SquaredCELossImpl*>(squared_holder.get());
  ASSERT_NE(squared, nullptr);
  EXPECT_EQ(squared->ignore_index, 0);

  const Criterion focal_holder = build_criterion("focal", 3.0);
  auto* focal = dynamic_cast<FocalLossImpl*>(focal_holder.get());
  ASSERT_NE(focal, nullptr);
  EXPECT_EQ(focal->gamma, 3.0);
  EXPECT_EQ(focal->ignore_index, 0);

  const Criterion dice_holder = build_criterion("dice", 2.0, 7);
  auto* dice = dynamic_cast<CEDiceCriterionImpl*>(dice_holder.get());
  ASSERT_NE(dice, nullptr);
  EXPECT_EQ(dice->loss->ignore_index, 7);

  // Both temporaries live until the comparison is done, so equal addresses could only mean one
  // shared instance.
  EXPECT_NE(build_criterion("focal").get(), build_criterion("focal").get());
  // Without parameters or buffers a criterion gives an optimizer nothing to update and adds no
  // keys to a saved state.
  EXPECT_TRUE(focal_holder->named_parameters().is_empty());
  EXPECT_TRUE(focal_holder->named_buffers().is_empty());
}

TEST(BuildCriterion, UnknownNameMessage) {
  // Names match exactly: another case, a trailing space and the empty string are all refused.
  for (const std::string name : {"CE", "", "Dice", "focal "}) {
    try {
      build_criterion(name);
      FAIL() << "accepted '" << name << "'";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Unknown loss type: '" + name +
                    "'. Choose from: ['ce', 'dice', 'focal', 'squared_ce']");
    }
  }
}

// Equal scores for 4 classes: every counted pixel has CE = ln 4, however many
// pixels count; ignored pixels (label 0) carry arbitrary scores.
TEST(Losses, EqualScoresGiveLn4Values) {
  for (int counted : {1, 5}) {
    SCOPED_TRACE(counted);
    std::vector<std::vector<float>> pixels;
    std::vector<int64_t> labels;
    for (int i = 0; i < counted; ++i) {
      pixels.push_back({0.5f, 0.5f, 0.5f, 0.5f});
      // Labels cycle through 1, 2, 3 and skip 0, so these pixels all count.
      labels.push_back(1 + i % 3);
    }
    // If this pixel counted as class 0, its near-zero loss would pull the mean down, to about half
    // of ln 4 when one other pixel counts.
    pixels.push_back({9.0f, -3.0f, 1.0f, 0.0f});
    labels.push_back(0);
    const auto scores = scores_of(pixels);
    const auto targets = targets_of(labels);
    EXPECT_NEAR(value(build_criterion("ce")->forward(scores, targets)), kLn4, 1e-5);
    EXPECT_NEAR(value(SquaredCELoss()(scores, targets)), kLn4 * kLn4, 1e-5);
    // The true class has probability 0.25, so the focal weight is (1 - 0.25)^2 = 0.5625.
    EXPECT_NEAR(value(FocalLoss(2.0)(scores, targets)), 0.5625 * kLn4, 1e-5);
  }
}

// Two counted pixels with CE ln 2 (true-class score ln 3 against three zeros)
// and ln 4; ignored pixels in the same tensors change nothing.
TEST(Losses, Ln2AndLn4Pair) {
  const float ln3 = static_cast<float>(std::log(3.0));
  const auto scores = scores_of({{0, ln3, 0, 0}, {1, 1, 1, 1}, {5, -2, 3, 8}, {0, 0, 0, 40}});
  const auto targets = targets_of({1, 2, 0, 0});
  struct Case { const char* name; double expected; };
  // Means over the two counted pixels, whose true-class probabilities are 0.5 and 0.25. Squared:
  // (0.4805 + 1.9218) / 2. Focal with gamma 2: (0.25 x 0.6931 + 0.5625 x 1.3863) / 2. Plain:
  // (0.6931 + 1.3863) / 2.
  for (const Case& c : {Case{"squared_ce", 1.201133}, Case{"focal", 0.476539},
                        Case{"ce", 1.039721}}) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(value(build_criterion(c.name)->forward(scores, targets)), c.expected, 1e-5);
  }
}

// Only ignored pixels: an exact zero through which backward gives zero gradients.
TEST(Losses, AllIgnoredGivesZeroWithZeroGradients) {
  for (const char* name : {"squared_ce", "focal", "dice"}) {
    SCOPED_TRACE(name);
    const auto scores = torch::randn({1, 4, 3, 3}, torch::requires_grad());
    const auto targets = torch::zeros({1, 3, 3}, torch::kLong);
    const torch::Tensor loss = build_criterion(name)->forward(scores, targets);
    // A plain mean over no pixels would be 0/0, NaN, which fails this comparison. The zero must
    // also stay attached to the scores, or backward would throw.
    EXPECT_EQ(value(loss), 0.0);
    loss.backward();
    ASSERT_TRUE(scores.grad().defined());
    EXPECT_TRUE(torch::equal(scores.grad(), torch::zeros_like(scores)));
  }
}

TEST(Losses, FocalWithGammaZeroEqualsCrossEntropy) {
  torch::manual_seed(0);
  const auto scores = torch::randn({2, 5, 4, 6});
  const auto targets = torch::randint(0, 5, {2, 4, 6}, torch::kLong);
  // With gamma 0 the weight (1 - pt)^0 is 1 for any probability, leaving plain cross entropy.
  // Label 0 is drawn too and both sides ignore it.
  EXPECT_NEAR(value(FocalLoss(0.0)(scores, targets)),
              value(build_criterion("ce")->forward(scores, targets)), 1e-6);
}

// Ignore index 255: exactly the 255 pixels drop out; label 0 is a class.
TEST(Losses, IgnoreIndex255) {
  torch::manual_seed(1);
  const auto scores = torch::randn({1, 3, 4, 4});
  auto targets = torch::randint(0, 3, {1, 4, 4}, torch::kLong);
  // Two indices into three dimensions select the whole first row, so with the single pixel below 5
  // of the 16 pixels are ignored.
  targets.index_put_({0, 0}, 255);
  targets.index_put_({0, 2, 1}, 255);
  const torch::Tensor counted = targets != 255;
  // gather needs valid class indices, so 255 is clamped to 2 for the lookup; masked_select then
  // drops the values looked up for those pixels.
  const torch::Tensor per_pixel =
      -torch::log_softmax(scores, 1)
           .gather(1, targets.clamp_max(2).unsqueeze(1))
           .squeeze(1)
           .masked_select(counted);
  const torch::Tensor pt = torch::exp(-per_pixel);
  EXPECT_NEAR(value(SquaredCELoss(255)(scores, targets)), value(per_pixel.pow(2).mean()), 1e-5);
  EXPECT_NEAR(value(FocalLoss(2.0, 255)(scores, targets)),
              value(((1 - pt).pow(2) * per_pixel).mean()), 1e-5);
  EXPECT_NEAR(value(build_criterion("ce", 2.0, 255)->forward(scores, targets)),
              value(per_pixel.mean()), 1e-5);
}

TEST(CEDiceLoss, NearZeroWhenRightAndIgnoresUncountedPixels) {
  auto targets = torch::tensor({1, 2, 3, 0, 3, 2}, torch::kLong).reshape({1, 2, 3});
  // 30 for the true class and 0 elsewhere leaves a cross entropy of about 3e-13 per pixel.
  const auto right = torch::one_hot(targets, 4).permute({0, 3, 1, 2}).to(torch::kFloat) * 30;
  CEDiceLoss loss(0);
  EXPECT_LT(value(loss(right, targets)), 1e-3);
  // Rolling along the class axis moves the score of 30 from class c to c + 1, and from 3 to 0, so
  // every pixel is confidently wrong.
  const auto wrong = right.roll(1, 1);
  EXPECT_GT(value(loss(wrong, targets)), 1.0);

  // Scores at the ignored pixel do not matter; gradients flow.
  auto changed = right.clone();
  // Row 1, column 0 holds the only label 0; the slice replaces its four class scores.
  changed.index_put_({0, torch::indexing::Slice(), 1, 0}, torch::tensor({-5.0f, 9.0f, 2.0f, 7.0f}));
  EXPECT_NEAR(value(loss(changed, targets)), value(loss(right, targets)), 1e-6);
  const auto scores = torch::randn({1, 4, 2, 3}, torch::requires_grad());
  loss(scores, targets).backward();
  EXPECT_GT(scores.grad().abs().sum().item<double>(), 0.0);
}

}  // namespace
