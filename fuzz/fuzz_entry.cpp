// libFuzzer's entry of one fuzz program: the target named by
// VELKOR_FUZZ_TARGET at compile time (fuzz/CMakeLists.txt builds one program
// per target). An exception other than a reader's refusals leaves the entry
// and ends the run as a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const velkor::fuzz::FuzzTarget* target = [] {
    const velkor::fuzz::FuzzTarget* found = velkor::fuzz::find_fuzz_target(VELKOR_FUZZ_TARGET);
    if (found == nullptr) {
      std::fprintf(stderr, "no fuzz target named '%s'\n", VELKOR_FUZZ_TARGET);
      std::abort();
    }
    return found;
  }();
  target->run(data, size, nullptr);  // read or refused: both fine
  return 0;
}
