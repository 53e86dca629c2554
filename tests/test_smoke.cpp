/*
 * Shows that LibTorch links and computes: four ones sum to 4.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

TEST(Smoke, TensorLibraryWorks) { EXPECT_EQ(torch::ones({2, 2}).sum().item<float>(), 4.0f); }
