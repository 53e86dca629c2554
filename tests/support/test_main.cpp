// main() of the test programs. Each program runs its tests in one process
// (see tests/CMakeLists.txt), so what one test changes for the whole process
// must not reach the tests after it. A listener checks, around every test,
// the process-wide state tests touch; a test that leaves some of it changed
// fails, naming what it left, and the state is put back for the next test.
// The intra-op thread count is the exception: suites pick their own (often in
// SetUpTestSuite), so it is put back silently when a suite ends.

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <system_error>

#include <ATen/autocast_mode.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

extern char** environ;

namespace {

constexpr std::array<int, 6> kSignals = {SIGINT, SIGTERM, SIGPIPE, SIGXFSZ, SIGALRM, SIGCHLD};
struct Limit {
  int resource;
  const char* name;
};
constexpr std::array<Limit, 2> kLimits = {{{RLIMIT_AS, "address space"}, {RLIMIT_FSIZE, "file size"}}};

// Identity of an open file descriptor; output capture replaces the file behind 1 and 2.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

FileIdentity identity_of(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return {};
  return {status.st_dev, status.st_ino};
}

std::map<std::string, std::string> environment_now() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals != nullptr) variables[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
  }
  return variables;
}

std::string current_directory() {
  std::error_code error;
  return std::filesystem::current_path(error).string();
}

struct ProcessState {
  std::map<std::string, std::string> environment;
  std::string directory;
  std::array<rlimit, kLimits.size()> limits{};
  std::array<struct sigaction, kSignals.size()> signals{};
  FileIdentity out, err;
  std::streambuf* cout_buffer = nullptr;
  std::streambuf* cerr_buffer = nullptr;
  bool grad_enabled = true;
  bool autocast_enabled = false;
  bool autocast_cpu_enabled = false;
  caffe2::TypeMeta default_dtype;

  static ProcessState now() {
    ProcessState s;
    s.environment = environment_now();
    s.directory = current_directory();
    for (size_t i = 0; i < kLimits.size(); ++i) getrlimit(kLimits[i].resource, &s.limits[i]);
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], nullptr, &s.signals[i]);
    s.out = identity_of(STDOUT_FILENO);
    s.err = identity_of(STDERR_FILENO);
    s.cout_buffer = std::cout.rdbuf();
    s.cerr_buffer = std::cerr.rdbuf();
    s.grad_enabled = torch::GradMode::is_enabled();
    s.autocast_enabled = at::autocast::is_enabled();
    s.autocast_cpu_enabled = at::autocast::is_cpu_enabled();
    s.default_dtype = torch::get_default_dtype();
    return s;
  }
};

// The handler only: putting back a default or ignored disposition through the
// C library sets flags of its own.
bool same_handler(const struct sigaction& a, const struct sigaction& b) { return a.sa_handler == b.sa_handler; }

// Whether `fd` now writes to one of gtest's capture files.
bool captured_by_gtest(int fd) {
  char target[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (readlink(link.c_str(), target, sizeof(target) - 1) < 0) return false;
  return std::strstr(target, "gtest_captured_stream") != nullptr;
}

// Ends an output capture a test left running (an assertion or exception
// between capture and read): the rest of the program's output, failures
// included, would otherwise vanish, and the next capture would abort.
// Returns the end of what it held.
std::string end_capture(int fd) {
  std::string text = fd == STDOUT_FILENO ? ::testing::internal::GetCapturedStdout()
                                         : ::testing::internal::GetCapturedStderr();
  constexpr size_t kShown = 4000;
  if (text.size() > kShown) text = "..." + text.substr(text.size() - kShown);
  return text;
}

class ProcessStateGuard : public ::testing::EmptyTestEventListener {
 public:
  void OnTestSuiteStart(const ::testing::TestSuite& /*suite*/) override { suite_threads_ = torch::get_num_threads(); }

  void OnTestSuiteEnd(const ::testing::TestSuite& /*suite*/) override {
    if (torch::get_num_threads() != suite_threads_) torch::set_num_threads(suite_threads_);
  }

  void OnTestStart(const ::testing::TestInfo& /*test*/) override { before_ = ProcessState::now(); }

  void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
    // Output first, so that the failures below reach the terminal.
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      const char* name = fd == STDOUT_FILENO ? "standard output" : "standard error";
      if (identity_of(fd) == (fd == STDOUT_FILENO ? before_.out : before_.err)) continue;
      if (captured_by_gtest(fd)) {
        ADD_FAILURE() << "The test left " << name << " captured; it held:\n" << end_capture(fd);
      } else {
        ADD_FAILURE() << "The test left " << name << " redirected";
      }
    }

    if (std::cout.rdbuf() != before_.cout_buffer) {
      std::cout.rdbuf(before_.cout_buffer);
      ADD_FAILURE() << "The test left std::cout redirected";
    }
    if (std::cerr.rdbuf() != before_.cerr_buffer) {
      std::cerr.rdbuf(before_.cerr_buffer);
      ADD_FAILURE() << "The test left std::cerr redirected";
    }

    const auto environment = environment_now();
    for (const auto& [name, value] : before_.environment) {
      const auto now = environment.find(name);
      if (now != environment.end() && now->second == value) continue;
      ADD_FAILURE() << "The test left environment variable " << name << " changed or unset";
      setenv(name.c_str(), value.c_str(), 1);
    }
    for (const auto& [name, value] : environment) {
      if (before_.environment.count(name) != 0) continue;
      ADD_FAILURE() << "The test left environment variable " << name << " set";
      unsetenv(name.c_str());
    }

    if (current_directory() != before_.directory) {
      ADD_FAILURE() << "The test left the current directory at " << current_directory();
      std::error_code error;
      std::filesystem::current_path(before_.directory, error);
    }

    for (size_t i = 0; i < kLimits.size(); ++i) {
      rlimit limit{};
      getrlimit(kLimits[i].resource, &limit);
      if (limit.rlim_cur == before_.limits[i].rlim_cur && limit.rlim_max == before_.limits[i].rlim_max) continue;
      ADD_FAILURE() << "The test left the " << kLimits[i].name << " limit changed";
      setrlimit(kLimits[i].resource, &before_.limits[i]);
    }

    for (size_t i = 0; i < kSignals.size(); ++i) {
      struct sigaction action {};
      sigaction(kSignals[i], nullptr, &action);
      if (same_handler(action, before_.signals[i])) continue;
      ADD_FAILURE() << "The test left the handler of signal " << strsignal(kSignals[i]) << " changed";
      sigaction(kSignals[i], &before_.signals[i], nullptr);
    }

    if (torch::GradMode::is_enabled() != before_.grad_enabled) {
      ADD_FAILURE() << "The test left gradient recording " << (before_.grad_enabled ? "off" : "on");
      torch::GradMode::set_enabled(before_.grad_enabled);
    }
    if (at::autocast::is_enabled() != before_.autocast_enabled ||
        at::autocast::is_cpu_enabled() != before_.autocast_cpu_enabled) {
      ADD_FAILURE() << "The test left mixed precision (autocast) changed";
      at::autocast::set_enabled(before_.autocast_enabled);
      at::autocast::set_cpu_enabled(before_.autocast_cpu_enabled);
    }
    if (torch::get_default_dtype() != before_.default_dtype) {
      ADD_FAILURE() << "The test left the default dtype changed";
      torch::set_default_dtype(before_.default_dtype);
    }
  }

 private:
  int suite_threads_ = 1;
  ProcessState before_;
};

// CTest sets OMP_NUM_THREADS for each entry but clamps only its own count of
// processors to -j: on a machine with fewer CPUs than threads asked for, use
// one thread per CPU instead of crowding them.
void cap_threads_at_usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return;
  const int usable = std::max(1, CPU_COUNT(&cpus));
  if (torch::get_num_threads() > usable) torch::set_num_threads(usable);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  cap_threads_at_usable_cpus();
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateGuard);
  return RUN_ALL_TESTS();
}
