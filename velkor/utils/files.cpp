#include "velkor/utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "velkor/utils/errors.h"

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

// Creates the temporary file of a save of `target` (mode 0600): its
// descriptor, with its name in `temp_path`; -1 with errno set on failure.
int create_temporary(const std::string& target, std::string& temp_path) {
  temp_path = target + kTemporarySuffix;
  return ::mkstemp(&temp_path[0]);
}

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

// Creates `path` (which must not exist) and removes it again: the one sure test
// that the name can be made there (permissions, read-only file systems, name length).
void try_create(const std::string& path, const std::function<ValueError(const std::string&)>& refuse) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw refuse("cannot create it: " + errno_text(errno));
  ::close(fd);
  ::unlink(path.c_str());
}

// Creates and removes the temporary file that a save of `target` would make,
// where it would make it.
void try_create_temporary(const std::string& target, const std::function<ValueError(const std::string&)>& refuse) {
  std::string temp_path;
  const int fd = create_temporary(target, temp_path);
  if (fd < 0) {
    const int error = errno;
    throw refuse("cannot create the temporary file of its save in '" + directory_of(target).string() +
                 "': " + errno_text(error));
  }
  ::close(fd);
  ::unlink(temp_path.c_str());
}

// The directory `dir` (missing now, to be created by the run) can be made:
// its nearest existing ancestor is a writable directory and the missing names fit.
void check_creatable_dir(const fs::path& dir, const std::function<ValueError(const std::string&)>& refuse) {
  fs::path ancestor = dir;
  std::vector<std::string> missing;
  std::error_code ec;
  while (!ancestor.empty() && !fs::exists(ancestor, ec)) {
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
  const std::string probe = (ancestor / (".velkor_write_check_" + std::to_string(::getpid()))).string();
  try_create(probe, [&](const std::string&) { return refuse("cannot create a directory in '" + ancestor.string() +
                                                            "': " + errno_text(errno)); });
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

// The temporary file of the save in progress, for the signal handler. Only
// set while g_temp_armed is 0.
char g_temp_path[4096];
volatile sig_atomic_t g_temp_armed = 0;
struct sigaction g_previous_int, g_previous_term;

// Removes the temporary file, puts back the previous disposition and
// delivers the signal to it (async-signal-safe calls only).
extern "C" void remove_temp_and_reraise(int signal_number) {
  if (g_temp_armed) ::unlink(g_temp_path);
  ::sigaction(signal_number, signal_number == SIGINT ? &g_previous_int : &g_previous_term, nullptr);
  ::raise(signal_number);
}

// Handlers for SIGINT and SIGTERM for the length of one save (one at a time:
// the handler state is global). Signals the process ignores stay ignored.
class TempFileGuard {
 public:
  TempFileGuard() {
    struct sigaction action {};
    action.sa_handler = remove_temp_and_reraise;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    installed_int_ = install(SIGINT, action, &g_previous_int);
    installed_term_ = install(SIGTERM, action, &g_previous_term);
  }
  ~TempFileGuard() {
    disarm();
    if (installed_int_) ::sigaction(SIGINT, &g_previous_int, nullptr);
    if (installed_term_) ::sigaction(SIGTERM, &g_previous_term, nullptr);
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  void arm(const std::string& temp_path) {
    if (temp_path.size() >= sizeof(g_temp_path)) return;
    std::memcpy(g_temp_path, temp_path.c_str(), temp_path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_temp_armed = 1;
  }
  void disarm() {
    g_temp_armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

 private:
  static bool install(int signal_number, const struct sigaction& action, struct sigaction* previous) {
    if (::sigaction(signal_number, nullptr, previous) != 0 || previous->sa_handler == SIG_IGN) return false;
    return ::sigaction(signal_number, &action, nullptr) == 0;
  }

  bool installed_int_ = false;
  bool installed_term_ = false;
};

std::mutex g_save_mutex;

}  // namespace

// ---------------------------------------------------------------------------
// Paths.

std::string join_path(const std::string& dir, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

void create_out_dir(const std::string& out_dir) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) throw std::runtime_error("Cannot create output directory '" + out_dir + "': " + ec.message());
  if (!fs::is_directory(out_dir))
    throw std::runtime_error("Cannot create output directory '" + out_dir + "': not a directory");
}

void check_output_paths(const std::vector<std::string>& inputs, const std::vector<OutputFile>& outputs,
                        const std::string& out_dir) {
  if (!out_dir.empty()) {
    std::error_code ec;
    const auto refuse_dir = [&](const std::string& why) {
      return ValueError("Cannot create output directory '" + out_dir + "': " + why);
    };
    if (fs::exists(out_dir, ec)) {
      if (!fs::is_directory(out_dir, ec)) throw refuse_dir("it exists and is not a directory");
    } else {
      check_creatable_dir(fs::path(out_dir), refuse_dir);
    }
  }

  for (size_t i = 0; i < outputs.size(); ++i) {
    const OutputFile& out = outputs[i];
    const auto refuse = [&](const std::string& why) {
      return ValueError("Cannot write " + out.what() + " '" + out.path() + "': " + why);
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

    // A file written in place is written at its path; an atomic save writes
    // beside the file that the path's links lead to.
    std::string target = out.path();
    if (out.replaced_atomically()) {
      const std::optional<std::string> link_target = save_target(out.path());
      if (!link_target) throw refuse(errno_text(errno));
      target = *link_target;
    }
    const fs::path parent = directory_of(target);

    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::exists(status)) {
      if (fs::is_directory(status)) throw refuse("it is a directory");
      if (!fs::is_regular_file(status)) throw refuse("it exists and is not a regular file");
      // Opening without truncating changes nothing in the file.
      const int fd = ::open(out.path().c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) throw refuse("cannot open it for writing: " + errno_text(errno));
      ::close(fd);
      if (out.replaced_atomically()) try_create_temporary(target, refuse);
      continue;
    }

    if (fs::exists(parent, ec)) {
      if (!fs::is_directory(parent, ec)) throw refuse("'" + parent.string() + "' is not a directory");
      if (out.replaced_atomically())
        try_create_temporary(target, refuse);
      else
        try_create(out.path(), refuse);
      continue;
    }
    // A missing directory is fine only when it is the output directory, which
    // the run creates (with its parents) before writing; it was checked above.
    if (out_dir.empty() || resolved(parent) != resolved(out_dir))
      throw refuse("the directory '" + parent.string() + "' does not exist");
    const size_t name_max = NAME_MAX;
    const size_t target_name_size = fs::path(target).filename().string().size();
    if (target_name_size > name_max)
      throw refuse("the file name is longer than " + std::to_string(name_max) + " bytes");
    if (out.replaced_atomically() && target_name_size + kTemporarySuffixSize > name_max)
      throw refuse("the file name is longer than " + std::to_string(name_max - kTemporarySuffixSize) +
                   " bytes, too long for the temporary file of its save");
  }
}

// ---------------------------------------------------------------------------
// Text and CSV files.

void write_text_file(const std::string& path, const std::string& text, const std::string& what, bool append) {
  const auto message = [&] { return "Cannot write " + what + " '" + path + "': " + std::strerror(errno); };
  errno = 0;
  std::ofstream file(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  if (!file) throw FileNotFoundError(message());
  file << text;
  file.close();
  if (!file) throw std::runtime_error(message());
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
  std::lock_guard<std::mutex> lock(g_save_mutex);
  const auto fail = [&](const std::string& reason) {
    return std::runtime_error("Cannot save " + path + ": " + reason);
  };

  // Through a symbolic link the file it leads to is replaced; the link stays.
  const std::optional<std::string> target = save_target(path);
  if (!target) throw fail(errno_text(errno));

  // Write beside the file and rename over it, so the old file survives any
  // failure up to the rename. Temporaries are never swept: one that looks
  // left over may belong to a save still running in another process.
  TempFileGuard guard;
  std::string temp_path;
  const int fd = create_temporary(*target, temp_path);
  if (fd < 0) throw fail(errno_text(errno));
  guard.arm(temp_path);
  std::string failure;
  if (!write_all(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) failure = errno_text(errno);
  // mkstemp creates the file 0600; give it the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  if (::close(fd) != 0 && failure.empty()) failure = errno_text(errno);
  if (!failure.empty()) {
    ::unlink(temp_path.c_str());
    throw fail(failure);
  }
  if (::rename(temp_path.c_str(), target->c_str()) != 0) {
    const std::string reason = errno_text(errno);
    ::unlink(temp_path.c_str());
    throw fail(reason);
  }
  guard.disarm();
}

}  // namespace velkor
