// The programs as users start them (the binaries built beside the tests):
// the thread settings they put right before the OpenMP runtime reads them,
// and the file size signal they keep ignored until they exit. Each run is a
// child process with an environment of its own; the time-out only guards
// against a hang.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/mat_fixture.h"
#include "support/test_helpers.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using testing::end_text;
using testing::environment_with;
using testing::ProcessEnd;
using testing::ProcessStart;
using testing::run_process;

// The variables the programs read for their threads, which every case sets
// itself (CTest sets OMP_NUM_THREADS for the test programs).
const std::vector<std::string> kThreadVariables = {"OMP_NUM_THREADS", "MKL_NUM_THREADS", "OMP_THREAD_LIMIT",
                                                   "OMP_DYNAMIC"};

bool exited_with(const ProcessEnd& end, int status) {
  return !end.timed_out && WIFEXITED(end.status) && WEXITSTATUS(end.status) == status;
}

const char* const kCountHelp =
    " is not a thread count: set a whole number from 1 (or one per nesting level, separated by commas), or unset it\n";
const char* const kLimitHelp = " is not a thread limit: set a whole number from 1, or unset it\n";

// What the programs' start does to the thread settings, seen through
// short_spin_probe (linked like the programs; it prints the variables it
// started with): values the runtime serves are kept, counts past the limit or
// kMaxThreads lowered with one line, values nothing can read refused with one
// line and status 1 before any library starts. The same with the user's own
// libgomp spin, where the programs do not restart.
TEST(ThreadSettings, PutRightBeforeTheRuntimeReadsThem) {
  struct Case {
    std::vector<std::string> environment;
    std::string variables;  // what the probe started with (when not refused)
    std::string err;
    int status = 0;
  };
  auto values = [](const std::string& threads, const std::string& mkl, const std::string& limit,
                   const std::string& dynamic) {
    auto line = [](const std::string& name, const std::string& value) {
      return value == "-" ? name + " unset\n" : name + "=" + value + "\n";
    };
    return line("OMP_NUM_THREADS", threads) + line("MKL_NUM_THREADS", mkl) + line("OMP_THREAD_LIMIT", limit) +
           line("OMP_DYNAMIC", dynamic);
  };
  const std::string most = "a program runs (1024 at most)";
  const std::vector<Case> cases = {
      {{}, values("-", "-", "-", "-"), ""},
      {{"OMP_NUM_THREADS=4"}, values("4", "-", "-", "-"), ""},
      {{"OMP_NUM_THREADS= 3 "}, values(" 3 ", "-", "-", "-"), ""},
      {{"OMP_NUM_THREADS=4,2", "OMP_THREAD_LIMIT=4"}, values("4,2", "-", "4", "-"), ""},
      {{"OMP_NUM_THREADS=1024", "MKL_NUM_THREADS=7"}, values("1024", "7", "-", "-"), ""},
      // The limit alone: the programs keep their count within it in process.
      {{"OMP_THREAD_LIMIT=1"}, values("-", "-", "1", "-"), ""},
      {{"OMP_DYNAMIC=false"}, values("-", "-", "-", "false"), ""},
      // Lowered, one line each.
      {{"OMP_NUM_THREADS=2", "OMP_THREAD_LIMIT=1"}, values("1", "-", "1", "-"),
       "Warning: OMP_NUM_THREADS='2' asks for more threads than OMP_THREAD_LIMIT=1 allows; using 1\n"},
      {{"OMP_NUM_THREADS=100000"}, values("1024", "-", "-", "-"),
       "Warning: OMP_NUM_THREADS='100000' asks for more threads than " + most + "; using 1024\n"},
      {{"OMP_NUM_THREADS=99999999999999999999999"}, values("1024", "-", "-", "-"),
       "Warning: OMP_NUM_THREADS='99999999999999999999999' asks for more threads than " + most + "; using 1024\n"},
      {{"OMP_NUM_THREADS= 8, 4 ", "OMP_THREAD_LIMIT= 2"}, values("2,2", "-", " 2", "-"),
       "Warning: OMP_NUM_THREADS=' 8, 4 ' asks for more threads than OMP_THREAD_LIMIT=2 allows; using 2,2\n"},
      {{"OMP_NUM_THREADS=2,100000"}, values("2,1024", "-", "-", "-"),
       "Warning: OMP_NUM_THREADS='2,100000' asks for more threads than " + most + "; using 2,1024\n"},
      {{"OMP_NUM_THREADS=2000", "OMP_THREAD_LIMIT=99999999999"}, values("1024", "-", "99999999999", "-"),
       "Warning: OMP_NUM_THREADS='2000' asks for more threads than " + most + "; using 1024\n"},
      {{"OMP_NUM_THREADS=3", "MKL_NUM_THREADS=5000", "OMP_THREAD_LIMIT=3"}, values("3", "3", "3", "-"),
       "Warning: MKL_NUM_THREADS='5000' asks for more threads than OMP_THREAD_LIMIT=3 allows; using 3\n"},
      {{"OMP_DYNAMIC= True "}, values("-", "-", "-", "false"),
       "Warning: OMP_DYNAMIC=' True ' is turned off: the BLAS waits for every thread it asks for, and a smaller "
       "team never has them\n"},
      // Refused before any library starts.
      {{"OMP_NUM_THREADS=0"}, "", "Error: OMP_NUM_THREADS='0'" + std::string(kCountHelp), 1},
      {{"OMP_NUM_THREADS=-2"}, "", "Error: OMP_NUM_THREADS='-2'" + std::string(kCountHelp), 1},
      {{"OMP_NUM_THREADS=abc"}, "", "Error: OMP_NUM_THREADS='abc'" + std::string(kCountHelp), 1},
      {{"OMP_NUM_THREADS="}, "", "Error: OMP_NUM_THREADS=''" + std::string(kCountHelp), 1},
      {{"OMP_NUM_THREADS=4,"}, "", "Error: OMP_NUM_THREADS='4,'" + std::string(kCountHelp), 1},
      {{"OMP_NUM_THREADS=4 2"}, "", "Error: OMP_NUM_THREADS='4 2'" + std::string(kCountHelp), 1},
      {{"OMP_NUM_THREADS=1e3"}, "", "Error: OMP_NUM_THREADS='1e3'" + std::string(kCountHelp), 1},
      {{"OMP_NUM_THREADS=4", "MKL_NUM_THREADS=0"}, "", "Error: MKL_NUM_THREADS='0'" + std::string(kCountHelp), 1},
      {{"OMP_NUM_THREADS=100000", "OMP_THREAD_LIMIT=0"}, "", "Error: OMP_THREAD_LIMIT='0'" + std::string(kLimitHelp),
       1},
      {{"OMP_THREAD_LIMIT=-1"}, "", "Error: OMP_THREAD_LIMIT='-1'" + std::string(kLimitHelp), 1},
      {{"OMP_THREAD_LIMIT=many"}, "", "Error: OMP_THREAD_LIMIT='many'" + std::string(kLimitHelp), 1},
      {{"OMP_THREAD_LIMIT=2,1"}, "", "Error: OMP_THREAD_LIMIT='2,1'" + std::string(kLimitHelp), 1},
      // Shown on one line, cut after 64 bytes.
      {{"OMP_NUM_THREADS=1\n\x1b[2J\xff"}, "", "Error: OMP_NUM_THREADS='1\\x0a\\x1b[2J\\xff'" + std::string(kCountHelp),
       1},
      {{"OMP_NUM_THREADS=" + std::string(100, '7') + "x"}, "",
       "Error: OMP_NUM_THREADS='" + std::string(64, '7') + "...'" + kCountHelp, 1},
  };
  const std::string probe = std::string(VELKOR_BUILD_DIR) + "/short_spin_probe";
  for (const std::string& spin : {std::string(), std::string("GOMP_SPINCOUNT=300000")}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.environment) + " " + spin);
      ProcessStart start;
      start.environment = c.environment;
      if (!spin.empty()) start.environment.push_back(spin);
      start.timeout_seconds = 60;
      const ProcessEnd end = run_process({probe, "OMP_NUM_THREADS", "MKL_NUM_THREADS", "OMP_THREAD_LIMIT",
                                          "OMP_DYNAMIC"},
                                         start);
      EXPECT_TRUE(exited_with(end, c.status)) << end_text(end);
      EXPECT_EQ(end.out, c.variables);
      EXPECT_EQ(end.err, c.err);
    }
  }
}

// A small scene and, for predict, a models file that dovrik wrote from it.
class ProgramStartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testing::make_temp_dir("velkor_program_start");
    const auto scene = testing::make_synthetic_scene(32, 16, 8, 3, 5);
    paths_ = testing::write_scene(dir_, scene.cube, scene.labels);
    ProcessStart start;
    start.environment = environment_with({"OMP_NUM_THREADS=2"}, kThreadVariables);
    models_run_ = run_process(command("dovrik", dir_ + "/models"), start);
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override { ASSERT_TRUE(exited_with(models_run_, 0)) << end_text(models_run_) << models_run_.err; }

  // `program`'s command line on the scene, with the smallest budgets, into `out_dir`.
  static std::vector<std::string> command(const std::string& program, const std::string& out_dir) {
    std::vector<std::string> args = {std::string(VELKOR_BUILD_DIR) + "/" + program, "--data", paths_.data_path,
                                     "--gt", paths_.gt_path, "--out-dir", out_dir};
    const std::vector<std::string> tiny_net = {"--base_filters", "4", "--num_filters", "2", "--num_blocks", "1"};
    std::vector<std::string> more;
    if (program == "train") {
      more = {"--epochs", "10"};
      more.insert(more.end(), tiny_net.begin(), tiny_net.end());
    } else if (program == "dovrik") {
      more = {"--depth", "0", "--epochs", "2", "--forests", "1", "--leaf_forests", "1", "--ssm_epochs", "1",
              "--val_interval", "1", "--d_model", "4", "--d_state", "1"};
      more.insert(more.end(), tiny_net.begin(), tiny_net.end());
    } else {
      more = {"--model", dir_ + "/models/vuze_models.pkl", "--routing", "forest"};
    }
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // The report each program writes last.
  static std::string last_report(const std::string& program, const std::string& out_dir) {
    if (program == "train") return out_dir + "/test_results.csv";
    if (program == "dovrik") return out_dir + "/class_report_hybrid.csv";
    return out_dir + "/class_report_forest.csv";
  }

  static std::string dir_;
  static testing::ScenePaths paths_;
  static ProcessEnd models_run_;
};
std::string ProgramStartTest::dir_;
testing::ScenePaths ProgramStartTest::paths_;
ProcessEnd ProgramStartTest::models_run_;

// Each program under thread settings that used to spin forever in the BLAS
// (a limit below the count, alone or with it; dynamic teams), end it by
// SIGSEGV (a huge count, here under a limit so that the run stays short) or
// print a stack trace (a count of 0): it completes, with one line for each
// setting it changed, or ends in one line.
TEST_F(ProgramStartTest, ThreadSettingsNeitherHangNorCrash) {
  struct Case {
    std::vector<std::string> environment;
    std::string err;  // a regular expression
    int status;
  };
  const std::vector<Case> cases = {
      {{"OMP_NUM_THREADS=2", "OMP_THREAD_LIMIT=1"},
       "Warning: OMP_NUM_THREADS='2' asks for more threads than OMP_THREAD_LIMIT=1 allows; using 1\n", 0},
      {{"OMP_THREAD_LIMIT=1"}, "", 0},
      {{"OMP_NUM_THREADS=4,2", "OMP_THREAD_LIMIT=3"},
       "Warning: OMP_NUM_THREADS='4,2' asks for more threads than OMP_THREAD_LIMIT=3 allows; using 3,2\n", 0},
      {{"OMP_NUM_THREADS=100000", "OMP_THREAD_LIMIT=2"},
       "Warning: OMP_NUM_THREADS='100000' asks for more threads than OMP_THREAD_LIMIT=2 allows; using 2\n", 0},
      {{"OMP_DYNAMIC=true", "OMP_NUM_THREADS=2"}, "Warning: OMP_DYNAMIC='true' is turned off: [^\n]*\n", 0},
      {{"OMP_NUM_THREADS=0"}, "Error: OMP_NUM_THREADS='0' is not a thread count: [^\n]*\n", 1},
      {{"OMP_THREAD_LIMIT=0"}, "Error: OMP_THREAD_LIMIT='0' is not a thread limit: [^\n]*\n", 1},
  };
  for (const std::string program : {"train", "dovrik", "predict"}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(program + " " + ::testing::PrintToString(c.environment));
      const std::string out = dir_ + "/" + program + "_" + std::to_string(i);
      ProcessStart start;
      start.environment = environment_with(c.environment, kThreadVariables);
      const ProcessEnd end = run_process(command(program, out), start);
      EXPECT_TRUE(exited_with(end, c.status)) << end_text(end) << "\n" << end.err;
      EXPECT_THAT(end.err, MatchesRegex(c.err));
      EXPECT_EQ(fs::exists(last_report(program, out)), c.status == 0);
    }
  }
}

// With standard output a file that reaches the file size limit (ulimit -f)
// in the run's last bytes, each program completes its run: the signal of the
// limit, which it ignores until it exits, cannot end it at the flush of
// standard output after main returns (predict's last output waits there).
TEST_F(ProgramStartTest, StandardOutputReachingTheFileSizeLimitDoesNotEndARun) {
  constexpr rlim_t kLimit = 1 << 20;  // above every file of these runs
  constexpr size_t kRoomShort = 64;   // of what a run writes; its last output is longer
  for (const std::string program : {"train", "dovrik", "predict"}) {
    SCOPED_TRACE(program);
    ProcessStart start;
    start.environment = environment_with({"OMP_NUM_THREADS=2"}, kThreadVariables);
    const ProcessEnd free_run = run_process(command(program, dir_ + "/free_" + program), start);
    ASSERT_TRUE(exited_with(free_run, 0)) << end_text(free_run) << "\n" << free_run.err;
    ASSERT_GT(free_run.out.size(), kRoomShort);

    const std::string out = dir_ + "/limit_" + program;
    start.stdout_path = dir_ + "/stdout_" + program;
    std::ofstream(start.stdout_path, std::ios::binary) << std::string(kLimit - free_run.out.size() + kRoomShort, 'x');
    start.file_size_limit = kLimit;
    const ProcessEnd end = run_process(command(program, out), start);
    EXPECT_TRUE(exited_with(end, 0)) << end_text(end) << "\n" << end.err;
    EXPECT_EQ(end.err, "");
    EXPECT_TRUE(fs::exists(last_report(program, out)));
    EXPECT_EQ(fs::file_size(start.stdout_path), kLimit);
  }
}

}  // namespace
}  // namespace velkor
