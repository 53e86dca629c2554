#pragma once

// The `predict` command: reloads a VUZE models file and scores its cascade
// inference on the test split in one routing mode or in all three.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

// The command-line options of `predict`, with their defaults.
struct PredictOptions {
  std::string data;
  std::string gt;
  std::string model;
  std::optional<std::string> ssm_load;
  double train_ratio = 0.2;
  double val_ratio = 0.1;
  int64_t seed = 42;
  std::string routing = "all";
  std::string out_dir = ".";
};

// Parses the command line into `options`. Returns std::nullopt when the run
// should go on; otherwise the exit status: 0 after --help, 2 after an option
// error (usage and the problem on standard error).
std::optional<int> parse_predict_options(int argc, const char* const* argv, PredictOptions& options);

// The routing modes a --routing value runs, in order: "all" stands for
// forest, hybrid, soft.
std::vector<std::string> routing_list(const std::string& routing);

// Runs the whole command with parsed options; returns 0. Failures throw.
int run_predict(const PredictOptions& options);

// Runs the predict command; returns the process exit status. Never throws.
int predict_main(int argc, char** argv);

}  // namespace velkor
