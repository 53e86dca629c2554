// Time of reading the inputs of a run: a scene through the scene dataset (its
// two .mat files read, checked, normalised and split), a models file through
// the models-file reader and a weights file through the weights reader. Run it
// from two builds side by side to compare readers. An input its reader
// refuses is reported and the others go on; the exit status is 1 then.
//
//   read_files --data CUBE.mat --gt LABELS.mat [--models M.pkl] [--weights W.pt] [--runs N]

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "velkor/datasets/lindquay.h"
#include "velkor/models_file.h"
#include "velkor/utils/weights_io.h"

namespace {

struct Options {
  std::string data;
  std::string gt;
  std::string models;
  std::string weights;
  int runs = 5;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--data") {
      options.data = value();
    } else if (arg == "--gt") {
      options.gt = value();
    } else if (arg == "--models") {
      options.models = value();
    } else if (arg == "--weights") {
      options.weights = value();
    } else if (arg == "--runs") {
      options.runs = std::stoi(value());
    } else {
      throw std::invalid_argument("usage: read_files --data CUBE.mat --gt LABELS.mat [--models M.pkl] "
                                  "[--weights W.pt] [--runs N]");
    }
  }
  if (options.runs < 1) throw std::invalid_argument("--runs must be at least 1");
  return options;
}

// Sends std::cout's output elsewhere while it lives, and back on every way out.
class QuietOutput {
 public:
  QuietOutput() : previous_(std::cout.rdbuf(quiet_.rdbuf())) {}
  ~QuietOutput() { std::cout.rdbuf(previous_); }
  QuietOutput(const QuietOutput&) = delete;
  QuietOutput& operator=(const QuietOutput&) = delete;

 private:
  std::ostringstream quiet_;
  std::streambuf* previous_;
};

// Median and fastest of `runs` timed runs after one warm-up run, in ms. An
// input its reader refuses is reported with the time the refusal took, and
// the next case goes on; false then.
bool time_case(const std::string& name, int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i <= runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    try {
      body();
    } catch (const std::exception& error) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::cout << fmt::format("{:<10} refused after {:9.1f} ms: {}\n", name, ms, error.what());
      return false;
    }
    if (i > 0) {
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(times.begin(), times.end());
  std::cout << fmt::format("{:<10} median {:9.1f} ms   fastest {:9.1f} ms\n", name, times[times.size() / 2],
                           times.front());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    bool all_read = true;
    if (!options.data.empty()) {
      all_read &= time_case("scene", options.runs, [&] {
        // The dataset prints its summary line; keep the timings readable.
        const QuietOutput quiet;
        const velkor::Lindquay scene(options.data, options.gt, velkor::LindquayOptions().split("test"));
      });
    }
    if (!options.models.empty()) {
      all_read &= time_case("models", options.runs, [&] { velkor::read_models_file(options.models); });
    }
    if (!options.weights.empty()) {
      all_read &= time_case("weights", options.runs, [&] { velkor::read_state_dict(options.weights); });
    }
    return all_read ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "read_files: " << error.what() << "\n";
    return 1;
  }
}
