#include "velkor/utils/files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "velkor/utils/errors.h"
#include "velkor/utils/file_text.h"

namespace velkor {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) {
  rlimit limit{};
  if (error == EMFILE && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    return "the open-file limit of " + std::to_string(limit.rlim_cur) + " (ulimit -n) is reached";
  return std::strerror(error);
}

// Appended to a saved file's name for its temporary file; the X's become random characters.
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
char g_temp_path[PATH_MAX + sizeof(kTemporarySuffix)];  // relative to g_temp_dir
std::atomic<int> g_temp_dir{AT_FDCWD};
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
  if (g_temp_state.load(std::memory_order_acquire) == kTemporary)
    ::unlinkat(g_temp_dir.load(std::memory_order_acquire), g_temp_path, 0);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  // Blocked while the handler runs: delivered, with its default action, on return.
  ::raise(signal_number);
  errno = saved_errno;
}

// Replaces the six X's that end `name` with letters and digits that another
// save is unlikely to draw at the same moment.
void fill_random_suffix(std::string& name) {
  static std::atomic<uint64_t> draws{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               (static_cast<uint64_t>(::getpid()) << 42) ^ draws.fetch_add(0x9E3779B97F4A7C15);
  // splitmix64: every bit of the inputs reaches every character.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
  x ^= x >> 31;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (size_t i = name.size() - 6; i < name.size(); ++i) {
    name[i] = kAlphabet[x % 62];
    x /= 62;
  }
}

// The process's one temporary file, from its making to its removal or its
// rename over the file it replaces. It lies in a directory given by its
// descriptor (a directory the run holds) or, with AT_FDCWD, by its path.
// Signals the process handles itself or ignores are left as they are.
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
  int create_new(const std::string& path) { return create(AT_FDCWD, path, path, false); }
  // Creates "<target>.tmp.XXXXXX" (mode 0600), the temporary file of a save of `target`.
  int create_beside(const std::string& target) {
    const std::string name = target + kTemporarySuffix;
    return create(AT_FDCWD, name, name, true);
  }
  // The same for the file `target` in the directory `dir`, shown to the hook
  // as lying in `shown_dir`.
  int create_beside(int dir, const std::string& target, const std::string& shown_dir) {
    return create(dir, target + kTemporarySuffix, join_path(shown_dir, target + kTemporarySuffix), true);
  }

  // Its name, in its directory.
  const std::string& name() const { return name_; }

  // Renames the file over `target` in the directory `dir` (AT_FDCWD: a
  // path); false with errno set (the file stays).
  bool rename_to(int dir, const std::string& target) {
    int error = 0;
    change([&] {
      if (::renameat(dir_, name_.c_str(), dir, target.c_str()) == 0) return kNoTemporary;
      error = errno;
      return kTemporary;
    });
    if (error != 0) {
      errno = error;
      return false;
    }
    name_.clear();
    return true;
  }
  bool rename_to(const std::string& target) { return rename_to(AT_FDCWD, target); }

  // Removes the file, if there is one.
  void remove() {
    if (name_.empty()) return;
    const int saved_errno = errno;
    change([&] {
      ::unlinkat(dir_, name_.c_str(), 0);
      return kNoTemporary;
    });
    name_.clear();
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

  // Creates `name` in `dir`; with `random_suffix` its last six characters are
  // drawn until the name is new.
  int create(int dir, std::string name, const std::string& shown, bool random_suffix) {
    if (name.size() >= sizeof(g_temp_path)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = -1;
    int error = 0;
    change([&] {
      for (int attempt = 0; attempt < 100; ++attempt) {
        if (random_suffix) fill_random_suffix(name);
        fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      random_suffix ? 0600 : 0666);
        if (fd >= 0 || errno != EEXIST || !random_suffix) break;
      }
      if (fd < 0) {
        error = errno;
        return kNoTemporary;
      }
      std::memcpy(g_temp_path, name.c_str(), name.size() + 1);
      g_temp_dir.store(dir, std::memory_order_release);
      return kTemporary;
    });
    if (fd < 0) {
      errno = error;
      return -1;
    }
    dir_ = dir;
    name_ = name;
    if (void (*hook)(const char*) = g_temp_hook.load()) hook(shown.c_str());
    return fd;
  }

  std::unique_lock<std::mutex> lock_;
  std::vector<std::pair<int, struct sigaction>> installed_;
  int dir_ = AT_FDCWD;
  std::string name_;
};

// A descriptor closed with the object.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int fd_) : fd(fd_) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int release() {
    const int released = fd;
    fd = -1;
    return released;
  }
  void reset(int new_fd) {
    if (fd >= 0) ::close(fd);
    fd = new_fd;
  }
};

// ---------------------------------------------------------------------------
// Standard streams and the process file system.

// What a standard stream of this process (output, error, input, in that
// order) has to do with the file `info` describes when it is open on that
// very file ("where the standard output goes"); empty when none is, and for
// a device (/dev/null, a terminal), which no output is written to anyway.
std::string standard_stream_of(const struct stat& info) {
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "";
  static const std::pair<int, const char*> kStreams[] = {{STDOUT_FILENO, "where the standard output goes"},
                                                         {STDERR_FILENO, "where the standard error goes"},
                                                         {STDIN_FILENO, "where the standard input comes from"}};
  for (const auto& [fd, text] : kStreams) {
    struct stat stream;
    if (::fstat(fd, &stream) == 0 && stream.st_dev == info.st_dev && stream.st_ino == info.st_ino) return text;
  }
  return "";
}

// Whether what `fd` is open on lies in the process file system (/proc),
// whose links stand for open files (a pipe, the file standard output goes
// to) rather than for paths.
bool on_process_file_system(int fd) {
  struct statfs info;
  return ::fstatfs(fd, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// Where `path`, followed part by part as the system follows it (each
// symbolic link read and followed in its turn), enters the process file
// system: the path reached there and the rest of `path` after it, e.g.
// "/proc/self/fd/1" for "/dev/stdout". Empty when it never does, or when the
// path stops first (a missing part: the other checks say why).
std::string process_file_system_path(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  Descriptor at(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.fd < 0) return "";
  std::error_code ec;
  fs::path reached = absolute ? fs::path("/") : fs::current_path(ec);
  std::vector<std::string> left;  // the parts still to follow, the next one last
  const auto push_parts = [&left](const std::string& text) {
    std::vector<std::string> parts;
    for (size_t begin = 0; begin <= text.size();) {
      const size_t end = std::min(text.find('/', begin), text.size());
      if (end > begin) parts.push_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
    left.insert(left.end(), parts.rbegin(), parts.rend());
  };
  const auto shown = [&] {
    fs::path whole = reached;
    for (auto part = left.rbegin(); part != left.rend(); ++part) whole /= *part;
    return whole.lexically_normal().string();
  };
  push_parts(path);
  if (on_process_file_system(at.fd)) return shown();
  for (int links = 0; !left.empty();) {
    const std::string part = left.back();
    left.pop_back();
    if (part == ".") continue;
    Descriptor next(::openat(at.fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (next.fd < 0 || ::fstat(next.fd, &info) != 0) return "";
    const fs::path next_reached = part == ".." ? reached.parent_path() : reached / part;
    if (on_process_file_system(next.fd)) {
      reached = next_reached;
      return shown();
    }
    if (S_ISLNK(info.st_mode)) {
      char destination[PATH_MAX];
      const ssize_t size = ::readlinkat(at.fd, part.c_str(), destination, sizeof(destination));
      if (++links > kMaxLinks || size <= 0 || static_cast<size_t>(size) == sizeof(destination)) return "";
      const std::string target(destination, static_cast<size_t>(size));
      if (target.front() == '/') {
        at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (at.fd < 0) return "";
        reached = "/";
      }
      push_parts(target);
      continue;
    }
    if (!S_ISDIR(info.st_mode)) return "";  // the file itself, or a file where a directory should be
    at.reset(next.release());
    reached = next_reached;
  }
  return "";
}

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
// not even be created; or, for a held output whose name is no longer the
// run's file, why not (`refusal`, errno 0).
struct SaveFailure {
  int error = 0;
  bool creating = false;
  std::string refusal;
};

// Writes `bytes` into the temporary file `fd` (which it closes) and fsyncs
// it. 0, or the errno of the failure.
int fill_temporary(int fd, const std::string& bytes) {
  int error = 0;
  if (!write_all(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) error = errno;
  // The temporary file is made 0600; give it the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// Replaces the file at `path` (or where its links lead) with `bytes` through
// a temporary file beside it (see write_file_atomically).
std::optional<SaveFailure> replace_file(const std::string& path, const std::string& bytes) {
  // Through a symbolic link the file it leads to is replaced; the link stays.
  const std::optional<std::string> target = save_target(path);
  if (!target) return SaveFailure{errno, true, ""};

  // Write beside the file and rename over it, so the old file survives any
  // failure up to the rename. Temporaries are never swept: one that looks
  // left over may belong to a save still running in another process.
  TemporaryFile temp;
  const int fd = temp.create_beside(*target);
  if (fd < 0) return SaveFailure{errno, true, ""};
  int error = fill_temporary(fd, bytes);
  if (error == 0 && !temp.rename_to(*target)) error = errno;
  if (error != 0) return SaveFailure{error, false, ""};  // the temporary file goes with `temp`
  return std::nullopt;
}

// Adds `text` at the end of the open file `fd` (which it closes), all or
// nothing. 0, or the errno of the failure.
int append_all(int fd, const std::string& text) {
  struct stat info;
  const bool sized = ::fstat(fd, &info) == 0;
  int error = 0;
  if (!write_all(fd, text.data(), text.size())) {
    error = errno;
    // All or nothing: a row written in part is cut back off.
    if (sized) (void)!::ftruncate(fd, info.st_size);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// ---------------------------------------------------------------------------
// The run's held directories and output files.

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

// Opens the directory `path` (relative to `at`) for the run: for reading,
// so that it can take a lock, or, when it cannot be read, only as a place to
// work in (O_PATH). With `no_follow` its last part may not be a symbolic
// link. -1 with errno set when it cannot be opened.
int open_directory(int at, const std::string& path, bool no_follow) {
  const int follow = no_follow ? O_NOFOLLOW : 0;
  int fd = ::openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow);
  if (fd < 0 && errno == EACCES) fd = ::openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
  return fd;
}

// Locks the directory open at `fd` for this run; false when its file system
// takes no locks, or it is open only as a place (the run goes on without).
// Throws "<subject> is in use by another run (process <pid>)" when another
// run holds it.
bool lock_directory(int fd, const std::string& subject) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return false;
  const pid_t holder = lock_holder(fd);
  throw std::runtime_error(subject + " is in use by another run" +
                           (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()));
}

// A directory the run writes into, held by its descriptor from the run's
// start (or from its making) to its end.
struct HeldDirectory {
  std::string subject;  // how the in-use refusal names it
  std::string shown;    // its path as the run spells it
  int fd = -1;          // -1 until the run has made it
  bool locked = false;
  dev_t device = 0;
  ino_t inode = 0;
  size_t depth = 0;  // one the run makes: how many of the out-dir's missing parts lead to it
};

// SHA-256 (FIPS 180-4), kept running over what the run writes to an output
// so that an append extends it.
class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  void update(const char* data, size_t size) {
    length_ += size;
    while (size > 0) {
      const size_t taken = std::min(size, sizeof(block_) - filled_);
      std::memcpy(block_ + filled_, data, taken);
      filled_ += taken;
      data += taken;
      size -= taken;
      if (filled_ == sizeof(block_)) {
        compress(block_);
        filled_ = 0;
      }
    }
  }

  // The digest of everything so far (the running state is kept).
  Digest digest() const {
    Sha256 last = *this;
    const uint64_t bits = length_ * 8;
    const char one = '\x80';
    last.update(&one, 1);
    const char zeros[64] = {};
    last.update(zeros, (sizeof(block_) + 56 - last.filled_) % sizeof(block_));
    char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<char>(bits >> (56 - 8 * i));
    last.update(length, sizeof(length));
    Digest digest;
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(last.state_[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
  }

 private:
  static uint32_t rotate(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void compress(const uint8_t* block) {
    static const uint32_t kRound[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) | (uint32_t{block[4 * i + 2]} << 8) |
             uint32_t{block[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      const uint32_t t2 = (rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
  }

  uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t block_[64] = {};
  size_t filled_ = 0;
  uint64_t length_ = 0;
};

// What the run last wrote to an output, when it wrote the whole file (it
// replaced it, or made it, then perhaps appended): its size and digest.
struct WrittenContent {
  uint64_t size = 0;
  Sha256 hash;
};

// One output file, by its directory and name, and the file the run found
// there at start (or at the directory's making) or last wrote: held by a
// descriptor that opens nothing (O_PATH), so that while the run lives no
// other file can take that file's inode number and pass for it.
struct HeldOutput {
  std::string what;  // as OutputFile says it
  std::string path;  // as the run spells it
  size_t directory = 0;
  std::string name;
  int file = -1;  // -1: none
  bool written = false;
  std::optional<WrittenContent> content;
};

// A descriptor naming what is at `name` in `dir` without opening it (it
// never waits, whatever the file is, and follows no link); -1 when nothing is.
int name_file(int dir, const std::string& name) {
  return ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// Whether `info` is the file `held` names.
bool is_held_file(int held, const struct stat& info) {
  struct stat held_info;
  return held >= 0 && ::fstat(held, &held_info) == 0 && held_info.st_dev == info.st_dev &&
         held_info.st_ino == info.st_ino;
}

}  // namespace

struct RunOutputs::State {
  std::string out_dir;
  size_t out_dir_index = 0;
  // A missing output directory: its nearest existing parent and the parts below it.
  Descriptor parent;
  fs::path parent_path;
  std::vector<std::string> missing_parts;
  std::vector<HeldDirectory> directories;
  std::vector<HeldOutput> outputs;

  ~State() {
    for (const HeldOutput& out : outputs)
      if (out.file >= 0) ::close(out.file);
    for (const HeldDirectory& dir : directories)
      if (dir.fd >= 0) ::close(dir.fd);
  }

  // The directory open at `fd` (which it takes over), held for the run
  // unless it is already: its index.
  size_t hold(int fd, const std::string& subject, const std::string& shown) {
    Descriptor opened(fd);
    struct stat info;
    if (::fstat(fd, &info) != 0) throw std::runtime_error("Cannot use " + subject + ": " + errno_text(errno));
    for (size_t i = 0; i < directories.size(); ++i)
      if (directories[i].fd >= 0 && directories[i].device == info.st_dev && directories[i].inode == info.st_ino)
        return i;
    HeldDirectory dir;
    dir.subject = subject;
    dir.shown = shown;
    dir.fd = opened.release();
    dir.device = info.st_dev;
    dir.inode = info.st_ino;
    directories.push_back(dir);
    directories.back().locked = lock_directory(dir.fd, subject);
    return directories.size() - 1;
  }

  // Notes what each output in the directory `index` finds there now.
  void note_files_in(size_t index) {
    for (HeldOutput& out : outputs)
      if (out.directory == index) out.file = name_file(directories[index].fd, out.name);
  }

  // The run's later saves take descriptors the open-file limit (ulimit -n)
  // must leave room for: one kept per output the run has not found yet, one
  // per directory it makes, and a save's temporary file and its name (a
  // read-back takes one of those two). Refused now rather than after the work.
  void check_descriptors_left() const {
    size_t later = 2;
    for (const HeldOutput& out : outputs) later += out.file < 0 ? 1 : 0;
    for (const HeldDirectory& dir : directories) later += dir.fd < 0 ? 1 : 0;
    std::vector<int> taken;
    int error = 0;
    while (taken.size() < later) {
      const int fd = ::open("/", O_PATH | O_CLOEXEC);
      if (fd < 0) {
        error = errno;
        break;
      }
      taken.push_back(fd);
    }
    const size_t short_by = later - taken.size();
    for (int fd : taken) ::close(fd);
    // Another shortage is reported where it strikes.
    if (error == EMFILE) {
      throw std::runtime_error("Cannot write the outputs of this run: " + errno_text(EMFILE) + ", leaving " +
                               std::to_string(short_by) + " too few descriptors for its saves; raise it");
    }
  }
};

namespace {

std::recursive_mutex g_run_mutex;
RunOutputs::State* g_run = nullptr;
std::atomic<void (*)(const char*)> g_run_hook{nullptr};

void call_run_hook(const std::string& path) {
  if (void (*hook)(const char*) = g_run_hook.load()) hook(path.c_str());
}

const char kBecameLink[] = "it has become a symbolic link since the run began; the run does not follow it";
const char kChangedSinceWritten[] = "it has been changed since the run last wrote it";

std::string other_file_text(const HeldOutput& out) {
  return std::string("another file has taken its place since the run ") + (out.written ? "last wrote it" : "began");
}

// A held output of the run and its directory's descriptor.
struct HeldPlace {
  HeldOutput* output = nullptr;
  int dir = -1;
  const HeldDirectory* directory = nullptr;
};

// The output at `path` of the run that holds its outputs (call with
// g_run_mutex held); an empty place when no run does, or, unless `writing`,
// when `path` is none of its outputs. With `hook` the run's hook is called
// first.
HeldPlace held_place(const std::string& path, bool writing, bool hook = true) {
  if (g_run == nullptr) return {};
  for (HeldOutput& out : g_run->outputs) {
    if (out.path != path) continue;
    const HeldDirectory& dir = g_run->directories[out.directory];
    if (dir.fd < 0) throw std::logic_error("'" + path + "' is used before the run has made its directory");
    if (hook) call_run_hook(path);
    return {&out, dir.fd, &dir};
  }
  if (writing) throw std::logic_error("'" + path + "' is written while a run holds its outputs, but is none of them");
  return {};
}

// Why the name of a held output is no longer the run's file: empty when it
// is, or when nothing is there (`present` says which).
std::string changed_file(const HeldPlace& place, bool& present) {
  struct stat info;
  present = ::fstatat(place.dir, place.output->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present) return "";
  if (S_ISLNK(info.st_mode)) return kBecameLink;
  if (!is_held_file(place.output->file, info)) return other_file_text(*place.output);
  return "";
}

// The run has written the file `file` names (which it takes over) under the output's name.
void note_written(HeldOutput& out, int file) {
  if (out.file >= 0) ::close(out.file);
  out.file = file;
  out.written = true;
}

// A descriptor naming the file open at `fd`, found at `name` in `dir`; -1
// when the name no longer leads to it, or when the system could not open the
// name (`error` then says why: out of descriptors, say).
int name_open_file(int dir, const std::string& name, int fd, int& error) {
  error = 0;
  Descriptor named(name_file(dir, name));
  if (named.fd < 0 && errno != ENOENT && errno != ELOOP) error = errno;
  struct stat info;
  if (named.fd < 0 || ::fstat(fd, &info) != 0 || !is_held_file(named.fd, info)) return -1;
  return named.release();
}

// Replaces a held output with `bytes`, through a temporary file in its
// directory renamed over its name once the name is checked.
std::optional<SaveFailure> replace_output(const HeldPlace& place, const std::string& bytes) {
  HeldOutput& out = *place.output;
  TemporaryFile temp;
  const int fd = temp.create_beside(place.dir, out.name, place.directory->shown);
  if (fd < 0) return SaveFailure{errno, true, ""};
  int naming_error = 0;
  Descriptor written(name_open_file(place.dir, temp.name(), fd, naming_error));
  const int error = fill_temporary(fd, bytes);
  if (error != 0) return SaveFailure{error, false, ""};
  if (naming_error != 0) return SaveFailure{naming_error, false, ""};
  if (written.fd < 0) return SaveFailure{0, false, "its temporary file was replaced while it was written"};
  bool present = false;
  const std::string changed = changed_file(place, present);
  if (!changed.empty()) return SaveFailure{0, false, changed};
  // The rename replaces whatever has the name then, never where a link leads.
  if (!temp.rename_to(place.dir, out.name)) return SaveFailure{errno, false, ""};
  note_written(out, written.release());
  out.content = WrittenContent{bytes.size(), Sha256()};
  out.content->hash.update(bytes.data(), bytes.size());
  return std::nullopt;
}

// Adds `text` at the end of a held output, creating it when it is missing.
std::optional<SaveFailure> append_to_output(const HeldPlace& place, const std::string& text) {
  HeldOutput& out = *place.output;
  bool present = false;
  const std::string changed = changed_file(place, present);
  if (!changed.empty()) return SaveFailure{0, true, changed};
  // O_NONBLOCK: a FIFO put in its place meanwhile would otherwise wait for a reader.
  int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (!present) flags |= O_CREAT | O_EXCL;
  const int fd = ::openat(place.dir, out.name.c_str(), flags, 0666);
  if (fd < 0) {
    if (errno == ELOOP) return SaveFailure{0, true, kBecameLink};
    if (errno == EEXIST) return SaveFailure{0, true, other_file_text(out)};
    return SaveFailure{errno, true, ""};
  }
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || (present && !is_held_file(out.file, opened))) {
    ::close(fd);
    return SaveFailure{0, true, other_file_text(out)};
  }
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags >= 0) ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
  if (present) {
    out.written = true;
  } else {
    int naming_error = 0;
    const int made = name_open_file(place.dir, out.name, fd, naming_error);
    if (made < 0) {
      ::close(fd);
      return naming_error != 0 ? SaveFailure{naming_error, true, ""} : SaveFailure{0, true, other_file_text(out)};
    }
    note_written(out, made);
    out.content = WrittenContent();
  }
  const int error = append_all(fd, text);
  if (error != 0) return SaveFailure{error, false, ""};
  // What a file found at start held stays unknown.
  if (out.content) {
    out.content->size += text.size();
    out.content->hash.update(text.data(), text.size());
  }
  return std::nullopt;
}

// Opens `path` for reading as InputFile does: a held output in its
// directory, checked to be the run's file (`written` then says what the run
// wrote there, when it knows); anything else by its path. -1 with errno set
// when it cannot be opened.
int open_for_reading(const std::string& path, std::optional<WrittenContent>& written) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const std::lock_guard<std::recursive_mutex> run_lock(g_run_mutex);
  const HeldPlace place = held_place(path, /*writing=*/false);
  if (place.output == nullptr) return ::open(path.c_str(), kFlags);
  written = place.output->content;
  const int fd = ::openat(place.dir, place.output->name.c_str(), kFlags | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) throw ValueError("Cannot open " + path + ": " + kBecameLink);
    return -1;
  }
  const HeldOutput& out = *place.output;
  struct stat info;
  if (::fstat(fd, &info) == 0 && !is_held_file(out.file, info)) {
    ::close(fd);
    throw ValueError("Cannot open " + path + ": " + other_file_text(out));
  }
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Input files.

namespace {

// Reads from `offset` into `out` until `n` bytes or the end of the file:
// how many it read. Throws FileNotFoundError "Cannot read <path>: <reason>".
size_t read_up_to(int fd, const std::string& path, uint64_t offset, char* out, size_t n) {
  size_t filled = 0;
  while (filled < n) {
    const ssize_t count = ::pread(fd, out + filled, n - filled, static_cast<off_t>(offset + filled));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw FileNotFoundError("Cannot read " + path + ": " + errno_text(errno));
    if (count == 0) break;
    filled += static_cast<size_t>(count);
  }
  return filled;
}

}  // namespace

InputFile::InputFile(const std::string& path, const std::string& kind) : path_(path) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  std::optional<WrittenContent> written;
  fd_ = open_for_reading(path, written);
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
  if (!written) return;

  // An output the run wrote is read once, here, and checked against what the
  // run wrote: every read serves these bytes, so a change after the check
  // cannot reach what is parsed. One byte more than was written shows a
  // file that has grown.
  try {
    std::string bytes(static_cast<size_t>(written->size) + 1, '\0');
    bytes.resize(read_up_to(fd_, path, 0, &bytes[0], bytes.size()));
    bool unchanged = bytes.size() == written->size;
    if (unchanged) {
      Sha256 hash;
      hash.update(bytes.data(), bytes.size());
      unchanged = hash.digest() == written->hash.digest();
    }
    if (!unchanged) throw ValueError("Cannot open " + path + ": " + kChangedSinceWritten);
    checked_bytes_ = std::move(bytes);
    read_checked_ = true;
    size_ = checked_bytes_.size();
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      size_(other.size_),
      read_checked_(other.read_checked_),
      checked_bytes_(std::move(other.checked_bytes_)) {
  other.fd_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    size_ = other.size_;
    read_checked_ = other.read_checked_;
    checked_bytes_ = std::move(other.checked_bytes_);
    other.fd_ = -1;
  }
  return *this;
}

bool InputFile::read_at(uint64_t offset, void* out, size_t n) const {
  if (!read_checked_) return read_up_to(fd_, path_, offset, static_cast<char*>(out), n) == n;
  const size_t start = static_cast<size_t>(std::min<uint64_t>(offset, checked_bytes_.size()));
  const size_t count = std::min(n, checked_bytes_.size() - start);
  if (count > 0) std::memcpy(out, checked_bytes_.data() + start, count);
  return count == n;
}

std::string InputFile::read_all() && {
  if (read_checked_) return std::move(checked_bytes_);
  return read_all();
}

std::string InputFile::read_all() const& {
  if (read_checked_) return checked_bytes_;
  // Sized by what is on disk (+ 1 sees the end in one read); a file that
  // grows meanwhile is read on in doubling steps.
  std::string content(static_cast<size_t>(size_) + 1, '\0');
  size_t filled = 0;
  while (true) {
    if (filled == content.size()) content.resize(2 * content.size());
    const size_t count = read_up_to(fd_, path_, filled, &content[filled], content.size() - filled);
    filled += count;
    if (filled < content.size()) break;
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

// ---------------------------------------------------------------------------
// The run's outputs.

namespace {

// The number of parts of an absolute, normal path ("/a/b": 3).
size_t part_count(const fs::path& path) { return static_cast<size_t>(std::distance(path.begin(), path.end())); }

}  // namespace

RunOutputs::RunOutputs(const std::vector<std::string>& inputs, const std::vector<OutputFile>& outputs,
                       const std::string& out_dir)
    : state_(std::make_unique<State>()) {
  if (out_dir.empty())
    throw ValueError("Cannot create output directory '': the name is empty (use '.' for the current directory)");
  State& state = *state_;
  state.out_dir = out_dir;
  const std::string out_dir_subject = "Output directory '" + out_dir + "'";

  // Held before anything is checked there, so that a second run ends at once.
  // A directory that is missing, or no directory, is left to the checks.
  bool out_dir_open = false;
  const int out_dir_fd = open_directory(AT_FDCWD, out_dir, /*no_follow=*/false);
  if (out_dir_fd >= 0) {
    state.out_dir_index = state.hold(out_dir_fd, out_dir_subject, out_dir);
    out_dir_open = true;
  }
  check_output_paths(inputs, outputs, out_dir);

  const fs::path made_out_dir = resolved(out_dir);
  if (!out_dir_open) {
    // Made by create_out_dir, part by part, from its nearest existing parent, held from now on.
    fs::path parent = made_out_dir;
    struct stat info;
    while (::stat(parent.c_str(), &info) != 0 && parent != parent.parent_path()) {
      state.missing_parts.insert(state.missing_parts.begin(), parent.filename().string());
      parent = parent.parent_path();
    }
    state.parent.fd = open_directory(AT_FDCWD, parent.string(), /*no_follow=*/false);
    if (state.parent.fd < 0)
      throw std::runtime_error("Cannot create output directory '" + out_dir + "': cannot open '" + parent.string() +
                               "': " + errno_text(errno));
    state.parent_path = parent;
    if (state.missing_parts.empty()) {  // made by someone else since the checks
      state.out_dir_index = state.hold(state.parent.release(), out_dir_subject, out_dir);
    } else {
      HeldDirectory pending;
      pending.subject = out_dir_subject;
      pending.shown = out_dir;
      pending.depth = state.missing_parts.size();
      state.directories.push_back(pending);
      state.out_dir_index = state.directories.size() - 1;
    }
  }

  for (const OutputFile& output : outputs) {
    const auto refuse = [&](const std::string& why) {
      return ValueError("Cannot write " + output.what() + " '" + output.path() + "': " + printable(why));
    };
    // Where the path's links lead is settled now, once.
    const std::optional<std::string> target = save_target(output.path());
    if (!target) throw refuse(errno_text(errno));
    const fs::path spelled_dir = directory_of(*target);
    bool exists_now = true;
    std::string why;
    const std::optional<fs::path> dir = directory_at_save(spelled_dir, out_dir, exists_now, why);
    if (!dir) throw refuse(why);
    HeldOutput held;
    held.what = output.what();
    held.path = output.path();
    held.name = fs::path(*target).filename().string();
    const std::string subject = "Directory '" + spelled_dir.string() + "' of the " + output.what() + " '" +
                                output.path() + "'";
    struct stat info;
    if (::stat(dir->c_str(), &info) == 0) {
      const int fd = open_directory(AT_FDCWD, dir->string(), /*no_follow=*/false);
      if (fd < 0) throw refuse("cannot open its directory: " + errno_text(errno));
      // As checked above, should the path have changed since.
      if (on_process_file_system(fd)) {
        ::close(fd);
        throw refuse("it leads to '" + (*dir / held.name).string() +
                     "' in the process file system, which the run does not write into");
      }
      held.directory = state.hold(fd, subject, spelled_dir.string());
    } else {
      // One the run makes: the out-dir or one of its missing parents.
      const size_t depth = part_count(*dir) - part_count(state.parent_path);
      if (state.missing_parts.empty() || !is_within(*dir, state.parent_path) || !is_within(made_out_dir, *dir) ||
          depth == 0 || depth > state.missing_parts.size())
        throw refuse("the directory '" + spelled_dir.string() + "' does not exist");
      held.directory = state.directories.size();
      for (size_t i = 0; i < state.directories.size(); ++i)
        if (state.directories[i].fd < 0 && state.directories[i].depth == depth) held.directory = i;
      if (held.directory == state.directories.size()) {
        HeldDirectory pending;
        pending.subject = subject;
        pending.shown = spelled_dir.string();
        pending.depth = depth;
        state.directories.push_back(pending);
      }
    }
    state.outputs.push_back(held);
  }
  for (size_t i = 0; i < state.directories.size(); ++i)
    if (state.directories[i].fd >= 0) state.note_files_in(i);
  // As checked above, should a name have changed since: the file a standard
  // stream is open on is never written.
  for (const HeldOutput& out : state.outputs) {
    struct stat info;
    if (out.file < 0 || ::fstat(out.file, &info) != 0) continue;
    const std::string stream = standard_stream_of(info);
    if (!stream.empty()) throw ValueError("Cannot write " + out.what + " '" + out.path + "': it is " + stream);
  }

  state.check_descriptors_left();

  const std::lock_guard<std::recursive_mutex> run_lock(g_run_mutex);
  if (g_run != nullptr) throw std::logic_error("another run holds its outputs in this process");
  g_run = state_.get();
}

RunOutputs::~RunOutputs() {
  const std::lock_guard<std::recursive_mutex> run_lock(g_run_mutex);
  if (g_run == state_.get()) g_run = nullptr;
}

bool RunOutputs::out_dir_locked() const { return state_->directories[state_->out_dir_index].locked; }

void RunOutputs::create_out_dir() {
  State& state = *state_;
  if (state.directories[state.out_dir_index].fd >= 0) return;
  const auto refuse = [&](const std::string& why) {
    return std::runtime_error("Cannot create output directory '" + state.out_dir + "': " + printable(why));
  };
  // Each part is made in the one above and opened from it without following
  // a link, so a path swapped meanwhile leads the run nowhere else.
  int above = state.parent.fd;
  Descriptor passed;  // a part above the out-dir that holds no output
  fs::path made = state.parent_path;
  for (size_t depth = 1; depth <= state.missing_parts.size(); ++depth) {
    const std::string& part = state.missing_parts[depth - 1];
    made /= part;
    if (::mkdirat(above, part.c_str(), 0777) != 0 && errno != EEXIST) throw refuse(errno_text(errno));
    call_run_hook(made.string());
    const int fd = open_directory(above, part, /*no_follow=*/true);
    if (fd < 0) {
      const int error = errno;
      struct stat info;
      if (::fstatat(above, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        throw refuse("'" + made.string() + "' became a symbolic link while the run made it");
      if (error == ENOTDIR) throw refuse("'" + made.string() + "' is not a directory");
      throw refuse("cannot open '" + made.string() + "': " + errno_text(error));
    }
    Descriptor opened(fd);
    size_t index = state.directories.size();
    for (size_t i = 0; i < state.directories.size(); ++i)
      if (state.directories[i].fd < 0 && state.directories[i].depth == depth) index = i;
    if (index == state.directories.size()) {
      passed.reset(opened.release());
      above = passed.fd;
      continue;
    }
    HeldDirectory& dir = state.directories[index];
    struct stat info;
    if (::fstat(fd, &info) != 0) throw refuse(errno_text(errno));
    dir.fd = opened.release();
    dir.device = info.st_dev;
    dir.inode = info.st_ino;
    // Missing at start, so held only now: another run may have made it meanwhile.
    dir.locked = lock_directory(dir.fd, dir.subject);
    state.note_files_in(index);
    above = dir.fd;
  }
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

    // The file a standard stream is open on, by any path (/dev/stdout, the
    // file it is redirected to, a hard link), is never replaced or appended
    // to, nor is anything reached through /proc, whose links stand for open
    // files: the path they show is no file to write.
    struct stat info;
    if (::stat(out.path().c_str(), &info) == 0) {
      const std::string stream = standard_stream_of(info);
      if (!stream.empty()) throw refuse("it is " + stream);
      if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) throw refuse("it exists and is not a regular file");
    }
    const std::string in_proc = process_file_system_path(out.path());
    if (!in_proc.empty())
      throw refuse("it leads to '" + in_proc + "' in the process file system, which the run does not write into");

    // Writing follows the path's symbolic links (a save writes beside the
    // file they lead to), so the check goes where they lead.
    const std::optional<std::string> link_target = save_target(out.path());
    if (!link_target) throw refuse(errno_text(errno));
    const std::string& target = *link_target;
    const std::string through_link =
        target == out.path() ? std::string() : "it is a symbolic link to '" + target + "', and ";
    const std::string shown_dir = directory_of(target).string();

    if (::stat(target.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) throw refuse("it is a directory");
      if (!S_ISREG(info.st_mode)) throw refuse("it exists and is not a regular file");
      // Opening without truncating changes nothing in the file; O_NONBLOCK: a
      // FIFO put there since the stat would otherwise wait for a reader.
      const int fd = ::open(out.path().c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
  const auto message = [&](const SaveFailure& failure) {
    return "Cannot write " + what + " '" + path + "': " +
           (failure.refusal.empty() ? write_error_text(failure.error) : failure.refusal);
  };
  std::optional<SaveFailure> failure;
  {
    const std::lock_guard<std::recursive_mutex> run_lock(g_run_mutex);
    const HeldPlace place = held_place(path, /*writing=*/true);
    if (place.output != nullptr) {
      failure = append ? append_to_output(place, text) : replace_output(place, text);
    } else if (!append) {
      failure = replace_file(path, text);
    } else {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
        failure = SaveFailure{errno, true, ""};
      } else if (const int error = append_all(fd, text)) {
        failure = SaveFailure{error, false, ""};
      }
    }
  }
  if (!failure) return;
  if (failure->creating && failure->refusal.empty()) throw FileNotFoundError(message(*failure));
  throw std::runtime_error(message(*failure));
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
// Atomic saves, removal and the hooks.

void write_file_atomically(const std::string& path, const std::string& bytes) {
  std::optional<SaveFailure> failure;
  {
    const std::lock_guard<std::recursive_mutex> run_lock(g_run_mutex);
    const HeldPlace place = held_place(path, /*writing=*/true);
    failure = place.output != nullptr ? replace_output(place, bytes) : replace_file(path, bytes);
  }
  if (failure)
    throw std::runtime_error("Cannot save " + path + ": " +
                             (failure->refusal.empty() ? write_error_text(failure->error) : failure->refusal));
}

void remove_file(const std::string& path, const std::string& what) {
  const auto refuse = [&](const std::string& why) {
    return std::runtime_error("Cannot remove " + what + " '" + path + "': " + why);
  };
  const std::lock_guard<std::recursive_mutex> run_lock(g_run_mutex);
  const HeldPlace place = held_place(path, /*writing=*/true);
  if (place.output == nullptr) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw refuse(errno_text(errno));
    return;
  }
  bool present = false;
  const std::string changed = changed_file(place, present);
  if (!changed.empty()) throw refuse(changed);
  if (present && ::unlinkat(place.dir, place.output->name.c_str(), 0) != 0 && errno != ENOENT)
    throw refuse(errno_text(errno));
  if (place.output->file >= 0) ::close(place.output->file);
  place.output->file = -1;
  place.output->content.reset();
}

bool file_exists(const std::string& path) {
  {
    const std::lock_guard<std::recursive_mutex> run_lock(g_run_mutex);
    const HeldPlace place = held_place(path, /*writing=*/false, /*hook=*/false);
    if (place.output != nullptr) {
      struct stat info;
      return ::fstatat(place.dir, place.output->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    }
  }
  std::error_code ec;
  return fs::exists(path, ec);
}

void set_temporary_file_hook(void (*hook)(const char* path)) { g_temp_hook.store(hook); }

void set_run_output_hook(void (*hook)(const char* path)) { g_run_hook.store(hook); }

}  // namespace velkor
