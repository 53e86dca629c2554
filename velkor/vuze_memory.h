#pragma once

// Memory pre-flights that dovrik and predict share: the class count of the
// scene's label map, which sizes the class tree and every class map of the
// cascade. Each check is a lower bound of what the run will hold, made with
// check_memory_for (command.h) before the work.

#include <cstdint>
#include <string>

#include <torch/torch.h>

namespace velkor {

// Advice for a run that the label map's class count makes too large. When
// some ids between 1 and the highest label never occur: "class ids run up to
// 65535 but only 3 classes occur: renumber the classes 1..3"; otherwise
// "use a scene with fewer classes or fewer pixels".
std::string class_count_advice(const torch::Tensor& labels);

// "83×86" or, with bands, "83×86×204".
std::string scene_size_text(int64_t height, int64_t width, int64_t bands = 0);

// check_memory_for `maps` class maps of the cascade alive at once, each a
// float32 (1, num_classes, H, W) over the label map's H x W; advice from
// class_count_advice.
void check_class_maps_memory(const torch::Tensor& labels, int64_t num_classes, int64_t maps);

}  // namespace velkor
