#include <gtest/gtest.h>
#include <torch/torch.h>

#include <limits>

#include "velkor/utils/amp.h"

namespace velkor {
namespace {

// One parameter at 1.0 and an SGD step of 0.1: loss 2p has gradient 2, so a
// taken step moves the parameter to 0.8.
struct Fixture {
  torch::Tensor param = torch::ones({1}, torch::requires_grad());
  torch::optim::SGD sgd{{param}, torch::optim::SGDOptions(0.1)};
  torch::Tensor loss() { return (param * 2).sum(); }
  double value() { return param.item<double>(); }
};

TEST(GradScaler, WithoutCudaPassesThrough) {
  if (torch::cuda::is_available()) GTEST_SKIP() << "CUDA present: the scaler stays enabled";
  Fixture f;
  GradScaler scaler;  // enabled by default, but there is no CUDA
  EXPECT_FALSE(scaler.is_enabled());
  EXPECT_EQ(scaler.get_scale(), 1.0);
  torch::Tensor loss = f.loss();
  torch::Tensor scaled = scaler.scale(loss);
  EXPECT_TRUE(scaled.is_same(loss));
  scaled.backward();
  EXPECT_TRUE(scaler.step(f.sgd));
  scaler.update();
  EXPECT_NEAR(f.value(), 0.8, 1e-6);
}

TEST(GradScaler, ScalesUnscalesAndSkipsNonFiniteSteps) {
  Fixture f;
  GradScaler scaler(GradScalerOptions().cuda_only(false).growth_interval(2));
  ASSERT_TRUE(scaler.is_enabled());
  EXPECT_EQ(scaler.get_scale(), 65536.0);

  torch::Tensor scaled = scaler.scale(f.loss());
  EXPECT_EQ(scaled.item<double>(), 2.0 * 65536.0);
  scaled.backward();
  EXPECT_EQ(f.param.grad().item<double>(), 2.0 * 65536.0);
  EXPECT_TRUE(scaler.step(f.sgd));
  EXPECT_EQ(f.param.grad().item<double>(), 2.0);  // unscaled before the step
  EXPECT_NEAR(f.value(), 0.8, 1e-6);
  EXPECT_THROW(scaler.step(f.sgd), std::runtime_error);
  scaler.update();
  EXPECT_EQ(scaler.get_scale(), 65536.0);  // one clean step of two

  // Second clean step: the scale grows.
  f.sgd.zero_grad();
  scaler.scale(f.loss()).backward();
  scaler.unscale_(f.sgd);
  EXPECT_THROW(scaler.unscale_(f.sgd), std::runtime_error);
  EXPECT_TRUE(scaler.step(f.sgd));
  scaler.update();
  EXPECT_EQ(scaler.get_scale(), 131072.0);
  EXPECT_NEAR(f.value(), 0.6, 1e-6);

  // An infinite gradient: no step, the scale backs off.
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    f.sgd.zero_grad();
    scaler.scale(f.loss() * bad).backward();
    EXPECT_FALSE(scaler.step(f.sgd));
    scaler.update();
    EXPECT_NEAR(f.value(), 0.6, 1e-6);
  }
  EXPECT_EQ(scaler.get_scale(), 32768.0);
}

TEST(GradScaler, DisabledByOption) {
  Fixture f;
  GradScaler scaler(GradScalerOptions().enabled(false).cuda_only(false));
  EXPECT_FALSE(scaler.is_enabled());
  scaler.scale(f.loss()).backward();
  EXPECT_TRUE(scaler.step(f.sgd));
  scaler.update();
  EXPECT_NEAR(f.value(), 0.8, 1e-6);
}

}  // namespace
}  // namespace velkor
