#include "velkor/models/marrowick.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "velkor/utils/amp.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/saturating.h"

namespace velkor {

namespace {

// The saturating arithmetic every count here uses, by short names.
int64_t sum(std::initializer_list<int64_t> terms) { return saturating_sum(terms); }
int64_t product(std::initializer_list<int64_t> factors) { return saturating_product(factors); }

// Conv2d 3x3 (weights and bias) and BatchNorm2d (weight and bias), twice: ConvBlock.
int64_t conv_block_parameters(int64_t in, int64_t out) {
  return sum({product({9, in, out}), product({9, out, out}), product({6, out})});
}

// Conv3d 7x3x3 (weights and bias) and BatchNorm3d (weight and bias): Single3DBlock.
int64_t spectral_block_parameters(int64_t in, int64_t out) {
  return sum({product({63, in, out}), product({3, out})});
}

// A batch normalisation's running mean and variance and its batch counter.
int64_t batch_norm_buffers(int64_t channels) { return sum({product({2, channels}), 1}); }

// The U-Net's widths, finest level first: bf, 2bf, 4bf, 8bf, 16bf.
std::vector<int64_t> level_widths(int64_t base_filters) {
  std::vector<int64_t> widths;
  for (int64_t factor : {1, 2, 4, 8, 16}) widths.push_back(product({factor, base_filters}));
  return widths;
}

}  // namespace

MarrowickImpl::MarrowickImpl(const MarrowickOptions& o) {
  ostravel = register_module("ostravel", Ostravel(o.use_fp16()));
  spectral_3d =
      register_module("spectral_3d", Spectral3DStack(o.num_bands(), o.num_filters(), o.num_blocks()));
  const int64_t spectral_out = spectral_3d->out_channels;
  palvane = register_module("palvane", Palvane(spectral_out));
  encoder = register_module("encoder", Brisane(spectral_out, o.base_filters()));
  decoder = register_module("decoder", Haldune(o.num_classes(), o.base_filters()));
}

torch::Tensor MarrowickImpl::forward(const torch::Tensor& x) {
  torch::Tensor removed;
  {
    // Continuum removal divides by a line that can come close to zero: keep it
    // in float32 whatever precision region the caller opened.
    AutocastRegion full_precision(false);
    removed = ostravel(x.to(torch::kFloat32));
  }
  torch::Tensor features = palvane(spectral_3d(removed));
  EncoderFeatures encoded = encoder(features);
  return decoder(encoded.first, encoded.second);
}

void check_marrowick_inference_size(int64_t height, int64_t width) {
  constexpr int64_t REDUCTION = 16;
  if (height >= REDUCTION && width >= REDUCTION) return;
  throw ValueError("scene of " + std::to_string(height) + "\u00d7" + std::to_string(width) +
                   " pixels is too small for the network: it needs at least 16\u00d716");
}

void check_marrowick_input_size(int64_t height, int64_t width) {
  // Four 2x2 poolings: the deepest level is (height / 16) x (width / 16).
  constexpr int64_t REDUCTION = 16;
  const int64_t deep_rows = height / REDUCTION;
  const int64_t deep_columns = width / REDUCTION;
  if (height >= REDUCTION && width >= REDUCTION && deep_rows * deep_columns >= 2) return;
  throw ValueError("scene of " + std::to_string(height) + "\u00d7" + std::to_string(width) +
                   " pixels is too small for the network: it needs at least 16\u00d732 or 32\u00d716 "
                   "(16 pixels each way and 32 along one side)");
}

int64_t marrowick_parameter_count(const MarrowickOptions& o) {
  const int64_t filters = o.num_filters();
  const int64_t spectral_out = product({filters, o.num_bands()});
  const std::vector<int64_t> widths = level_widths(o.base_filters());
  // Spectral3DStack: one block from the one-channel volume, the rest filter to filter.
  int64_t count = sum({spectral_block_parameters(1, filters),
                       product({o.num_blocks() - 1, spectral_block_parameters(filters, filters)})});
  // Palvane: Linear(C, C/16) and Linear(C/16, C), with biases.
  const int64_t hidden = spectral_out / 16;
  count = sum({count, product({2, spectral_out, hidden}), hidden, spectral_out});
  // Brisane: enc1..enc4 and the bottleneck.
  int64_t in = spectral_out;
  for (int64_t width : widths) {
    count = sum({count, conv_block_parameters(in, width)});
    in = width;
  }
  // Haldune: per level a 2x2 transposed convolution halving the width and a
  // ConvBlock over the concatenation with the skip map; then the 1x1 head.
  for (int level = 3; level >= 0; --level) {
    const int64_t width = widths[level];
    const int64_t wider = widths[level + 1];
    count = sum({count, product({4, wider, width}), width, conv_block_parameters(wider, width)});
  }
  return sum({count, product({widths[0], o.num_classes()}), o.num_classes()});
}

int64_t marrowick_state_element_count(const MarrowickOptions& o) {
  const std::vector<int64_t> widths = level_widths(o.base_filters());
  // One batch normalisation per 3-D block, two per ConvBlock: enc1..enc4 and
  // the bottleneck (every width), dec4..dec1 (all but the widest).
  int64_t buffers = product({o.num_blocks(), batch_norm_buffers(o.num_filters())});
  for (int level = 0; level < 5; ++level) {
    const int64_t blocks = level < 4 ? 4 : 2;
    buffers = sum({buffers, product({blocks, batch_norm_buffers(widths[level])})});
  }
  return sum({marrowick_parameter_count(o), buffers});
}

int64_t marrowick_inference_bytes_lower_bound(const MarrowickOptions& o, int64_t height, int64_t width) {
  const int64_t pixels = product({height, width});
  const int64_t spectral_maps = product({2, o.num_filters(), o.num_bands(), pixels});
  const int64_t decoder_maps = product({4, o.base_filters(), pixels});
  const int64_t output_maps = product({3, o.num_classes(), pixels});
  const int64_t floats = sum({marrowick_state_element_count(o), std::max({spectral_maps, decoder_maps, output_maps})});
  return product({static_cast<int64_t>(sizeof(float)), floats});
}

int64_t marrowick_training_bytes_lower_bound(const MarrowickOptions& o, int64_t height, int64_t width) {
  const std::vector<int64_t> widths = level_widths(o.base_filters());
  // Pixels per level: each 2x2 pooling rounds down.
  std::vector<int64_t> pixels;
  for (int level = 0; level < 5; ++level) pixels.push_back(product({height >> level, width >> level}));

  // Weights, gradients and AdamW's two moments.
  int64_t floats = product({4, marrowick_parameter_count(o)});
  // The spectral stack keeps, per block, the convolution output (batch norm
  // needs it) and the batch-norm output that ReLU overwrites in place (the
  // next layer needs it): the largest part on most scenes. Then Palvane's
  // rescaled copy of the stack's output.
  const int64_t spectral_map = product({o.num_filters(), o.num_bands(), pixels[0]});
  floats = sum({floats, product({2, o.num_blocks(), spectral_map}), spectral_map});
  // Encoder: per ConvBlock two convolution outputs, two batch-norm outputs and
  // the dropout output; per pooling its output and int64 indices (two floats each).
  for (int level = 0; level < 5; ++level) {
    floats = sum({floats, product({5, widths[level], pixels[level]})});
    if (level < 4) floats = sum({floats, product({3, widths[level], pixels[level + 1]})});
  }
  // Decoder: per level the concatenation (twice the width) and the ConvBlock's five maps.
  for (int level = 0; level < 4; ++level) floats = sum({floats, product({7, widths[level], pixels[level]})});
  // The class scores and the loss's log-probabilities.
  floats = sum({floats, product({2, o.num_classes(), pixels[0]})});
  return product({static_cast<int64_t>(sizeof(float)), floats});
}

}  // namespace velkor
