/*
 * Flattens the batch to one row per pixel, divides each row by its own minimum-to-maximum line,
 * then restores the layout.
 */
#include "velkor/preprocessing/ostravel.h"

#include <string>

#include "velkor/utils/errors.h"

namespace velkor {

OstravelImpl::OstravelImpl(bool use_fp16) : use_fp16(use_fp16) {}

torch::Tensor OstravelImpl::forward(const torch::Tensor& input) {
  if (input.dim() != 4) {
    throw ValueError("Ostravel expects a 4-D tensor (B, C, H, W), got " +
                     std::to_string(input.dim()) + " dimensions");
  }
  torch::Tensor x = use_fp16 ? input.clamp_min(1e-6) : input;
  const int64_t B = x.size(0), C = x.size(1), H = x.size(2), W = x.size(3);

  // Bands must go last first, or reshape would mix values of different pixels in a row.
  torch::Tensor spectra = x.permute({0, 2, 3, 1}).reshape({B * H * W, C});
  torch::Tensor band_indices =
      torch::linspace(0, 1, C, torch::TensorOptions().dtype(torch::kFloat32).device(x.device()))
          .view({1, C});
  torch::Tensor spec_min = std::get<0>(spectra.min(1, /*keepdim=*/true));
  torch::Tensor spec_max = std::get<0>(spectra.max(1, /*keepdim=*/true));
  // Spectrum (2, 6, 4) gives the line (2, 4, 6), so the result is about (1, 1.5, 0.67).
  torch::Tensor continuum = spec_min + (spec_max - spec_min) * band_indices;
  // The 1e-8 makes an all-zero spectrum give 0, not NaN.
  torch::Tensor removed = spectra / (continuum + 1e-8);
  return removed.reshape({B, H, W, C}).permute({0, 3, 1, 2});
}

}  // namespace velkor
