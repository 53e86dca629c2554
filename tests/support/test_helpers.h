#pragma once

// Small helpers that several test programs need.

#include <cstdint>
#include <string>
#include <vector>

#include <torch/torch.h>

namespace velkor {
namespace testing {

// The whole file as bytes; empty when it cannot be opened.
std::string read_file(const std::string& path);

// Number of parameter elements of a module and all its children.
int64_t parameter_count(const torch::nn::Module& module);

// Logits (1, num_channels, 1, n) that predict classes[i] at pixel i: one-hot
// scores, so the highest score of every pixel is its class.
torch::Tensor logits_for(const std::vector<int64_t>& classes, int64_t num_channels);

}  // namespace testing
}  // namespace velkor
