// Replays the fuzz targets' inputs in the test suite, without libFuzzer:
//
//   fuzz_replay FUZZ_DIR [TARGET...]
//
// runs each named target (every target when none is named) over every file
// of FUZZ_DIR/corpus/<target> and FUZZ_DIR/findings/<target>, printing each
// input's outcome: "read" or "refused" (one of the readers' typed refusals).
// It fails (exit 1) when a target has no corpus, when a reader throws
// anything else, or when a corpus file named "real-*" (written by the
// project's writers, PyTorch or matio) is refused; a crash or a sanitizer
// report ends it on the input that caused it.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <typeinfo>
#include <vector>

#include "fuzz/fuzz_targets.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code error;
  if (!fs::is_directory(dir, error)) return files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename().string().rfind('.', 0) != 0) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replays one target; returns its failures.
int replay(const velkor::fuzz::FuzzTarget& target, const fs::path& fuzz_dir) {
  const std::vector<fs::path> corpus = files_in(fuzz_dir / "corpus" / target.name);
  const std::vector<fs::path> findings = files_in(fuzz_dir / "findings" / target.name);
  std::printf("%s: %s; %zu corpus files, %zu findings\n", target.name.c_str(), target.reads.c_str(), corpus.size(),
              findings.size());
  if (corpus.empty()) {
    std::printf("FAILED: no corpus in %s\n", (fuzz_dir / "corpus" / target.name).c_str());
    return 1;
  }
  std::vector<fs::path> inputs = corpus;
  inputs.insert(inputs.end(), findings.begin(), findings.end());
  int failures = 0;
  int read = 0;
  for (const fs::path& input : inputs) {
    std::printf("  %s: ", input.lexically_relative(fuzz_dir).c_str());
    std::fflush(stdout);  // a crash names the input it stopped on
    const std::string bytes = contents(input);
    try {
      std::string refusal;
      const bool taken = target.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &refusal);
      read += taken ? 1 : 0;
      const bool real = input.filename().string().rfind("real-", 0) == 0;
      if (taken) {
        std::printf("read\n");
      } else {
        std::printf("%srefused: %s\n", real ? "FAILED: written by a real writer, but " : "", refusal.c_str());
        failures += real ? 1 : 0;
      }
    } catch (const std::exception& error) {
      std::printf("FAILED: %s: %s\n", typeid(error).name(), error.what());
      ++failures;
    } catch (...) {
      std::printf("FAILED: an exception that is no std::exception\n");
      ++failures;
    }
  }
  std::printf("%s: %zu inputs, %d read, %zu refused, %d failed\n", target.name.c_str(), inputs.size(), read,
              inputs.size() - static_cast<size_t>(read) - static_cast<size_t>(failures), failures);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FUZZ_DIR [TARGET...]\n", argv[0]);
    return 2;
  }
  const fs::path fuzz_dir = argv[1];
  std::vector<const velkor::fuzz::FuzzTarget*> targets;
  for (int i = 2; i < argc; ++i) {
    const velkor::fuzz::FuzzTarget* target = velkor::fuzz::find_fuzz_target(argv[i]);
    if (target == nullptr) {
      std::fprintf(stderr, "no fuzz target named '%s'\n", argv[i]);
      return 2;
    }
    targets.push_back(target);
  }
  if (targets.empty())
    for (const velkor::fuzz::FuzzTarget& target : velkor::fuzz::fuzz_targets()) targets.push_back(&target);
  int failures = 0;
  for (const velkor::fuzz::FuzzTarget* target : targets) failures += replay(*target, fuzz_dir);
  return failures == 0 ? 0 : 1;
}
