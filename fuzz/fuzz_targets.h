#pragma once

// Fuzz targets of the readers of files that come from users: each takes one
// input's bytes, hands them to a reader through its public entry point and
// returns once the reader has read them or refused them. A refusal is one of
// the readers' typed exceptions (ValueError, TypeError, KeyError,
// FileNotFoundError) or std::bad_alloc from a bound; anything else a reader
// throws goes on to the caller, and a crash, a sanitizer report, a leak, a
// hang or a runaway allocation is a finding of the fuzzer running the target.
//
// The same functions run under libFuzzer (fuzz_entry.cpp, one program per
// target, clang with AddressSanitizer and UndefinedBehaviorSanitizer) and in
// the replay driver of the test suite (fuzz_replay.cpp), which runs each
// target over its corpus, fuzz/corpus/<name>, and over the findings saved in
// fuzz/findings/<name>, so that every input the fuzzer found stays a test.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkor {
namespace fuzz {

struct FuzzTarget {
  // Program fuzz_<name>, corpus fuzz/corpus/<name>, findings fuzz/findings/<name>.
  std::string name;
  // What the target reads, for the replay's report.
  std::string reads;
  // Reads one input: true when the reader took it, false when it refused it
  // (its message in `refusal` when given); anything else the reader throws
  // goes on.
  bool (*run)(const uint8_t* data, size_t size, std::string* refusal);
};

// Every target, in the order the fuzz script and the replay run them.
const std::vector<FuzzTarget>& fuzz_targets();

// The target called `name`, or nullptr.
const FuzzTarget* find_fuzz_target(const std::string& name);

// The scene target's input is the data file, this separator, then the
// label file (the first occurrence splits them).
extern const std::string kSceneSeparator;

// The scene target bounds the scenes it reads from the header, as the programs
// do with their memory checks: a cube of more values is refused before its
// data is read.
constexpr int64_t kMaxSceneValues = int64_t{1} << 22;

}  // namespace fuzz
}  // namespace velkor
