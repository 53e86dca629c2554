/*
 * Lowers the learning rates held in an optimizer's parameter groups once a metric has stalled. The
 * constructor validates the options and fixes one floor per group, and each step then compares the
 * metric with the best so far, updates the bad-epoch and cooldown counters, and may cut the rates.
 * The optimizer is kept by reference, so it must outlive the scheduler.
 */
#include "velkor/utils/lr_scheduler.h"

#include <algorithm>
#include <limits>

#include "velkor/utils/errors.h"

namespace velkor {

ReduceLROnPlateau::ReduceLROnPlateau(torch::optim::Optimizer& optimizer,
                                     ReduceLROnPlateauOptions options)
    : optimizer_(optimizer), options_(std::move(options)) {
  if (options_.factor() >= 1.0) throw ValueError("Factor should be < 1.0.");
  const std::string& mode = options_.mode();
  if (mode != "min" && mode != "max") throw ValueError("mode " + mode + " is unknown!");
  const std::string& threshold_mode = options_.threshold_mode();
  if (threshold_mode != "rel" && threshold_mode != "abs")
    throw ValueError("threshold mode " + threshold_mode + " is unknown!");

  const size_t groups = optimizer_.param_groups().size();
  if (options_.min_lrs().empty()) {
    min_lrs_.assign(groups, options_.min_lr());
  } else {
    if (options_.min_lrs().size() != groups)
      throw ValueError("expected " + std::to_string(groups) + " min_lrs, got " +
                       std::to_string(options_.min_lrs().size()));
    min_lrs_ = options_.min_lrs();
  }
  const double inf = std::numeric_limits<double>::infinity();
  // An infinite start makes the first finite metric an improvement under the default threshold.
  best_ = mode == "min" ? inf : -inf;
  last_lr_ = current_lrs();
}

bool ReduceLROnPlateau::is_better(double value, double best) const {
  const double threshold = options_.threshold();
  const bool rel = options_.threshold_mode() == "rel";
  // With mode "min", "rel", threshold 1e-4 and best 0.5, a value must fall below 0.49995 to count.
  if (options_.mode() == "min")
    return rel ? value < best * (1.0 - threshold) : value < best - threshold;
  return rel ? value > best * (threshold + 1.0) : value > best + threshold;
}

void ReduceLROnPlateau::step(double metric) {
  ++last_epoch_;
  // A NaN metric is never better, so it counts as a bad epoch.
  if (is_better(metric, best_)) {
    best_ = metric;
    num_bad_epochs_ = 0;
  } else {
    ++num_bad_epochs_;
  }
  // This runs before the cut below sets the counter, so a cooldown of 2 covers the two steps after
  // the cut, not the cutting step itself.
  if (in_cooldown()) {
    --cooldown_counter_;
    num_bad_epochs_ = 0;  // bad epochs during cooldown do not count
  }
  // The comparison is strict: with patience 2 the third bad epoch in a row cuts the rate.
  if (num_bad_epochs_ > options_.patience()) {
    reduce_lr();
    cooldown_counter_ = options_.cooldown();
    num_bad_epochs_ = 0;
  }
  last_lr_ = current_lrs();
}

void ReduceLROnPlateau::reduce_lr() {
  auto& groups = optimizer_.param_groups();
  for (size_t i = 0; i < groups.size(); ++i) {
    auto& group_options = groups[i].options();
    const double old_lr = group_options.get_lr();
    const double new_lr = std::max(old_lr * options_.factor(), min_lrs_[i]);
    // A group already below its floor gives a negative difference, so its rate is never raised.
    if (old_lr - new_lr > options_.eps()) group_options.set_lr(new_lr);
  }
}

std::vector<double> ReduceLROnPlateau::current_lrs() const {
  std::vector<double> lrs;
  for (const auto& group : optimizer_.param_groups()) lrs.push_back(group.options().get_lr());
  return lrs;
}

}  // namespace velkor
