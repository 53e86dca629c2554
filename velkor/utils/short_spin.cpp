// Linked into the programs users run (an object, not a library): a short
// spin for libgomp's idle workers.
//
// After each parallel region libgomp's threads spin for GOMP_SPINCOUNT
// iterations (300000 by default, milliseconds) before they sleep. On a quiet
// machine that is harmless; when other processes use some cores, the spinning
// threads take those cores from them and from our own threads that still have
// work, and a training run gets several times slower (most cycles spent in
// libgomp's spin-wait). A short spin keeps the quick hand-over between
// back-to-back operations and sleeps soon after.
//
// libgomp reads the variable once, in its constructor, and that runs before
// any constructor of ours can (dependencies start first, and the C library
// resets the environment after the executable's pre-init functions). So the
// program re-executes itself once, before any library constructor has run,
// with the variable added. Users who set GOMP_SPINCOUNT or OMP_WAIT_POLICY
// themselves keep their choice, and nothing happens when the exec fails.
//
// The test programs do not link this: a restart costs about 0.25 s, a lot for
// a process that runs a few quick tests (tests/CMakeLists.txt sets the spin).

#include <unistd.h>

#include <cstring>

namespace {

// About 0.1 ms of spinning on current x86 cores (a pause per iteration).
char spin_setting[] = "GOMP_SPINCOUNT=10000";

bool names_variable(const char* entry, const char* name) {
  const size_t length = std::strlen(name);
  return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// Runs before any shared library's constructor (ELF pre-init array of the
// executable). Uses no heap and no environment functions: neither is set up yet.
void restart_with_short_spin(int /*argc*/, char** argv, char** envp) {
  if (argv == nullptr || envp == nullptr) return;
  static char* environment[4096];
  size_t count = 0;
  for (char** entry = envp; *entry != nullptr; ++entry) {
    if (names_variable(*entry, "GOMP_SPINCOUNT") || names_variable(*entry, "OMP_WAIT_POLICY")) return;
    if (count + 2 >= sizeof(environment) / sizeof(environment[0])) return;
    environment[count++] = *entry;
  }
  environment[count++] = spin_setting;
  environment[count] = nullptr;
  execve("/proc/self/exe", argv, environment);
  // Only reached when the exec failed: run on with libgomp's defaults.
}

__attribute__((section(".preinit_array"), used)) void (*restart_entry)(int, char**, char**) =
    restart_with_short_spin;

}  // namespace
