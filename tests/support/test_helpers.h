#pragma once

// Small helpers that several test programs need.

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

namespace velkor {

struct TreeNode;

namespace testing {

// The whole file as bytes; empty when it cannot be opened.
std::string read_file(const std::string& path);

// Rewrites the file at `path` in place to hold `bytes` (the same file, as
// another process writing into it leaves it): false when it cannot.
bool rewrite_in_place(const std::string& path, const std::string& bytes);

// Number of parameter elements of a module and all its children.
int64_t parameter_count(const torch::nn::Module& module);

// Logits (1, num_channels, 1, n) that predict classes[i] at pixel i: one-hot
// scores, so the highest score of every pixel is its class.
torch::Tensor logits_for(const std::vector<int64_t>& classes, int64_t num_channels);

// A program's exit status and what it printed.
struct RunResult {
  int status;
  std::string out, err;
};

// Runs `body` in this process with standard output and error captured.
RunResult capture_run(const std::function<int()>& body);

// GetCapturedStderr() less the warning AddressSanitizer prints for every
// allocation it fails (a sanitizer build, VELKOR_SANITIZE, fails them as
// other builds do): what the code under test printed.
std::string captured_stderr();

// Every path under `dir` with its contents (directories as "<dir>", links as
// "-> " and where they lead, anything else but a regular file as "<not a
// regular file>"), to show that a run changed nothing there.
std::map<std::string, std::string> snapshot(const std::string& dir);

// Pointers to the texts of `args`, as a main function takes them; valid while `args` lives unchanged.
std::vector<char*> argv_of(std::vector<std::string>& args);

// Runs a program's main function with `program` and `args` as its command line.
RunResult run_main(int (*main_function)(int, char**), const std::string& program, std::vector<std::string> args);

// How a program run as its own process is started (run_process).
struct ProcessStart {
  std::vector<std::string> environment;    // all of it, "NAME=value" each
  std::string stdout_path;                 // appended to when given, else captured
  rlim_t file_size_limit = RLIM_INFINITY;  // ulimit -f
  int timeout_seconds = 600;               // only against a hang: the process is killed then
};

// How it ended: its status as waitpid gives it, whether the time-out killed
// it, and what it wrote on standard output (when captured) and error.
struct ProcessEnd {
  int status = -1;
  bool timed_out = false;
  std::string out, err;
};

// Runs `command` (the program's path, then its arguments) as a child process.
ProcessEnd run_process(const std::vector<std::string>& command, const ProcessStart& start);

// "exit 0", "signal Segmentation fault", "killed after the time-out": for messages.
std::string end_text(const ProcessEnd& end);

// This process's environment without the variables `removed` names, then `added` ("NAME=value" each).
std::vector<std::string> environment_with(const std::vector<std::string>& added,
                                          const std::vector<std::string>& removed);

// Expects a failed run's clean end: status 1 and exactly one line on standard
// error, "Error: " and a text holding `needle`, never a backtrace.
void expect_clean_error(const RunResult& r, const std::string& needle);

// Rows of a CSV file the programs wrote, each split at commas (their fields
// are never quoted); fails the test on a row not ended by CRLF or holding a
// bare LF.
std::vector<std::vector<std::string>> read_csv(const std::string& path);

// Paths of a real scene's files, which live outside the repository;
// `missing` names the first one absent (empty when both are there), and a
// test skips then: if (!files.missing.empty()) GTEST_SKIP() << files.missing;
struct SceneFiles {
  std::string data;
  std::string gt;
  std::string missing;
};

// The files `data_name` and `gt_name` in directory `dir`.
SceneFiles scene_files(const std::string& dir, const std::string& data_name, const std::string& gt_name);

#ifdef VELKOR_SHARED_DATA
// The Salinas-A cube and its label file `gt_name` in the shared data
// directory (each test program is built knowing where that is).
inline SceneFiles salinas_a_files(const std::string& gt_name = "SalinasA_gt_1to6.mat") {
  return scene_files(VELKOR_SHARED_DATA, "SalinasA_corrected.mat", gt_name);
}
#endif

// Size options (name, value) each making a network whose training step no
// machine's memory holds, one per option the refusal names.
const std::vector<std::pair<std::string, std::string>>& oversized_network_options();

// Expects the memory refusal of such a network on a scene of `scene_size`
// ("H\u00d7W\u00d7C"): exit status 1 and one line on standard error.
void expect_memory_refusal(const RunResult& r, const std::string& scene_size);

// Encoder width options (name, value), each within the widths a models file
// may store, making a spectral encoder whose pre-training on a small scene
// takes more than 4 GB (tests show the refusal under an AddressSpaceCap).
const std::vector<std::pair<std::string, std::string>>& oversized_encoder_options();

// Expects the one-line refusal "Error: not enough memory for <what starts
// with `what`>...; <advice>" and exit status 1.
void expect_memory_refusal(const RunResult& r, const std::string& what, const std::string& advice);

// A class-tree node with `classes` and the given children (both null: a leaf), at depth 0.
std::shared_ptr<TreeNode> tree_node(std::vector<int64_t> classes, std::shared_ptr<TreeNode> left = nullptr,
                                    std::shared_ptr<TreeNode> right = nullptr);
// The same at `depth`.
std::shared_ptr<TreeNode> tree_node(std::vector<int64_t> classes, int64_t depth,
                                    std::shared_ptr<TreeNode> left = nullptr,
                                    std::shared_ptr<TreeNode> right = nullptr);

// A mutation of `good` for fuzzing a file reader, by case_index % 4: 0 flips
// 1-4 bytes, 1 cuts the end off, 2 inserts 1-8 random bytes, 3 flips then
// cuts. `random` drives every choice, so a fixed seed gives fixed cases.
std::string mutate_bytes(const std::string& good, int case_index, std::mt19937& random);

// `value` as `count` little-endian bytes, as pickles and zip archives write numbers.
std::string little_endian(uint64_t value, size_t count);

// A pickle (protocol 2) whose value holds the value below it twice, `depth`
// levels deep (at most 254), through memo references: a few bytes a level,
// 2^depth values for a walk that follows every reference. `kind` is "tuple",
// "list" or "dict" (keys "a" and "b").
std::string shared_nest_pickle(const std::string& kind, int depth);

// A models file's pickle written by hand: an empty trained-models record and
// a tree of `levels` nodes above a leaf, each linking the node below as both
// its children (memoized, so stored once): 2^levels paths through
// levels + 1 objects; 60 levels take 1.3 kB. At most 255 levels.
std::string shared_subtree_models_pickle(int levels);

// Bytes of tensor data in a value read from a file, through dicts and lists.
int64_t tensor_bytes_in(const c10::IValue& value);

// While alive, caps this process's address space at its present size plus
// `extra_bytes` (RLIMIT_AS), so that a test of a refusal to run cannot take
// the machine's memory when the refusal breaks: allocations fail instead.
class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(int64_t extra_bytes);
  ~AddressSpaceCap();
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  rlimit previous_;
};

// Runs `write` (which writes a large file and returns whether it managed) in a
// child process, so that no freed block of the file's size is left in this
// one for a reader to reuse; then expects `read` within 96 MB more address
// space to fail as an allocation failure (std::bad_alloc or LibTorch's "can't
// allocate memory"), not as any other error.
void expect_read_fails_to_allocate(const std::function<bool()>& write, const std::function<void()>& read);

// Expects `state` to hold exactly the keys of `values_path`, in its order,
// with the values it lists: one line per tensor, "key v0 v1 ..." (Python's
// repr of each element, flattened), as the interoperability scripts write it.
void expect_state_matches_values_file(const torch::OrderedDict<std::string, torch::Tensor>& state,
                                      const std::string& values_path);

// A fixture with a fresh, empty directory per test (named after the test and
// this process), removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Names of the directory's entries, sorted.
  std::vector<std::string> files_in_dir() const;

  std::filesystem::path dir_;
};

}  // namespace testing
}  // namespace velkor
