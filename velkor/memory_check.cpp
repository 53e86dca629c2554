#include "velkor/memory_check.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "velkor/utils/display.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/page_cache.h"
#include "velkor/utils/saturating.h"

namespace velkor {

namespace {

// The value of a "Name:   123 kB" line of `path` (/proc/meminfo,
// /proc/self/status), in bytes.
std::optional<int64_t> kilobytes_line(const std::string& path, const std::string& name) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    std::istringstream fields(line.substr(name.size() + 1));
    int64_t kilobytes = 0;
    if (fields >> kilobytes) return kilobytes * 1024;
  }
  return std::nullopt;
}

// The number in a control-group limit file; std::nullopt for "max" (no limit)
// or a file that is not there.
std::optional<int64_t> read_limit(const std::string& path) {
  std::ifstream file(path);
  int64_t value = 0;
  if (!(file >> value)) return std::nullopt;
  return value;
}

// The memory limit files that may apply to this process: those of its own
// group from /proc/self/cgroup, and those at the mount roots, where a
// container usually sees its own group.
std::vector<std::string> cgroup_limit_files() {
  std::vector<std::string> files = {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"};
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    // "<id>:<controllers>:<path>"; the v2 line has no controllers.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    const std::string path = line.substr(second + 1);
    if (controllers == ",,")
      files.push_back("/sys/fs/cgroup" + path + "/memory.max");
    else if (controllers.find(",memory,") != std::string::npos)
      files.push_back("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
  }
  return files;
}

std::string gigabytes(int64_t bytes) { return format_fixed(static_cast<double>(bytes) / 1073741824.0, 1); }

}  // namespace

std::optional<int64_t> available_memory_bytes() {
  std::optional<int64_t> available = kilobytes_line("/proc/meminfo", "MemAvailable");
  if (!available) return std::nullopt;
  // Swap counts: a run that fits only with it is slow, but it works.
  *available += kilobytes_line("/proc/meminfo", "SwapFree").value_or(0);
  for (const std::string& file : cgroup_limit_files()) {
    if (std::optional<int64_t> limit = read_limit(file)) available = std::min(*available, *limit);
  }
  // Under an address-space limit (ulimit -v) no allocation goes past what is
  // left of it.
  rlimit address_space{};
  if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY) {
    const int64_t limit = static_cast<int64_t>(std::min<rlim_t>(address_space.rlim_cur, INT64_MAX));
    const int64_t used = kilobytes_line("/proc/self/status", "VmSize").value_or(0);
    available = std::min(*available, std::max<int64_t>(limit - used, 0));
  }
  return available;
}

namespace {

void refuse_if_short(const std::string& what, int64_t bytes_needed, const std::string& advice,
                     std::optional<int64_t> available) {
  if (!available || bytes_needed <= *available) return;
  throw std::runtime_error("not enough memory for " + what + ": it needs at least " + gigabytes(bytes_needed) +
                           " GB and " + gigabytes(*available) + " GB are available; " + advice);
}

}  // namespace

void check_memory_for(const std::string& what, int64_t bytes_needed, const std::string& advice) {
  refuse_if_short(what, bytes_needed, advice, available_memory_bytes());
}

void check_network_training_memory(int64_t height, int64_t width, int64_t bands, int64_t bytes_needed,
                                   const torch::Device& device) {
  if (!device.is_cpu()) return;
  const std::optional<int64_t> available = available_memory_bytes();
  refuse_if_short("a training step of this network on a " + scene_size_text(height, width, bands) + " scene",
                  bytes_needed, "lower --base_filters, --num_filters or --num_blocks", available);
  // A step that needs over half of what is left fits only if freed pages go
  // back to the system at once.
  if (available && bytes_needed > *available / 2) stop_keeping_freed_pages();
}

namespace {

// The highest class id of a label map and how many ids from 1 up occur.
struct ClassIdSpread {
  int64_t highest = 0;
  int64_t present = 0;
};

ClassIdSpread class_id_spread(const torch::Tensor& labels) {
  const torch::Tensor ids = labels.flatten().to(torch::kCPU, torch::kLong);
  ClassIdSpread spread;
  spread.highest = ids.numel() > 0 ? ids.max().item<int64_t>() : 0;
  if (spread.highest > 0) {
    spread.present = (torch::bincount(ids.clamp_min(0)).slice(0, 1) > 0).sum().item<int64_t>();
  }
  return spread;
}

std::string renumbering_advice(const ClassIdSpread& spread) {
  return "class ids run up to " + std::to_string(spread.highest) + " but only " + std::to_string(spread.present) +
         " classes occur: renumber the classes 1.." + std::to_string(spread.present);
}

}  // namespace

std::string class_count_advice(const torch::Tensor& labels) {
  const ClassIdSpread spread = class_id_spread(labels);
  if (spread.present < spread.highest) return renumbering_advice(spread);
  return "use a scene with fewer classes or fewer pixels";
}

void check_class_ids_not_sparse(const torch::Tensor& labels, const std::string& gt_path) {
  const ClassIdSpread spread = class_id_spread(labels);
  if (spread.highest <= kMaxSparseClassId || spread.highest <= kMaxClassIdSpread * spread.present) return;
  throw ValueError("label map " + gt_path + ": " + renumbering_advice(spread));
}

std::string scene_size_text(int64_t height, int64_t width, int64_t bands) {
  std::string text = std::to_string(height) + "\u00d7" + std::to_string(width);
  if (bands > 0) text += "\u00d7" + std::to_string(bands);
  return text;
}

void check_class_maps_memory(const torch::Tensor& labels, int64_t num_classes, int64_t maps) {
  const int64_t height = labels.size(0), width = labels.size(1);
  const int64_t bytes =
      saturating_product({maps, num_classes, height, width, static_cast<int64_t>(sizeof(float))});
  check_memory_for("the class maps of " + std::to_string(num_classes) + " classes on a " +
                       scene_size_text(height, width) + " scene",
                   bytes, class_count_advice(labels));
}

}  // namespace velkor
