#pragma once

// What the three programs (train, dovrik, predict) share: the argparse-style
// option parser, the error-to-exit-status handling, the thread set-up, the
// device and loss texts, and the evaluation labels and per-class report of the
// VUZE commands. Paths and output files are in velkor/utils/files.h.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <torch/torch.h>

#include "velkor/utils/display.h"
#include "velkor/utils/metrics.h"

namespace CLI {
class App;
}

namespace velkor {

// ---------------------------------------------------------------------------
// Option parser. Options are listed in help and usage in the order added.
// Errors print "usage: prog [-h] ..." and "prog: error: <problem>" on standard
// error (exit status 2); --help prints the help on standard output (status 0).
// A repeated option keeps its last value, as argparse does.
class OptionParser {
 public:
  explicit OptionParser(std::string description);
  ~OptionParser();
  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;

  // Options taking one value. `help` may be empty (no help text).
  void add(const std::string& name, std::string& target, const std::string& help = "",
           bool required = false);
  void add(const std::string& name, std::optional<std::string>& target, const std::string& help = "");
  void add(const std::string& name, int64_t& target, const std::string& help = "");
  void add(const std::string& name, double& target, const std::string& help = "");
  // A text option limited to `choices`.
  void add_choice(const std::string& name, std::string& target, const std::vector<std::string>& choices,
                  const std::string& help = "");
  // An on/off flag that takes no value ("--fp16=1" is an option error).
  void add_flag(const std::string& name, bool& target, const std::string& help = "");

  // Checks run after parsing, in the order added; the first that fails is an
  // option error naming the option and what it accepts.
  void require_at_least(const std::string& name, const int64_t& value, int64_t minimum);
  // A whole number within [low, high].
  void require_between(const std::string& name, const int64_t& value, int64_t low, int64_t high);
  // A finite value within [low, high] (the bounds themselves allowed or not).
  void require_range(const std::string& name, const double& value, double low, double high,
                     bool low_inclusive = true, bool high_inclusive = true);
  // The checks the three programs share. Split ratios: each in [0, 1], their
  // sum at most 1 (with a little slack, so 0.7 + 0.3 counts as 1); past that
  // the test split loses whole classes. Seeds: 0 .. 2^32 - 1, the seeds of
  // the NumPy-style generator. Learning rates: above 0 and at most 1e4 (past
  // that AdamW's weight decay flips every weight's sign at each step).
  // Focal gamma: finite and at least 0, checked only when `loss` is a focal
  // loss (no other loss reads it).
  void require_split_ratios(const double& train_ratio, const double& val_ratio);
  void require_seed(const int64_t& seed);
  void require_learning_rate(const std::string& name, const double& value);
  void require_focal_gamma(const std::string& loss, const double& focal_gamma);
  // Any other check: returns the problem text, or "" when the values are fine.
  void add_check(std::function<std::string()> check);

  // Returns std::nullopt when the run should go on; otherwise the exit status.
  std::optional<int> parse(int argc, const char* const* argv);

  // The argparse-style usage line(s) for program name `prog`.
  std::string usage(const std::string& prog) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs `body` and returns its exit status. Never throws: an error prints
// "Error: <message>" (one line, no backtrace) on standard error and gives 1;
// running out of memory gives "Error: not enough memory ..." followed by
// "; " + memory_hint when a hint is given (say which options need less).
int run_program(const std::function<int()>& body, const std::string& memory_hint = "");

// The programs' thread policy (see threads.h), applied once at start.
void set_up_threads();

// ---------------------------------------------------------------------------
// Memory.

// The bytes this process can still take: MemAvailable plus free swap from
// /proc/meminfo, capped by the memory limit of its control group (v1 or v2)
// when there is one. std::nullopt when /proc/meminfo cannot be read.
std::optional<int64_t> available_memory_bytes();

// Throws std::runtime_error "not enough memory for <what>: it needs at least
// X GB and Y GB are available; <advice>" (one line) when `bytes_needed`
// exceeds available_memory_bytes(); a check before the work, so that it ends
// at once instead of filling the machine's memory. Does nothing when the
// available memory is unknown.
void check_memory_for(const std::string& what, int64_t bytes_needed, const std::string& advice);

// check_memory_for a training step of the segmentation network on a
// height x width x bands scene, advising lower --base_filters, --num_filters
// or --num_blocks. On the CPU only: a CUDA device's memory is not the host's.
void check_network_training_memory(int64_t height, int64_t width, int64_t bands, int64_t bytes_needed,
                                   const torch::Device& device);

// ---------------------------------------------------------------------------
// Device and texts.

// "cuda" when CUDA is available, else "cpu".
torch::Device pick_device();
// The configuration box's device text: "cuda (<name of device 0>, <GiB, .0f> GB)"
// for a CUDA device, else the device's plain name ("cpu").
std::string device_text(const torch::Device& device);
// The CUDA form of it: "cuda (<name>, <total_bytes / 1073741824, .0f> GB)".
std::string cuda_device_text(const std::string& name, uint64_t total_bytes);
// "focal (gamma=2.0)" for a loss name holding "focal", else the name.
std::string loss_text(const std::string& loss, double focal_gamma);

// ---------------------------------------------------------------------------
// Evaluation of the VUZE commands.

// The label map kept where split_mask > 0, 0 elsewhere: int64 (H, W).
torch::Tensor evaluation_labels(const torch::Tensor& split_mask, const torch::Tensor& labels);

// The results box record: OA, mIoU, Dice, Precision, Recall, AA, kappa.
MetricsRecord results_record(const SegmentationMetrics& metrics);

// Writes class_report_<mode>.csv: header class_id,total_test_pixels,
// correct_pixels,IoU,Precision,Recall and one row per class of `class_ious`
// (ascending), counts over the pixels where eval_labels > 0.
void write_class_report(const std::string& path, const torch::Tensor& final_pred,
                        const torch::Tensor& eval_labels, const std::map<int64_t, double>& class_ious);

// Class id -> number of pixels of eval_labels equal to it, for the ids of `class_ious`.
PixelCounts class_pixel_counts(const torch::Tensor& eval_labels, const std::map<int64_t, double>& class_ious);

// "  " + GREEN + "Saved →" + RESET + " " + path.
std::string saved_line(const std::string& path);

}  // namespace velkor
