/*
 * Sets CUDA autocast for a scope and runs loss scaling for training. The loss goes through scale,
 * which creates the scale tensor on first use; step unscales the gradients if the caller has not,
 * and leaves the optimiser alone on inf or NaN; update then adjusts the scale and drops the
 * per-optimiser states. When enabled, a second unscale_ or step on the same optimiser before
 * update throws.
 */
#include "velkor/utils/amp.h"

#include <ATen/autocast_mode.h>
#include <torch/cuda.h>

#include <stdexcept>

namespace velkor {

AutocastRegion::AutocastRegion(bool enabled) : previous_enabled_(at::autocast::is_enabled()) {
  // Passing false also turns autocast off inside an outer region that had it on.
  at::autocast::set_enabled(enabled && torch::cuda::is_available());
  at::autocast::increment_nesting();
}

AutocastRegion::~AutocastRegion() {
  // Leaving the outermost region drops the cast-weight cache, as PyTorch does.
  if (at::autocast::decrement_nesting() == 0) at::autocast::clear_cache();
  at::autocast::set_enabled(previous_enabled_);
}

GradScaler::GradScaler(GradScalerOptions options)
    : options_(options),
      enabled_(options.enabled() && (!options.cuda_only() || torch::cuda::is_available())) {}

double GradScaler::get_scale() const {
  if (!enabled_) return 1.0;
  return scale_.defined() ? scale_.item<double>() : options_.init_scale();
}

torch::Tensor GradScaler::scale(const torch::Tensor& outputs) {
  if (!enabled_) return outputs;
  // Creation waits for the first loss because only then is the device known.
  if (!scale_.defined())
    scale_ = torch::full({1}, options_.init_scale(),
                         torch::TensorOptions().dtype(torch::kFloat32).device(outputs.device()));
  return outputs * scale_.to(outputs.device());
}

void GradScaler::unscale_(torch::optim::Optimizer& optimizer) {
  if (!enabled_) return;
  OptimizerState& state = per_optimizer_[&optimizer];
  if (state.stage == Stage::Unscaled)
    throw std::runtime_error("unscale_() has already been called on this optimizer since the last update().");
  if (state.stage == Stage::Stepped)
    throw std::runtime_error("unscale_() is being called after step().");
  if (!scale_.defined())
    throw std::runtime_error(
        "Attempted unscale_ but the scale is unset; scale(loss) must come first in the iteration.");

  // The reciprocal is taken in double, as PyTorch does, then used in float32.
  const torch::Tensor inv_scale = scale_.to(torch::kDouble).reciprocal().to(torch::kFloat32);
  // Non-finite gradients are gathered on the device and read back once, not
  // once per parameter.
  torch::Tensor any_non_finite;
  torch::NoGradGuard no_grad;
  for (auto& group : optimizer.param_groups()) {
    for (auto& param : group.params()) {
      torch::Tensor grad = param.mutable_grad();
      if (!grad.defined()) continue;
      if (grad.scalar_type() == torch::kHalf)
        throw std::runtime_error("Attempting to unscale FP16 gradients.");
      // One flag per gradient, still on its device; isfinite is false for both inf and NaN.
      const torch::Tensor non_finite = torch::isfinite(grad).all().logical_not();
      any_non_finite = any_non_finite.defined()
                           ? any_non_finite.logical_or(non_finite.to(any_non_finite.device()))
                           : non_finite;
      grad.mul_(inv_scale.to(grad.device()));
    }
  }
  // The only read back to the host; with no gradients at all, found_inf is false.
  state.found_inf = any_non_finite.defined() && any_non_finite.item<bool>();
  state.stage = Stage::Unscaled;
}

bool GradScaler::step(torch::optim::Optimizer& optimizer) {
  if (!enabled_) {
    optimizer.step();
    return true;
  }
  OptimizerState& state = per_optimizer_[&optimizer];
  if (state.stage == Stage::Stepped)
    throw std::runtime_error("step() has already been called since the last update().");
  if (state.stage == Stage::Ready) unscale_(optimizer);
  const bool take_step = !state.found_inf;
  if (take_step) optimizer.step();
  state.stage = Stage::Stepped;
  return take_step;
}

void GradScaler::update() {
  if (!enabled_) return;
  if (per_optimizer_.empty())
    throw std::runtime_error("No inf checks were recorded prior to update().");
  bool found_inf = false;
  // All optimisers share one scale, so a single one with inf or NaN backs it off for the rest.
  for (const auto& entry : per_optimizer_) found_inf = found_inf || entry.second.found_inf;
  torch::NoGradGuard no_grad;
  // With the default options, 65536 drops to 32768 after a bad iteration and doubles to 131072
  // after 2000 clean ones; either change restarts the count.
  if (found_inf) {
    scale_.mul_(options_.backoff_factor());
    growth_tracker_ = 0;
  } else if (++growth_tracker_ == options_.growth_interval()) {
    scale_.mul_(options_.growth_factor());
    growth_tracker_ = 0;
  }
  // Forgetting the stages puts every optimiser back at Ready for the next iteration.
  per_optimizer_.clear();
}

}  // namespace velkor
