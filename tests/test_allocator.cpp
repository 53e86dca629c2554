// Programs link velkor_allocator, which must make jemalloc keep freed pages:
// without it a training step runs several times slower on virtual machines.
// The test programs link it the same way, so the settings are checked here.
// The programs users run also link velkor_short_spin, which restarts them once
// with a short libgomp spin; short_spin_probe is linked the same way.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>
#include <string>

#include <gtest/gtest.h>
#ifndef VELKOR_SANITIZE
#include <jemalloc/jemalloc.h>
#endif

#include "velkor/utils/page_cache.h"

namespace {

// A sanitizer build (VELKOR_SANITIZE) links no jemalloc: the sanitizers bring
// their own allocator, so only the spin tests apply there.
#ifndef VELKOR_SANITIZE

template <typename T>
T read_option(const std::string& name) {
  T value{};
  size_t size = sizeof(value);
  EXPECT_EQ(mallctl(name.c_str(), &value, &size, nullptr, 0), 0) << name;
  return value;
}

TEST(Allocator, JemallocKeepsFreedPages) {
  EXPECT_EQ(read_option<ssize_t>("opt.dirty_decay_ms"), -1);
  EXPECT_EQ(read_option<ssize_t>("opt.muzzy_decay_ms"), -1);
  EXPECT_EQ(read_option<size_t>("opt.oversize_threshold"), 0u);
}

TEST(Allocator, FreedBlockIsReusedWithoutNewPages) {
  // A scene-sized block, freed and taken again, comes back from jemalloc's
  // cache: the bytes mapped from the system do not grow.
  constexpr size_t kBytes = 48u << 20;
  void* first = malloc(kBytes);
  ASSERT_NE(first, nullptr);
  static_cast<char*>(first)[0] = 1;
  free(first);
  uint64_t epoch = 1;
  size_t epoch_size = sizeof(epoch);
  mallctl("epoch", &epoch, &epoch_size, &epoch, epoch_size);
  const size_t mapped_before = read_option<size_t>("stats.mapped");
  void* second = malloc(kBytes);
  ASSERT_NE(second, nullptr);
  static_cast<char*>(second)[0] = 1;
  mallctl("epoch", &epoch, &epoch_size, &epoch, epoch_size);
  EXPECT_EQ(read_option<size_t>("stats.mapped"), mapped_before);
  free(second);
}

size_t resident_now() {
  uint64_t epoch = 1;
  size_t epoch_size = sizeof(epoch);
  mallctl("epoch", &epoch, &epoch_size, &epoch, epoch_size);
  return read_option<size_t>("stats.resident");
}

// Touches `bytes` in blocks of several sizes and frees them: jemalloc keeps
// the pages.
void grow_page_cache(size_t bytes) {
  std::vector<void*> blocks;
  const size_t sizes[] = {3u << 20, 5u << 20, 8u << 20};
  for (size_t total = 0, i = 0; total < bytes; total += sizes[i % 3], ++i) {
    blocks.push_back(malloc(sizes[i % 3]));
    ASSERT_NE(blocks.back(), nullptr);
    memset(blocks.back(), 1, sizes[i % 3]);
  }
  for (void* block : blocks) free(block);
}

TEST(Allocator, PageCacheEmptiedOnlyOnceItHasGrownByHalf) {
  velkor::release_fragmented_page_cache();  // takes the reference
  const size_t reference = resident_now();

  // A step that uses what the cache already holds keeps it.
  grow_page_cache(32u << 20);
  const size_t before_small_step_call = resident_now();
  velkor::release_fragmented_page_cache();
  EXPECT_GE(resident_now() + (1u << 20), before_small_step_call);

  // Growth past half the reference (and past 256 MB) empties the cache.
  const size_t growth = std::max(reference / 2, size_t{256} << 20) + (64u << 20);
  grow_page_cache(growth);
  const size_t grown = resident_now();
  ASSERT_GT(grown, reference + growth / 2);
  velkor::release_fragmented_page_cache();
  EXPECT_LT(resident_now(), grown - growth / 2);
}

TEST(Allocator, FreedPagesGoBackOnceTheCacheIsStopped) {
  // In a child process: the setting holds for the rest of the process.
  EXPECT_EXIT(
      {
        velkor::stop_keeping_freed_pages();
        constexpr size_t kBytes = 64u << 20;
        void* block = malloc(kBytes);
        if (block == nullptr) _exit(2);
        memset(block, 1, kBytes);
        const size_t held = resident_now();
        free(block);
        _exit(resident_now() + kBytes / 2 < held ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
#endif

// What short_spin_probe started with, run with only `environment` set.
std::string probe_output(const std::string& environment) {
  const std::string command = "env -i " + environment + " " + VELKOR_BUILD_DIR +
                              "/short_spin_probe GOMP_SPINCOUNT OMP_WAIT_POLICY VELKOR_PROBE";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run: " + command;
  std::string output;
  char buffer[256];
  for (size_t got; (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, got);
  const int status = pclose(pipe);
  if (status != 0) output += "exit status " + std::to_string(status);
  return output;
}

TEST(ShortSpin, AddedAtStartUnlessTheUserChose) {
  struct Case {
    const char* name;
    const char* environment;
    const char* expected;
  };
  const Case cases[] = {
      {"nothing chosen", "'VELKOR_PROBE=other variables kept'",
       "GOMP_SPINCOUNT=10000\nOMP_WAIT_POLICY unset\nVELKOR_PROBE=other variables kept\n"},
      {"user's spin count", "GOMP_SPINCOUNT=300000",
       "GOMP_SPINCOUNT=300000\nOMP_WAIT_POLICY unset\nVELKOR_PROBE unset\n"},
      {"user's wait policy", "OMP_WAIT_POLICY=passive",
       "GOMP_SPINCOUNT unset\nOMP_WAIT_POLICY=passive\nVELKOR_PROBE unset\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_output(c.environment), c.expected);
  }
}

}  // namespace
