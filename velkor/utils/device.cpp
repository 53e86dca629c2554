#include "velkor/utils/device.h"

#include <dlfcn.h>

#include <optional>
#include <utility>

#include <fmt/format.h>

namespace velkor {

namespace {

// Name and total memory of CUDA device 0 through the driver library. The
// CPU build of LibTorch ships no CUDA headers or device queries, and the
// driver's C interface is stable, so it is looked up at run time.
std::optional<std::pair<std::string, uint64_t>> cuda_device_zero() {
  void* driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  if (driver == nullptr) return std::nullopt;
  using Init = int (*)(unsigned int);
  using GetDevice = int (*)(int*, int);
  using GetName = int (*)(char*, int, int);
  using TotalMem = int (*)(size_t*, int);
  auto init = reinterpret_cast<Init>(dlsym(driver, "cuInit"));
  auto get_device = reinterpret_cast<GetDevice>(dlsym(driver, "cuDeviceGet"));
  auto get_name = reinterpret_cast<GetName>(dlsym(driver, "cuDeviceGetName"));
  auto total_mem = reinterpret_cast<TotalMem>(dlsym(driver, "cuDeviceTotalMem_v2"));
  std::optional<std::pair<std::string, uint64_t>> result;
  int device = 0;
  char name[256] = {};
  size_t bytes = 0;
  if (init && get_device && get_name && total_mem && init(0) == 0 && get_device(&device, 0) == 0 &&
      get_name(name, sizeof(name) - 1, device) == 0 && total_mem(&bytes, device) == 0)
    result = std::make_pair(std::string(name), static_cast<uint64_t>(bytes));
  dlclose(driver);
  return result;
}

}  // namespace

torch::Device pick_device() {
  return torch::cuda::is_available() ? torch::Device(torch::kCUDA) : torch::Device(torch::kCPU);
}

std::string device_text(const torch::Device& device) {
  if (torch::cuda::is_available() && device.is_cuda()) {
    if (const auto zero = cuda_device_zero()) return cuda_device_text(zero->first, zero->second);
  }
  return device.str();
}

std::string cuda_device_text(const std::string& name, uint64_t total_bytes) {
  // printf rounding: an exact half goes to the even neighbour.
  return "cuda (" + name + ", " + fmt::format("{:.0f}", static_cast<double>(total_bytes) / 1073741824.0) + " GB)";
}

void release_cuda_cache() {
  // LibTorch's CUDA library exports it when loaded; the CPU build has none.
  using EmptyCacheFn = void (*)();
  static const auto empty_cache = reinterpret_cast<EmptyCacheFn>(
      dlsym(RTLD_DEFAULT, "_ZN3c104cuda20CUDACachingAllocator10emptyCacheEv"));
  if (empty_cache != nullptr) empty_cache();
}

}  // namespace velkor
