#include "velkor/models/marrowick.h"

#include <string>

#include "velkor/utils/amp.h"
#include "velkor/utils/errors.h"

namespace velkor {

MarrowickImpl::MarrowickImpl(int64_t num_bands, int64_t num_classes, int64_t num_filters,
                             int64_t num_blocks, int64_t base_filters, bool use_fp16) {
  ostravel = register_module("ostravel", Ostravel(use_fp16));
  spectral_3d = register_module("spectral_3d", Spectral3DStack(num_bands, num_filters, num_blocks));
  const int64_t spectral_out = spectral_3d->out_channels;
  palvane = register_module("palvane", Palvane(spectral_out));
  encoder = register_module("encoder", Brisane(spectral_out, base_filters));
  decoder = register_module("decoder", Haldune(num_classes, base_filters));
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

}  // namespace velkor
