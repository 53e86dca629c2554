// The programs' thread policy: free CPUs at start, never below half of them;
// counts chosen by the user or the caller are kept, all within the threads a
// parallel region may ask for.

#include <sched.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <ATen/Parallel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/test_helpers.h"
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

// A count the caller or the user chose above the thread limit comes down to
// it, and so does the policy's; a BLAS product then completes (a team the
// limit cuts short leaves the BLAS waiting forever). libgomp reads
// OMP_THREAD_LIMIT when the process starts, so the checks run in a child of
// this test program started with a limit of 2.
TEST(UseAllCores, KeepsTheCountWithinTheThreadLimit) {
  if (std::getenv("OMP_THREAD_LIMIT") == nullptr) {
    velkor::testing::ProcessStart start;
    start.environment = velkor::testing::environment_with({"OMP_THREAD_LIMIT=2"}, {});
    const velkor::testing::ProcessEnd end = velkor::testing::run_process(
        {"/proc/self/exe", "--gtest_filter=UseAllCores.KeepsTheCountWithinTheThreadLimit"}, start);
    EXPECT_EQ(velkor::testing::end_text(end), "exit 0") << end.out << end.err;
    EXPECT_THAT(end.out, ::testing::HasSubstr("[  PASSED  ] 1 test."));
    return;
  }
  ASSERT_EQ(velkor::allowed_threads(), 2);
  struct Case {
    const char* omp_num_threads;  // null: unset
    int chosen, expected;         // chosen 0: LibTorch's default, for the policy
  };
  const Case cases[] = {{nullptr, 3, 2}, {"5", 5, 2}, {nullptr, 1, 1}, {nullptr, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.omp_num_threads ? c.omp_num_threads : "unset") + " " + std::to_string(c.chosen));
    without_omp_num_threads([&] {
      if (c.omp_num_threads != nullptr) setenv("OMP_NUM_THREADS", c.omp_num_threads, 1);
      torch::set_num_threads(c.chosen > 0 ? c.chosen : at::intraop_default_num_threads());
      velkor::use_all_cores();
      if (c.chosen > 0) {
        EXPECT_EQ(torch::get_num_threads(), c.expected);
      } else {
        EXPECT_LE(torch::get_num_threads(), c.expected);
      }
      const torch::Tensor a = torch::ones({256, 256});
      EXPECT_EQ(torch::mm(a, a)[0][0].item<float>(), 256.0f);
      unsetenv("OMP_NUM_THREADS");
    });
  }
}

}  // namespace
