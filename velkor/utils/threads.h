#pragma once

namespace velkor {

// The most threads a program runs a parallel region with, whatever
// OMP_NUM_THREADS asks for. libgomp builds each team's start data on the
// stack of the thread that opens the region and gives every thread a stack
// of its own: tens of thousands of threads end the process by SIGSEGV, and
// well before that a run spends its time starting threads. The BLAS uses 64
// at most. As many as a CPU set names (CPU_SETSIZE).
constexpr int kMaxThreads = 1024;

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
// In every case the count ends within allowed_threads(): the BLAS splits its
// work among the threads it asks for and waits for each of them, so a team
// cut short by OMP_THREAD_LIMIT would leave it waiting forever.
//
// The programs also run libgomp's workers with a short spin before they sleep
// (see short_spin.cpp); the thread count and that spin together keep a
// run fast on a quiet machine and on a busy one. There, before any library
// starts, the programs also bring OMP_NUM_THREADS, MKL_NUM_THREADS,
// OMP_THREAD_LIMIT and OMP_DYNAMIC to values the runtime can serve (or refuse
// them), each change said in one line.
void use_all_cores();

// The most threads a parallel region may ask for: OpenMP's thread limit
// (omp_get_thread_limit(), from OMP_THREAD_LIMIT), at most kMaxThreads.
int allowed_threads();

// The policy's arithmetic: `usable_cpus` CPUs (affinity mask and CPU quota),
// of which other processes keep `busy_cpus` busy on average. Returns the free
// CPUs, rounded to nearest, within [ceil(usable_cpus / 2), usable_cpus].
int pick_thread_count(int usable_cpus, double busy_cpus);

}  // namespace velkor
