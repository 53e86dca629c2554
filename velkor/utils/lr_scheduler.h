#pragma once

#include <torch/arg.h>
#include <torch/optim/optimizer.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velkor {

struct ReduceLROnPlateauOptions {
  // "min": lower metric is better; "max": higher is better.
  TORCH_ARG(std::string, mode) = "min";
  // New learning rate = old * factor; must be below 1.
  TORCH_ARG(double, factor) = 0.1;
  // Bad epochs tolerated before the rate is cut.
  TORCH_ARG(int64_t, patience) = 10;
  // Smallest change that counts as an improvement.
  TORCH_ARG(double, threshold) = 1e-4;
  // "rel": relative to the best value; "abs": absolute.
  TORCH_ARG(std::string, threshold_mode) = "rel";
  // Epochs to wait after a cut before counting bad epochs again.
  TORCH_ARG(int64_t, cooldown) = 0;
  // Lower bound of every group's rate; min_lrs, when not empty, gives one per group instead.
  TORCH_ARG(double, min_lr) = 0.0;
  TORCH_ARG(std::vector<double>, min_lrs) = {};
  // A cut smaller than eps is not applied.
  TORCH_ARG(double, eps) = 1e-8;
};

// Cuts the learning rate of every parameter group when a metric stops
// improving, with the behaviour and defaults of PyTorch's
// torch.optim.lr_scheduler.ReduceLROnPlateau (which LibTorch's C++ API lacks).
class ReduceLROnPlateau {
 public:
  explicit ReduceLROnPlateau(torch::optim::Optimizer& optimizer,
                             ReduceLROnPlateauOptions options = {});

  // Records one epoch's metric and cuts the rates when the patience runs out.
  void step(double metric);

  const ReduceLROnPlateauOptions& options() const { return options_; }
  int64_t num_bad_epochs() const { return num_bad_epochs_; }
  int64_t cooldown_counter() const { return cooldown_counter_; }
  bool in_cooldown() const { return cooldown_counter_ > 0; }
  // Best metric so far; +inf (mode "min") or -inf (mode "max") before the first step.
  double best() const { return best_; }
  int64_t last_epoch() const { return last_epoch_; }
  // Each group's rate after the latest step (the rates at construction before it).
  const std::vector<double>& last_lr() const { return last_lr_; }
  bool is_better(double value, double best) const;

 private:
  void reduce_lr();
  std::vector<double> current_lrs() const;

  torch::optim::Optimizer& optimizer_;
  ReduceLROnPlateauOptions options_;
  std::vector<double> min_lrs_;
  double best_;
  int64_t num_bad_epochs_ = 0;
  int64_t cooldown_counter_ = 0;
  int64_t last_epoch_ = 0;
  std::vector<double> last_lr_;
};

}  // namespace velkor
