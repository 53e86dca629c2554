#pragma once

// The compute device: which one a run uses, how the programs name it, and
// handing CUDA's cached memory back. LibTorch's CPU build has no CUDA API to
// link against, so what CUDA offers is looked up at run time.

#include <cstdint>
#include <string>

#include <torch/torch.h>

namespace velkor {

// "cuda" when CUDA is available, else "cpu".
torch::Device pick_device();

// The configuration box's device text: "cuda (<name of device 0>, <GiB, .0f> GB)"
// for a CUDA device, else the device's plain name ("cpu").
std::string device_text(const torch::Device& device);
// The CUDA form of it: "cuda (<name>, <total_bytes / 1073741824, .0f> GB)".
std::string cuda_device_text(const std::string& name, uint64_t total_bytes);

// Hands the CUDA allocator's free cached blocks back to the driver, so that
// work done in strips never holds more than one strip. Does nothing without
// CUDA.
void release_cuda_cache();

}  // namespace velkor
