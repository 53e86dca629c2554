// The programs' thread policy: free CPUs at start, never below half of them;
// counts chosen by the user or the caller are kept.

#include <sched.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "velkor/utils/threads.h"

namespace {

using velkor::pick_thread_count;

TEST(PickThreadCount, QuietMachineUsesEveryCpu) {
  EXPECT_EQ(pick_thread_count(8, 0.0), 8);
  EXPECT_EQ(pick_thread_count(8, 0.4), 8);
  EXPECT_EQ(pick_thread_count(7, 0.0), 7);
}

TEST(PickThreadCount, LeavesTheCpusOthersKeepBusy) {
  EXPECT_EQ(pick_thread_count(8, 2.0), 6);
  EXPECT_EQ(pick_thread_count(8, 3.6), 4);
  EXPECT_EQ(pick_thread_count(8, 2.4), 6);
}

TEST(PickThreadCount, NeverBelowHalfTheCpus) {
  EXPECT_EQ(pick_thread_count(8, 8.0), 4);
  EXPECT_EQ(pick_thread_count(8, 30.0), 4);
  EXPECT_EQ(pick_thread_count(7, 7.0), 4);
  EXPECT_EQ(pick_thread_count(1, 5.0), 1);
}

TEST(PickThreadCount, OddInputsGiveOneThreadAtLeast) {
  EXPECT_EQ(pick_thread_count(0, 0.0), 1);
  EXPECT_EQ(pick_thread_count(-3, 1.0), 1);
  EXPECT_EQ(pick_thread_count(4, -2.0), 4);
}

// Runs `body` with OMP_NUM_THREADS unset (ctest sets it for every test) and
// restores the variable and the thread count afterwards.
template <typename Body>
void without_omp_num_threads(Body body) {
  const char* value = std::getenv("OMP_NUM_THREADS");
  const std::optional<std::string> saved = value ? std::optional<std::string>(value) : std::nullopt;
  const int threads = torch::get_num_threads();
  unsetenv("OMP_NUM_THREADS");
  body();
  if (saved) setenv("OMP_NUM_THREADS", saved->c_str(), 1);
  torch::set_num_threads(threads);
}

TEST(UseAllCores, KeepsACountTheCallerChose) {
  without_omp_num_threads([] {
    const int chosen = at::intraop_default_num_threads() + 1;
    torch::set_num_threads(chosen);
    velkor::use_all_cores();
    EXPECT_EQ(torch::get_num_threads(), chosen);
  });
}

TEST(UseAllCores, KeepsTheUsersOmpNumThreads) {
  const int threads = torch::get_num_threads();
  const char* value = std::getenv("OMP_NUM_THREADS");
  const std::optional<std::string> saved = value ? std::optional<std::string>(value) : std::nullopt;
  setenv("OMP_NUM_THREADS", "3", 1);
  torch::set_num_threads(at::intraop_default_num_threads());
  const int before = torch::get_num_threads();
  velkor::use_all_cores();
  EXPECT_EQ(torch::get_num_threads(), before);
  if (saved) {
    setenv("OMP_NUM_THREADS", saved->c_str(), 1);
  } else {
    unsetenv("OMP_NUM_THREADS");
  }
  torch::set_num_threads(threads);
}

TEST(UseAllCores, DefaultCountStaysWithinTheUsableCpus) {
  without_omp_num_threads([] {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ASSERT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
    const int usable = CPU_COUNT(&cpus);
    torch::set_num_threads(at::intraop_default_num_threads());
    velkor::use_all_cores();
    EXPECT_GE(torch::get_num_threads(), 1);  // a CPU quota may cap it below half
    EXPECT_LE(torch::get_num_threads(), usable);
  });
}

}  // namespace
