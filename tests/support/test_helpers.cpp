/*
 * Helpers that run code under test and check what it leaves behind. A command line is run either
 * inside the test process, through gtest's stream capture, or as a forked child whose output is
 * drained through pipes until it ends or its deadline passes; the resulting status and texts then
 * go to the expect_ checks. Other parts build inputs, such as trees, logits, damaged byte strings
 * and hand-written pickles, or compare files and model state. Several helpers act on the whole
 * process (captured streams, the address-space limit, fork), so their set-up and release must stay
 * paired.
 */
#include "support/test_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "velkor/vuze/orthane.h"

// POSIX leaves it to the program to declare this variable; environment_with walks it.
extern char** environ;

namespace velkor {
namespace testing {

// A file that cannot be opened reads as an empty string, without an error.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Overwrites an existing file without replacing it: there is no O_CREAT or O_TRUNC, so the inode
// stays and a descriptor or mapping held elsewhere sees the new bytes. False if the file cannot be
// opened or a step fails; a short write counts as failure.
bool rewrite_in_place(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The length is cut after the write, so the file is not empty in between. Writing 60 bytes over
  // 100 leaves the old tail until ftruncate removes the last 40.
  const bool done = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                    ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  // close comes first in the condition so that the descriptor is released even when the write
  // failed.
  return ::close(fd) == 0 && done;
}

// Maps each path under `dir` to a text for its content, so two snapshots of one directory can be
// compared with ==.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string& content = entries[entry.path().string()];
    // Symlinks must be tested first: is_directory and is_regular_file follow a link and would
    // describe its target instead.
    if (entry.is_symlink())
      content = "-> " + std::filesystem::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      content = "<dir>";
    else  // a FIFO is named, not read: reading it would wait for a writer
      content = entry.is_regular_file() ? read_file(entry.path().string()) : "<not a regular file>";
  }
  return entries;
}

// Counts elements, not tensors, and leaves out buffers, which parameters() does not return.
int64_t parameter_count(const torch::nn::Module& module) {
  int64_t count = 0;
  for (const auto& p : module.parameters()) count += p.numel();
  return count;
}

// Gives (1, num_channels, 1, n) logits whose argmax over the channels is `classes`. For classes
// {2, 0} and 3 channels, one_hot gives rows 001 and 100; transposed, channel 0 holds 0 1, channel
// 1 holds 0 0 and channel 2 holds 1 0. Ids must lie in 0..num_channels-1, or one_hot throws.
torch::Tensor logits_for(const std::vector<int64_t>& classes, int64_t num_channels) {
  const torch::Tensor ids = torch::tensor(classes, torch::kLong);
  return torch::one_hot(ids, num_channels).to(torch::kFloat).t().reshape({1, num_channels, 1, -1});
}

// Captures do not nest, so `body` must not start one of its own, and it has to return normally
// because the captures are ended only after it.
RunResult capture_run(const std::function<int()>& body) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = body();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {status, out, captured_stderr()};
}

// Ends the running stderr capture and returns its text without AddressSanitizer's allocation
// warnings, which would break checks for exactly one error line. Call it once per capture, after
// CaptureStderr.
std::string captured_stderr() {
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::string kept;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    // `end` is moved past the newline so kept lines keep theirs; a last line without one runs to
    // the end of the text.
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(start, end - start);
    const bool sanitizer_warning = line.rfind("==", 0) == 0 &&
                                   line.find("==WARNING: AddressSanitizer failed to allocate ") != std::string::npos;
    if (!sanitizer_warning) kept += line;
    start = end;
  }
  return kept;
}

// The pointers refer to the strings inside `args`, which must outlive the result and must not be
// resized or modified in length meanwhile.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return argv;
}

// `args` is taken by value, so the program name can go in front and the main function may write to
// its arguments without touching the caller's strings.
RunResult run_main(int (*main_function)(int, char**), const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  std::vector<char*> argv = argv_of(args);
  return capture_run([&] { return main_function(static_cast<int>(argv.size()), argv.data()); });
}

// `command[0]` must be a path, as execve does not search PATH, and the child gets exactly
// `start.environment`, nothing inherited. If execve fails the child exits with 127.
ProcessEnd run_process(const std::vector<std::string>& command, const ProcessStart& start) {
  // Both pointer arrays are built before the fork because the child may not allocate memory.
  std::vector<std::string> args = command;
  std::vector<char*> argv = argv_of(args);
  argv.push_back(nullptr);
  std::vector<std::string> variables = start.environment;
  std::vector<char*> envp = argv_of(variables);
  envp.push_back(nullptr);
  ProcessEnd end;
  // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes on stdout and
  // stderr do not carry the flag.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return end;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return end;
  }
  // With a file open here nothing writes to the stdout pipe, which reaches its end once the child
  // has run execve, so `end.out` stays empty.
  const int out_file =
      start.stdout_path.empty() ? -1 : ::open(start.stdout_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // Only async-signal-safe calls between fork and exec: this process has threads.
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out_file >= 0 ? out_file : out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);  // a pipe: the file size limit does not bind it
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const rlimit file_size{start.file_size_limit, start.file_size_limit};
    ::setrlimit(RLIMIT_FSIZE, &file_size);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (out_file >= 0) ::close(out_file);
  if (child < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return end;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(start.timeout_seconds);
  // Both pipes are polled together, since a child blocked on a full stderr pipe would never finish
  // while the parent waited on stdout. The parent's write ends are closed by now; otherwise end of
  // file would never arrive.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* texts[2] = {&end.out, &end.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end.timed_out = true;
      ::kill(child, SIGKILL);
      break;
    }
    // Waiting at most 1000 ms a round keeps the value within int, and the deadline is checked
    // again each time: with 30 s left, poll still returns after one.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      // Tests for any event, not just POLLIN, because a closed pipe may report only POLLHUP; the
      // read then returns 0 and closes it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe stays in its slot without waking
        // the loop.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (const pollfd& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  // Also collects a child killed at the deadline, so no zombie remains; a signal that interrupts
  // the wait just repeats it.
  while (::waitpid(child, &end.status, 0) < 0 && errno == EINTR) {
  }
  return end;
}

// The time-out is tested first, as the SIGKILL it sends would otherwise be reported as an ordinary
// signal.
std::string end_text(const ProcessEnd& end) {
  if (end.timed_out) return "killed after the time-out";
  if (WIFEXITED(end.status)) return "exit " + std::to_string(WEXITSTATUS(end.status));
  if (WIFSIGNALED(end.status)) return std::string("signal ") + strsignal(WTERMSIG(end.status));
  return "status " + std::to_string(end.status);
}

// `removed` holds bare names, `added` holds NAME=value entries. Added entries do not displace
// inherited ones: to change A=1 into A=2, pass "A=2" in `added` and "A" in `removed`, or both
// entries are present.
std::vector<std::string> environment_with(const std::vector<std::string>& added,
                                          const std::vector<std::string>& removed) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    if (std::find(removed.begin(), removed.end(), name) == removed.end()) variables.push_back(variable);
  }
  variables.insert(variables.end(), added.begin(), added.end());
  return variables;
}

// Expects exit status 1 and a single stderr line that starts with "Error: " and contains `needle`,
// without the backtrace text that a c10::Error's what() can carry.
void expect_clean_error(const RunResult& r, const std::string& needle) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(needle), std::string::npos) << "no '" << needle << "' in: " << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  for (const char* backtrace : {"frame #", "Exception raised from"})
    EXPECT_EQ(r.err.find(backtrace), std::string::npos) << r.err;
}

// Splits at each comma and knows no quoting. Each row, the last included, must end in CRLF; "a,,b"
// gives three fields with an empty middle one, and an empty line gives one empty field.
std::vector<std::vector<std::string>> read_csv(const std::string& path) {
  const std::string text = read_file(path);
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "row without CRLF in " << path;
    if (end == std::string::npos) break;
    const std::string line = text.substr(start, end - start);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "bare LF in " << path;
    std::vector<std::string> fields;
    size_t field_start = 0;
    for (size_t comma; (comma = line.find(',', field_start)) != std::string::npos; field_start = comma + 1)
      fields.push_back(line.substr(field_start, comma - field_start));
    fields.push_back(line.substr(field_start));
    rows.push_back(fields);
    start = end + 2;
  }
  return rows;
}

// `missing` names the first file that does not exist, data before ground truth, and stays empty
// when both are there.
SceneFiles scene_files(const std::string& dir, const std::string& data_name, const std::string& gt_name) {
  SceneFiles files{dir + "/" + data_name, dir + "/" + gt_name, ""};
  for (const std::string& path : {files.data, files.gt})
    if (files.missing.empty() && !std::filesystem::exists(path)) files.missing = "scene file not found: " + path;
  return files;
}

const std::vector<std::pair<std::string, std::string>>& oversized_network_options() {
  static const std::vector<std::pair<std::string, std::string>> options = {
      {"--base_filters", "1000000"}, {"--num_filters", "10000000"}, {"--num_blocks", "100000000"}};
  return options;
}

// The advice names the same options as oversized_network_options, so the two lists have to change
// together.
void expect_memory_refusal(const RunResult& r, const std::string& scene_size) {
  expect_memory_refusal(r, "a training step of this network on a " + scene_size + " scene: it needs at least ",
                        "lower --base_filters, --num_filters or --num_blocks");
}

const std::vector<std::pair<std::string, std::string>>& oversized_encoder_options() {
  static const std::vector<std::pair<std::string, std::string>> options = {{"--d_state", "4096"}};
  return options;
}

// Fixes the beginning and the end of the message but not the sizes between them, which vary.
void expect_memory_refusal(const RunResult& r, const std::string& what, const std::string& advice) {
  EXPECT_EQ(r.status, 1);
  const std::string start = "Error: not enough memory for " + what;
  const std::string end = "; " + advice + "\n";
  EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  // The length is compared first because the subtraction is unsigned and would wrap for a message
  // shorter than `end`.
  EXPECT_TRUE(r.err.size() >= end.size() && r.err.compare(r.err.size() - end.size(), end.size(), end) == 0) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

std::shared_ptr<TreeNode> tree_node(std::vector<int64_t> classes, std::shared_ptr<TreeNode> left,
                                    std::shared_ptr<TreeNode> right) {
  auto node = std::make_shared<TreeNode>();
  node->classes = std::move(classes);
  node->left = std::move(left);
  node->right = std::move(right);
  return node;
}

// The overload without `depth` leaves that field at TreeNode's own default.
std::shared_ptr<TreeNode> tree_node(std::vector<int64_t> classes, int64_t depth, std::shared_ptr<TreeNode> left,
                                    std::shared_ptr<TreeNode> right) {
  auto node = tree_node(std::move(classes), std::move(left), std::move(right));
  node->depth = depth;
  return node;
}

// Passes when `read` runs out of memory with std::bad_alloc or torch's own allocation error;
// success or another exception type fails the test.
void expect_read_fails_to_allocate(const std::function<bool()>& write, const std::function<void()>& read) {
  // The file is written in a child so that heap memory used and freed by `write` does not stay in
  // this process, where `read` could reuse it without hitting the cap.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(write() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);

  // Room for the file's bytes, not for what they hold as well.
  AddressSpaceCap cap(int64_t{96} << 20);
  // The specific handlers must precede std::exception, the base of both, which would otherwise
  // catch the expected failures.
  try {
    read();
    ADD_FAILURE() << "read the file within 96 MB";
  } catch (const std::bad_alloc&) {
  } catch (const c10::Error& error) {
    EXPECT_NE(std::string(error.what()).find("can't allocate memory"), std::string::npos) << error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "allocation failure turned into: " << error.what();
  }
}

// `case_index` modulo 4 picks the damage: 0 overwrites one to four bytes, 1 truncates, 2 inserts
// one to eight bytes, 3 overwrites and then truncates. The same generator state gives the same
// result. `good` must not be empty, since below(0) would wrap its upper bound. An overwrite may
// draw the byte already there.
std::string mutate_bytes(const std::string& good, int case_index, std::mt19937& random) {
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  std::string bytes = good;
  const int kind = case_index % 4;
  if (kind == 0 || kind == 3) {
    for (size_t flips = 1 + below(4); flips > 0; --flips) {
      bytes[below(bytes.size())] = static_cast<char>(below(256));
    }
  }
  if (kind == 1 || kind == 3) bytes.resize(below(bytes.size()));
  if (kind == 2) {
    std::string inserted;
    for (size_t n = 1 + below(8); n > 0; --n) inserted += static_cast<char>(below(256));
    bytes.insert(below(bytes.size() + 1), inserted);
  }
  return bytes;
}

// Writes the lowest `count` bytes, least significant first: 258 in 4 bytes is 02 01 00 00. Higher
// bytes are dropped.
std::string little_endian(uint64_t value, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

// Each level holds the level below twice through the memo, so the text grows linearly while the
// unshared structure doubles: depth 3 reaches None 8 times, depth 30 over a billion times. Memo
// indexes are one byte, so `depth` is at most 255. An unknown `kind` adds no containers.
std::string shared_nest_pickle(const std::string& kind, int depth) {
  const std::string key_a = "X" + little_endian(1, 4) + "a", key_b = "X" + little_endian(1, 4) + "b";
  std::string out = "\x80\x02Nq" + little_endian(0, 1) + "0";  // memo 0: None
  for (int i = 0; i < depth; ++i) {
    const std::string below = "h" + little_endian(i, 1);
    if (kind == "tuple") out += below + below + "\x86";
    if (kind == "list") out += "](" + below + below + "e";
    if (kind == "dict") out += "}(" + key_a + below + key_b + below + "u";
    // Stores the new level in the memo and pops it, leaving the stack empty for the next one; the
    // return line fetches the last level as the result.
    out += "q" + little_endian(i + 1, 1) + "0";
  }
  return out + "h" + little_endian(depth, 1) + ".";
}

// Builds a dict with an empty "trained_models" and a "tree" whose nodes use one memoized child as
// both left and right. `levels` of 3 takes four node records but unfolds to 15 nodes. `levels`
// must fit the one-byte memo index.
std::string shared_subtree_models_pickle(int levels) {
  // Protocol 2 opcodes: } empty dict, ( mark, X text, ] empty list, K small
  // int, a append, N None, u set items, q memo put, h memo get, 0 pop.
  auto text = [](const std::string& s) { return "X" + little_endian(s.size(), 4) + s; };
  auto node = [&](const std::string& left, const std::string& right) {
    // "\x01" and "a" are separate literals because "\x01a" would be read as one hex escape. The
    // length 2 keeps the zero byte of K's operand, at which a plain C string would end.
    return "}(" + text("classes") + "]K\x01" "a" + text("depth") + std::string("K\x00", 2) + text("left") + left +
           text("right") + right + "u";
  };
  auto memo = [](char op, int index) { return op + little_endian(index, 1); };
  std::string bytes = "\x80\x02}(" + text("trained_models") + "}" + text("tree");
  bytes += node("N", "N") + memo('q', 0) + "0";
  for (int level = 1; level <= levels; ++level) {
    bytes += node(memo('h', level - 1), memo('h', level - 1)) + memo('q', level) + "0";
  }
  return bytes + memo('h', levels) + "u.";
}

// Adds up tensor sizes through nested dicts and lists; dict keys and other kinds of value count as
// nothing. A tensor reached twice is counted twice.
int64_t tensor_bytes_in(const c10::IValue& value) {
  if (value.isTensor()) return static_cast<int64_t>(value.toTensor().nbytes());
  int64_t total = 0;
  if (value.isGenericDict()) {
    for (const auto& entry : value.toGenericDict()) total += tensor_bytes_in(entry.value());
  }
  if (value.isList()) {
    for (const auto& item : value.toListRef()) total += tensor_bytes_in(item);
  }
  return total;
}

// Sets the soft limit to the present address space plus `extra_bytes`. With VmSize 200000 kB and
// 96 MB extra, that is 204800000 + 100663296 = 305463296 bytes. The hard limit is untouched, so
// the destructor can raise the soft one again.
AddressSpaceCap::AddressSpaceCap(int64_t extra_bytes) {
  getrlimit(RLIMIT_AS, &previous_);
  // VmSize in /proc/self/status: the present address space, in kB.
  std::ifstream status("/proc/self/status");
  int64_t size_kb = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) size_kb = std::stoll(line.substr(7));
  rlimit cap = previous_;
  cap.rlim_cur = static_cast<rlim_t>(size_kb * 1024 + extra_bytes);
  // Only ever tightens: a lower limit already in force stays.
  if (previous_.rlim_cur == RLIM_INFINITY || cap.rlim_cur < previous_.rlim_cur) setrlimit(RLIMIT_AS, &cap);
}

AddressSpaceCap::~AddressSpaceCap() { setrlimit(RLIMIT_AS, &previous_); }

// Suite, process id and test name keep tests running in parallel apart; leftovers under the same
// name are removed first. Names of parameterized tests contain slashes, hence create_directories.
void TempDirTest::SetUp() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  dir_ = std::filesystem::temp_directory_path() /
         ("velkor_" + std::string(test->test_suite_name()) + "_" + std::to_string(::getpid()) + "_" + test->name());
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
}

// Sorted because directory order is unspecified; entries of subdirectories are not listed.
std::vector<std::string> TempDirTest::files_in_dir() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void TempDirTest::TearDown() { std::filesystem::remove_all(dir_); }

// Each line of the values file is a key followed by its numbers in row-major order. Values must
// match exactly, not within a tolerance, while the shape is not compared beyond the element count.
void expect_state_matches_values_file(const torch::OrderedDict<std::string, torch::Tensor>& state,
                                      const std::string& values_path) {
  std::ifstream values(values_path);
  std::vector<std::string> keys;
  for (std::string line; std::getline(values, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    keys.push_back(key);
    std::vector<double> numbers;
    for (double x; fields >> x;) numbers.push_back(x);
    // Stops here on an unknown key, since looking it up in `state` would throw.
    ASSERT_TRUE(state.contains(key)) << key;
    EXPECT_TRUE(torch::equal(state[key].to(torch::kDouble).flatten(), torch::tensor(numbers, torch::kDouble)))
        << key;
  }
  // Catches entries of `state` that the file lacks, and a different order; an unreadable file
  // gives no keys and fails here unless `state` is empty.
  EXPECT_EQ(state.keys(), keys);
}

}  // namespace testing
}  // namespace velkor
