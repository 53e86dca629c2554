// Tests of how the programs' files survive what ends a run early or changes
// under it: a write refused for the file size limit, a signal during a save
// or a start-up check, a second run into a directory that a run holds, paths
// moved, re-pointed or replaced between two writes, files rewritten before
// the run reads them back, inputs that are no regular files, and outputs
// that name a standard stream.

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
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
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

// The hold a run takes at start on `out_dir` (and the directories of `outputs`).
std::unique_ptr<RunOutputs> hold(const std::string& out_dir, const std::vector<OutputFile>& outputs = {}) {
  return std::make_unique<RunOutputs>(std::vector<std::string>{}, outputs, out_dir);
}

OutputFile atomic(const std::string& what, const std::string& path) {
  return OutputFile(what, path).replaced_atomically(true);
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
  fs::create_directories(dir + "/held");
  std::ofstream(dir + "/held/models.pkl", std::ios::binary) << "earlier models";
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
      // A run's save, its temporary file made in the directory it holds.
      {"held_save",
       [&] {
         RunOutputs run({}, {atomic("models", models)}, dir);
         set_temporary_file_hook(raise_signal_hook);
         write_file_atomically(models, "new models");
       }},
      // The same once that directory has moved: removed where it is, not by the path.
      {"held_save_moved",
       [&] {
         RunOutputs run({}, {atomic("models", dir + "/held/models.pkl")}, dir + "/held");
         fs::rename(dir + "/held", dir + "/moved");
         set_temporary_file_hook(raise_signal_hook);
         write_file_atomically(dir + "/held/models.pkl", "new models");
       }},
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
        if (std::string(operation.name).rfind("held", 0) != 0) set_temporary_file_hook(raise_signal_hook);
        operation.run();
        return 0;
      });
      EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == signal_number) << status_text(end.status);
      if (fs::exists(dir + "/moved")) fs::rename(dir + "/moved", dir + "/held");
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

TEST(RunOutputs, OneRunAtATimeUnderAnySpelling) {
  const std::string root = testing::make_temp_dir("velkor_files_hold");
  const std::string out = root + "/out";
  fs::create_directories(out);
  fs::create_symlink("out", root + "/link");
  const std::string in_use = "is in use by another run (process " + std::to_string(::getpid()) + ")";
  {
    const auto run = hold(out);
    EXPECT_TRUE(run->out_dir_locked());
    for (const std::string& spelling : {out, out + "/", out + "/.", root + "/link", root + "/link/../out"}) {
      SCOPED_TRACE(spelling);
      try {
        hold(spelling);
        ADD_FAILURE() << "a second hold";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Output directory '" + spelling + "' " + in_use);
      }
    }
    // Relative to the current directory, too.
    const std::string relative = fs::relative(out).string();
    EXPECT_THROW(hold(relative), std::runtime_error) << relative;
  }
  EXPECT_TRUE(hold(out)->out_dir_locked());  // given up with the hold

  // Missing at start: held once made, and refused to a run that made it first.
  {
    const auto run = hold(root + "/new/deeper");
    EXPECT_FALSE(run->out_dir_locked());
    EXPECT_FALSE(fs::exists(root + "/new"));
    run->create_out_dir();
    EXPECT_TRUE(run->out_dir_locked());
    EXPECT_EQ(lock_as_a_run(root + "/new/deeper"), -1);
  }
  {
    const auto late = hold(root + "/other");
    fs::create_directories(root + "/other");  // made and held by another run meanwhile
    const int other = lock_as_a_run(root + "/other");
    ASSERT_GE(other, 0);
    EXPECT_THROW(late->create_out_dir(), std::runtime_error);
    ::close(other);
  }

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
    hold(out);
    ADD_FAILURE() << "held by another process";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Output directory '" + out + "' is in use by another run (process " +
                                         std::to_string(child) + ")");
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(hold(out)->out_dir_locked());  // the system dropped the lock with the process

  try {
    hold("");
    ADD_FAILURE() << "an empty name";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Cannot create output directory '': the name is empty"));
  }
}

// The directory of every output is held, wherever it lies, so a run into it
// is refused; a directory another run holds ends this one at start. A --save
// that is a symbolic link at start is written through where it led then.
TEST(RunOutputs, HoldsTheDirectoryOfEveryOutput) {
  const std::string root = testing::make_temp_dir("velkor_files_hold_each");
  const std::string out = root + "/out", elsewhere = root + "/elsewhere", target = root + "/target";
  for (const std::string& dir : {out, elsewhere, target}) fs::create_directories(dir);
  fs::create_symlink(target + "/weights.pth", out + "/link.pth");
  {
    const auto run = hold(out, {atomic("checkpoint (--save)", elsewhere + "/best.pth"),
                                atomic("encoder weights", out + "/link.pth"), {"log", out + "/log.csv"}});
    for (const std::string& dir : {out, elsewhere, target}) EXPECT_EQ(lock_as_a_run(dir), -1) << dir;
    write_file_atomically(out + "/link.pth", "first");
    fs::remove(out + "/link.pth");
    fs::create_symlink(root + "/other.pth", out + "/link.pth");  // re-pointed: the run keeps its target
    write_file_atomically(out + "/link.pth", "second");
    EXPECT_EQ(testing::read_file(target + "/weights.pth"), "second");
    EXPECT_FALSE(fs::exists(root + "/other.pth"));
    EXPECT_TRUE(fs::is_symlink(out + "/link.pth"));
  }
  const int other_run = lock_as_a_run(elsewhere);
  ASSERT_GE(other_run, 0);
  try {
    hold(out, {atomic("checkpoint (--save)", elsewhere + "/best.pth")});
    ADD_FAILURE() << "held by another run";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Directory '" + elsewhere + "' of the checkpoint (--save) '" + elsewhere +
                                         "/best.pth' is in use by another run (process " +
                                         std::to_string(::getpid()) + ")");
  }
  ::close(other_run);
  const int after = lock_as_a_run(out);  // the refused run let go of its output directory
  EXPECT_GE(after, 0);
  if (after >= 0) ::close(after);
}

// A run's later writes go into the directory it held at start, under the
// names it found there, whatever becomes of the paths between two writes:
// a moved or re-pointed output directory leads them nowhere else, and a name
// that has become a symbolic link or another file is refused in one line,
// with every file left as it was (the link, where it leads, the other file).
TEST(RunOutputs, LaterWritesGoWhereTheRunCheckedAtStart) {
  const std::string base = testing::make_temp_dir("velkor_files_later");
  const std::string link_text = "it has become a symbolic link since the run began; the run does not follow it";
  const std::string other_since_start = "another file has taken its place since the run began";
  const std::string other_since_written = "another file has taken its place since the run last wrote it";
  const std::string changed_since_written = "it has been changed since the run last wrote it";
  struct Case {
    const char* name;
    const char* out_dir;  // in the case's directory: "out", or "link", a symbolic link to "out"
    std::function<void(const std::string& root)> change;
    // "save", "append", "report", "read" (the models), "read history", "remove", or "all" of the writes
    const char* operation;
    std::string refusal;    // empty: the writes complete in `held`
    const char* held = "out";
  };
  const auto replace_with_link = [](const char* name) {
    return [name](const std::string& root) {
      fs::remove(root + "/out/" + name);
      fs::create_symlink(root + "/scene.mat", root + "/out/" + name);
    };
  };
  const auto replace_with_file = [](const char* name) {
    return [name](const std::string& root) {
      fs::remove(root + "/out/" + name);
      std::ofstream(root + "/out/" + name) << "another run's " << name;
    };
  };
  const auto rewrite_in_place = [](const char* name, const std::string& bytes) {
    return [name, bytes](const std::string& root) {
      ASSERT_TRUE(testing::rewrite_in_place(root + "/out/" + name, bytes));
    };
  };
  const std::vector<Case> cases = {
      {"moved_out_dir",
       "out",
       [](const std::string& root) {
         fs::rename(root + "/out", root + "/out.A");
         fs::create_directory(root + "/out");
         std::ofstream(root + "/out/models.pkl") << "another run's models";
       },
       "all", "", "out.A"},
      {"re_pointed_out_dir_link",
       "link",
       [](const std::string& root) {
         fs::create_directory(root + "/other");
         fs::remove(root + "/link");
         fs::create_symlink("other", root + "/link");
       },
       "all", ""},
      {"removed_file_is_made_again", "out", [](const std::string& root) { fs::remove(root + "/out/models.pkl"); },
       "all", ""},
      {"link_at_saved_name", "out", replace_with_link("models.pkl"), "save", link_text},
      {"link_at_appended_name", "out", replace_with_link("history.csv"), "append", link_text},
      {"link_at_report_found_at_start", "out", replace_with_link("report.csv"), "report", link_text},
      {"link_at_name_read_back", "out", replace_with_link("models.pkl"), "read", link_text},
      {"link_at_removed_name", "out", replace_with_link("report.csv"), "remove", link_text},
      {"other_file_at_saved_name", "out", replace_with_file("models.pkl"), "save", other_since_written},
      {"other_file_at_appended_name", "out", replace_with_file("history.csv"), "append", other_since_written},
      {"other_file_at_report_found_at_start", "out", replace_with_file("report.csv"), "report", other_since_start},
      {"other_file_read_back", "out", replace_with_file("models.pkl"), "read", other_since_written},
      {"other_file_at_removed_name", "out", replace_with_file("report.csv"), "remove", other_since_start},
      // The file the run wrote, changed in place: as long, longer, shorter.
      {"saved_file_rewritten_in_place", "out", rewrite_in_place("models.pkl", "FIRST models"), "read",
       changed_since_written},
      {"saved_file_grown_in_place", "out", rewrite_in_place("models.pkl", "first models, and more"), "read",
       changed_since_written},
      {"saved_file_cut_in_place", "out", rewrite_in_place("models.pkl", "first"), "read", changed_since_written},
      {"appended_file_rewritten_in_place", "out", rewrite_in_place("history.csv", "ROW 1\r\n"), "read history",
       changed_since_written},
      {"fifo_at_appended_name",
       "out",
       [](const std::string& root) {
         fs::remove(root + "/out/history.csv");
         ASSERT_EQ(::mkfifo((root + "/out/history.csv").c_str(), 0600), 0);
       },
       "append", other_since_written},
      {"file_made_where_there_was_none",
       "out",
       [](const std::string& root) { std::ofstream(root + "/out/new.csv") << "another run's file"; },
       "new", other_since_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = base + "/" + c.name;
    fs::create_directories(root + "/out");
    fs::create_symlink("out", root + "/link");
    std::ofstream(root + "/scene.mat") << "the scene";
    std::ofstream(root + "/out/report.csv") << "an earlier run's report";
    const std::string out = root + "/" + c.out_dir;
    const std::string models = out + "/models.pkl", history = out + "/history.csv", report = out + "/report.csv",
                      fresh = out + "/new.csv";
    const auto run = hold(out, {atomic("models file", models), {"training history", history},
                                atomic("per-class report", report), {"new file", fresh}});
    write_file_atomically(models, "first models");
    write_text_file(history, "row 1\r\n", "training history", /*append=*/true);

    c.change(root);
    const auto changed = snapshot(root);
    const std::string operation = c.operation;
    std::string message;
    try {
      if (operation == "save" || operation == "all") write_file_atomically(models, "second models");
      if (operation == "append" || operation == "all") write_text_file(history, "row 2\r\n", "training history", true);
      if (operation == "report" || operation == "all") write_csv(report, {{"report"}}, "per-class report");
      if (operation == "new") write_text_file(fresh, "row\r\n", "new file", true);
      if (operation == "remove") remove_file(report, "the earlier test results");
      if (operation == "read") InputFile{models};
      if (operation == "read history") InputFile{history};
    } catch (const std::exception& e) {
      message = e.what();
    }
    if (!c.refusal.empty()) {
      const std::map<std::string, std::string> prefixes = {
          {"save", "Cannot save " + models + ": "},
          {"append", "Cannot write training history '" + history + "': "},
          {"report", "Cannot write per-class report '" + report + "': "},
          {"new", "Cannot write new file '" + fresh + "': "},
          {"read", "Cannot open " + models + ": "},
          {"read history", "Cannot open " + history + ": "},
          {"remove", "Cannot remove the earlier test results '" + report + "': "}};
      EXPECT_EQ(message, prefixes.at(operation) + c.refusal);
      EXPECT_EQ(snapshot(root), changed);  // both files kept, nothing else made
      continue;
    }
    EXPECT_EQ(message, "");
    const std::string held = root + "/" + c.held;
    EXPECT_EQ(testing::read_file(held + "/models.pkl"), "second models");
    EXPECT_EQ(testing::read_file(held + "/history.csv"), "row 1\r\nrow 2\r\n");
    EXPECT_EQ(testing::read_file(held + "/report.csv"), "report\r\n");
    // Nothing outside the held directory changed.
    auto outside = snapshot(root), outside_before = changed;
    for (auto* files : {&outside, &outside_before})
      for (auto it = files->begin(); it != files->end();)
        it = it->first.rfind(held + "/", 0) == 0 ? files->erase(it) : std::next(it);
    EXPECT_EQ(outside, outside_before);
  }
}

// A file the run wrote whole (saved, or made and appended to) and reads back
// is read once, when it is opened, and checked then: what is read from it
// later are the bytes checked, whatever becomes of the file meanwhile. A
// file the run found at start and never wrote is read as it is.
TEST(RunOutputs, FilesReadBackServeTheBytesChecked) {
  const std::string out = testing::make_temp_dir("velkor_files_read_back");
  const std::string models = out + "/models.pkl", history = out + "/history.csv", report = out + "/report.csv";
  std::ofstream(report) << "an earlier run's report";
  const auto run = hold(out, {atomic("models file", models), {"training history", history},
                              atomic("per-class report", report)});
  write_file_atomically(models, "first models");
  write_file_atomically(models, "second models");
  write_text_file(history, "header\r\n", "training history");
  write_text_file(history, "row 1\r\n", "training history", /*append=*/true);
  EXPECT_EQ(InputFile(history).read_all(), "header\r\nrow 1\r\n");
  EXPECT_EQ(InputFile(report).read_all(), "an earlier run's report");

  const InputFile opened(models);
  ASSERT_TRUE(testing::rewrite_in_place(models, "SECOND MODELS, and more"));
  EXPECT_EQ(opened.size(), 13u);
  EXPECT_EQ(opened.read_all(), "second models");
  std::string part(6, '\0');
  EXPECT_TRUE(opened.read_at(7, &part[0], part.size()));
  EXPECT_EQ(part, "models");
  EXPECT_FALSE(opened.read_at(8, &part[0], part.size()));
  EXPECT_THROW(InputFile{models}, ValueError);
  fs::remove_all(out);
}

// The output directory, missing at start, is made part by part from its
// nearest parent as that was at start, each part opened without following a
// link: a parent moved meanwhile takes the directory along, and a part
// swapped for a symbolic link between its making and its opening ends the
// run in one line, with nothing made where the link leads.
TEST(RunOutputs, MakesItsDirectoryFromTheParentHeldAtStart) {
  const std::string root = fs::canonical(testing::make_temp_dir("velkor_files_make")).string();
  fs::create_directories(root + "/parent");
  {
    const auto run = hold(root + "/parent/new/deeper", {atomic("models file", root + "/parent/new/deeper/m.pkl")});
    fs::rename(root + "/parent", root + "/parent.A");
    fs::create_directory(root + "/parent");
    run->create_out_dir();
    write_file_atomically(root + "/parent/new/deeper/m.pkl", "models");
    EXPECT_EQ(testing::read_file(root + "/parent.A/new/deeper/m.pkl"), "models");
    EXPECT_TRUE(fs::is_empty(root + "/parent"));
  }

  static std::string swapped;
  swapped = root + "/swapped/new";
  fs::create_directories(root + "/swapped");
  fs::create_directories(root + "/elsewhere");
  set_run_output_hook([](const char* path) {
    if (path != swapped) return;
    fs::remove(swapped);
    fs::create_directory_symlink(fs::path(swapped).parent_path().parent_path() / "elsewhere", swapped);
  });
  try {
    const auto run = hold(swapped + "/deeper");
    run->create_out_dir();
    ADD_FAILURE() << "made through a link";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create output directory '" + swapped + "/deeper': '" + swapped +
                                         "' became a symbolic link while the run made it");
  }
  set_run_output_hook(nullptr);
  EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
}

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

std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// A run whose open-file limit (ulimit -n) leaves no room for its later saves
// is refused when it takes its outputs, not after its work; given room, its
// saves and read-backs go through.
TEST(RunOutputs, AnOpenFileLimitTooSmallForTheSavesIsRefusedAtStart) {
  const std::string out = testing::make_temp_dir("velkor_files_descriptors");
  const std::vector<OutputFile> outputs = {atomic("checkpoint (--save)", out + "/best.pth"), {"log", out + "/log.csv"}};
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct RestoreLimit {
    rlimit limit;
    ~RestoreLimit() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};
  // New descriptors take the lowest free numbers below the limit.
  std::set<int> open_now;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    open_now.insert(std::stoi(entry.path().filename().string()));
  const auto limit_to = [&](int descriptors) {
    int limit = 0;
    for (int free = 0; free < descriptors; ++limit) free += open_now.count(limit) == 0 ? 1 : 0;
    rlimit wanted = before;
    wanted.rlim_cur = static_cast<rlim_t>(limit);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &wanted), 0);
    return limit;
  };

  const int small = limit_to(2);
  try {
    hold(out, outputs);
    ADD_FAILURE() << "held with two descriptors to spare";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Cannot write the outputs of this run: the open-file limit of " +
                                    std::to_string(small) + " (ulimit -n) is reached"));
  }
  const int refused_run_let_go = lock_as_a_run(out);
  EXPECT_GE(refused_run_let_go, 0);
  if (refused_run_let_go >= 0) ::close(refused_run_let_go);

  limit_to(8);
  const auto run = hold(out, outputs);
  write_file_atomically(out + "/best.pth", "weights");
  write_text_file(out + "/log.csv", "epoch\r\n", "log", /*append=*/true);
  write_file_atomically(out + "/best.pth", "better weights");
  EXPECT_EQ(InputFile(out + "/best.pth").read_all(), "better weights");
}

class ProgramOutDir : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testing::make_temp_dir("velkor_files_programs");
    const auto scene = testing::make_synthetic_scene(32, 16, 8, 3, 5);
    paths_ = testing::write_scene(dir_, scene.cube, scene.labels);
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The smallest runs of each program on the scene (predict's on the models
  // file of dovrik's), without --out-dir.
  static std::vector<std::string> small_run_args(const std::string& program, const testing::ScenePaths& scene,
                                                 const std::string& models = "") {
    const std::vector<std::string> tiny_net = {"--base_filters", "4", "--num_filters", "2", "--num_blocks", "1"};
    const std::vector<std::string> files = {"--data", scene.data_path, "--gt", scene.gt_path};
    if (program == "train") return files + tiny_net + std::vector<std::string>{"--epochs", "10"};
    if (program == "dovrik")
      return files + tiny_net +
             std::vector<std::string>{"--depth", "0", "--epochs", "2", "--forests", "1", "--leaf_forests", "1",
                                      "--ssm_epochs", "1", "--val_interval", "1", "--d_model", "4", "--d_state", "1"};
    return files + std::vector<std::string>{"--model", models, "--routing", "forest"};
  }

  // Runs `program` in this process with `args`.
  static testing::RunResult run_named(const std::string& program, const std::vector<std::string>& args) {
    if (program == "train") return run_command("train", parse_train_options, run_train, args);
    if (program == "dovrik") return run_command("dovrik", parse_dovrik_options, run_dovrik, args);
    return run_command("predict", parse_predict_options, run_predict, args);
  }

  // A models file of the scene, made once by a small dovrik run.
  static const std::string& models_file() {
    static std::string path;
    if (path.empty()) {
      const testing::RunResult r = run_named(
          "dovrik", small_run_args("dovrik", paths_) + std::vector<std::string>{"--out-dir", dir_ + "/shared"});
      EXPECT_EQ(r.status, 0) << r.err;
      path = dir_ + "/shared/vuze_models.pkl";
    }
    return path;
  }

  static std::string dir_;
  static testing::ScenePaths paths_;
};
std::string ProgramOutDir::dir_;
testing::ScenePaths ProgramOutDir::paths_;

// What a test does at known points of a run in this process: `at` is called
// with each output path before each write, removal or read-back of it, and
// with each directory the run makes, after making it.
class AtRunOutputs {
 public:
  explicit AtRunOutputs(std::function<void(const std::string&)> at) {
    at_ = std::move(at);
    set_run_output_hook(call);
  }
  ~AtRunOutputs() {
    set_run_output_hook(nullptr);
    at_ = nullptr;
  }
  AtRunOutputs(const AtRunOutputs&) = delete;
  AtRunOutputs& operator=(const AtRunOutputs&) = delete;

 private:
  static void call(const char* path) {
    if (at_) at_(path);
  }
  static std::function<void(const std::string&)> at_;
};
std::function<void(const std::string&)> AtRunOutputs::at_;

// Whether `path` ends with "/<name>".
bool names(const std::string& path, const std::string& name) {
  return path.size() > name.size() && path.compare(path.size() - name.size() - 1, std::string::npos, "/" + name) == 0;
}

// A run whose output directory is moved away (another run making a new one
// under its name) or whose path is re-pointed between two of its writes
// completes in the directory it held at start: every file it writes lands
// there, and the other directory stays as it was.
TEST_F(ProgramOutDir, LaterWritesStayInTheDirectoryHeldAtStart) {
  struct Case {
    const char* program;
    const char* change;      // "moved" or "re-pointed"
    const char* trigger;     // the output whose write, the `nth` time, comes after the change
    int nth;
    std::vector<std::string> files;  // the run's files, all in the directory it held
  };
  const std::vector<std::string> dovrik_files = {"vuze_models.pkl", "tamsored.pt", "training_history.csv",
                                                 "class_report_hybrid.csv"};
  const std::vector<Case> cases = {
      {"train", "moved", "training_log.csv", 3, {"best_model.pth", "training_log.csv", "test_results.csv"}},
      {"dovrik", "moved", "training_history.csv", 1, dovrik_files},
      {"dovrik", "re-pointed", "training_history.csv", 1, dovrik_files},
      {"predict", "re-pointed", "test_results_forest.csv", 1, {"test_results_forest.csv", "class_report_forest.csv"}},
  };
  const std::string models = models_file();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ", " + c.change);
    const std::string root = testing::make_temp_dir("velkor_files_later_run");
    const bool moved = std::string(c.change) == "moved";
    fs::create_directories(root + "/out");
    fs::create_directories(root + "/other");
    fs::create_symlink("out", root + "/link");
    const std::string out_dir = root + (moved ? "/out" : "/link");
    const std::string held = root + (moved ? "/out.A" : "/out");
    const std::string other = root + (moved ? "/out" : "/other");
    int calls = 0;
    int other_run = -1;
    std::map<std::string, std::string> other_then;
    const AtRunOutputs at([&](const std::string& path) {
      if (!names(path, c.trigger) || ++calls != c.nth) return;
      if (moved) {  // mv out out.A && mkdir out, and another run starts into it
        fs::rename(root + "/out", root + "/out.A");
        fs::create_directory(root + "/out");
        std::ofstream(root + "/out/" + c.files[0]) << "the other run's file";
        other_run = lock_as_a_run(root + "/out");
      } else {
        fs::remove(root + "/link");
        fs::create_symlink("other", root + "/link");
      }
      other_then = snapshot(other);
    });
    const testing::RunResult r = run_named(
        c.program, small_run_args(c.program, paths_, models) + std::vector<std::string>{"--out-dir", out_dir});
    if (other_run >= 0) ::close(other_run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(calls, c.nth);
    for (const std::string& file : c.files) EXPECT_TRUE(fs::is_regular_file(held + "/" + file)) << file;
    EXPECT_EQ(snapshot(other), other_then);
    fs::remove_all(root);
  }
}

// A name the run writes or reads back that has become a symbolic link to one
// of its inputs, or another file, since the run began or last wrote it, is
// not followed: the run ends in one line naming it, and every file stays as
// it was then. So does a directory the run makes that is swapped for a link
// before the run opens it.
TEST_F(ProgramOutDir, ChangedNamesAreNotFollowed) {
  const std::string link_text = "it has become a symbolic link since the run began; the run does not follow it";
  struct Case {
    const char* program;
    const char* trigger;  // the output (or made directory) at whose `nth` use the name changes
    int nth;
    const char* name;     // what changes: a name in "out" (or the made directory "new")
    const char* becomes;  // "--data", "--gt", "--model": a link to that input; "other": another file
    std::string message;  // {out} stands for the output directory
  };
  const std::vector<Case> cases = {
      {"train", "training_log.csv", 3, "training_log.csv", "--gt",
       "Cannot write training log '{out}/training_log.csv': " + link_text},
      {"train", "best_model.pth", 2, "best_model.pth", "other",
       "Cannot open {out}/best_model.pth: another file has taken its place since the run last wrote it"},
      {"dovrik", "vuze_models.pkl", 1, "vuze_models.pkl", "--data", "Cannot save {out}/vuze_models.pkl: " + link_text},
      {"dovrik", "training_history.csv", 2, "training_history.csv", "--gt",
       "Cannot write training history '{out}/training_history.csv': " + link_text},
      {"predict", "class_report_forest.csv", 1, "class_report_forest.csv", "--model",
       "Cannot write per-class report '{out}/class_report_forest.csv': " + link_text},
      {"predict", "new", 1, "new", "--data",
       "Cannot create output directory '{out}': '{out}' became a symbolic link while the run made it"},
  };
  const std::string models = models_file();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ", " + c.name + " becomes " + c.becomes);
    const std::string root = fs::canonical(testing::make_temp_dir("velkor_files_changed")).string();
    // The run's own copies of the inputs, so that nothing shared is at stake.
    const testing::ScenePaths scene = {root + "/scene_data.mat", root + "/scene_gt.mat"};
    fs::copy_file(paths_.data_path, scene.data_path);
    fs::copy_file(paths_.gt_path, scene.gt_path);
    fs::copy_file(models, root + "/models.pkl");
    const std::map<std::string, std::string> inputs = {
        {"--data", scene.data_path}, {"--gt", scene.gt_path}, {"--model", root + "/models.pkl"}};
    const bool made = std::string(c.name) == "new";
    const std::string out = root + (made ? "/new" : "/out");
    if (!made) fs::create_directories(out);
    const auto inputs_before = snapshot(root);

    int calls = 0;
    std::map<std::string, std::string> changed;
    const AtRunOutputs at([&](const std::string& path) {
      if (!names(path, c.trigger) || ++calls != c.nth) return;
      const std::string name = made ? out : out + "/" + c.name;
      fs::remove(name);
      if (std::string(c.becomes) == "other")
        std::ofstream(name) << "another run's file";
      else
        fs::create_symlink(inputs.at(c.becomes), name);
      changed = snapshot(root);
    });
    const testing::RunResult r = run_named(
        c.program, small_run_args(c.program, scene, root + "/models.pkl") + std::vector<std::string>{"--out-dir", out});
    std::string message = c.message;
    for (size_t at_out; (at_out = message.find("{out}")) != std::string::npos;) message.replace(at_out, 5, out);
    testing::expect_clean_error(r, message);
    EXPECT_EQ(snapshot(root), changed);
    for (const auto& [option, path] : inputs) EXPECT_EQ(testing::read_file(path), inputs_before.at(path)) << option;
    fs::remove_all(root);
  }
}

// A run holds the directory of its --save and --ssm_save as it holds its
// output directory: a run into it is refused at start, and a run whose
// --save lies in a directory another run holds ends in one line.
TEST_F(ProgramOutDir, TheDirectoryOfEverySaveIsHeld) {
  const std::string root = testing::make_temp_dir("velkor_files_save_dir");
  const std::string saves = root + "/saves", out = root + "/out";
  fs::create_directories(saves);
  int checked = 0;
  {
    const AtRunOutputs at([&](const std::string& path) {
      if (!names(path, "training_log.csv") || checked++ != 0) return;
      EXPECT_EQ(lock_as_a_run(saves), -1);  // a run into it would be refused
    });
    const testing::RunResult r =
        run_named("train", small_run_args("train", paths_) +
                               std::vector<std::string>{"--out-dir", out, "--save", saves + "/best_model.pth"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_GT(checked, 0);
  EXPECT_TRUE(fs::is_regular_file(saves + "/best_model.pth"));
  fs::remove_all(out);

  const int other_run = lock_as_a_run(saves);
  ASSERT_GE(other_run, 0);
  const auto before = snapshot(root);
  const std::string in_use = "is in use by another run (process " + std::to_string(::getpid()) + ")";
  testing::expect_clean_error(
      run_named("train", small_run_args("train", paths_) +
                             std::vector<std::string>{"--out-dir", out, "--save", saves + "/best_model.pth"}),
      "Directory '" + saves + "' of the checkpoint (--save) '" + saves + "/best_model.pth' " + in_use);
  testing::expect_clean_error(
      run_named("dovrik", small_run_args("dovrik", paths_) +
                              std::vector<std::string>{"--out-dir", out, "--ssm_save", saves + "/tamsored.pt"}),
      "Directory '" + saves + "' of the encoder weights file (--ssm_save) '" + saves + "/tamsored.pt' " + in_use);
  EXPECT_EQ(snapshot(root), before);
  ::close(other_run);
  fs::remove_all(root);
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
// limit `limit` (ulimit -f) and one thread, its standard error going to a pipe;
// with `alarm_seconds`, ended by SIGALRM should it take longer.
struct StartedProgram {
  pid_t pid = -1;
  int err_fd = -1;  // the pipe's end to read
};

StartedProgram start_program(const std::string& program, const std::vector<std::string>& args, rlim_t limit,
                             unsigned int alarm_seconds = 0) {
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
    if (alarm_seconds > 0) ::alarm(alarm_seconds);  // kept across execve: a program that hangs is ended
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

// A weights or models file given as a FIFO (or a link to one) is refused at
// once as no regular file, with one line naming it, whether or not anything
// writes into the FIFO; nothing waits on it.
TEST_F(ProgramOutDir, InputsThatAreNoRegularFilesAreRefusedWithoutWaiting) {
  const std::string root = testing::make_temp_dir("velkor_files_fifo");
  const std::string fifo = root + "/weights.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, root + "/link.pkl");
  const std::string models = models_file();
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string refused;  // the path named
  };
  const std::vector<Case> cases = {
      {"predict", small_run_args("predict", paths_, fifo), fifo},
      {"predict", small_run_args("predict", paths_, root + "/link.pkl"), root + "/link.pkl"},
      {"predict", small_run_args("predict", paths_, models) + std::vector<std::string>{"--routing", "hybrid",
                                                                                        "--ssm_load", fifo},
       fifo},
      {"dovrik", small_run_args("dovrik", paths_) + std::vector<std::string>{"--ssm_load", fifo}, fifo},
  };
  for (const bool with_writer : {false, true}) {
    // Without a writer opening the FIFO would wait; with one holding it open
    // (and bytes in it) reading to its end would.
    const int writer = with_writer ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (with_writer) {
      ASSERT_GE(writer, 0);
      (void)!::write(writer, "\x80\x04", 2);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.program) + " case " + std::to_string(i) + (with_writer ? ", with a writer" : ""));
      const std::string out = root + "/out_" + std::to_string(i);
      const ChildEnd end = wait_for(
          start_program(c.program, c.args + std::vector<std::string>{"--out-dir", out}, RLIM_INFINITY, 300));
      expect_one_line(end, "'" + c.refused + "' is not a regular file");
    }
    if (writer >= 0) ::close(writer);
  }
  fs::remove_all(root);
}

// Runs each command as a process of its own, `at_once` at a time: how each ended, in order.
std::vector<testing::ProcessEnd> run_processes(
    const std::vector<std::pair<std::vector<std::string>, testing::ProcessStart>>& runs, size_t at_once) {
  std::vector<testing::ProcessEnd> ends(runs.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (size_t i = 0; i < std::min(at_once, runs.size()); ++i)
    workers.emplace_back([&] {
      for (size_t run; (run = next++) < runs.size();) ends[run] = testing::run_process(runs[run].first, runs[run].second);
    });
  for (std::thread& worker : workers) worker.join();
  return ends;
}

// An output that names a standard stream, by any path, ends each program at
// start in one line naming the option, with standard output a file or a
// pipe: the file standard output goes to keeps what it held, and nothing is
// written. Standard error is a pipe throughout.
TEST_F(ProgramOutDir, OutputsNamingAStandardStreamAreRefused) {
  const std::string root = testing::make_temp_dir("velkor_files_streams");
  fs::create_symlink("/proc/self/fd/1", root + "/to_stdout");
  std::ofstream(root + "/models.pkl") << "never read";  // predict is refused before it reads its model
  struct Output {
    const char* program;
    const char* option;  // empty: predict's summary report in --out-dir, made a link to the spelling
    const char* what;
  };
  const std::vector<Output> outputs = {{"train", "--log", "training log (--log)"},
                                       {"train", "--save", "checkpoint (--save)"},
                                       {"dovrik", "--save", "models file (--save)"},
                                       {"dovrik", "--ssm_save", "encoder weights file (--ssm_save)"},
                                       {"predict", "", "summary report"}};
  struct Spelling {
    std::string path;  // "console": the file standard output goes to; "hard link": a hard link to it
    const char* stream;
    bool with_pipe;  // also with standard output a pipe
  };
  const std::vector<Spelling> spellings = {
      {"/dev/stdout", "output", true},         {"/dev/fd/1", "output", false},  {"/proc/self/fd/1", "output", false},
      {root + "/to_stdout", "output", true},   {"/dev/stderr", "error", false}, {"console", "output", false},
      {"hard link", "output", false}};
  const std::string earlier = "earlier console output\n";
  struct Expected {
    std::string out_dir, console, message;
    bool predict;
    std::map<std::string, std::string> out_dir_before;
  };
  std::vector<Expected> expected;
  std::vector<std::pair<std::vector<std::string>, testing::ProcessStart>> runs;
  for (const bool to_pipe : {false, true}) {
    for (const Spelling& spelling : spellings) {
      if (to_pipe && !spelling.with_pipe) continue;
      for (const Output& output : outputs) {
        const std::string name = std::to_string(runs.size());
        Expected e;
        e.out_dir = root + "/out_" + name;
        e.predict = std::string(output.option).empty();
        const std::string report = e.out_dir + "/test_results_forest.csv";
        if (e.predict) fs::create_directories(e.out_dir);
        if (!to_pipe) {
          e.console = e.predict && spelling.path == "console" ? report : root + "/console_" + name;
          std::ofstream(e.console) << earlier;
        }
        std::string path = spelling.path;
        if (spelling.path == "console") path = e.console;
        if (spelling.path == "hard link") {
          path = e.predict ? report : root + "/hard_link_" + name;
          fs::create_hard_link(e.console, path);
        } else if (e.predict && spelling.path != "console") {
          fs::create_symlink(spelling.path, report);
        }
        std::vector<std::string> command = {std::string(VELKOR_BUILD_DIR) + "/" + output.program};
        command = command + small_run_args(output.program, paths_, root + "/models.pkl") +
                  std::vector<std::string>{"--out-dir", e.out_dir};
        if (!e.predict) command = command + std::vector<std::string>{output.option, path};
        e.message = "Error: Cannot write " + std::string(output.what) + " '" + (e.predict ? report : path) +
                    "': it is where the standard " + spelling.stream + " goes\n";
        if (e.predict) e.out_dir_before = snapshot(e.out_dir);
        testing::ProcessStart start;
        start.environment = testing::environment_with(
            {"OMP_NUM_THREADS=1"}, {"OMP_NUM_THREADS", "MKL_NUM_THREADS", "OMP_THREAD_LIMIT", "OMP_DYNAMIC"});
        start.stdout_path = e.console;
        start.timeout_seconds = 300;
        runs.emplace_back(command, start);
        expected.push_back(e);
      }
    }
  }
  const std::vector<testing::ProcessEnd> ends = run_processes(runs, 3);
  for (size_t i = 0; i < runs.size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(::testing::PrintToString(runs[i].first) + (e.console.empty() ? ", to a pipe" : ", to a file"));
    EXPECT_TRUE(!ends[i].timed_out && WIFEXITED(ends[i].status) && WEXITSTATUS(ends[i].status) == 1)
        << testing::end_text(ends[i]);
    EXPECT_EQ(ends[i].err, e.message);
    if (e.console.empty())
      EXPECT_EQ(ends[i].out, "");
    else
      EXPECT_EQ(testing::read_file(e.console), earlier);
    if (e.predict)
      EXPECT_EQ(snapshot(e.out_dir), e.out_dir_before);
    else
      EXPECT_FALSE(fs::exists(e.out_dir));
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace velkor
