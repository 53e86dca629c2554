#include "velkor/models/palvane.h"

#include <mutex>
#include <string>

#include <ATen/CPUGeneratorImpl.h>

#include "velkor/utils/errors.h"

namespace velkor {

namespace nn = torch::nn;

namespace {

// LibTorch's Linear cannot initialise a layer without inputs or outputs (its
// bias bound divides by a zero fan-in). PyTorch leaves the empty weight as it
// is and draws the bias from U(0, 0) when there are no inputs; do the same,
// with the same generator draws.
nn::Linear linear_layer(int64_t in_features, int64_t out_features) {
  if (in_features > 0 && out_features > 0) return nn::Linear(in_features, out_features);
  at::Generator generator = at::detail::getDefaultCPUGenerator();
  torch::Tensor saved;
  {
    std::lock_guard<std::mutex> lock(generator.mutex());
    saved = generator.get_state();
  }
  nn::Linear layer(1, 1);  // a placeholder whose draws are undone below
  {
    std::lock_guard<std::mutex> lock(generator.mutex());
    generator.set_state(saved);
  }
  torch::NoGradGuard no_grad;
  layer->options.in_features(in_features).out_features(out_features);
  layer->weight.set_data(torch::empty({out_features, in_features}));
  layer->bias.set_data(torch::empty({out_features}));
  layer->bias.uniform_(0, 0);
  return layer;
}

}  // namespace

PalvaneImpl::PalvaneImpl(int64_t channels, int64_t reduction) {
  const int64_t hidden = channels / reduction;
  pool = register_module("pool", nn::AdaptiveAvgPool2d(nn::AdaptiveAvgPool2dOptions(1)));
  fc = register_module(
      "fc", nn::Sequential(linear_layer(channels, hidden), nn::ReLU(nn::ReLUOptions().inplace(true)),
                           linear_layer(hidden, channels), nn::Sigmoid()));
}

torch::Tensor PalvaneImpl::forward(const torch::Tensor& x) {
  if (x.dim() != 4) {
    throw ValueError("Palvane expects a 4-D tensor (B, C, H, W), got " +
                     std::to_string(x.dim()) + " dimensions");
  }
  const int64_t B = x.size(0), C = x.size(1);
  torch::Tensor w = pool(x).view({B, C});
  w = fc->forward(w).view({B, C, 1, 1});
  return x * w;
}

}  // namespace velkor
