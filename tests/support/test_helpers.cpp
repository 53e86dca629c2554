#include "support/test_helpers.h"

#include <fstream>
#include <iterator>

namespace velkor {
namespace testing {

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

int64_t parameter_count(const torch::nn::Module& module) {
  int64_t count = 0;
  for (const auto& p : module.parameters()) count += p.numel();
  return count;
}

torch::Tensor logits_for(const std::vector<int64_t>& classes, int64_t num_channels) {
  const torch::Tensor ids = torch::tensor(classes, torch::kLong);
  return torch::one_hot(ids, num_channels).to(torch::kFloat).t().reshape({1, num_channels, 1, -1});
}

}  // namespace testing
}  // namespace velkor
