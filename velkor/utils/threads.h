#pragma once

namespace velkor {

// LibTorch starts with fewer intra-op threads than the machine has; a training
// step on a whole scene scales with the cores. Raises the thread count to the
// hardware's unless the user chose one through OMP_NUM_THREADS.
void use_all_cores();

}  // namespace velkor
