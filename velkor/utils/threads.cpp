#include "velkor/utils/threads.h"

#include <cstdlib>
#include <thread>

#include <torch/torch.h>

namespace velkor {

void use_all_cores() {
  if (std::getenv("OMP_NUM_THREADS") != nullptr) return;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores > torch::get_num_threads()) torch::set_num_threads(cores);
}

}  // namespace velkor
