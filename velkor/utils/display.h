#pragma once

// Terminal vocabulary of VELKOR: ANSI colour constants, the `_c` wrapper,
// banners, the epoch progress bar, configuration and results boxes, the
// per-class IoU table, node and forest lines with GPU statistics, the closing
// hints, and the number formatting every command shares (terminal and CSV).
//
// Printers take the stream last (default std::cout) so tests can capture the
// exact bytes; builders return text and print nothing.

#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor {

// ---------------------------------------------------------------------------
// Style constants (ANSI SGR). Every coloured fragment ends with RESET.
inline const std::string RESET = "\x1b[0m";
inline const std::string BOLD = "\x1b[1m";
inline const std::string DIM = "\x1b[2m";
inline const std::string CYAN = "\x1b[96m";
inline const std::string GREEN = "\x1b[92m";
inline const std::string YELLOW = "\x1b[93m";
inline const std::string BLUE = "\x1b[94m";
inline const std::string MAGENTA = "\x1b[95m";
inline const std::string RED = "\x1b[91m";
inline const std::string WHITE = "\x1b[97m";
inline const std::string GRAY = "\x1b[90m";

// Cells of the epoch progress bar.
constexpr int BAR_WIDTH = 24;

// Banner texts: style codes, LF, picture rows each + LF, caption + LF, RESET
// (no LF after RESET). Defined in display.cpp.
extern const std::string VELKOR_LOGO;
extern const std::string VELKOR_PREDICT;   // 15 rows x 28 Braille cells
extern const std::string VELKOR_FLOWER;    // 16 rows x 34, cyan, not bold
extern const std::string VELKOR_TRAINING;  // 7 rows x 43
extern const std::string VELKOR_DONE;      // 8 rows x 43, green
extern const std::string VELKOR_BOO;       // 3 rows x 81, no printer

// The codes in the given order, then `text`, then RESET.
//   _c("0.9500", GREEN, BOLD)  or  _c("0.9500", {GREEN, BOLD})
std::string _c(std::string_view text, std::initializer_list<std::string_view> codes);
template <typename... Codes>
std::string _c(std::string_view text, const Codes&... codes) {
  return _c(text, {std::string_view(codes)...});
}

// ---------------------------------------------------------------------------
// Number and text formatting (shared with the CSV writers of the commands).

// Fixed point with `decimals` digits, correctly rounded from the double
// (ties to even on the exact binary value, like Python's "%.4f").
// NaN -> "nan" (never "-nan"), infinities -> "inf" / "-inf".
std::string format_fixed(double value, int decimals);
// The metric text: fixed point with exactly 4 decimals.
std::string format_metric(double value);

// Python's repr of a float: shortest text that reads back as the same double,
// ".0" appended to whole numbers, exponent form below 1e-4 or from 1e16 on:
// 2.0, 0.5, 2.25, 0.0001, 1e-05, 1e+16, 123456789012345.0, -0.0, nan, inf.
std::string format_real(double value);

// Whole number with a comma between groups of three digits: 8,578,637; -1,234.
std::string format_thousands(int64_t value);

// Python list text of whole numbers: [3, 7, 12]; [] when empty.
std::string format_int_list(const std::vector<int64_t>& values);

// Characters (code points) shown on screen: UTF-8 code points, with ANSI
// escape sequences (ESC '[' ... final byte) counting for nothing.
std::size_t text_width(std::string_view text);

// Pad with blanks to `width` shown characters (left-aligned / right-aligned);
// a wider text is returned whole, never cut.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

// ---------------------------------------------------------------------------
// Banner printers: the banner text and one newline, in one write.
void print_logo(std::ostream& out = std::cout);
void print_predict_start(std::ostream& out = std::cout);
void print_visualize_start(std::ostream& out = std::cout);
void print_training_start(std::ostream& out = std::cout);
void print_training_done(std::ostream& out = std::cout);

// ---------------------------------------------------------------------------
// Epoch progress bar: CR + "  Epoch e/total | bar pct% | Loss x".
// At a boundary (epoch % interval == 0 or epoch == total) the validation
// scores, when given, are appended and the line ends with '\n'; otherwise no
// line end and the stream is flushed so the next call overwrites the line.
// total, interval >= 1.
struct EpochScores {
  double oa = 0.0;
  double miou = 0.0;
  double kappa = 0.0;
};
void epoch_bar(int64_t epoch, int64_t total, double loss, int64_t interval,
               const std::optional<EpochScores>& scores = std::nullopt,
               std::ostream& out = std::cout);

// ---------------------------------------------------------------------------
// Boxes.

// Ordered (label, value) rows; values already formatted by the caller.
using ConfigItems = std::vector<std::pair<std::string, std::string>>;
// Ordered metric key -> value (the callers pass OA, mIoU, Dice, Precision,
// Recall, AA, kappa in that order).
using MetricsRecord = std::vector<std::pair<std::string, double>>;

// Empty line, bold 60 x "═" rule, "  " + bold cyan title, one line per item
// ("  " + label padded to 14 + ": " + value), closing rule.
void print_config_box(const std::string& title, const ConfigItems& items,
                      std::ostream& out = std::cout);

// "Test Results" box (title gets " [routing]" when routing is not empty):
// one row per metric with its 4-decimal value and a 20-cell bar in the
// colour of the metric's rule. A non-finite value throws at its row, after
// the earlier rows are written: ValueError (NaN) / std::overflow_error (inf).
void print_results_box(const MetricsRecord& metrics, const std::string& routing = "",
                       std::ostream& out = std::cout);

// ---------------------------------------------------------------------------
// Per-class IoU table, rows in the given order. With pixel counts (a class
// missing from them counts 0) each row adds "(count px)" and flags fewer than
// 20 pixels. A non-finite IoU throws like print_results_box.
using ClassIous = std::vector<std::pair<int64_t, double>>;
using PixelCounts = std::map<int64_t, int64_t>;
void print_per_class_iou(const ClassIous& class_ious,
                         const std::optional<PixelCounts>& pixel_counts = std::nullopt,
                         std::ostream& out = std::cout);
// Same, for an IoU record kept as a map (rows in ascending class id).
void print_per_class_iou(const std::map<int64_t, double>& class_ious,
                         const std::optional<PixelCounts>& pixel_counts = std::nullopt,
                         std::ostream& out = std::cout);

// ---------------------------------------------------------------------------
// Node and forest lines (returned, not printed; the caller prints each
// followed by one newline).

// Seven lines joined by '\n', the first empty: magenta rules, node id,
// classes, local class count (num_classes - 1), epochs, forests, loss
// ("focal..." gets " γ=" + format_real(focal_gamma)), pixel counts.
std::string node_banner(const std::string& node_id, const std::vector<int64_t>& node_classes,
                        int64_t num_classes, int64_t epochs, int64_t num_forests,
                        const std::string& loss_type, double focal_gamma,
                        int64_t train_pixels, int64_t val_pixels);

// "\n  ── Forest i+1/n  seed=S  node='id'" (heading bold cyan).
std::string forest_banner(int64_t forest_idx, int64_t num_forests, int64_t seed,
                          const std::string& node_id);

// Two lines: "  ✓ Forest i+1/n done  Best @ epoch E  mIoU .. OA .. AA .. κ .."
// and "    <elapsed> elapsed[ | <gpu_stats()>]" in grey. Runs gpu_stats once.
std::string forest_done_line(int64_t forest_idx, int64_t num_forests, double best_miou,
                             int64_t best_epoch, double best_oa, double best_aa,
                             double best_kappa, const std::string& elapsed);

// One nvidia-smi query (found via PATH, no shell, stderr to /dev/null, killed
// after 5 s): "GPU 45°C | 1234 / 8192 MB | 17% util", or "" on any failure
// (missing tool, time-out, non-zero exit, bad UTF-8, not exactly 4 fields).
std::string gpu_stats();

// ---------------------------------------------------------------------------
// Closing lines of a training run: "  Saved → out_dir/save_file" and the two
// suggested follow-up commands (predict, visualize). The ratios are accepted
// and not shown.
void print_save_and_next(const std::string& out_dir, const std::string& save_file,
                         const std::string& data_path, const std::string& gt_path,
                         double train_ratio, double val_ratio,
                         std::ostream& out = std::cout);

}  // namespace velkor
