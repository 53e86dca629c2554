#include "velkor/models/ferrowin.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "velkor/utils/amp.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/saturating.h"

namespace velkor {

namespace nn = torch::nn;

namespace {

// The saturating arithmetic every count here uses, by short names.
int64_t sum(std::initializer_list<int64_t> terms) { return saturating_sum(terms); }
int64_t product(std::initializer_list<int64_t> factors) { return saturating_product(factors); }

// Kernel widths of the narrow, mid and wide branches.
constexpr int64_t KERNELS[] = {7, 15, 31};

// Conv1d -> BN -> GELU, twice; the kernel keeps the band length.
nn::Sequential conv_branch(int64_t d_state, int64_t kernel) {
  const int64_t pad = (kernel - 1) / 2;
  return nn::Sequential(nn::Conv1d(nn::Conv1dOptions(1, d_state, kernel).padding(pad)),
                        nn::BatchNorm1d(d_state), nn::GELU(),
                        nn::Conv1d(nn::Conv1dOptions(d_state, d_state, kernel).padding(pad)),
                        nn::BatchNorm1d(d_state), nn::GELU());
}

}  // namespace

FerrowinImpl::FerrowinImpl(int64_t d_model, int64_t d_state) : d_model(d_model) {
  const int64_t total_filters = 3 * d_state;
  const int64_t gate_hidden = total_filters / 2;
  narrow_branch = register_module("narrow_branch", conv_branch(d_state, KERNELS[0]));
  mid_branch = register_module("mid_branch", conv_branch(d_state, KERNELS[1]));
  wide_branch = register_module("wide_branch", conv_branch(d_state, KERNELS[2]));
  se_gate = register_module(
      "se_gate", nn::Sequential(nn::AdaptiveAvgPool1d(nn::AdaptiveAvgPool1dOptions(1)), nn::Flatten(),
                                nn::Linear(total_filters, gate_hidden), nn::GELU(),
                                nn::Linear(gate_hidden, total_filters), nn::Sigmoid()));
  out_proj = register_module(
      "out_proj", nn::Sequential(nn::Linear(total_filters, d_model),
                                 nn::LayerNorm(nn::LayerNormOptions({d_model}))));
}

torch::Tensor FerrowinImpl::forward(const torch::Tensor& x) {
  // The gate starts by pooling the concatenated branch features over the
  // bands, and the band mean of the gated features is the gated band mean. So
  // only each branch's band means are needed: neither the (pixels, filters,
  // bands) concatenation nor its gated copy is built (hundreds of megabytes
  // for a scene), and each branch's features go as soon as they are averaged.
  const torch::Tensor x_1d = x.unsqueeze(1);
  std::vector<torch::Tensor> band_means;
  for (nn::Sequential branch : {narrow_branch, mid_branch, wide_branch}) {
    band_means.push_back(branch->forward(x_1d).mean(2));
  }
  const torch::Tensor pooled = torch::cat(band_means, 1);
  torch::Tensor gate = pooled;
  // se_gate's first two layers are the pooling and flattening done above.
  for (auto layer = se_gate->begin() + 2; layer != se_gate->end(); ++layer) gate = layer->forward(gate);
  return out_proj->forward(pooled * gate);
}

FerrowinEncoderImpl::FerrowinEncoderImpl(int64_t d_model, int64_t d_state, bool use_fp16)
    : d_model(d_model) {
  continuum = register_module("continuum", Ostravel(use_fp16));
  ssm = register_module("ssm", Ferrowin(d_model, d_state));
}

torch::Tensor FerrowinEncoderImpl::forward(const torch::Tensor& x) {
  if (x.dim() != 4) {
    throw ValueError("FerrowinEncoder expects a 4-D tensor (B, C, H, W), got " +
                     std::to_string(x.dim()) + " dimensions");
  }
  const int64_t B = x.size(0), C = x.size(1), H = x.size(2), W = x.size(3);
  torch::Tensor removed;
  {
    AutocastRegion full_precision(false);
    removed = continuum(x.to(torch::kFloat32));
  }
  torch::Tensor pixels = removed.permute({0, 2, 3, 1}).reshape({B * H * W, C});
  torch::Tensor fingerprints = ssm(pixels);
  return fingerprints.reshape({B, H, W, d_model}).permute({0, 3, 1, 2});
}

int64_t ferrowin_encoder_state_element_count(int64_t d_model, int64_t d_state) {
  const int64_t total_filters = product({3, d_state});
  const int64_t gate_hidden = total_filters / 2;
  // A batch normalisation: weight, bias, running mean and variance, batch counter.
  const int64_t batch_norm = sum({product({4, d_state}), 1});
  int64_t count = 0;
  for (int64_t kernel : KERNELS) {
    // Conv1d(1, d_state) and Conv1d(d_state, d_state), with biases, each followed by one.
    count = sum({count, product({kernel, d_state}), d_state, batch_norm, product({kernel, d_state, d_state}), d_state,
                 batch_norm});
  }
  // The gate's two linear layers, then the projection and its layer norm.
  count = sum({count, product({2, total_filters, gate_hidden}), gate_hidden, total_filters});
  return sum({count, product({total_filters, d_model}), product({3, d_model})});
}

int64_t ferrowin_encoder_pass_bytes_lower_bound(int64_t d_model, int64_t d_state, int64_t pixels, int64_t bands) {
  const int64_t floats = sum({ferrowin_encoder_state_element_count(d_model, d_state), product({2, pixels, bands}),
                              product({2, pixels, d_state, bands}), product({pixels, d_model})});
  return product({static_cast<int64_t>(sizeof(float)), floats});
}

}  // namespace velkor
