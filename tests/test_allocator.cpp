// Programs link velkor_allocator, which must make jemalloc keep freed pages:
// without it a training step runs several times slower on virtual machines.
// The test programs link it the same way, so the settings are checked here.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>

namespace {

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

}  // namespace
