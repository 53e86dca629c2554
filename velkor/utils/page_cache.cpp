#include "velkor/utils/page_cache.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace velkor {

namespace {

using MallctlFunction = int (*)(const char*, void*, size_t*, void*, size_t);

// jemalloc's control entry, looked up once at run time: sanitizer builds and
// programs that do not link jemalloc have none.
MallctlFunction jemalloc_mallctl() {
  static const MallctlFunction mallctl = reinterpret_cast<MallctlFunction>(dlsym(RTLD_DEFAULT, "mallctl"));
  return mallctl;
}

// Bytes of physical memory in pages jemalloc holds, freed pages it keeps
// included; 0 when it cannot tell.
int64_t resident_bytes(MallctlFunction mallctl) {
  uint64_t epoch = 1;  // statistics are a snapshot, renewed by writing "epoch"
  size_t epoch_size = sizeof(epoch);
  if (mallctl("epoch", &epoch, &epoch_size, &epoch, epoch_size) != 0) return 0;
  size_t resident = 0;
  size_t size = sizeof(resident);
  if (mallctl("stats.resident", &resident, &size, nullptr, 0) != 0) return 0;
  return static_cast<int64_t>(resident);
}

// Allowed growth over the reference: half of it, and never less than this.
constexpr int64_t kMinimumGrowthBytes = int64_t{256} << 20;

struct CacheState {
  std::mutex mutex;
  int64_t reference_bytes = 0;  // 0: the next call takes the reference
};

}  // namespace

void release_fragmented_page_cache() {
  const MallctlFunction mallctl = jemalloc_mallctl();
  if (mallctl == nullptr) return;
  static CacheState state;
  std::lock_guard<std::mutex> lock(state.mutex);
  const int64_t resident = resident_bytes(mallctl);
  if (resident == 0) return;
  if (state.reference_bytes == 0) {
    state.reference_bytes = resident;
    return;
  }
  const int64_t allowed = state.reference_bytes + std::max(state.reference_bytes / 2, kMinimumGrowthBytes);
  if (resident <= allowed) return;
  // "arena.4096" addresses every arena (MALLCTL_ARENAS_ALL).
  mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  // Right after the purge the process holds only live memory; the reference
  // is the size the next step grows back to.
  state.reference_bytes = 0;
}

void stop_keeping_freed_pages() {
  const MallctlFunction mallctl = jemalloc_mallctl();
  if (mallctl == nullptr) return;
  ssize_t zero = 0;
  // Arenas made from now on, then each existing one (those never used answer
  // with an error, which leaves nothing to do).
  for (const char* name : {"arenas.dirty_decay_ms", "arenas.muzzy_decay_ms"}) {
    mallctl(name, nullptr, nullptr, &zero, sizeof(zero));
  }
  unsigned arenas = 0;
  size_t size = sizeof(arenas);
  if (mallctl("arenas.narenas", &arenas, &size, nullptr, 0) != 0) return;
  for (unsigned arena = 0; arena < arenas; ++arena) {
    for (const char* decay : {"dirty_decay_ms", "muzzy_decay_ms"}) {
      const std::string name = "arena." + std::to_string(arena) + "." + decay;
      mallctl(name.c_str(), nullptr, nullptr, &zero, sizeof(zero));
    }
  }
}

}  // namespace velkor
