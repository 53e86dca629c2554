#pragma once

// Paths and the files the programs write: path joining, the output directory
// and the run's hold on it, start-up checks of output paths, text and CSV
// files, and saves that replace a file atomically.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <torch/arg.h>

namespace velkor {

// An input file of a run (a scene, a models or weights file), opened once:
// everything read from it comes from what was opened, never from the path
// again, so a file replaced or re-pointed meanwhile is not mixed in. Opening
// never blocks (a FIFO without a writer, a device) and only a regular file is
// taken. Closed with the object.
class InputFile {
 public:
  // Throws FileNotFoundError "No such file or directory: '<path>'", "Is a
  // directory: '<path>'" or "Cannot open <path>: <reason>"; ValueError
  // "'<path>' is not a regular file" for anything else, followed by ", so not
  // <kind>" when `kind` is given ("a MATLAB .mat file"). An output of the
  // run (RunOutputs), read back, is opened in its held directory and must be
  // the file the run last wrote there: ValueError "Cannot open <path>:
  // <refusal>" otherwise. When the run wrote the whole file, it is read once,
  // here, and must hold the bytes the run wrote (its size and SHA-256): every
  // read then serves those checked bytes.
  explicit InputFile(const std::string& path, const std::string& kind = "");
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const { return path_; }
  // The file as opened (for an output of the run read back, read through
  // read_at and read_all, which serve the bytes checked).
  int fd() const { return fd_; }
  // The size when it was opened.
  uint64_t size() const { return size_; }

  // Exactly `n` bytes from `offset` into `out`; false when the file ends
  // first. Throws FileNotFoundError "Cannot read <path>: <reason>" when the
  // system fails to read.
  bool read_at(uint64_t offset, void* out, size_t n) const;

  // Everything from the start to the end of the file as it is now (for an
  // output of the run read back, as it was checked).
  std::string read_all() const&;
  // The same, handing over the checked bytes of an output read back rather
  // than copying them.
  std::string read_all() &&;

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool read_checked_ = false;  // an output of the run, read into checked_bytes_ when opened
  std::string checked_bytes_;
};

// Python's os.path.join for two parts: an absolute `name` stands alone.
std::string join_path(const std::string& dir, const std::string& name);

// One output file of a run: what it is ("models file") and its path.
struct OutputFile {
  OutputFile(std::string what, std::string path) : what_(std::move(what)), path_(std::move(path)) {}

  TORCH_ARG(std::string, what);
  TORCH_ARG(std::string, path);
  // The file is replaced whole by a save through a temporary file (models and
  // weight files, reports: write_file_atomically, write_csv) rather than only
  // appended to (histories), so its check must prove that the save's
  // temporary file can be made where the save makes it.
  TORCH_ARG(bool, replaced_atomically) = false;
};

// Refuses, before any work, an output path that is one of `inputs`, equals
// another output, is the file a standard stream is open on (by any path:
// "/dev/stdout", the file standard output is redirected to, a hard link),
// leads through the process file system (/proc: "/dev/fd/3"), whose links
// stand for open files rather than paths, exists and is not a regular file,
// or cannot be created in its directory (checked by creating and removing the file there; a file that
// exists is opened for writing without being changed). Symbolic links at the
// path are followed, as writing the file follows them: a link leading nowhere
// yet is fine when the directory it leads into exists. An output replaced
// atomically is checked as its save goes: a temporary file named as the save
// names it is created and removed in the directory of the file that the path
// leads to. With `out_dir` given, that directory may be missing (the run
// creates it with its parents before writing): it is then checked without
// being created, as is every output that will lie inside it or in one of its
// parents ("out/new/../x" once "out/new" exists). Any other missing directory
// is refused, as is a symbolic link leading nowhere where the run would
// create a directory. Leaves the file system as it found it, even when a
// signal ends the process during the check.
// Throws ValueError naming the file (or the directory) and the reason
// ("Cannot write <what> '<path>': <reason>"), e.g. "it is where the standard
// output goes" (error goes, input comes from), "it leads to '<path>' in the
// process file system, which the run does not write into".
void check_output_paths(const std::vector<std::string>& inputs, const std::vector<OutputFile>& outputs,
                        const std::string& out_dir = "");

// The output files of one run and the directories they lie in, held from
// the run's start to its end, so that every later write goes where the run
// checked at start, whatever becomes of the paths meanwhile (a directory
// moved or replaced, a symbolic link re-pointed or planted).
//
// At start it holds `out_dir` when it exists (an advisory lock, flock, on the
// directory itself, which the system drops when the process ends however it
// ends; any spelling of the directory is the same directory), checks the
// outputs (check_output_paths) and holds the directory of every output too:
// where a path's symbolic links lead is settled now, once, and a second run
// into any of these directories is refused. A directory that cannot be read,
// or whose file system takes no locks, is used without the lock, as it would
// be without the hold. A missing `out_dir` is made by create_out_dir from its
// nearest existing parent, which is held (without a lock) from the start.
//
// While the object lives, write_file_atomically, write_text_file, write_csv,
// remove_file, file_exists and InputFile take a path of these outputs (as
// spelled in `outputs`) to its held directory and name: every file is made,
// renamed, appended to, removed or read back there, never through the path
// again. A name that has since become a symbolic link, or another file than
// the one the run found at start or last wrote there, is not followed: the
// write is refused (see below) and both files stay as they are. Writing any
// other path meanwhile is a programming error (std::logic_error). One run at
// a time in a process.
//
// Throws as check_output_paths does; std::runtime_error "Output directory
// '<out_dir>' is in use by another run (process <pid>)" (without the process
// when the system does not tell), or "Directory '<dir>' of the <what>
// '<path>' is in use by another run (process <pid>)" for another output's
// directory; ValueError for an empty `out_dir`.
class RunOutputs {
 public:
  RunOutputs(const std::vector<std::string>& inputs, const std::vector<OutputFile>& outputs,
             const std::string& out_dir);
  ~RunOutputs();
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;

  // Creates the output directory with its missing parents, each made and
  // then opened from the one above (never through a symbolic link), and holds
  // it; an existing directory is kept. Throws std::runtime_error "Cannot
  // create output directory '<out_dir>': <reason>", or the in-use error when
  // another run made and holds it meanwhile.
  void create_out_dir();

  // Whether the output directory is held with its lock.
  bool out_dir_locked() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The refusals of a write to a held output (after "Cannot save <path>: ",
// "Cannot write <what> '<path>': ", "Cannot remove <what> '<path>': " or
// "Cannot open <path>: "):
//   "it has become a symbolic link since the run began; the run does not follow it"
//   "another file has taken its place since the run began"
//   "another file has taken its place since the run last wrote it"
// and of a read-back (InputFile) of a file the run wrote whole:
//   "it has been changed since the run last wrote it"

// Writes `text` to `path`: replaces the file as write_file_atomically does,
// or with `append` adds `text` at its end (creating the file), all or
// nothing: an append that fails is cut back off. Throws "Cannot write <what>
// '<path>': <reason>": a FileNotFoundError when the file (or the temporary
// file of its save) cannot be created, a std::runtime_error when writing it
// fails.
void write_text_file(const std::string& path, const std::string& text, const std::string& what,
                     bool append = false);

// CSV in the writer's default dialect: fields joined by ",", quoted only when
// they hold a comma, a double quote or a line break, every row ended by CRLF.
std::string csv_row(const std::vector<std::string>& fields);
// Replaces `path` with the rows (write_text_file). Throws as it does, `what`
// saying which file it is.
void write_csv(const std::string& path, const std::vector<std::vector<std::string>>& rows,
               const std::string& what = "report");

// Replaces the file at `path` with `bytes` atomically: writes a temporary file
// `<file>.tmp.XXXXXX` (six random characters) beside the file, fsyncs it and
// renames it over the file, so that readers see the old file or the new one,
// never a part. When `path` is a symbolic link (even one leading nowhere yet),
// the file it leads to is replaced and the link stays. The temporary file is
// removed on failure (a full disk, the file size limit) and when a signal
// that ends the process arrives during the save (SIGINT, SIGTERM, SIGHUP and
// every other one whose action is to end it); no other file is ever removed,
// so saves to one path from several processes each complete (the last
// rename wins). An output of the run is saved in the directory the run
// holds, under the name settled at start (RunOutputs). Throws
// std::runtime_error "Cannot save <path>: <reason>".
void write_file_atomically(const std::string& path, const std::string& bytes);

// Removes the file at `path` (a symbolic link itself, not where it leads);
// a missing file is fine. Throws std::runtime_error "Cannot remove <what>
// '<path>': <reason>".
void remove_file(const std::string& path, const std::string& what);

// Whether anything is at `path` (following symbolic links, except for an
// output of the run, which is looked up in its held directory).
bool file_exists(const std::string& path);

// For tests: `hook` is called with the path of every temporary file made (by
// saves and by the checks above) right after it is made, while a signal that
// ends the process still removes it. nullptr removes the hook.
void set_temporary_file_hook(void (*hook)(const char* path));

// For tests: `hook` is called with an output's path (as the run spells it)
// before each write, removal or read-back of it while a RunOutputs holds it,
// and with the path of each directory create_out_dir makes, after making it
// and before opening it, so that a test can change the file system at a
// known point. nullptr removes the hook.
void set_run_output_hook(void (*hook)(const char* path));

}  // namespace velkor
