/*
 * Sizes the cascade's class maps before they are allocated and words the advice that goes with the
 * check. The advice depends on whether the label ids have gaps, since unused ids enlarge every
 * map.
 */
#include "velkor/vuze_memory.h"

#include "velkor/command.h"
#include "velkor/utils/saturating.h"

namespace velkor {

std::string class_count_advice(const torch::Tensor& labels) {
  const torch::Tensor ids = labels.flatten().to(torch::kCPU, torch::kLong);
  // max() throws on an empty tensor, so an empty label map counts as highest id 0.
  const int64_t highest = ids.numel() > 0 ? ids.max().item<int64_t>() : 0;
  // Negative ids are folded into bin 0, which the slice drops. Labels 0, 1 and 5 give highest 5
  // but present 2, so renumbering to 1..2 is advised.
  const int64_t present = highest > 0 ? (torch::bincount(ids.clamp_min(0)).slice(0, 1) > 0).sum().item<int64_t>() : 0;
  if (present < highest) {
    return "class ids run up to " + std::to_string(highest) + " but only " + std::to_string(present) +
           " classes occur: renumber the classes 1.." + std::to_string(present);
  }
  return "use a scene with fewer classes or fewer pixels";
}

std::string scene_size_text(int64_t height, int64_t width, int64_t bands) {
  std::string text = std::to_string(height) + "\u00d7" + std::to_string(width);
  if (bands > 0) text += "\u00d7" + std::to_string(bands);
  return text;
}

void check_class_maps_memory(const torch::Tensor& labels, int64_t num_classes, int64_t maps) {
  const int64_t height = labels.size(0), width = labels.size(1);
  // One map of 16 classes on an 83 x 86 scene takes 16 x 83 x 86 x 4 = 456,832 bytes.
  const int64_t bytes =
      saturating_product({maps, num_classes, height, width, static_cast<int64_t>(sizeof(float))});
  check_memory_for("the class maps of " + std::to_string(num_classes) + " classes on a " +
                       scene_size_text(height, width) + " scene",
                   bytes, class_count_advice(labels));
}

}  // namespace velkor
