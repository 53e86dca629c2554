#pragma once

namespace velkor {

// Sets LibTorch's intra-op thread count for a program run: one thread per CPU
// this process may use and that no other process keeps busy when the run
// starts (sampled over 0.1 s), never fewer than half of the usable CPUs.
// LibTorch's own default is half the hardware threads (it assumes two per
// core), which leaves cores idle on machines without SMT; more threads than
// free cores make every parallel region wait for its slowest thread.
//
// Leaves the count alone when the user set OMP_NUM_THREADS, or when the caller
// already chose one with torch::set_num_threads (the count then differs from
// LibTorch's default).
//
// The programs also run libgomp's workers with a short spin before they sleep
// (see short_spin.cpp); the thread count and that spin together keep a
// run fast on a quiet machine and on a busy one.
void use_all_cores();

// The policy's arithmetic: `usable_cpus` CPUs (affinity mask and CPU quota),
// of which other processes keep `busy_cpus` busy on average. Returns the free
// CPUs, rounded to nearest, within [ceil(usable_cpus / 2), usable_cpus].
int pick_thread_count(int usable_cpus, double busy_cpus);

}  // namespace velkor
