#pragma once

// The memory check made before large work, so that a run too big for the
// machine ends at once with one line instead of filling its memory.

#include <cstdint>
#include <optional>
#include <string>

#include <torch/torch.h>

namespace velkor {

// The bytes this process can still take: MemAvailable plus free swap from
// /proc/meminfo, capped by the memory limit of its control group (v1 or v2)
// when there is one, and by what is left of its address-space limit
// (RLIMIT_AS) when it has one. std::nullopt when /proc/meminfo cannot be read.
std::optional<int64_t> available_memory_bytes();

// Throws std::runtime_error "not enough memory for <what>: it needs at least
// X GB and Y GB are available; <advice>" (one line) when `bytes_needed`
// exceeds available_memory_bytes(). Does nothing when the available memory
// is unknown.
void check_memory_for(const std::string& what, int64_t bytes_needed, const std::string& advice);

// check_memory_for a training step of the segmentation network on a
// height x width x bands scene, advising lower --base_filters, --num_filters
// or --num_blocks. On the CPU only: a CUDA device's memory is not the host's.
// A step that needs more than half of the available memory turns the
// allocator's cache of freed pages off (stop_keeping_freed_pages).
void check_network_training_memory(int64_t height, int64_t width, int64_t bands, int64_t bytes_needed,
                                   const torch::Device& device);

// The class count of a scene's label map sizes the network's outputs, the
// class tree and every class map of the VUZE cascade; the programs check
// these too.

// Advice for a run that the label map's class count makes too large. When
// some ids between 1 and the highest label never occur: "class ids run up to
// 65535 but only 3 classes occur: renumber the classes 1..3"; otherwise
// "use a scene with fewer classes or fewer pixels".
std::string class_count_advice(const torch::Tensor& labels);

// The sparse-class rule of the three programs: the segmentation network's
// outputs, every class map of the cascade and dovrik's class tree are sized
// by the highest class id, so ids that run far past the classes that occur
// cost memory and time for nothing.
// Any numbering up to kMaxSparseClassId passes (an 8-bit label map); past it
// the highest id may be at most kMaxClassIdSpread times the number of classes
// that occur. Otherwise throws ValueError "label map <gt_path>: class ids run
// up to 65535 but only 4 classes occur: renumber the classes 1..4".
constexpr int64_t kMaxSparseClassId = 255;
constexpr int64_t kMaxClassIdSpread = 4;
void check_class_ids_not_sparse(const torch::Tensor& labels, const std::string& gt_path);

// "83×86" or, with bands, "83×86×204".
std::string scene_size_text(int64_t height, int64_t width, int64_t bands = 0);

// check_memory_for `maps` class maps of the cascade alive at once, each a
// float32 (1, num_classes, H, W) over the label map's H x W; advice from
// class_count_advice.
void check_class_maps_memory(const torch::Tensor& labels, int64_t num_classes, int64_t maps);

}  // namespace velkor
