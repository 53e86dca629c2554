#pragma once

// The `dovrik` command: trains the VUZE class-tree cascade on one scene and
// writes the models file and the per-class report of its routing mode.
//
// The run, in order: options and the forest-routing notice; output directory,
// seeds, device, the three dataset splits and the configuration box; the
// spectral encoder (loaded with --ssm_load or pre-trained) and the fingerprint
// map; the class tree and its training; the models file; cascade inference in
// the --routing mode, its scores and the per-class report.

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include <torch/torch.h>

#include "velkor/models/ferrowin.h"
#include "velkor/models/marrowick.h"
#include "velkor/vuze/orthane.h"
#include "velkor/vuze/trained_models.h"

namespace velkor {

// The command-line options of `dovrik`, with their defaults, in the parser's order.
struct DovrikOptions {
  std::string data;
  std::string gt;
  double train_ratio = 0.2;
  double val_ratio = 0.1;
  std::string depth = "auto";  // "auto", "full" or digits; turned into a depth mode later
  int64_t forests = 5;
  // --base_filters, --num_filters, --num_blocks of every forest; each node
  // sets the band and class counts.
  MarrowickOptions network = MarrowickOptions(0, 0);
  int64_t epochs = 400;
  double lr = 1e-4;
  std::string loss = "ce";
  double focal_gamma = 2.0;
  int64_t patience = 50;
  int64_t min_epochs = 40;
  int64_t leaf_forests = 3;
  int64_t warmup_epochs = 0;
  int64_t val_interval = 20;
  int64_t d_model = 64;
  int64_t d_state = 16;
  int64_t ssm_epochs = 300;
  double ssm_lr = 1e-3;
  std::string ssm_save = "tamsored.pt";
  std::optional<std::string> ssm_load;  // set (even to "") means: load instead of pre-training
  std::string routing = "hybrid";
  int64_t seed = 42;
  std::string save = "vuze_models.pkl";
  std::string out_dir = ".";
};

// Parses the command line into `options`. Returns std::nullopt when the run
// should go on; otherwise the exit status: 0 after --help, 2 after an option
// error (usage and the problem on standard error). Values that cannot give a
// run (no forests, no epochs, ratios outside [0, 1] or summing above 1, a
// --depth other than auto, full or digits, ...) or a models file that predict
// refuses (--d_model or --d_state outside the models file's encoder widths)
// are option errors too, so they fail before anything is created.
std::optional<int> parse_dovrik_options(int argc, const char* const* argv, DovrikOptions& options);

// Forest routing never reads the routing heads, so the encoder needs at most
// one pre-training epoch: under "forest" an --ssm_epochs above 1 becomes 1 and
// the notice line is printed. Returns whether it applied.
bool apply_forest_routing_notice(DovrikOptions& options, std::ostream& out = std::cout);

// --depth as the tree builder's depth mode: a text of digits only becomes its
// whole number ("007" -> 7; too large for int64 -> the int64 maximum, which
// no tree reaches); any other text stays text.
DepthMode depth_mode_from_text(const std::string& depth);

// Fingerprints of every pixel, float32 (H, W, d_model) on the CPU: the encoder
// run in no-gradient mode over strips of 32 image rows of `data` (C, H, W), so
// the device never holds more than one strip.
torch::Tensor compute_fingerprint_map(FerrowinEncoder& encoder, const torch::Tensor& data,
                                      const torch::Device& device, int64_t d_model);

// Runs the whole command with parsed options (after the notice) and returns
// the exit status. Failures throw; dovrik_main turns them into status 1.
int run_dovrik(const DovrikOptions& options);

// Runs the dovrik command; returns the process exit status. Never throws.
int dovrik_main(int argc, char** argv);

}  // namespace velkor
