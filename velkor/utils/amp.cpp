#include "velkor/utils/amp.h"

#include <ATen/autocast_mode.h>
#include <torch/cuda.h>

namespace velkor {

AutocastRegion::AutocastRegion(bool enabled) : previous_enabled_(at::autocast::is_enabled()) {
  at::autocast::set_enabled(enabled && torch::cuda::is_available());
  at::autocast::increment_nesting();
}

AutocastRegion::~AutocastRegion() {
  // Leaving the outermost region drops the cast-weight cache, as PyTorch does.
  if (at::autocast::decrement_nesting() == 0) at::autocast::clear_cache();
  at::autocast::set_enabled(previous_enabled_);
}

}  // namespace velkor
