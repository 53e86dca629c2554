// Tests of how the programs' files survive what ends a run early: a write
// refused for the file size limit, a signal during a save or a start-up
// check, and a second run into an output directory that a run holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/mat_fixture.h"
#include "support/test_helpers.h"
#include "velkor/dovrik.h"
#include "velkor/models/ferrowin.h"
#include "velkor/predict.h"
#include "velkor/program.h"
#include "velkor/train.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/files.h"
#include "velkor/utils/weights_io.h"

extern char** environ;

namespace velkor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::snapshot;

// How a child process ended and what it wrote on standard error.
struct ChildEnd {
  int status = 0;  // as waitpid gives it
  std::string err;
};

// Runs `body` in a forked child whose standard error goes to a pipe; the
// child exits with what `body` returns (unless a signal ends it first).
ChildEnd run_in_child(const std::function<int()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, "pipe failed"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    const rlimit no_core{0, 0};  // SIGQUIT and the like would dump the whole test process
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::_exit(body());
  }
  ::close(pipe_fds[1]);
  ChildEnd end;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof(buffer))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    end.err.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (child < 0 || ::waitpid(child, &end.status, 0) != child) end.status = -1;
  return end;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Expects one line on standard error, "Error: " and a text holding `needle`.
void expect_one_line(const ChildEnd& end, const std::string& needle) {
  EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 1) << status_text(end.status);
  EXPECT_THAT(end.err, MatchesRegex("Error: [^\n]*\n")) << end.err;
  EXPECT_THAT(end.err, HasSubstr(needle));
}

// Caps the size of files this process writes (RLIMIT_FSIZE), as ulimit -f does.
void limit_file_size(rlim_t bytes) {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

// ---------------------------------------------------------------------------
// Writes refused for the file size limit.

// Under a file size limit, a save or an append that would pass it fails like
// one on a full disk: one line naming the file and the limit, no temporary
// file, and the earlier file byte for byte as it was. run_program, which
// every program's main runs through, turns the limit's signal (SIGXFSZ) off.
TEST(FileSizeLimit, RefusedWritesKeepTheEarlierFiles) {
  const std::string dir = testing::make_temp_dir("velkor_files_limit");
  const std::string big(64 * 1024, 'x');
  const std::string row = "1," + std::string(64 * 1024, '7') + "\r\n";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"models_file", [&](const std::string& path) { write_file_atomically(path, big); }, "Cannot save "},
      {"report", [&](const std::string& path) { write_csv(path, {{"a", big}}, "summary report"); },
       "Cannot write summary report '"},
      {"log_header", [&](const std::string& path) { write_text_file(path, big, "training log"); },
       "Cannot write training log '"},
      {"history_row", [&](const std::string& path) { write_text_file(path, row, "training history", true); },
       "Cannot write training history '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    std::ofstream(path, std::ios::binary) << "earlier " << c.name << "\r\n";
    const auto before = snapshot(dir);
    const ChildEnd end = run_in_child([&] {
      limit_file_size(4096);
      return run_program([&] {
        c.write(path);
        return 0;
      });
    });
    expect_one_line(end, c.message + path);
    EXPECT_THAT(end.err, HasSubstr("the file would pass the file size limit of 4096 bytes (ulimit -f)"));
    EXPECT_EQ(snapshot(dir), before);
  }
}

// ---------------------------------------------------------------------------
// Signals during a save or a start-up check.

int g_signal_to_raise = 0;
extern "C" void raise_signal_hook(const char* /*path*/) { ::raise(g_signal_to_raise); }
extern "C" void note_signal(int /*signal_number*/) {}

// A signal that ends the process, arriving while a temporary file exists
// (a save's, or the one a start-up check makes and removes), removes it and
// ends the process by that signal; earlier files stay as they were. A signal
// the process handles or ignores leaves the save to complete.
TEST(TemporaryFiles, SignalsThatEndTheProcessRemoveThem) {
  const std::string dir = testing::make_temp_dir("velkor_files_signals");
  const std::string models = dir + "/models.pkl";
  const std::string report = dir + "/class_report.csv";
  std::ofstream(models, std::ios::binary) << "earlier models";
  std::ofstream(report, std::ios::binary) << "earlier report\r\n";
  struct Operation {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Operation> operations = {
      {"save", [&] { write_file_atomically(models, "new models"); }},
      {"report", [&] { write_csv(report, {{"new", "report"}}); }},
      {"check_new_file", [&] { check_output_paths({}, {{"history", dir + "/history.csv"}}, dir); }},
      {"check_save", [&] { check_output_paths({}, {OutputFile("models", models).replaced_atomically(true)}, dir); }},
      {"check_new_out_dir", [&] { check_output_paths({}, {{"log", dir + "/new/log.csv"}}, dir + "/new"); }},
  };
  // Every kind of signal in a save; a few in the others, which make their
  // temporary files the same way.
  const std::vector<int> all_signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM,  SIGUSR1,
                                        SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGRTMIN, SIGABRT};
  const std::vector<int> some_signals = {SIGHUP, SIGQUIT, SIGTERM};
  const auto before = snapshot(dir);
  for (const Operation& operation : operations) {
    for (const int signal_number : operation.name == std::string("save") ? all_signals : some_signals) {
      SCOPED_TRACE(std::string(operation.name) + ", " + strsignal(signal_number));
      const ChildEnd end = run_in_child([&] {
        g_signal_to_raise = signal_number;
        set_temporary_file_hook(raise_signal_hook);
        operation.run();
        return 0;
      });
      EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == signal_number) << status_text(end.status);
      EXPECT_EQ(snapshot(dir), before);
    }
  }

  // Handled or ignored: not the save's business. The save completes.
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "ignored" : "handled");
    const ChildEnd end = run_in_child([&] {
      std::signal(SIGUSR1, ignored ? SIG_IGN : note_signal);
      g_signal_to_raise = SIGUSR1;
      set_temporary_file_hook(raise_signal_hook);
      write_file_atomically(models, "new models");
      return 0;
    });
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << status_text(end.status);
    EXPECT_EQ(testing::read_file(models), "new models");
    EXPECT_EQ(snapshot(dir).size(), before.size());
    std::ofstream(models, std::ios::binary) << "earlier models";
  }

  // The limit's own signal, left to its default action outside run_program:
  // the save's temporary file goes before the process does.
  const ChildEnd end = run_in_child([&] {
    limit_file_size(4096);
    write_file_atomically(models, std::string(64 * 1024, 'x'));
    return 0;
  });
  EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGXFSZ) << status_text(end.status);
  EXPECT_EQ(snapshot(dir), before);
}

// Each save and check puts back every signal's action as it found it.
TEST(TemporaryFiles, SavesAndChecksPutBackTheSignalActions) {
  const std::string dir = testing::make_temp_dir("velkor_files_actions");
  auto actions = [] {
    std::vector<void (*)(int)> handlers;
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
      struct sigaction action {};
      ::sigaction(signal_number, nullptr, &action);
      handlers.push_back(action.sa_handler);
    }
    return handlers;
  };
  const auto before = actions();
  write_file_atomically(dir + "/a.pkl", "a");
  write_csv(dir + "/r.csv", {{"r"}});
  check_output_paths({}, {{"log", dir + "/log.csv"}, OutputFile("a", dir + "/a.pkl").replaced_atomically(true)}, dir);
  EXPECT_EQ(actions(), before);
  EXPECT_EQ(testing::read_file(dir + "/r.csv"), "r\r\n");
}

// ---------------------------------------------------------------------------
// The output directory a run holds.

// A descriptor of `dir` holding its lock, as a run holds it; -1 on failure.
int lock_as_a_run(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(OutDirHold, OneRunAtATimeUnderAnySpelling) {
  const std::string root = testing::make_temp_dir("velkor_files_hold");
  const std::string out = root + "/out";
  fs::create_directories(out);
  fs::create_symlink("out", root + "/link");
  const std::string in_use = "is in use by another run (process " + std::to_string(::getpid()) + ")";
  {
    const OutDirHold hold = hold_out_dir(out);
    EXPECT_TRUE(hold.held());
    for (const std::string& spelling : {out, out + "/", out + "/.", root + "/link", root + "/link/../out"}) {
      SCOPED_TRACE(spelling);
      try {
        hold_out_dir(spelling);
        ADD_FAILURE() << "a second hold";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Output directory '" + spelling + "' " + in_use);
      }
    }
    // Relative to the current directory, too.
    const std::string relative = fs::relative(out).string();
    EXPECT_THROW(hold_out_dir(relative), std::runtime_error) << relative;
  }
  EXPECT_TRUE(hold_out_dir(out).held());  // given up with the hold

  // Missing at start: held once made, and refused to a run that made it first.
  OutDirHold hold = hold_out_dir(root + "/new/deeper");
  EXPECT_FALSE(hold.held());
  EXPECT_FALSE(fs::exists(root + "/new"));
  create_out_dir(root + "/new/deeper", hold);
  EXPECT_TRUE(hold.held());
  EXPECT_EQ(lock_as_a_run(root + "/new/deeper"), -1);
  OutDirHold late = hold_out_dir(root + "/other");
  fs::create_directories(root + "/other");  // made and held by another run meanwhile
  const int other = lock_as_a_run(root + "/other");
  ASSERT_GE(other, 0);
  EXPECT_THROW(create_out_dir(root + "/other", late), std::runtime_error);
  ::close(other);

  // Another process: named by its id.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool locked = lock_as_a_run(out) >= 0;
    (void)!::write(ready[1], locked ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  try {
    hold_out_dir(out);
    ADD_FAILURE() << "held by another process";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Output directory '" + out + "' is in use by another run (process " +
                                         std::to_string(child) + ")");
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(hold_out_dir(out).held());  // the system dropped the lock with the process

  try {
    hold_out_dir("");
    ADD_FAILURE() << "an empty name";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Cannot create output directory '': the name is empty"));
  }
}

class ProgramOutDir : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testing::make_temp_dir("velkor_files_programs");
    const auto scene = testing::make_synthetic_scene(32, 16, 8, 3, 5);
    paths_ = testing::write_scene(dir_, scene.cube, scene.labels);
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string dir_;
  static testing::ScenePaths paths_;
};
std::string ProgramOutDir::dir_;
testing::ScenePaths ProgramOutDir::paths_;

// Parses `args` as `program`'s command line with `parse` and runs `run` on
// the options, as the program's main does without its thread set-up.
template <typename Options>
testing::RunResult run_command(const std::string& program,
                               std::optional<int> (*parse)(int, const char* const*, Options&),
                               int (*run)(const Options&), std::vector<std::string> args) {
  args.insert(args.begin(), program);
  std::vector<char*> argv = testing::argv_of(args);
  return testing::capture_run([&] {
    Options options;
    if (std::optional<int> parsed = parse(static_cast<int>(argv.size()), argv.data(), options)) return *parsed;
    return run_program([&] { return run(options); });
  });
}

// A second run into a held output directory, under any spelling, ends in one
// line before it reads the scene, and changes nothing there. An empty
// --out-dir ends the same way.
TEST_F(ProgramOutDir, EachProgramRefusesAHeldDirectory) {
  const std::string out = dir_ + "/held";
  fs::create_directories(out);
  std::ofstream(out + "/best_model.pth") << "weights of the run that holds it";
  std::ofstream(out + "/vuze_models.pkl") << "models of the run that holds it";
  fs::create_symlink("held", dir_ + "/held_link");
  const int held = lock_as_a_run(out);
  ASSERT_GE(held, 0);
  const auto before = snapshot(dir_);

  const std::vector<std::string> scene = {"--data", paths_.data_path, "--gt", paths_.gt_path};
  struct Program {
    const char* name;
    std::function<testing::RunResult(std::vector<std::string>)> run;
    std::vector<std::string> extra;
  };
  const std::vector<Program> programs = {
      {"train", [](auto a) { return run_command("train", parse_train_options, run_train, a); }, {"--epochs", "10"}},
      {"dovrik", [](auto a) { return run_command("dovrik", parse_dovrik_options, run_dovrik, a); }, {"--depth", "0"}},
      {"predict", [](auto a) { return run_command("predict", parse_predict_options, run_predict, a); },
       {"--model", out + "/vuze_models.pkl"}},
  };
  for (const Program& program : programs) {
    for (const std::string& spelling : {out, out + "/", dir_ + "/held_link", dir_ + "/./held", std::string()}) {
      SCOPED_TRACE(std::string(program.name) + " --out-dir '" + spelling + "'");
      std::vector<std::string> args = scene;
      args.insert(args.end(), program.extra.begin(), program.extra.end());
      args.insert(args.end(), {"--out-dir", spelling});
      const testing::RunResult r = program.run(args);
      testing::expect_clean_error(r, spelling.empty() ? "Cannot create output directory '': the name is empty"
                                                      : "Output directory '" + spelling +
                                                            "' is in use by another run (process ");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(snapshot(dir_), before);
    }
  }
  ::close(held);
}

// ---------------------------------------------------------------------------
// The programs under a file size limit.

// A program as users run it (built beside the tests), with the file size
// limit `limit` (ulimit -f) and one thread, its standard error going to a pipe.
struct StartedProgram {
  pid_t pid = -1;
  int err_fd = -1;  // the pipe's end to read
};

StartedProgram start_program(const std::string& program, const std::vector<std::string>& args, rlim_t limit) {
  std::vector<std::string> command = {std::string(VELKOR_BUILD_DIR) + "/" + program};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv = testing::argv_of(command);
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "OMP_NUM_THREADS=", 16) != 0) variables.emplace_back(*entry);
  variables.emplace_back("OMP_NUM_THREADS=1");
  std::vector<char*> envp = testing::argv_of(variables);
  envp.push_back(nullptr);
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);  // a pipe: the limit does not bind it
    const rlimit file_size{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &file_size);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  ::close(null_fd);
  return {child, err_pipe[0]};
}

// Waits for the program to end: its status (as waitpid gives it) and what it wrote on standard error.
ChildEnd wait_for(const StartedProgram& program) {
  ChildEnd end;
  char buffer[4096];
  for (ssize_t n; (n = ::read(program.err_fd, buffer, sizeof(buffer))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    end.err.append(buffer, static_cast<size_t>(n));
  }
  ::close(program.err_fd);
  end.status = -1;
  while (::waitpid(program.pid, &end.status, 0) < 0 && errno == EINTR) {
  }
  return end;
}

// Each program, stopped by the file size limit at its largest file, ends in
// one line; the earlier file it was replacing is intact and no temporary
// file is left: the checkpoint of train, dovrik's models file, and predict's
// summary report (which the limit of 0 bytes stops first).
TEST_F(ProgramOutDir, ProgramsStoppedByTheFileSizeLimitKeepEarlierFiles) {
  const std::vector<std::string> tiny_net = {"--base_filters", "4", "--num_filters", "2", "--num_blocks", "1"};
  const std::vector<std::string> scene = {"--data", paths_.data_path, "--gt", paths_.gt_path};
  auto with = [&](std::vector<std::string> first, const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  const std::vector<std::string> dovrik_args =
      with(with(scene, tiny_net), {"--depth", "0", "--epochs", "2", "--forests", "1", "--leaf_forests", "1",
                                   "--ssm_epochs", "1", "--val_interval", "1", "--d_model", "4", "--d_state", "1"});
  struct Case {
    const char* program;
    std::vector<std::string> args;  // --out-dir follows
    rlim_t limit;
    std::string earlier_file;
    std::string message;
  };
  // Limits above every smaller file of the run (log, history, encoder weights).
  const std::vector<Case> cases = {
      {"train", with(with(scene, tiny_net), {"--epochs", "10"}), 16 * 1024, "best_model.pth",
       "Cannot save {out}/best_model.pth: the file would pass the file size limit of 16384 bytes"},
      {"dovrik", dovrik_args, 48 * 1024, "vuze_models.pkl",
       "Cannot save {out}/vuze_models.pkl: the file would pass the file size limit of 49152 bytes"},
      {"predict", with(scene, {"--model", dir_ + "/models/vuze_models.pkl", "--routing", "forest"}), 0,
       "test_results_forest.csv",
       "Cannot write summary report '{out}/test_results_forest.csv': the file would pass the file size limit"},
  };
  // predict's models file, from a run without a limit, beside the others.
  const StartedProgram models_run =
      start_program("dovrik", with(dovrik_args, {"--out-dir", dir_ + "/models"}), RLIM_INFINITY);
  std::vector<std::pair<StartedProgram, std::string>> runs;
  for (const Case& c : cases) {
    const std::string out = dir_ + "/limit_" + c.program;
    fs::create_directories(out);
    std::ofstream(out + "/" + c.earlier_file, std::ios::binary) << "earlier " << c.earlier_file << "\r\n";
    if (std::string(c.program) == "predict") {
      const ChildEnd models_end = wait_for(models_run);
      ASSERT_EQ(models_end.status, 0) << models_end.err;
    }
    runs.emplace_back(start_program(c.program, with(c.args, {"--out-dir", out}), c.limit), out);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& out = runs[i].second;
    SCOPED_TRACE(c.program);
    const ChildEnd end = wait_for(runs[i].first);
    std::string message = c.message;
    message.replace(message.find("{out}"), 5, out);
    expect_one_line(end, message);
    EXPECT_EQ(testing::read_file(out + "/" + c.earlier_file), "earlier " + c.earlier_file + "\r\n");
    for (const auto& entry : fs::directory_iterator(out))
      EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace velkor
