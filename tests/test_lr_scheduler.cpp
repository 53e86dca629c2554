#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <limits>
#include <vector>

#include "velkor/utils/errors.h"
#include "velkor/utils/lr_scheduler.h"

namespace velkor {
namespace {

torch::optim::SGD make_sgd(double lr) {
  return torch::optim::SGD({torch::zeros({1}, torch::requires_grad())},
                           torch::optim::SGDOptions(lr));
}

struct PlateauCase {
  const char* name;
  ReduceLROnPlateauOptions options;
  double initial_lr;
  std::vector<double> metrics;
  std::vector<double> lr_after_step;  // hand-computed
};

TEST(ReduceLROnPlateau, FollowsHandComputedSequences) {
  const double nan = std::nan("");
  const std::vector<PlateauCase> cases = {
      // Defaults: the 11th bad epoch in a row (step 12) cuts the rate by 10.
      {"defaults_flat", {}, 1.0, std::vector<double>(13, 1.0),
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.1, 0.1}},
      // Patience 2, cooldown 1: the epoch after a cut is ignored, then 3 more bad ones.
      {"cooldown", ReduceLROnPlateauOptions().patience(2).factor(0.5).cooldown(1), 1.0,
       std::vector<double>(8, 10.0), {1, 1, 1, 0.5, 0.5, 0.5, 0.5, 0.25}},
      // Relative threshold: 0.99995 is within 1e-4 of 1.0 (bad), 0.9998 is better.
      {"rel_threshold", ReduceLROnPlateauOptions().patience(1).factor(0.5), 1.0,
       {1.0, 0.99995, 0.9998, 0.99975, 0.99972}, {1, 1, 1, 1, 0.5}},
      // Absolute threshold 0.1: drops of 0.05 and 0.08 are no improvement.
      {"abs_threshold",
       ReduceLROnPlateauOptions().patience(1).factor(0.5).threshold(0.1).threshold_mode("abs"),
       1.0, {1.0, 0.95, 0.92, 0.85, 0.8}, {1, 1, 0.5, 0.5, 0.5}},
      // Max mode: rising values are good, a fall is bad.
      {"max_mode", ReduceLROnPlateauOptions().mode("max").patience(0).factor(0.5), 1.0,
       {0.1, 0.2, 0.2, 0.3, 0.1}, {1, 1, 0.5, 0.5, 0.25}},
      // The floor stops the cuts; a cut to the same value is not applied.
      {"min_lr", ReduceLROnPlateauOptions().patience(0).min_lr(0.3), 1.0,
       {5, 5, 5, 5}, {1, 0.3, 0.3, 0.3}},
      // A cut of less than eps is skipped.
      {"eps", ReduceLROnPlateauOptions().patience(0), 1e-8, {5, 5, 5}, {1e-8, 1e-8, 1e-8}},
      // NaN is never better: it counts as a bad epoch.
      {"nan_is_bad", ReduceLROnPlateauOptions().patience(1).factor(0.5), 1.0,
       {1.0, nan, nan, 0.5}, {1, 1, 0.5, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sgd = make_sgd(c.initial_lr);
    ReduceLROnPlateau scheduler(sgd, c.options);
    ASSERT_EQ(c.metrics.size(), c.lr_after_step.size());
    for (size_t i = 0; i < c.metrics.size(); ++i) {
      scheduler.step(c.metrics[i]);
      EXPECT_DOUBLE_EQ(sgd.param_groups()[0].options().get_lr(), c.lr_after_step[i])
          << "after step " << i + 1;
      EXPECT_DOUBLE_EQ(scheduler.last_lr()[0], c.lr_after_step[i]);
    }
  }
}

TEST(ReduceLROnPlateau, TracksCountersAndBest) {
  auto sgd = make_sgd(1.0);
  ReduceLROnPlateau scheduler(sgd, ReduceLROnPlateauOptions().patience(2).cooldown(2));
  EXPECT_EQ(scheduler.best(), std::numeric_limits<double>::infinity());
  scheduler.step(3.0);
  EXPECT_EQ(scheduler.best(), 3.0);
  scheduler.step(4.0);
  scheduler.step(4.0);
  EXPECT_EQ(scheduler.num_bad_epochs(), 2);
  scheduler.step(4.0);  // cut
  EXPECT_EQ(scheduler.num_bad_epochs(), 0);
  EXPECT_EQ(scheduler.cooldown_counter(), 2);
  EXPECT_TRUE(scheduler.in_cooldown());
  scheduler.step(1.0);  // better, but cooldown still counts down
  EXPECT_EQ(scheduler.best(), 1.0);
  EXPECT_EQ(scheduler.cooldown_counter(), 1);
  EXPECT_EQ(scheduler.last_epoch(), 5);

  ReduceLROnPlateau max_scheduler(sgd, ReduceLROnPlateauOptions().mode("max"));
  EXPECT_EQ(max_scheduler.best(), -std::numeric_limits<double>::infinity());
}

TEST(ReduceLROnPlateau, PerGroupFloorsAndFactor) {
  auto a = torch::zeros({1}, torch::requires_grad());
  auto b = torch::zeros({1}, torch::requires_grad());
  std::vector<torch::optim::OptimizerParamGroup> groups;
  groups.emplace_back(std::vector<torch::Tensor>{a},
                      std::make_unique<torch::optim::SGDOptions>(1.0));
  groups.emplace_back(std::vector<torch::Tensor>{b},
                      std::make_unique<torch::optim::SGDOptions>(2.0));
  torch::optim::SGD sgd(groups, torch::optim::SGDOptions(1.0));
  ReduceLROnPlateau scheduler(sgd,
                              ReduceLROnPlateauOptions().patience(0).min_lrs({0.0, 1.5}));
  scheduler.step(1.0);
  scheduler.step(1.0);
  EXPECT_DOUBLE_EQ(sgd.param_groups()[0].options().get_lr(), 0.1);
  EXPECT_DOUBLE_EQ(sgd.param_groups()[1].options().get_lr(), 1.5);
}

TEST(ReduceLROnPlateau, RejectsBadOptions) {
  auto sgd = make_sgd(1.0);
  EXPECT_THROW(ReduceLROnPlateau(sgd, ReduceLROnPlateauOptions().factor(1.0)), ValueError);
  EXPECT_THROW(ReduceLROnPlateau(sgd, ReduceLROnPlateauOptions().mode("lowest")), ValueError);
  EXPECT_THROW(ReduceLROnPlateau(sgd, ReduceLROnPlateauOptions().threshold_mode("x")),
               ValueError);
  EXPECT_THROW(ReduceLROnPlateau(sgd, ReduceLROnPlateauOptions().min_lrs({0.0, 0.0})),
               ValueError);
}

}  // namespace
}  // namespace velkor
