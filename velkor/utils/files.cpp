#include "velkor/utils/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "velkor/utils/errors.h"
#include "velkor/utils/file_text.h"

namespace velkor {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Appended to a saved file's name for its temporary file; mkstemp fills in the X's.
constexpr char kTemporarySuffix[] = ".tmp.XXXXXX";
constexpr size_t kTemporarySuffixSize = sizeof(kTemporarySuffix) - 1;

// Links followed before giving up, as the kernel does in one path lookup.
constexpr int kMaxLinks = 40;

// The file that a save to `path` replaces: `path` itself, or where its
// symbolic links lead (which need not exist yet). nullopt with errno set when
// the links lead on without end or cannot be read.
std::optional<std::string> save_target(const std::string& path) {
  std::string target = path;
  for (int links = 0;; ++links) {
    struct stat info;
    if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
    if (links == kMaxLinks) {
      errno = ELOOP;
      return std::nullopt;
    }
    char destination[PATH_MAX];
    const ssize_t size = ::readlink(target.c_str(), destination, sizeof(destination));
    if (size < 0) return std::nullopt;
    if (size == 0 || static_cast<size_t>(size) == sizeof(destination)) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
    const std::string next(destination, static_cast<size_t>(size));
    // A relative link is relative to the directory that holds it.
    target = next.front() == '/' ? next : (fs::path(target).parent_path() / next).string();
  }
}

// The directory a file lies in, as a path to show ("." for a bare name).
fs::path directory_of(const std::string& file) {
  const fs::path parent = fs::path(file).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// What a failed write's errno says. A write refused for the file size limit
// (ulimit -f; the programs ignore SIGXFSZ so the write fails instead of the
// process) names the limit.
std::string write_error_text(int error) {
  rlimit limit{};
  if (error != EFBIG || ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return errno_text(error);
  return "the file would pass the file size limit of " + std::to_string(limit.rlim_cur) + " bytes (ulimit -f)";
}

// "<subject> is a symbolic link to '<where>', which leads nowhere": what to
// say of a link that stat() could not follow (with `stat_error`).
std::string dangling_link_text(const std::string& link, const std::string& subject, int stat_error) {
  char destination[PATH_MAX];
  const ssize_t size = ::readlink(link.c_str(), destination, sizeof(destination) - 1);
  const std::string where = size > 0 ? std::string(destination, static_cast<size_t>(size)) : std::string("?");
  const std::string text = subject + " is a symbolic link to '" + where + "'";
  if (stat_error == ELOOP) return text + ": " + errno_text(ELOOP);
  return text + ", which leads nowhere";
}

// ---------------------------------------------------------------------------
// Temporary files and the signals that end the process.
//
// A process has one temporary file at a time (the save's, or the one a check
// makes and removes), taken under g_temp_mutex. While it exists, every signal
// that would end the process by its default action first removes the file,
// then ends the process by the same signal. The handler may run on any
// thread: the thread that makes, renames or removes the file blocks those
// signals meanwhile and marks the slot kChanging, and a handler on another
// thread waits for the change to end (for a bounded time).

enum : int { kNoTemporary = 0, kChanging = 1, kTemporary = 2 };
std::atomic<int> g_temp_state{kNoTemporary};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the state");
char g_temp_path[PATH_MAX + sizeof(kTemporarySuffix)];
std::mutex g_temp_mutex;
std::atomic<void (*)(const char*)> g_temp_hook{nullptr};

// Signals that end the process by default and can be caught: the standard
// ones and the real-time ones. SIGKILL and SIGSTOP cannot be caught.
std::vector<int> ending_signals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,
                              SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,   SIGXCPU, SIGXFSZ,
                              SIGVTALRM, SIGPROF, SIGIO, SIGSYS};
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) signals.push_back(signal_number);
  return signals;
}

const std::vector<int>& all_ending_signals() {
  static const std::vector<int> signals = ending_signals();
  return signals;
}

sigset_t ending_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : all_ending_signals()) sigaddset(&set, signal_number);
  return set;
}

// Removes the temporary file and ends the process by the signal, as its
// default action would have (async-signal-safe calls only).
extern "C" void remove_temporary_and_end(int signal_number) {
  const int saved_errno = errno;
  for (int waited = 0; waited < 2000 && g_temp_state.load(std::memory_order_acquire) == kChanging; ++waited) {
    const timespec millisecond{0, 1000000};
    ::nanosleep(&millisecond, nullptr);
  }
  if (g_temp_state.load(std::memory_order_acquire) == kTemporary) ::unlink(g_temp_path);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  // Blocked while the handler runs: delivered, with its default action, on return.
  ::raise(signal_number);
  errno = saved_errno;
}

// The process's one temporary file, from its making to its removal or its
// rename over the file it replaces. Signals the process handles itself or
// ignores are left as they are.
class TemporaryFile {
 public:
  TemporaryFile() : lock_(g_temp_mutex) {
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_end;
    action.sa_mask = ending_signal_set();
    action.sa_flags = 0;
    for (int signal_number : all_ending_signals()) {
      struct sigaction previous {};
      if (::sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL ||
          (previous.sa_flags & SA_SIGINFO) != 0)
        continue;
      if (::sigaction(signal_number, &action, nullptr) == 0) installed_.emplace_back(signal_number, previous);
    }
  }
  ~TemporaryFile() {
    remove();
    for (const auto& [signal_number, previous] : installed_) ::sigaction(signal_number, &previous, nullptr);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates `path`, which must not exist (O_EXCL). The descriptor, or -1 with errno set.
  int create_new(const std::string& path) {
    return create(path, [](std::string& name) {
      return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    });
  }
  // Creates "<target>.tmp.XXXXXX" (mode 0600), the temporary file of a save of `target`.
  int create_beside(const std::string& target) {
    return create(target + kTemporarySuffix, [](std::string& name) { return ::mkostemp(&name[0], O_CLOEXEC); });
  }

  const std::string& path() const { return path_; }

  // Renames the file over `target`; false with errno set (the file stays).
  bool rename_to(const std::string& target) {
    int error = 0;
    change([&] {
      if (::rename(path_.c_str(), target.c_str()) == 0) return kNoTemporary;
      error = errno;
      return kTemporary;
    });
    if (error != 0) {
      errno = error;
      return false;
    }
    path_.clear();
    return true;
  }

  // Removes the file, if there is one.
  void remove() {
    if (path_.empty()) return;
    const int saved_errno = errno;
    change([&] {
      ::unlink(path_.c_str());
      return kNoTemporary;
    });
    path_.clear();
    errno = saved_errno;
  }

 private:
  // Runs `step` (which returns the state it leaves) with the ending signals
  // blocked in this thread and the slot marked as changing.
  template <typename Step>
  void change(Step step) {
    const sigset_t ending = ending_signal_set();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &ending, &previous);
    g_temp_state.store(kChanging, std::memory_order_seq_cst);
    const int state = step();
    g_temp_state.store(state, std::memory_order_release);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  template <typename Make>
  int create(std::string name, Make make) {
    if (name.size() >= sizeof(g_temp_path)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = -1;
    int error = 0;
    change([&] {
      fd = make(name);
      if (fd < 0) {
        error = errno;
        return kNoTemporary;
      }
      std::memcpy(g_temp_path, name.c_str(), name.size() + 1);
      return kTemporary;
    });
    if (fd < 0) {
      errno = error;
      return -1;
    }
    path_ = name;
    if (void (*hook)(const char*) = g_temp_hook.load()) hook(path_.c_str());
    return fd;
  }

  std::unique_lock<std::mutex> lock_;
  std::vector<std::pair<int, struct sigaction>> installed_;
  std::string path_;
};

// ---------------------------------------------------------------------------
// Checks of output paths.

// The path made absolute and free of "." / ".." and of symbolic links in the
// part that exists, so two spellings of one file compare equal.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  // The part that does not exist keeps its "." and a trailing "/" otherwise.
  fs::path normal = (ec ? absolute : canonical).lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) {
    const bool equivalent = fs::equivalent(a, b, ec);
    if (!ec) return equivalent;
  }
  return resolved(a) == resolved(b);
}

// Whether `dir` is `ancestor` or lies below it (both absolute and normal).
bool is_within(const fs::path& dir, const fs::path& ancestor) {
  auto part = dir.begin();
  for (const fs::path& ancestor_part : ancestor) {
    if (ancestor_part.empty()) continue;
    while (part != dir.end() && part->empty()) ++part;
    if (part == dir.end() || *part != ancestor_part) return false;
    ++part;
  }
  return true;
}

// Where the directory `dir` will be once the run has created `out_dir` with
// its missing parents (none when `out_dir` is empty), resolved as the system
// will resolve it then: symbolic links followed, "." and ".." taken in turn.
// `exists_now` says whether it exists already. nullopt when part of it will
// not exist then, or is no directory; `why` says which part, as spelled.
std::optional<fs::path> directory_at_save(const fs::path& dir, const std::string& out_dir, bool& exists_now,
                                          std::string& why) {
  std::error_code ec;
  fs::path now = dir.is_absolute() ? dir.root_path() : fs::current_path(ec);
  if (ec) now = fs::path(".");
  const fs::path made = out_dir.empty() ? fs::path() : resolved(out_dir);
  exists_now = true;
  fs::path spelled = dir.root_path();
  for (const fs::path& part : dir.relative_path()) {
    spelled /= part;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      now = now.parent_path();
      continue;
    }
    const fs::path next = now / part;
    if (exists_now) {
      struct stat info;
      if (::stat(next.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
          why = "'" + spelled.string() + "' is not a directory";
          return std::nullopt;
        }
        now = fs::canonical(next, ec);
        if (ec) now = next;
        continue;
      }
      const int error = errno;
      if (::lstat(next.c_str(), &info) == 0) {
        why = dangling_link_text(next.string(), "'" + spelled.string() + "'", error);
        return std::nullopt;
      }
      if (error != ENOENT && error != ENAMETOOLONG) {
        why = "cannot reach '" + spelled.string() + "': " + errno_text(error);
        return std::nullopt;
      }
    }
    // Missing: the run makes it only when it is the output directory or one of its parents.
    if (made.empty() || !is_within(made, next)) {
      const std::string normal = spelled.lexically_normal().string();
      why = "the directory '" + spelled.string() + "'" +
            (normal != spelled.string() && !normal.empty() ? " ('" + normal + "')" : "") + " does not exist";
      return std::nullopt;
    }
    exists_now = false;
    now = next;
  }
  return now;
}

// Creates `path` (which must not exist) and removes it again: the one sure test
// that the name can be made there (permissions, read-only file systems, name length).
void try_create(const std::string& path, const std::function<ValueError(const std::string&)>& refuse) {
  TemporaryFile file;
  const int fd = file.create_new(path);
  if (fd < 0) throw refuse("cannot create it: " + errno_text(errno));
  ::close(fd);
}

// Creates and removes the temporary file that a save of `target` would make,
// where it would make it (`shown_dir` is that directory as the message shows it).
void try_create_temporary(const std::string& target, const std::string& shown_dir,
                          const std::function<ValueError(const std::string&)>& refuse) {
  TemporaryFile file;
  const int fd = file.create_beside(target);
  if (fd < 0) {
    const int error = errno;
    throw refuse("cannot create the temporary file of its save in '" + shown_dir + "': " + errno_text(error));
  }
  ::close(fd);
}

// The directory `dir` (missing now, to be created by the run) can be made:
// its nearest existing ancestor is a writable directory, no part of it is a
// symbolic link leading nowhere, and the missing names fit.
void check_creatable_dir(const fs::path& dir, const std::function<ValueError(const std::string&)>& refuse) {
  fs::path ancestor = dir;
  std::vector<std::string> missing;
  std::error_code ec;
  while (!ancestor.empty()) {
    struct stat info;
    if (::stat(ancestor.c_str(), &info) == 0) break;
    const int error = errno;
    if (::lstat(ancestor.c_str(), &info) == 0)
      throw refuse(dangling_link_text(ancestor.string(), ancestor == dir ? "it" : "'" + ancestor.string() + "'",
                                      error));
    if (error != ENOENT && error != ENOTDIR && error != ENAMETOOLONG)
      throw refuse("cannot reach '" + ancestor.string() + "': " + errno_text(error));
    if (!ancestor.filename().empty()) missing.push_back(ancestor.filename().string());
    if (ancestor == ancestor.parent_path()) break;
    ancestor = ancestor.parent_path();
  }
  if (ancestor.empty()) ancestor = ".";
  if (!fs::is_directory(ancestor, ec)) throw refuse("'" + ancestor.string() + "' is not a directory");
  long name_max = ::pathconf(ancestor.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  for (const std::string& name : missing)
    if (static_cast<long>(name.size()) > name_max)
      throw refuse("the directory name '" + name.substr(0, 20) + "...' is longer than " + std::to_string(name_max) +
                   " bytes");
  if (::access(ancestor.c_str(), W_OK | X_OK) != 0)
    throw refuse("cannot create a directory in '" + ancestor.string() + "': " + errno_text(errno));
  // access() trusts the permission bits; a read-only file system shows only when creating.
  TemporaryFile probe;
  const int fd = probe.create_beside((ancestor / ".velkor_write_check").string());
  if (fd < 0) throw refuse("cannot create a directory in '" + ancestor.string() + "': " + errno_text(errno));
  ::close(fd);
}

// False (with errno set) when the data could not all be written.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Why a save failed: errno, and whether the file (or its temporary) could
// not even be created.
struct SaveFailure {
  int error = 0;
  bool creating = false;
};

// Replaces the file at `path` (or where its links lead) with `bytes` through
// a temporary file beside it (see write_file_atomically).
std::optional<SaveFailure> replace_file(const std::string& path, const std::string& bytes) {
  // Through a symbolic link the file it leads to is replaced; the link stays.
  const std::optional<std::string> target = save_target(path);
  if (!target) return SaveFailure{errno, true};

  // Write beside the file and rename over it, so the old file survives any
  // failure up to the rename. Temporaries are never swept: one that looks
  // left over may belong to a save still running in another process.
  TemporaryFile temp;
  const int fd = temp.create_beside(*target);
  if (fd < 0) return SaveFailure{errno, true};
  int error = 0;
  if (!write_all(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) error = errno;
  // mkstemp creates the file 0600; give it the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && !temp.rename_to(*target)) error = errno;
  if (error != 0) return SaveFailure{error, false};  // the temporary file goes with `temp`
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Input files.

InputFile::InputFile(const std::string& path, const std::string& kind) : path_(path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    if (error == ENOENT) throw FileNotFoundError("No such file or directory: '" + path + "'");
    if (error == EISDIR) throw FileNotFoundError("Is a directory: '" + path + "'");
    throw FileNotFoundError("Cannot open " + path + ": " + errno_text(error));
  }
  struct stat info;
  if (::fstat(fd_, &info) != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw FileNotFoundError("Cannot open " + path + ": " + errno_text(error));
  }
  if (!S_ISREG(info.st_mode)) {
    const bool directory = S_ISDIR(info.st_mode);
    ::close(fd_);
    fd_ = -1;
    if (directory) throw FileNotFoundError("Is a directory: '" + path + "'");
    throw ValueError("'" + path + "' is not a regular file" + (kind.empty() ? "" : ", so not " + kind));
  }
  // Reads of a regular file never wait on the flag; it is cleared all the same.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  size_ = static_cast<uint64_t>(info.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

InputFile::InputFile(InputFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

bool InputFile::read_at(uint64_t offset, void* out, size_t n) const {
  char* next = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t count = ::pread(fd_, next, n, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw FileNotFoundError("Cannot read " + path_ + ": " + errno_text(errno));
    if (count == 0) return false;
    next += count;
    offset += static_cast<uint64_t>(count);
    n -= static_cast<size_t>(count);
  }
  return true;
}

std::string InputFile::read_all() const {
  // Sized by what is on disk (+ 1 sees the end in one read); a file that
  // grows meanwhile is read on in doubling steps.
  std::string content(static_cast<size_t>(size_) + 1, '\0');
  size_t filled = 0;
  while (true) {
    if (filled == content.size()) content.resize(2 * content.size());
    const ssize_t count = ::pread(fd_, &content[filled], content.size() - filled, static_cast<off_t>(filled));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw FileNotFoundError("Cannot read " + path_ + ": " + errno_text(errno));
    if (count == 0) break;
    filled += static_cast<size_t>(count);
  }
  content.resize(filled);
  return content;
}

// ---------------------------------------------------------------------------
// Paths and the output directory.

std::string join_path(const std::string& dir, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

namespace {

// The process holding a lock on the file `fd` is open on, from the system's
// table of locks; 0 when the table does not tell.
pid_t lock_holder(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos) continue;  // a process waiting for the lock
    char kind[16];
    int pid = 0;
    unsigned int device_major = 0, device_minor = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &device_major, &device_minor,
                    &inode) != 5)
      continue;
    if (std::strcmp(kind, "FLOCK") == 0 && pid > 0 && device_major == major(info.st_dev) &&
        device_minor == minor(info.st_dev) && inode == info.st_ino)
      return pid;
  }
  return 0;
}

// Locks the directory `dir` for this run: its descriptor, holding the lock;
// -1 when `dir` is not a directory that can be opened (the output checks
// say what is wrong with it) or its file system takes no locks (the run
// goes on without). Throws when another run holds it.
int lock_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  const int error = errno;
  if (error != EWOULDBLOCK) {
    ::close(fd);
    return -1;
  }
  const pid_t holder = lock_holder(fd);
  ::close(fd);
  throw std::runtime_error("Output directory '" + dir + "' is in use by another run" +
                           (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()));
}

}  // namespace

OutDirHold::~OutDirHold() {
  if (fd_ >= 0) ::close(fd_);
}

OutDirHold::OutDirHold(OutDirHold&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

OutDirHold& OutDirHold::operator=(OutDirHold&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OutDirHold hold_out_dir(const std::string& out_dir) {
  if (out_dir.empty())
    throw ValueError("Cannot create output directory '': the name is empty (use '.' for the current directory)");
  OutDirHold hold;
  hold.fd_ = lock_directory(out_dir);
  return hold;
}

void create_out_dir(const std::string& out_dir, OutDirHold& hold) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) throw std::runtime_error("Cannot create output directory '" + out_dir + "': " + ec.message());
  if (!fs::is_directory(out_dir))
    throw std::runtime_error("Cannot create output directory '" + out_dir + "': not a directory");
  // Missing at start, so held only now: another run may have made it meanwhile.
  if (!hold.held()) hold.fd_ = lock_directory(out_dir);
}

void check_output_paths(const std::vector<std::string>& inputs, const std::vector<OutputFile>& outputs,
                        const std::string& out_dir) {
  if (!out_dir.empty()) {
    const auto refuse_dir = [&](const std::string& why) {
      // Where links lead is anyone's text: shown safe, on one line.
      return ValueError("Cannot create output directory '" + out_dir + "': " + printable(why));
    };
    std::error_code ec;
    if (fs::exists(out_dir, ec)) {
      if (!fs::is_directory(out_dir, ec)) throw refuse_dir("it exists and is not a directory");
    } else {
      check_creatable_dir(fs::path(out_dir), refuse_dir);
    }
  }

  for (size_t i = 0; i < outputs.size(); ++i) {
    const OutputFile& out = outputs[i];
    const auto refuse = [&](const std::string& why) {
      // Where links lead is anyone's text: shown safe, on one line.
      return ValueError("Cannot write " + out.what() + " '" + out.path() + "': " + printable(why));
    };
    const fs::path path(out.path());
    if (out.path().empty()) throw refuse("the file name is empty");
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") throw refuse("it names a directory, not a file");
    for (const std::string& input : inputs)
      if (same_file(out.path(), input)) throw refuse("it is the input file '" + input + "'");
    for (size_t j = 0; j < i; ++j)
      if (same_file(out.path(), outputs[j].path()))
        throw refuse("it is also where the " + outputs[j].what() + " goes");

    // Writing follows the path's symbolic links (a save writes beside the
    // file they lead to), so the check goes where they lead.
    const std::optional<std::string> link_target = save_target(out.path());
    if (!link_target) throw refuse(errno_text(errno));
    const std::string& target = *link_target;
    const std::string through_link =
        target == out.path() ? std::string() : "it is a symbolic link to '" + target + "', and ";
    const std::string shown_dir = directory_of(target).string();

    struct stat info;
    if (::stat(target.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) throw refuse("it is a directory");
      if (!S_ISREG(info.st_mode)) throw refuse("it exists and is not a regular file");
      // Opening without truncating changes nothing in the file.
      const int fd = ::open(out.path().c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) throw refuse("cannot open it for writing: " + errno_text(errno));
      ::close(fd);
      if (out.replaced_atomically()) try_create_temporary(target, shown_dir, refuse);
      continue;
    }

    // A new file: its directory must exist, or be made by the run.
    bool exists_now = true;
    std::string why;
    const std::optional<fs::path> dir = directory_at_save(directory_of(target), out_dir, exists_now, why);
    if (!dir) throw refuse(through_link + why);
    const std::string file_name = fs::path(target).filename().string();
    if (exists_now) {
      const std::string made_path = (*dir / file_name).string();
      if (out.replaced_atomically())
        try_create_temporary(made_path, shown_dir, refuse);
      else
        try_create(made_path, refuse);
      continue;
    }
    const size_t name_max = NAME_MAX;
    if (file_name.size() > name_max)
      throw refuse("the file name is longer than " + std::to_string(name_max) + " bytes");
    if (out.replaced_atomically() && file_name.size() + kTemporarySuffixSize > name_max)
      throw refuse("the file name is longer than " + std::to_string(name_max - kTemporarySuffixSize) +
                   " bytes, too long for the temporary file of its save");
  }
}

// ---------------------------------------------------------------------------
// Text and CSV files.

void write_text_file(const std::string& path, const std::string& text, const std::string& what, bool append) {
  const auto message = [&](int error) { return "Cannot write " + what + " '" + path + "': " + write_error_text(error); };
  if (!append) {
    const std::optional<SaveFailure> failure = replace_file(path, text);
    if (!failure) return;
    if (failure->creating) throw FileNotFoundError(message(failure->error));
    throw std::runtime_error(message(failure->error));
  }

  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw FileNotFoundError(message(errno));
  struct stat info;
  const bool sized = ::fstat(fd, &info) == 0;
  int error = 0;
  if (!write_all(fd, text.data(), text.size())) {
    error = errno;
    // All or nothing: a row written in part is cut back off.
    if (sized) (void)!::ftruncate(fd, info.st_size);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) throw std::runtime_error(message(error));
}

std::string csv_row(const std::vector<std::string>& fields) {
  // A row of one empty field is written as "" so that it reads back as a field.
  if (fields.size() == 1 && fields[0].empty()) return "\"\"\r\n";
  std::string row;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) row += ',';
    const std::string& f = fields[i];
    if (f.find_first_of(",\"\r\n") == std::string::npos) {
      row += f;
      continue;
    }
    row += '"';
    for (char ch : f) {
      if (ch == '"') row += '"';
      row += ch;
    }
    row += '"';
  }
  return row + "\r\n";
}

void write_csv(const std::string& path, const std::vector<std::vector<std::string>>& rows, const std::string& what) {
  std::string text;
  for (const auto& row : rows) text += csv_row(row);
  write_text_file(path, text, what, /*append=*/false);
}

// ---------------------------------------------------------------------------
// Atomic saves.

void write_file_atomically(const std::string& path, const std::string& bytes) {
  const std::optional<SaveFailure> failure = replace_file(path, bytes);
  if (failure) throw std::runtime_error("Cannot save " + path + ": " + write_error_text(failure->error));
}

void set_temporary_file_hook(void (*hook)(const char* path)) { g_temp_hook.store(hook); }

}  // namespace velkor
