#pragma once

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

}  // namespace velkor
