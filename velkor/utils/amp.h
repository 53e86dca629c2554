#pragma once

#include <torch/arg.h>
#include <torch/optim/optimizer.h>
#include <torch/types.h>

#include <unordered_map>

namespace velkor {

// Scoped CUDA automatic mixed precision, the counterpart of
// torch.autocast("cuda", enabled=...). The previous setting is restored when the
// region ends, also when it ends by an exception. Asking for autocast on a
// machine without CUDA leaves it off, as PyTorch does.
class AutocastRegion {
 public:
  explicit AutocastRegion(bool enabled);
  ~AutocastRegion();
  AutocastRegion(const AutocastRegion&) = delete;
  AutocastRegion& operator=(const AutocastRegion&) = delete;

 private:
  bool previous_enabled_;
};

struct GradScalerOptions {
  TORCH_ARG(double, init_scale) = 65536.0;
  TORCH_ARG(double, growth_factor) = 2.0;
  TORCH_ARG(double, backoff_factor) = 0.5;
  TORCH_ARG(int64_t, growth_interval) = 2000;
  TORCH_ARG(bool, enabled) = true;
  // As in PyTorch, an enabled scaler turns itself off when CUDA is missing.
  // Clearing this keeps it on, so its logic can run on CPU tensors.
  TORCH_ARG(bool, cuda_only) = true;
};

// Loss scaling for mixed-precision training, the counterpart of
// torch.cuda.amp.GradScaler with its defaults. A disabled scaler passes
// through: scale() returns the loss unchanged, step() just steps the optimiser.
// Usage per iteration: scale(loss).backward(); step(optimizer); update().
class GradScaler {
 public:
  explicit GradScaler(GradScalerOptions options = {});

  bool is_enabled() const { return enabled_; }
  // Current scale; 1.0 when disabled.
  double get_scale() const;

  // Multiplies the loss by the current scale.
  torch::Tensor scale(const torch::Tensor& outputs);
  // Divides the optimiser's gradients by the scale and records whether any is
  // inf or NaN. Called by step() unless the caller did it first (e.g. to clip).
  void unscale_(torch::optim::Optimizer& optimizer);
  // Steps the optimiser unless its unscaled gradients hold inf or NaN.
  // Returns whether the step was taken.
  bool step(torch::optim::Optimizer& optimizer);
  // Backs off the scale after a skipped step; grows it after growth_interval
  // clean steps in a row.
  void update();

 private:
  enum class Stage { Ready, Unscaled, Stepped };
  struct OptimizerState {
    Stage stage = Stage::Ready;
    bool found_inf = false;
  };

  GradScalerOptions options_;
  bool enabled_;
  torch::Tensor scale_;  // created on the device of the first scaled loss
  int64_t growth_tracker_ = 0;
  std::unordered_map<const torch::optim::Optimizer*, OptimizerState> per_optimizer_;
};

}  // namespace velkor
