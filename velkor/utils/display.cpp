/*
 * Builds and prints the coloured terminal text of the programs: banners, the epoch progress line,
 * boxes, the IoU table, node and forest lines and closing hints. Formatters turn numbers into
 * text, padding helpers align it by visible width, and the print functions send the result through
 * write_whole. Functions that return a string leave the printing to their caller. The forest line
 * also asks gpu_stats for figures, which runs nvidia-smi as a child process under a deadline and
 * yields empty text when nothing usable comes back.
 */
#include "velkor/utils/display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "velkor/utils/errors.h"
#include "velkor/utils/file_text.h"

// Handed to posix_spawnp, so the child runs with this process's environment.
extern char** environ;

namespace velkor {

namespace {

// ---------------------------------------------------------------------------
// Banner pictures: Braille patterns, U+2800 as background, no plain spaces.
const char* const predict_picture[] = {
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⡀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⣠⣴⠶⠟⠛⠛⠛⠛⠛⠷⢶⣤⡀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⣴⠾⠋⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠈⠻⢶⡄⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⢠⡾⠋⢰⠋⠁⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠈⠻⣦⠀⠀⠀⠀",
    "⠀⠀⠀⢀⣿⠁⠀⠹⠀⠀⠀⠀⠀⠀⠤⡧⠄⠀⠀⠀⠀⠀⠀⢹⣇⠀⠀⠀",
    "⠀⠀⠀⢸⡇⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠁⢠⠀⠀⠀⠀⠀⠀⠀⣿⠀⠀⠀",
    "⠀⠀⠀⢺⡇⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠈⠹⠉⠀⠀⠀⠀⠀⠀⣿⠂⠀⠀",
    "⠀⠀⠀⢸⣇⠀⠀⠀⠀⠀⠀⡄⠀⠀⠀⠀⠀⠤⡧⠄⠀⠀⠀⢀⣿⠀⠀⠀",
    "⠀⠀⠀⠀⢿⡄⠀⠀⠀⠀⠉⠏⠁⠀⠀⠀⠀⠀⠁⠀⠀⠀⠀⣼⠇⠀⠀⠀",
    "⠀⠀⠀⠀⠈⠻⣦⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢠⡾⠋⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠙⠻⣦⣀⠀⠀⠀⠀⠀⠀⠀⠀⢀⣠⡾⠛⠁⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⢈⣙⣛⣷⣶⣶⣶⣶⣶⣟⣛⡉⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⣸⡿⠿⠿⠿⠿⠿⠿⠿⠿⠿⣧⡀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⣠⡾⠋⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠈⠻⣦⡀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠚⠛⠒⠒⠒⠒⠒⠒⠒⠒⠒⠒⠒⠒⠒⠒⠚⠛⠂⠀⠀⠀⠀",
};
const char* const flower_picture[] = {
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣀⣀⠀⠀⠀⠀⢀⣀⡀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢀⡶⠋⠉⠉⠙⢶⣰⠞⠉⠉⠉⠳⣆⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣿⠀⠀⠀⠀⠀⢸⣿⠀⠀⠀⠀⠀⢸⡇⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⣀⣻⣀⡀⠀⠀⠀⢘⣟⠀⠀⠀⠀⣀⣸⣃⡀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⣰⠟⠁⠀⠙⠻⢷⡴⣢⣭⣮⣥⡲⣴⠿⠛⠁⠀⠙⢷⡀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠠⡇⠀⠀⠀⠀⠀⠀⡣⣿⣿⣿⣿⡧⡃⠀⠀⠀⠀⠀⠀⡧⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⢳⣄⠀⠀⢀⣠⣴⢧⡻⠿⡿⠿⣣⢷⣤⣀⠀⠀⢀⣴⠃⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠉⠓⣲⠛⠋⠁⠀⠀⢙⣞⠁⠀⠀⠉⠛⢳⡒⠋⠁⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣿⠀⠀⠀⠀⠀⢸⣿⠀⠀⠀⠀⠀⢸⡇⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠙⣦⡀⠀⠀⢀⣼⢻⣄⠀⠀⠀⣠⡞⠁⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠉⠛⠛⠉⠠⣤⠈⠙⠛⠋⠁⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢻⣦⣤⣤⣤⣀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢀⣠⣤⣤⣤⣀⢸⣿⠿⠿⠿⠛⠁⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠙⠻⠿⠿⠿⠛⢸⡟⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣼⠇⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⣀⣀⣀⣀⣀⣀⣰⣟⣀⣀⣀⣀⣀⣀⡀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
};
const char* const training_picture[] = {
    "⠠⡦⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢀⠀⠀⢀⣀⣀⣀⣀⣠⣀⣀⣠⣤⣤⣤⡄⠀",
    "⠀⡇⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⢀⣤⣤⣤⡴⠞⠳⠶⠞⠋⠛⠛⠋⠉⠉⠉⠉⠁⠉⠉⠁⠀⠀⠀⠀⠀",
    "⠀⡇⠀⠀⠀⠀⠀⠀⠀⠀⢀⣤⣀⣤⠞⠛⠛⠋⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⡇⠀⠀⠀⠀⢀⣠⣀⡴⠋⠀⠉⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⡇⠀⠀⠀⣠⠎⠁⠉⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⡇⣠⠛⠛⠁⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀⠀",
    "⠀⠧⠥⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⠤⢴⠄",
};
const char* const done_picture[] = {
    "⠀⠀⠀⢀⣠⣤⡶⠶⠶⣦⣤⣀⠀⠀⠀⠀⠀⠀⣤⣤⣤⠀⠀⠀⠀⣤⣤⠀⠀⠀⣤⠀⠀⣤⠀⠀⣤⣤⣤⣤⠀⠀⠀",
    "⠀⢀⣴⠟⠉⠀⠀⠀⠀⠀⠈⠙⢷⣄⠀⠀⠀⠀⣿⠛⠛⣤⠀⠀⣤⠛⠛⣤⠀⠀⣿⣤⠀⣿⠀⠀⣿⠛⠛⠛⠀⠀⠀",
    "⢀⣾⠁⠀⠀⠀⠀⠀⠀⠀⢀⣴⠇⢹⣆⠀⠀⠀⣿⠀⠀⣿⠀⠀⣿⠀⠀⣿⠀⠀⣿⣿⠀⣿⠀⠀⣿⠀⠀⠀⠀⠀⠀",
    "⢸⡇⠀⢀⠀⠀⠀⠀⢀⣴⠟⠁⠀⠀⣿⠀⠀⠀⣿⠀⠀⣿⠀⠀⣿⠀⠀⣿⠀⠀⣿⠛⣤⣿⠀⠀⣿⣤⣤⠀⠀⠀⠀",
    "⢸⡇⠀⠘⢷⣄⢀⣴⠟⠁⠀⠀⠀⠀⣿⠀⠀⠀⣿⠀⠀⣿⠀⠀⣿⠀⠀⣿⠀⠀⣿⠀⣿⣿⠀⠀⣿⠛⠛⠀⠀⠀⠀",
    "⠈⢿⡀⠀⠀⠙⠟⠁⠀⠀⠀⠀⠀⣸⠏⠀⠀⠀⣿⠀⠀⣿⠀⠀⣿⠀⠀⣿⠀⠀⣿⠀⠛⣿⠀⠀⣿⠀⠀⠀⠀⠀⠀",
    "⠀⠈⠻⣦⣀⠀⠀⠀⠀⠀⢀⣠⡾⠋⠀⠀⠀⠀⣿⣤⣤⠛⠀⠀⠛⣤⣤⠛⠀⠀⣿⠀⠀⣿⠀⠀⣿⣤⣤⣤⠀⠀⠀",
    "⠀⠀⠀⠈⠙⠛⠷⠶⠶⠟⠛⠉⠀⠀⠀⠀⠀⠀⠛⠛⠛⠀⠀⠀⠀⠛⠛⠀⠀⠀⠛⠀⠀⠛⠀⠀⠛⠛⠛⠛⠀⠀⠀",
};
const char* const boo_picture[] = {
    "⠀⣴⢿⢷⡄⠀⠀⣴⢿⢷⡄⠀⣴⢿⢷⡄⠀⠀⣴⢿⢷⡄⠀⣴⢿⢷⡄⠀⠀⣴⢿⢷⡄⠀⣴⢿⢷⡄⠀⠀⣴⢿⢷⡄⠀⣴⢿⢷⡄⠀⠀⣴⢿⢷⡄⠀⣴⢿⢷⡄⠀⠀⣴⢿⢷⡄⠀⣴⢿⢷⡄⠀⠀⣴⢿⢷⡄⠀⠀⠀⠀",
    "⠀⣿⣾⣾⡇⠀⠀⣿⣾⣾⡇⠀⣿⣾⣾⡇⠀⠀⣿⣾⣾⡇⠀⣿⣾⣾⡇⠀⠀⣿⣾⣾⡇⠀⣿⣾⣾⡇⠀⠀⣿⣾⣾⡇⠀⣿⣾⣾⡇⠀⠀⣿⣾⣾⡇⠀⣿⣾⣾⡇⠀⠀⣿⣾⣾⡇⠀⣿⣾⣾⡇⠀⠀⣿⣾⣾⡇⠀⠀⠀⠀",
    "⠀⡟⡟⡟⡇⠀⠀⡟⡟⡟⡇⠀⡟⡟⡟⡇⠀⠀⡟⡟⡟⡇⠀⡟⡟⡟⡇⠀⠀⡟⡟⡟⡇⠀⡟⡟⡟⡇⠀⠀⡟⡟⡟⡇⠀⡟⡟⡟⡇⠀⠀⡟⡟⡟⡇⠀⡟⡟⡟⡇⠀⠀⡟⡟⡟⡇⠀⡟⡟⡟⡇⠀⠀⡟⡟⡟⡇⠀⠀⠀⠀",
};

// N is deduced from the array, so picture rows can be added or removed without changing a count.
// The codes stay in force through the caption, and RESET comes after its line end.
template <std::size_t N>
std::string picture_banner(const std::string& codes, const char* const (&rows)[N],
                           const std::string& caption) {
  std::string text = codes + "\n";
  for (const char* row : rows) text += std::string(row) + "\n";
  return text + caption + "\n" + RESET;
}

// Must stay above the banner constants that use it: objects at namespace scope in one source file
// are initialised from top to bottom.
const std::string BLANK_CELL = "\u2800";

// A count of zero or less gives empty text, so callers can pass a remainder that has gone
// negative.
std::string repeat(std::string_view piece, int64_t count) {
  std::string text;
  for (int64_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Whole cells of a bar for value * 20, truncated toward zero; a value that
// cannot become a length fails like a float-to-int conversion would.
int64_t bar_cells(double value) {
  // For example, 0.83 scales to 16.6 and gives 16 cells. Negative values stay negative here, so
  // callers clamp before drawing. The 9.0e18 limit keeps the cast within int64_t, whose maximum is
  // about 9.22e18.
  const double scaled = value * 20.0;
  if (std::isnan(scaled)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(scaled)) throw std::overflow_error("cannot convert float infinity to integer");
  if (std::fabs(scaled) > 9.0e18) throw std::overflow_error("bar length too large: " + format_real(value));
  return static_cast<int64_t>(scaled);
}

// Both limits are inclusive. NaN fails both comparisons and comes out red.
const std::string& threshold_colour(double value, double upper, double lower) {
  if (value >= upper) return GREEN;
  if (value >= lower) return YELLOW;
  return RED;
}

// Keys are matched exactly, including case; an unlisted key gets white whatever its value. Dice,
// Precision and Recall have one limit and are never red.
const std::string& results_colour(const std::string& key, double value) {
  if (key == "OA") return threshold_colour(value, 0.9, 0.75);
  if (key == "mIoU" || key == "AA") return threshold_colour(value, 0.65, 0.45);
  if (key == "kappa") return threshold_colour(value, 0.85, 0.65);
  if (key == "Dice" || key == "Precision" || key == "Recall") return value >= 0.7 ? GREEN : YELLOW;
  return WHITE;
}

// Unformatted output, so a width or fill set on the stream cannot alter the text.
void write_whole(std::ostream& out, const std::string& text) { out.write(text.data(), text.size()); }

// ---------------------------------------------------------------------------
// nvidia-smi query.

constexpr auto GPU_QUERY_TIMEOUT = std::chrono::seconds(5);

// The same ASCII characters that Python's str.strip() removes: space, 0x09 to 0x0D and 0x1C to
// 0x1F. The unsigned cast keeps bytes from 0x80 up from turning negative where char is signed.
bool is_strip_space(char ch) {
  const auto b = static_cast<unsigned char>(ch);
  return b == ' ' || (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x1F);
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_strip_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_strip_space(s.back())) s.remove_suffix(1);
  // The result is a view into the caller's text and is valid only as long as that text.
  return s;
}

// Kills the child's whole process group (a wrapper script's children too)
// and reaps the child.
void kill_and_reap(pid_t pid) {
  // A negative pid addresses the process group with that id; run_nvidia_smi starts the child as
  // leader of its own group, so the group id equals pid.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  // A signal can interrupt the wait; without the retry the killed child would stay behind as a
  // zombie.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Runs nvidia-smi; its standard output when it exits 0 within the time-out.
std::optional<std::string> run_nvidia_smi() {
  // One deadline covers both reading the output and waiting for the exit. The steady clock keeps
  // changes of the system time from stretching or cutting it.
  const auto deadline = std::chrono::steady_clock::now() + GPU_QUERY_TIMEOUT;

  int fds[2];
  // Close-on-exec keeps the child from inheriting the original pipe descriptors; it gets the write
  // end only as its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // Own process group, so a time-out can kill everything the tool started;
  // default SIGPIPE and an empty signal mask, whatever the caller set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t default_signals, no_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  // The attributes set above take effect only through these flags; leaving one out makes its
  // setter meaningless without any error.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  char arg0[] = "nvidia-smi";
  char arg1[] = "--query-gpu=temperature.gpu,utilization.gpu,memory.used,memory.total";
  char arg2[] = "--format=csv,noheader,nounits";
  char* argv[] = {arg0, arg1, arg2, nullptr};

  pid_t pid = 0;
  // Searches PATH for the tool and returns an error number instead of setting errno. A machine
  // without nvidia-smi normally ends in the failure branch below.
  const int spawn_error = posix_spawnp(&pid, "nvidia-smi", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copy of the write end, or read would never report end of output, even
  // after the child has gone.
  close(fds[1]);
  if (spawn_error != 0) {
    close(fds[0]);
    return std::nullopt;
  }

  // Truncated to whole milliseconds, so less than one millisecond left already counts as expired.
  // The result is at most 5000 and fits poll's int argument.
  auto remaining_ms = [&deadline]() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };

  // Read until end of output or the deadline.
  std::string output;
  bool eof = false;
  char buffer[4096];
  while (!eof) {
    const int wait_ms = remaining_ms();
    if (wait_ms <= 0) break;
    // The reported events need no check: a hang-up also makes poll return a positive count, and
    // the read that follows then drains the remaining data or returns 0.
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;  // deadline is checked at the top
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      eof = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      break;
    }
  }
  close(fds[0]);

  // Wait for the exit, still within the deadline.
  int status = 0;
  bool exited = false;
  // Entered only after a true end of output; a time-out or read error skips it and goes straight
  // to the kill below. Closing standard output does not mean that the child has exited, hence the
  // separate wait.
  while (eof) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (remaining_ms() <= 0) break;
    // waitpid takes no time-out, so the exit is polled in short steps that let the deadline be
    // checked in between.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!exited) {
    kill_and_reap(pid);
    return std::nullopt;
  }
  // The child is already reaped here. Death by a signal or a non-zero status discards whatever it
  // printed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

}  // namespace

const std::string VELKOR_LOGO = CYAN + BOLD + "\n" +
                                "  .--.\n"
                                " (o  o)  V E L K O R\n"
                                " | O  |  Hyperspectral scene segmentation\n"
                                "  \\--/   one network or a VUZE class tree\n"
                                "  ~~~~\n" +
                                RESET;
const std::string VELKOR_PREDICT = picture_banner(CYAN + BOLD, predict_picture, BLANK_CELL + "  Predicting...");
const std::string VELKOR_FLOWER = picture_banner(CYAN, flower_picture, BLANK_CELL + "  Visualizing...");
const std::string VELKOR_TRAINING = picture_banner(CYAN + BOLD, training_picture, BLANK_CELL + "  Training initiated...");
const std::string VELKOR_DONE = picture_banner(GREEN + BOLD, done_picture, BLANK_CELL + "  Training complete!");
const std::string VELKOR_BOO = picture_banner(CYAN + BOLD, boo_picture, "      B  O  O  !");

// RESET is added even when the code list is empty. The added codes take no room in text_width, so
// pad the text before or after colouring with the helpers below, not by byte length.
std::string _c(std::string_view text, std::initializer_list<std::string_view> codes) {
  std::string result;
  for (std::string_view code : codes) result += code;
  result += text;
  result += RESET;
  return result;
}

// ---------------------------------------------------------------------------
// Formatting.

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";  // never "-nan"
  return fmt::format("{:.{}f}", value, decimals);
}

std::string format_metric(double value) { return format_fixed(value, 4); }

std::string format_real(double value) {
  if (std::isnan(value)) return "nan";
  // fmt's shortest form already switches to an exponent below 1e-4 and from
  // 1e16 on, with a sign and two exponent digits, like Python's repr.
  std::string text = fmt::format("{}", value);
  // Keeps whole numbers recognisable as reals: the text 2 becomes 2.0, while 1e-05 and inf stay as
  // they are.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";  // "n": inf
  return text;
}

// The magnitude is formed in unsigned arithmetic because the lowest int64_t has no positive
// counterpart; negating it as a signed value would overflow.
std::string format_thousands(int64_t value) {
  const bool negative = value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever the digits still to come are a multiple of three. In 1234567 that is
    // before index 1 (six left) and index 4 (three left), giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return negative ? "-" + grouped : grouped;
}

std::string format_int_list(const std::vector<int64_t>& values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

// Counts one column for each UTF-8 code point and none for colour sequences, so coloured or
// non-ASCII text still lines up. Byte length would be wrong here: a block character of the bars
// takes three bytes but one column.
std::size_t text_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
      // CSI sequence: parameters, then one final byte in @ .. ~.
      i += 2;
      // A sequence cut off by the end of the text simply ends the scan and adds no width.
      while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i++]);
        if (c >= 0x40 && c <= 0x7E) break;
      }
      continue;
    }
    // Bytes of the form 10xxxxxx continue a character already counted at its first byte.
    if ((b & 0xC0) != 0x80) ++width;
    ++i;
  }
  return width;
}

// Pads but never cuts: text already wider than the column is returned whole and pushes the rest of
// its line to the right.
std::string pad_right(std::string_view text, std::size_t width) {
  const std::size_t shown = text_width(text);
  std::string result(text);
  if (shown < width) result.append(width - shown, ' ');
  return result;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t shown = text_width(text);
  std::string result;
  if (shown < width) result.append(width - shown, ' ');
  result += text;
  return result;
}

// ---------------------------------------------------------------------------
// Banners.

void print_logo(std::ostream& out) { write_whole(out, VELKOR_LOGO + "\n"); }
void print_predict_start(std::ostream& out) { write_whole(out, VELKOR_PREDICT + "\n"); }
void print_visualize_start(std::ostream& out) { write_whole(out, VELKOR_FLOWER + "\n"); }
void print_training_start(std::ostream& out) { write_whole(out, VELKOR_TRAINING + "\n"); }
void print_training_done(std::ostream& out) { write_whole(out, VELKOR_DONE + "\n"); }

// ---------------------------------------------------------------------------
// Epoch progress bar.

void epoch_bar(int64_t epoch, int64_t total, double loss, int64_t interval,
               const std::optional<EpochScores>& scores, std::ostream& out) {
  // Both total and interval are used as divisors and must not be zero.
  const double pct = static_cast<double>(epoch) / static_cast<double>(total);
  // Truncation means the bar is full only once epoch reaches total.
  const auto filled = static_cast<int64_t>(BAR_WIDTH * pct);
  const std::string bar = repeat("\u2588", filled) + repeat("\u2591", BAR_WIDTH - filled);
  // Truncating the real product (not integer arithmetic) is what is shown:
  // 29/100 gives 28%.
  const auto pct_int = static_cast<int64_t>(pct * 100.0);
  const std::string& bar_col = pct >= 0.5 ? GREEN : YELLOW;
  // The last epoch counts as a boundary even when it is not a multiple of interval: with interval
  // 10 and 25 epochs, lines are kept for 10, 20 and 25. Scores passed at other epochs are not
  // shown.
  const bool at_boundary = epoch % interval == 0 || epoch == total;

  std::vector<std::string> fields;
  fields.push_back("  " + BOLD + "Epoch " + pad_left(std::to_string(epoch), 3) + "/" +
                   std::to_string(total) + RESET);
  fields.push_back(_c(bar, bar_col) + " " + _c(pad_left(std::to_string(pct_int), 3) + "%", GRAY));
  fields.push_back("Loss " + _c(format_metric(loss), CYAN));
  if (at_boundary && scores) {
    auto metric = [](double v) { return _c(format_metric(v), threshold_colour(v, 0.9, 0.7)); };
    fields.push_back("OA " + metric(scores->oa));
    fields.push_back("mIoU " + metric(scores->miou));
    fields.push_back("\u03ba " + metric(scores->kappa));
  }
  // The carriage return moves to the start of the line, so each call draws over the previous
  // unfinished line. Only boundary lines end with a newline and stay on screen.
  const std::string line = "\r" + fmt::format("{}", fmt::join(fields, " | "));
  if (at_boundary) {
    write_whole(out, line + "\n");
  } else {
    write_whole(out, line);
    // Without a newline a buffered terminal stream could hold the text back, and the bar would
    // appear to stand still.
    out.flush();
  }
}

// ---------------------------------------------------------------------------
// Boxes.

void print_config_box(const std::string& title, const ConfigItems& items, std::ostream& out) {
  // The box is assembled first and written in one call. Labels are padded to 14 columns so that
  // the colons line up; a longer label shifts its own colon.
  const std::string rule = BOLD + repeat("\u2550", 60) + RESET;
  std::string text = "\n" + rule + "\n";
  text += "  " + BOLD + CYAN + title + RESET + "\n";
  for (const auto& [label, value] : items) text += "  " + pad_right(label, 14) + ": " + value + "\n";
  text += rule + "\n";
  write_whole(out, text);
}

void print_results_box(const MetricsRecord& metrics, const std::string& routing, std::ostream& out) {
  std::string title = "Test Results";
  if (!routing.empty()) title += " [" + routing + "]";
  const std::string rule = BOLD + GREEN + repeat("\u2500", 42) + RESET;
  // The heading and each row are written separately, so when bar_cells throws for a NaN or
  // infinite value, the rows before it are already printed.
  write_whole(out, "\n" + rule + "\n" + BOLD + GREEN + "  " + title + RESET + "\n" + rule + "\n");
  for (const auto& [key, value] : metrics) {
    const std::string& colour = results_colour(key, value);
    const int64_t n = bar_cells(value);  // throws before the row is written
    // A value of 0.83 draws 16 full and 4 light cells. Above 1 the full part grows past 20 and the
    // light part is clamped to nothing.
    const std::string bar = repeat("\u2588", std::max<int64_t>(n, 0)) +
                            repeat("\u2591", std::max<int64_t>(20 - n, 0));
    write_whole(out, "  " + pad_right(key, 12) + " " + _c(format_metric(value), colour, BOLD) +
                         "  " + _c(bar, colour) + "\n");
  }
  write_whole(out, rule + "\n\n");
}

// ---------------------------------------------------------------------------
// Per-class IoU table.

void print_per_class_iou(const ClassIous& class_ious, const std::optional<PixelCounts>& pixel_counts,
                         std::ostream& out) {
  write_whole(out, "\n" + BOLD + "  Per-class IoU:" + RESET + "\n");
  for (const auto& [class_id, iou] : class_ious) {
    const std::string& colour = threshold_colour(iou, 0.8, 0.5);
    // A negative IoU gives a negative cell count, clamped here to an empty bar.
    const int64_t cells = std::max<int64_t>(bar_cells(iou), 0);
    std::string line = "  Class " + pad_left(std::to_string(class_id), 2) + "  " +
                       _c(format_metric(iou), colour) + "  " + _c(repeat("\u2588", cells), colour);
    if (pixel_counts) {
      const auto found = pixel_counts->find(class_id);
      // A class missing from the counts is shown with 0 px, and so also gets the few-pixels mark.
      const int64_t count = found == pixel_counts->end() ? 0 : found->second;
      // Blanks fill the bar up to 20 columns so that the counts line up: an IoU of 0.83 has 16
      // cells and gets 4 blanks.
      line += std::string(static_cast<std::size_t>(std::max<int64_t>(20 - cells, 0)), ' ');
      line += "  " + GRAY + "(" + pad_left(std::to_string(count), 5) + " px)" + RESET;
      if (count < 20) line += "  " + YELLOW + "\u26a0 few pixels" + RESET;
    }
    write_whole(out, line + "\n");
  }
  write_whole(out, "\n");
}

void print_per_class_iou(const std::map<int64_t, double>& class_ious,
                         const std::optional<PixelCounts>& pixel_counts, std::ostream& out) {
  // Building a ClassIous selects the other overload, which does the printing; the map supplies its
  // entries in ascending class order.
  print_per_class_iou(ClassIous(class_ious.begin(), class_ious.end()), pixel_counts, out);
}

// ---------------------------------------------------------------------------
// Node and forest lines.

std::string node_banner(const std::string& node_id, const std::vector<int64_t>& node_classes,
                        int64_t num_classes, int64_t epochs, int64_t num_forests,
                        const std::string& loss_type, double focal_gamma, int64_t train_pixels,
                        int64_t val_pixels) {
  std::string loss_str = loss_type;
  // Matches the word anywhere in the name, so combined losses that contain it show their gamma
  // too. A gamma of 2 is printed as 2.0.
  if (loss_type.find("focal") != std::string::npos) loss_str += " \u03b3=" + format_real(focal_gamma);
  const std::string rule = BOLD + MAGENTA + repeat("\u2550", 60) + RESET;
  // The empty first entry puts a blank line before the banner, and no newline follows the last
  // rule. The local class count is one less than num_classes: 5 is printed as 4.
  const std::vector<std::string> lines = {
      "",
      rule,
      "  " + BOLD + "Node" + RESET + " " + CYAN + "'" + node_id + "'" + RESET,
      "  Classes       : " + format_int_list(node_classes),
      fmt::format("  Local classes : {}   Epochs: {}   Forests: {}   Loss: {}", num_classes - 1,
                  epochs, num_forests, loss_str),
      fmt::format("  Train pixels  : {}   Val pixels: {}", train_pixels, val_pixels),
      rule,
  };
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string forest_banner(int64_t forest_idx, int64_t num_forests, int64_t seed,
                          const std::string& node_id) {
  // The index counts from zero and is shown from one, so index 0 of 3 reads Forest 1/3.
  return "\n  " + BOLD + CYAN + fmt::format("\u2500\u2500 Forest {}/{}", forest_idx + 1, num_forests) +
         RESET + fmt::format("  seed={}  node='{}'", seed, node_id);
}

std::string forest_done_line(int64_t forest_idx, int64_t num_forests, double best_miou,
                             int64_t best_epoch, double best_oa, double best_aa, double best_kappa,
                             const std::string& elapsed) {
  // These limits are not the ones in results_colour: an OA of 0.72 is yellow here but red in the
  // results box. Merging the two would change the colours.
  const std::string& miou_col = threshold_colour(best_miou, 0.65, 0.45);
  const std::string& oa_col = threshold_colour(best_oa, 0.9, 0.7);
  const std::string& aa_col = threshold_colour(best_aa, 0.9, 0.7);
  const std::string& k_col = threshold_colour(best_kappa, 0.85, 0.65);

  // Starts a child process on every call and can hold up the caller for about five seconds when
  // the tool hangs.
  const std::string gpu = gpu_stats();
  std::string hw_line = "    " + GRAY + elapsed + " elapsed";
  if (!gpu.empty()) hw_line += " | " + gpu;
  hw_line += RESET;

  const std::string first = "  " + GREEN + "\u2713" + RESET +
                            fmt::format(" Forest {}/{} done  Best @ epoch ", forest_idx + 1, num_forests) +
                            BOLD + std::to_string(best_epoch) + RESET +
                            "  mIoU " + _c(format_metric(best_miou), miou_col) +
                            "  OA " + _c(format_metric(best_oa), oa_col) +
                            "  AA " + _c(format_metric(best_aa), aa_col) +
                            "  \u03ba " + _c(format_metric(best_kappa), k_col);
  return first + "\n" + hw_line;
}

std::string gpu_stats() {
  try {
    const std::optional<std::string> output = run_nvidia_smi();
    if (!output || !valid_utf8(*output)) return "";
    // The pieces are views into output, which therefore has to outlive the final formatting.
    std::vector<std::string_view> pieces;
    std::string_view rest = strip(*output);
    while (true) {
      const std::size_t comma = rest.find(',');
      // At the last field comma is npos, and substr then takes everything that is left.
      pieces.push_back(strip(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // Only commas separate fields. Output for two cards has four fields on each of two lines,
    // which splits into seven pieces, so no statistics are shown.
    if (pieces.size() != 4) return "";
    // The positions follow the field order of the query in run_nvidia_smi; change both together.
    // For one card, "45, 30, 1000, 8000" becomes "GPU 45°C | 1000 / 8000 MB | 30% util", with
    // utilisation moved to the end.
    const auto& temp = pieces[0];
    const auto& util = pieces[1];
    const auto& used = pieces[2];
    const auto& total = pieces[3];
    return fmt::format("GPU {}\u00b0C | {} / {} MB | {}% util", temp, used, total, util);
  } catch (...) {
    return "";  // the statistics are optional; any failure leaves them off
  }
}

// ---------------------------------------------------------------------------
// Closing hints.

void print_save_and_next(const std::string& out_dir, const std::string& save_file,
                         const std::string& data_path, const std::string& gt_path,
                         double /*train_ratio*/, double /*val_ratio*/, std::ostream& out) {
  const std::string model_path = out_dir + "/" + save_file;  // plain text join, as the user typed it
  // Every entry gets a line end below, so a leading newline inside an entry makes a blank line
  // before its heading, and the trailing one closes the hints with a blank line.
  const std::vector<std::string> lines = {
      "\n" + GREEN + BOLD + "  Saved \u2192" + RESET + " " + model_path,
      "\n" + BOLD + CYAN + "  What's next?" + RESET,
      "\n" + GRAY + "  # Evaluate all routing modes:" + RESET,
      "  velkor predict \\",
      "    --data  " + data_path + " \\",
      "    --gt    " + gt_path + " \\",
      "    --model " + model_path + " \\",
      "    --routing all --out-dir " + out_dir,
      "\n" + GRAY + "  # Visualize predictions:" + RESET,
      "  velkor visualize \\",
      "    --data  " + data_path + " \\",
      "    --gt    " + gt_path + " \\",
      "    --model " + model_path + " \\",
      "    --out-dir " + out_dir + "\n",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  write_whole(out, text);
}

}  // namespace velkor
