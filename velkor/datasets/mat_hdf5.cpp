#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <new>
#include <sstream>
#include <vector>

#include "velkor/datasets/hdf5_protocol.h"
#include "velkor/datasets/mat_internal.h"
#include "velkor/utils/errors.h"

// v7.3 .mat files: HDF5 with MATLAB's attributes. HDF5 parses a file's
// headers, B-trees and heaps before anything can be checked, and a hostile
// file crashes it, hangs it or makes it allocate without end; so HDF5 runs
// in a process of its own, velkor_hdf5_reader (hdf5_reader.cpp), confined
// and limited, started next to this program's executable. It lists the
// variables as matio 1.5 describes them and says where a variable's stored
// bytes lie; this side believes nothing it says unchecked (every shape,
// class and byte count against its listing), reads the stored bytes itself
// from the file it opened, inflates each chunk with its own inflating (into
// exactly the chunk's size, the stream ending where its data ends, its
// checksum checked), and converts each value to its class, refusing one the
// class cannot hold. A reader that crashes, hits a limit, is killed, stops
// answering or answers nonsense ends the read with one line naming the file
// and what ended it.

namespace velkor {
namespace detail {

namespace {

using namespace hdf5_protocol;

Hdf5ReaderHooks reader_hooks;
std::atomic<bool> filter_warning_given{false};

std::string could_not_read(const std::string& path) { return "scene file '" + path + "' could not be read: "; }

// The file is what HDF5 could not read; `cause`, when given, says which of
// the reader's limits fired on it.
std::string damaged_text(const std::string& path, const std::string& cause = "") {
  return could_not_read(path) + "its HDF5 structure is damaged" + (cause.empty() ? "" : ": " + cause);
}

// The path /proc/self/exe names, whole however long; "" when it cannot be read.
std::string own_executable() {
  std::vector<char> buffer(PATH_MAX);
  while (true) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return "";
    if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
    if (buffer.size() >= (size_t{1} << 20)) return "";
    buffer.resize(buffer.size() * 2);
  }
}

// The reader program to start for `scene`: the tests' stand-in, else the
// one beside the running executable; an absolute path either way.
std::string reader_program(const std::string& scene) {
  const std::string& chosen = reader_hooks.program;
  if (chosen.empty()) return hdf5_reader_beside(own_executable(), scene);
  if (chosen[0] != '/') {
    throw FileNotFoundError(could_not_read(scene) + "its HDF5 reader '" + chosen + "' is not an absolute path");
  }
  return chosen;
}

// Why a process could not be started, in the words of the limit that
// stopped it where one did.
std::string start_problem(int error) {
  switch (error) {
    case EMFILE: return "the open-file limit (ulimit -n) is reached";
    case ENFILE: return "the system's limit on open files is reached";
    case EAGAIN: return "the process limit (ulimit -u) is reached";
    case ENOMEM: return "there is not enough memory to start it";
    default: return std::strerror(error);
  }
}

// "0.3 s", "22 s".
std::string seconds_text(std::chrono::milliseconds time) {
  const int64_t ms = time.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

std::string signal_name(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

// Signals the reader ends by on its own: a crash, an abort, a call its
// filter forbids, its file size limit (its CPU limit is told apart).
bool is_crash(int signal) {
  for (int crash : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP, SIGXFSZ}) {
    if (signal == crash) return true;
  }
  return false;
}

// What /proc says of a process: whether it sleeps (neither runnable nor
// stopped), the CPU time it has used, in clock ticks, and the reads it has
// made (0 where the system does not count them).
struct Activity {
  bool known = false;
  bool asleep = false;
  uint64_t cpu_ticks = 0;
  uint64_t reads = 0;

  bool progressed_since(const Activity& before) const {
    return cpu_ticks != before.cpu_ticks || reads != before.reads;
  }
};

Activity activity_of(pid_t pid) {
  Activity activity;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return activity;
  // After the name (which may hold anything, parentheses included): the
  // state, ten fields, then user and system time.
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return activity;
  std::istringstream fields(line.substr(name_end + 1));
  char state = 0;
  std::string skipped;
  uint64_t user = 0, system = 0;
  fields >> state;
  for (int i = 0; i < 10; ++i) fields >> skipped;
  if (!(fields >> user >> system)) return activity;
  activity.known = true;
  activity.asleep = state == 'S' || state == 'D';
  activity.cpu_ticks = user + system;
  // A reader waiting on a slow disk makes progress with each read it completes.
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") activity.reads = value;
  }
  return activity;
}

// A reader process and the channel to it. Started, it readies HDF5 and waits
// for its file. Given one, its CPU time is limited to three seconds plus one
// per MiB of the file (listing a file of many small variables or cell
// elements, the most a file's bytes can ask, takes about a tenth of that),
// its address space to 1 GiB plus the file's size (HDF5's caches stay below
// 64 MiB). It runs in a process group of its own, so that the terminal's
// Ctrl-C and Ctrl-Z reach the program only; it ends with the program.
//
// A reader at work ends at its CPU limit; one that sleeps without answering
// or progressing (blocked) is ended after three times that CPU time plus ten
// seconds of it.
// Time it is stopped, runnable but waiting for a processor, or this process
// is stopped (a paused job) does not count. An ended process is reaped at
// once, and the read ends in one line naming what ended it.
class ReaderProcess {
 public:
  explicit ReaderProcess(const std::string& program) { start(program); }
  ~ReaderProcess() { stop(); }
  ReaderProcess(const ReaderProcess&) = delete;
  ReaderProcess& operator=(const ReaderProcess&) = delete;

  // What kept the process from starting (an errno value); 0 when it started.
  int start_error() const { return start_error_; }

  // Hands the process `file`; false when the process has ended meanwhile.
  bool assign(const InputFile& file) {
    path_ = file.path();
    end_message_ = damaged_text(path_);
    cpu_seconds_ = 3 + file.size() / (1 << 20);
    address_space_ = (uint64_t{1} << 30) + file.size();
    wait_limit_ = reader_hooks.wait_limit.count() > 0 ? reader_hooks.wait_limit
                                                      : std::chrono::seconds(10 + 3 * cpu_seconds_);
    const std::string bytes = MessageWriter(static_cast<uint8_t>(Request::Assign))
                                  .u64(cpu_seconds_)
                                  .u64(address_space_)
                                  .u8(reader_hooks.without_filter ? 0 : 1)
                                  .framed();
    // The descriptor travels with the request's first byte.
    int descriptor = file.fd();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    cmsghdr* descriptors = CMSG_FIRSTHDR(&header);
    descriptors->cmsg_level = SOL_SOCKET;
    descriptors->cmsg_type = SCM_RIGHTS;
    descriptors->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(descriptors), &descriptor, sizeof(int));
    ssize_t sent = 0;
    do {
      sent = ::sendmsg(channel_, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(bytes.size())) return false;
    if (reader_hooks.started) reader_hooks.started(static_cast<int>(pid_));
    return true;
  }

  void send(const MessageWriter& message) {
    if (stopped_) throw_end();
    const std::string bytes = message.framed();
    size_t sent = 0;
    while (sent < bytes.size()) {
      // Never SIGPIPE: a reader that is gone is reported as such.
      const ssize_t n = ::send(channel_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fail();  // it reads no requests
      if (n <= 0) ended();
      sent += static_cast<size_t>(n);
    }
  }

  // The next message: its kind (the first byte) and fields.
  std::string receive() {
    if (stopped_) throw_end();
    uint32_t size = 0;
    take(&size, 4);
    if (size == 0 || size > kMaxMessageBytes) fail();
    std::string message(size, '\0');
    take(message.data(), size);
    return message;
  }

  // Ends the process and the read: its answer is nonsense, so the file is
  // what HDF5 could not read.
  [[noreturn]] void fail() { end(damaged_text(path_), true); }

  // The process has ended by itself (its channel closed): reaps it and ends
  // the read, naming what ended it.
  [[noreturn]] void ended() {
    if (stopped_) throw_end();
    ::close(channel_);
    channel_ = -1;
    // It closed its channel as it ended: it is gone, or nearly.
    int status = 0;
    rusage usage{};
    pid_t reaped = 0;
    for (int tries = 0; tries < 2000; ++tries) {
      reaped = ::wait4(pid_, &status, WNOHANG, &usage);
      if (reaped != 0 && !(reaped < 0 && errno == EINTR)) break;
      ::usleep(1000);
    }
    if (reaped == 0) fail();  // it runs on without its channel
    pid_ = -1;
    if (reaped < 0) fail();  // reaped elsewhere: how it ended is unknown
    if (WIFSIGNALED(status)) {
      const int signal = WTERMSIG(status);
      const uint64_t cpu_seconds = static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec);
      // Past its soft CPU limit a process gets SIGXCPU, past the hard one SIGKILL.
      if (signal == SIGXCPU || (signal == SIGKILL && cpu_seconds >= cpu_seconds_)) {
        end(damaged_text(path_, "its reader used up its CPU time limit of " + std::to_string(cpu_seconds_) + " s"),
            true);
      }
      if (is_crash(signal)) fail();
      std::string message = could_not_read(path_) + "its HDF5 reader was ended from outside by " + signal_name(signal);
      if (signal == SIGKILL) message += " (the system's out-of-memory killer sends SIGKILL)";
      end(message, false);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitOutOfMemory) {
      end(damaged_text(path_, "its reader ran out of its memory limit of " +
                                  std::to_string((address_space_ + (1 << 20) - 1) >> 20) + " MiB"),
          true);
    }
    fail();  // an end without its answer
  }

  bool stopped() const { return stopped_; }

 private:
  void start(const std::string& program) {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
      start_error_ = errno;
      stopped_ = true;
      return;
    }
    channel_ = sockets[0];
    owner_ = ::getpid();
    char* arguments[] = {const_cast<char*>(program.c_str()), nullptr};
    char* no_environment[] = {nullptr};
    // The channel, and /dev/null as its standard streams (each closed
    // first, so that opening it takes no descriptor more than this process
    // holds); every signal at its default and none blocked; a process group
    // of its own.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, sockets[1], kChannelFd);
    for (int stream = 0; stream < 3; ++stream) {
      posix_spawn_file_actions_addclose(&actions, stream);
      posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    // posix_spawn, not posix_spawnp: the program's path is absolute, never looked up.
    const int status = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, arguments, no_environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(sockets[1]);
    if (status != 0) {
      pid_ = -1;
      start_error_ = status;
      stop();
    }
  }

  // Exactly `n` bytes from the channel.
  void take(void* out, size_t n) {
    char* next = static_cast<char*>(out);
    while (n > 0) {
      if (buffered_ == used_) {
        wait_for_answer();
        const ssize_t got = ::recv(channel_, buffer_, sizeof(buffer_), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) ended();
        buffered_ = static_cast<size_t>(got);
        used_ = 0;
      }
      const size_t now = std::min(n, buffered_ - used_);
      std::memcpy(next, buffer_ + used_, now);
      used_ += now;
      next += now;
      n -= now;
    }
  }

  // Until the channel has bytes or has closed. Waiting counts against the
  // reader only while it sleeps and makes no progress (neither CPU time nor
  // a read of the file), and a slice of waiting counts at most as long as
  // asked: one that took longer had this process stopped. Where /proc is
  // not there, all waiting counts.
  void wait_for_answer() {
    using std::chrono::milliseconds;
    const milliseconds slice = std::clamp(wait_limit_ / 8, milliseconds(5), milliseconds(1000));
    milliseconds idle{0};
    Activity before = activity_of(pid_);
    while (true) {
      const milliseconds asked = std::min(slice, wait_limit_ - idle);
      const auto start = std::chrono::steady_clock::now();
      pollfd ready{channel_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(asked.count()));
      if (polled > 0) return;
      if (polled < 0 && errno != EINTR) fail();
      const milliseconds took =
          std::min(asked, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start));
      const Activity now = activity_of(pid_);
      if (!now.known || (now.asleep && !now.progressed_since(before))) idle += took;
      before = now;
      if (idle >= wait_limit_) {
        end(could_not_read(path_) + "its HDF5 reader gave no answer and made no progress for " +
                seconds_text(wait_limit_),
            false);
      }
    }
  }

  // Ends the process, reaped, and the read with `message`; every later
  // use of this reader ends in it again.
  [[noreturn]] void end(const std::string& message, bool damage) {
    stop();
    end_message_ = message;
    end_is_damage_ = damage;
    throw_end();
  }

  [[noreturn]] void throw_end() const {
    if (end_is_damage_) throw ValueError(end_message_);
    throw std::runtime_error(end_message_);
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (channel_ >= 0) ::close(channel_);
    channel_ = -1;
    // A process forked from this one leaves the reader to this one.
    if (pid_ > 0 && owner_ == ::getpid()) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  std::string path_;
  pid_t pid_ = -1;
  pid_t owner_ = 0;  // the process that started it
  int channel_ = -1;
  int start_error_ = 0;
  bool stopped_ = false;
  uint64_t cpu_seconds_ = 0;
  uint64_t address_space_ = 0;
  std::chrono::milliseconds wait_limit_{10000};
  std::string end_message_;
  bool end_is_damage_ = true;
  char buffer_[1 << 16];
  size_t buffered_ = 0, used_ = 0;
};

// A reader started ahead, its HDF5 readying itself while the program goes
// on: a scene is two files opened one after the other, and starting a
// reader costs more than listing either. A reader started for a file starts
// one spare beside it, which the next file takes; one that cannot start
// (a limit reached) is done without. The spare is this process's own (a
// process forked from this one leaves it to its parent), and it ends with
// the program.
std::mutex spare_mutex;
ReaderProcess* spare = nullptr;
pid_t spare_owner = 0;

// A reader for `file`: the spare, else a new one and a spare beside it.
std::unique_ptr<ReaderProcess> reader_for(const InputFile& file) {
  std::unique_ptr<ReaderProcess> reader;
  {
    const std::lock_guard<std::mutex> lock(spare_mutex);
    if (spare != nullptr && spare_owner == ::getpid()) reader.reset(spare);
    spare = nullptr;
  }
  // A spare that has ended meanwhile (killed, out of memory) is reaped and replaced.
  if (reader && reader->assign(file)) return reader;
  reader.reset();
  const std::string program = reader_program(file.path());
  reader = std::make_unique<ReaderProcess>(program);
  if (reader->start_error() != 0) {
    throw FileNotFoundError(could_not_read(file.path()) + "its HDF5 reader '" + program +
                            "' cannot be started: " + start_problem(reader->start_error()));
  }
  if (!reader->assign(file)) reader->ended();
  std::unique_ptr<ReaderProcess> next = std::make_unique<ReaderProcess>(program);
  if (next->start_error() != 0) return reader;
  const std::lock_guard<std::mutex> lock(spare_mutex);
  if (spare == nullptr) {
    spare = next.release();
    spare_owner = ::getpid();
  }
  return reader;
}

// A variable as the reader listed it, dimensions as stored.
struct Hdf5Variable {
  std::string name;
  matio_classes class_type = MAT_C_EMPTY;
  bool is_logical = false;
  bool is_complex = false;
  std::vector<int64_t> shape;
  uint64_t elements = 0;
};

// ---------------------------------------------------------------------------
// Values: the stored bytes of a chunk (or of contiguous data, one chunk as
// large as the dataset) pass through its filters in turn, in pieces, into
// the variable's values.

// Takes a chunk's bytes in order, in pieces of any size.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void take(const unsigned char* bytes, size_t n) = 0;
};

// Where a variable's values go and how its stored numbers are converted.
struct ReadTarget {
  const std::string& path;
  ConvertedVariable variable;
  std::vector<uint64_t> dims;  // HDF5's order
  uint32_t stored_type = 0;    // MI_INT8 ...
  bool swap = false;
  uint32_t element_size = 0;  // stored
  uint32_t value_offset = 0;  // of the value (a complex element's real part) in an element
  uint32_t value_size = 0;
  unsigned char* out = nullptr;
  size_t out_size = 0;  // bytes per value in `out`
  bool as_stored = false;  // the values are stored as `out` holds them: copied as they are

  [[noreturn]] void refuse(const std::string& problem) const { layout_error(path, variable.name, problem); }
};

// Copies the part of one chunk that lies inside the dataset into the values,
// each number converted to the class. A chunk is rows along its last
// dimension of more than one element (MATLAB's chunks of a cube are one
// pixel deep: their rows run along the columns, each element a stride apart
// in the values); a row, or its end, outside the dataset is passed over.
// `scratch` holds what is converted before it is copied to its place.
class ChunkCopier : public ByteSink {
 public:
  ChunkCopier(const ReadTarget& target, const std::vector<uint64_t>& chunk, const std::vector<uint64_t>& origin,
              std::vector<unsigned char>& scratch)
      : target_(target), chunk_(chunk), origin_(origin), row_(chunk.size(), 0), strides_(chunk.size(), 1),
        converted_(scratch) {
    for (size_t axis = chunk.size() - 1; axis-- > 0;) strides_[axis] = strides_[axis + 1] * target.dims[axis + 1];
    row_axis_ = chunk.size() - 1;
    while (row_axis_ > 0 && chunk[row_axis_] == 1) --row_axis_;
    row_stride_ = strides_[row_axis_];
    start_row();
  }

  void take(const unsigned char* bytes, size_t n) override {
    const size_t element = target_.element_size;
    if (!partial_.empty()) {  // an element split between pieces
      const size_t now = std::min(n, element - partial_.size());
      partial_.insert(partial_.end(), bytes, bytes + now);
      bytes += now;
      n -= now;
      if (partial_.size() < element) return;
      take_elements(partial_.data(), 1);
      partial_.clear();
    }
    take_elements(bytes, n / element);
    partial_.assign(bytes + n / element * element, bytes + n);
  }

 private:
  void take_elements(const unsigned char* elements, uint64_t count) {
    const ReadTarget& t = target_;
    const unsigned char* values = elements;
    if (t.value_size != t.element_size) {  // complex: the real parts
      gathered_.resize(static_cast<size_t>(count) * t.value_size);
      for (uint64_t i = 0; i < count; ++i) {
        std::memcpy(gathered_.data() + i * t.value_size, elements + i * t.element_size + t.value_offset,
                    t.value_size);
      }
      values = gathered_.data();
    }
    // All at once, then each to its place; a value the class cannot hold is
    // converted where it lies, so that the refusal names its place (one in
    // a chunk's padding beyond the dataset's edge is passed over).
    const unsigned char* converted = values;
    if (!t.as_stored) {
      converted_.resize(static_cast<size_t>(count) * t.out_size);
      try {
        convert_to_class(t.variable, t.stored_type, values, converted_.data(), static_cast<size_t>(count), t.swap, 0);
      } catch (const ValueError&) {
        walk(count, [&](uint64_t index, uint64_t first, uint64_t n) {
          if (row_stride_ == 1) {
            convert_to_class(t.variable, t.stored_type, values + index * t.value_size, t.out + first * t.out_size,
                             static_cast<size_t>(n), t.swap, first);
            return;
          }
          for (uint64_t i = 0; i < n; ++i) {
            const uint64_t at = first + i * row_stride_;
            convert_to_class(t.variable, t.stored_type, values + (index + i) * t.value_size, t.out + at * t.out_size,
                             1, t.swap, at);
          }
        });
        return;
      }
      converted = converted_.data();
    }
    const size_t size = t.out_size;
    const uint64_t step = row_stride_ * size;
    walk(count, [&](uint64_t index, uint64_t first, uint64_t n) {
      unsigned char* to = t.out + first * size;
      const unsigned char* from = converted + index * size;
      if (row_stride_ == 1) {
        std::memcpy(to, from, static_cast<size_t>(n * size));
        return;
      }
      // Values a stride apart: copies of one value of a known size inline.
      for (uint64_t i = 0; i < n; ++i, to += step, from += size) {
        switch (size) {
          case 8: std::memcpy(to, from, 8); break;
          case 4: std::memcpy(to, from, 4); break;
          case 2: std::memcpy(to, from, 2); break;
          default: std::memcpy(to, from, size);
        }
      }
    });
  }

  // The next `count` elements of the chunk, row by row: `inside(index,
  // first, n)` for each run of `n` of them inside the dataset, `index`
  // counted from the first of them, `first` the index in the values.
  template <typename Run>
  void walk(uint64_t count, const Run& inside) {
    const uint64_t row_length = chunk_[row_axis_];
    uint64_t index = 0;
    while (count > 0) {
      const uint64_t now = std::min(count, row_length - in_row_);
      if (in_row_ < inside_) inside(index, destination_ + in_row_ * row_stride_, std::min(now, inside_ - in_row_));
      index += now;
      count -= now;
      in_row_ += now;
      if (in_row_ == row_length) next_row();
    }
  }

  void next_row() {
    // Most often the next row along the dimension before the rows': one step on.
    const size_t axis = row_axis_;
    if (axis > 0 && row_[axis - 1] + 1 < chunk_[axis - 1]) {
      ++row_[axis - 1];
      in_row_ = 0;
      if (inside_ == 0) return;  // outside, and stays so
      if (origin_[axis - 1] + row_[axis - 1] < target_.dims[axis - 1]) {
        destination_ += strides_[axis - 1];
      } else {
        inside_ = 0;
      }
      return;
    }
    for (size_t a = row_axis_; a-- > 0;) {
      if (++row_[a] < chunk_[a]) break;
      row_[a] = 0;
    }
    start_row();
  }

  // The current row's place in the values and the part of it inside the
  // dataset (the chunk's origin is inside, in the dimensions after the rows' too).
  void start_row() {
    in_row_ = 0;
    inside_ = 0;
    destination_ = 0;
    for (size_t axis = 0; axis < row_axis_; ++axis) {
      const uint64_t at = origin_[axis] + row_[axis];
      if (at >= target_.dims[axis]) return;
      destination_ += at * strides_[axis];
    }
    for (size_t axis = row_axis_; axis < chunk_.size(); ++axis) destination_ += origin_[axis] * strides_[axis];
    inside_ = std::min(chunk_[row_axis_], target_.dims[row_axis_] - origin_[row_axis_]);
  }

  const ReadTarget& target_;
  const std::vector<uint64_t>& chunk_;
  std::vector<uint64_t> origin_;
  std::vector<uint64_t> row_;      // the current row's place in the chunk (the rows' axis and after unused)
  std::vector<uint64_t> strides_;  // values per step along each axis
  size_t row_axis_ = 0;            // the axis the rows run along: the last of more than one element
  uint64_t row_stride_ = 1;        // values per step along it
  uint64_t in_row_ = 0;            // elements of the current row taken
  uint64_t inside_ = 0;            // elements of the current row inside the dataset
  uint64_t destination_ = 0;       // index in the values of the current row's first element
  std::vector<unsigned char>& converted_;
  std::vector<unsigned char> partial_;
  std::vector<unsigned char> gathered_;
};

// Counts what passes: a stage must hand on exactly a chunk's bytes.
class CountingSink : public ByteSink {
 public:
  explicit CountingSink(ByteSink& next) : next_(next) {}
  void take(const unsigned char* bytes, size_t n) override {
    count += n;
    next_.take(bytes, n);
  }
  uint64_t count = 0;

 private:
  ByteSink& next_;
};

// Undoes byte shuffling: HDF5 stores the first bytes of every element, then
// the second bytes, and so on. The whole chunk is gathered first.
class Unshuffler : public ByteSink {
 public:
  Unshuffler(std::vector<unsigned char>& buffer, size_t element_size, ByteSink& next)
      : buffer_(buffer), element_size_(element_size), next_(next) {
    buffer_.clear();
  }
  void take(const unsigned char* bytes, size_t n) override { buffer_.insert(buffer_.end(), bytes, bytes + n); }
  void finish() {
    const size_t elements = buffer_.size() / element_size_;
    constexpr size_t kPiece = 4096;  // elements at a time
    // No more than the chunk holds: a file may have chunks of a few elements.
    std::vector<unsigned char> piece(std::min(kPiece, elements) * element_size_);
    for (size_t first = 0; first < elements; first += kPiece) {
      const size_t count = std::min(kPiece, elements - first);
      for (size_t i = 0; i < count; ++i) {
        for (size_t byte = 0; byte < element_size_; ++byte) {
          piece[i * element_size_ + byte] = buffer_[byte * elements + first + i];
        }
      }
      next_.take(piece.data(), count * element_size_);
    }
  }

 private:
  std::vector<unsigned char>& buffer_;
  size_t element_size_;
  ByteSink& next_;
};

// Inflates one chunk's zlib stream into exactly `expected` bytes: the stream
// must end where the stored bytes end and its checksum must hold; inflating
// stops as soon as it passes the chunk's size.
class ChunkInflater : public ByteSink {
 public:
  ChunkInflater(const ReadTarget& target, z_stream& stream, std::vector<unsigned char>& window, uint64_t stored,
                uint64_t expected, ByteSink& next)
      : target_(target), stream_(stream), window_(window), stored_(stored), expected_(expected), next_(next) {
    if (inflateReset(&stream_) != Z_OK) throw std::bad_alloc();
  }

  void take(const unsigned char* bytes, size_t n) override {
    stream_.next_in = const_cast<unsigned char*>(bytes);
    stream_.avail_in = static_cast<uInt>(n);
    while (stream_.avail_in > 0) {
      if (ended_) {
        target_.refuse("is corrupt: " + std::to_string(stored_ - stream_.total_in) +
                       " bytes follow the end of its compressed data");
      }
      stream_.next_out = window_.data();
      stream_.avail_out = static_cast<uInt>(window_.size());
      const int status = inflate(&stream_, Z_NO_FLUSH);
      const size_t produced = window_.size() - stream_.avail_out;
      if (status == Z_MEM_ERROR) throw std::bad_alloc();
      if (status == Z_DATA_ERROR && stream_.msg != nullptr && std::strcmp(stream_.msg, "incorrect data check") == 0) {
        target_.refuse("is corrupt: its compressed data fails its checksum");
      }
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        target_.refuse("is corrupt: its compressed data is damaged");
      }
      if (produced > expected_ - produced_) {
        target_.refuse("is corrupt: its compressed data holds more than its chunk's " + std::to_string(expected_) +
                       " bytes");
      }
      produced_ += produced;
      next_.take(window_.data(), produced);
      if (status == Z_STREAM_END) ended_ = true;
      if (status == Z_BUF_ERROR && produced == 0) break;
    }
  }

  void finish() {
    if (!ended_) target_.refuse("is corrupt: its compressed data ends before its stream does");
    if (produced_ < expected_) {
      target_.refuse("is corrupt: its compressed data holds less than its chunk's " + std::to_string(expected_) +
                     " bytes");
    }
  }

 private:
  const ReadTarget& target_;
  z_stream& stream_;
  std::vector<unsigned char>& window_;
  uint64_t stored_;
  uint64_t expected_;
  ByteSink& next_;
  uint64_t produced_ = 0;
  bool ended_ = false;
};

// HDF5's Fletcher-32 checksum of `n` bytes (16-bit words, most significant
// byte first; an odd last byte as the high half of a word).
uint32_t fletcher32(const unsigned char* data, size_t n) {
  uint32_t sum1 = 0, sum2 = 0;
  size_t words = n / 2;
  while (words > 0) {
    size_t block = std::min<size_t>(words, 360);
    words -= block;
    for (; block > 0; --block, data += 2) {
      sum1 += (static_cast<uint32_t>(data[0]) << 8) | data[1];
      sum2 += sum1;
    }
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
  }
  if (n % 2 != 0) {
    sum1 += static_cast<uint32_t>(*data) << 8;
    sum2 += sum1;
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
  }
  sum1 = (sum1 & 0xffff) + (sum1 >> 16);
  sum2 = (sum2 & 0xffff) + (sum2 >> 16);
  return (sum2 << 16) | sum1;
}

// Chunks one element deep in their last dimension (MATLAB's chunks of a
// cube are one pixel deep) put each element a row of the values away from
// the next: copied one by one, the values' memory is written a few bytes to
// a page. So consecutive chunks along that dimension are gathered first,
// each element beside the same element of the chunks before it, and copied
// as one chunk as deep as the group: in runs. This takes the elements of
// member `member` of a group of `group`.
class ChunkGatherer : public ByteSink {
 public:
  ChunkGatherer(std::vector<unsigned char>& gathered, size_t element_size, uint64_t group, uint64_t member)
      : gathered_(gathered), element_size_(element_size), step_(group * element_size),
        next_(member * element_size) {}

  void take(const unsigned char* bytes, size_t n) override {
    const size_t size = element_size_;
    while (n > 0) {
      if (in_element_ == 0 && n >= size) {
        // Whole elements, each to its place.
        size_t count = n / size;
        n -= count * size;
        unsigned char* to = gathered_.data() + next_;
        next_ += count * step_;
        for (; count > 0; --count, to += step_, bytes += size) {
          switch (size) {
            case 8: std::memcpy(to, bytes, 8); break;
            case 4: std::memcpy(to, bytes, 4); break;
            case 2: std::memcpy(to, bytes, 2); break;
            default: std::memcpy(to, bytes, size);
          }
        }
        continue;
      }
      // An element split between pieces: byte by byte.
      gathered_[next_ + in_element_] = *bytes++;
      --n;
      if (++in_element_ == size) {
        in_element_ = 0;
        next_ += step_;
      }
    }
  }

 private:
  std::vector<unsigned char>& gathered_;
  size_t element_size_;
  uint64_t step_;        // bytes from an element to the chunk's next in the gathered group
  uint64_t next_;        // where the next element goes
  size_t in_element_ = 0;  // bytes of it taken
};

// The stored bytes of a variable's chunks read from the file and passed
// through their filters, with the buffers every chunk reuses.
class ChunkReader {
 public:
  ChunkReader(const InputFile& file, const ReadTarget& target, const Layout& layout)
      : file_(file), target_(target), layout_(layout), input_(1 << 18), window_(1 << 18) {
    if (inflateInit(&stream_) != Z_OK) throw std::bad_alloc();
    // Groups of chunks one element deep of at most 256 KiB, 64 chunks.
    if (layout.storage == Storage::Chunked && layout.chunk.back() == 1) {
      uint64_t chunk_bytes = layout.element_size;
      for (uint64_t c : layout.chunk) chunk_bytes *= c;  // bounded by the grid's check
      group_most_ = std::min<uint64_t>(64, (uint64_t{1} << 18) / chunk_bytes);
    }
  }
  ~ChunkReader() { inflateEnd(&stream_); }
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // The chunk stored as `record` whose first element is at `origin`.
  void read(const ChunkRecord& record, const std::vector<uint64_t>& origin) {
    const std::vector<Filter>& filters = layout_.filters;
    const uint32_t every_filter = filters.size() < 32 ? (uint32_t{1} << filters.size()) - 1 : UINT32_MAX;
    if ((record.filter_mask & ~every_filter) != 0) target_.refuse("has a damaged chunk index");
    uint64_t chunk_bytes = layout_.element_size;
    for (uint64_t c : layout_.chunk) chunk_bytes *= c;  // bounded by the grid's check
    // A chunk over the dataset's edge that the layout keeps unfiltered is
    // stored as it is; its mask may say so (no filter applied, or every one
    // skipped) and nothing else.
    if ((layout_.chunk_options & kChunkUnfilteredEdges) != 0 && !filters.empty() &&
        partial_edge_chunk(layout_.dims, layout_.chunk, origin)) {
      if (record.filter_mask != 0 && record.filter_mask != every_filter) target_.refuse("has a damaged chunk index");
      read_stored(record, chunk_bytes, origin, false, false, false);
      return;
    }
    bool deflated = false, shuffled = false, summed = false;
    for (size_t i = 0; i < filters.size(); ++i) {
      if ((record.filter_mask >> i) & 1u) continue;  // skipped for this chunk when it was written
      deflated = deflated || filters[i].id == kFilterDeflate;
      shuffled = shuffled || filters[i].id == kFilterShuffle;
      summed = summed || filters[i].id == kFilterFletcher32;
    }
    read_stored(record, chunk_bytes, origin, deflated, shuffled, summed);
  }

  // Contiguous data: the dataset as one chunk, never filtered. Stored as
  // the values are held, it is read straight into them.
  void read_contiguous() {
    if (target_.as_stored) {
      read_file(layout_.address, target_.out, static_cast<size_t>(layout_.stored_bytes));
      return;
    }
    ChunkRecord record;
    record.address = layout_.address;
    record.stored_bytes = layout_.stored_bytes;
    read_stored(record, layout_.stored_bytes, std::vector<uint64_t>(layout_.dims.size(), 0), false, false, false);
  }

 private:
  void read_stored(const ChunkRecord& record, uint64_t chunk_bytes, const std::vector<uint64_t>& origin,
                   bool deflated, bool shuffled, bool summed) {
    const uint64_t checksum_bytes = summed ? 4 : 0;
    // What a chunk of this size can take: zlib's bound on its stream.
    const uint64_t most = deflated ? compressBound(static_cast<uLong>(chunk_bytes)) + checksum_bytes
                                   : chunk_bytes + checksum_bytes;
    if (record.stored_bytes > most || (!deflated && record.stored_bytes != most)) {
      target_.refuse("is corrupt: a chunk of it stores " + std::to_string(record.stored_bytes) + " bytes of the " +
                     std::to_string(chunk_bytes + checksum_bytes) + " its size calls for");
    }
    if (record.address > file_.size() || record.stored_bytes > file_.size() - record.address) {
      target_.refuse("is cut short: the file ends inside its data");
    }
    const std::vector<uint64_t>& chunk = layout_.storage == Storage::Chunked ? layout_.chunk : layout_.dims;
    // A group starts with the chunk where the last dimension allows one.
    const bool grouped = group_most_ > 1 && layout_.storage == Storage::Chunked;
    if (grouped && group_members_ == 0) {
      group_origin_ = origin;
      group_size_ = std::min(group_most_, layout_.dims.back() - origin.back());
      gathered_.resize(static_cast<size_t>(group_size_ * chunk_bytes));
    }
    ChunkCopier copier(target_, chunk, origin, converted_);
    ChunkGatherer gatherer(gathered_, layout_.element_size, group_size_, group_members_);
    ByteSink& unfiltered_sink = grouped ? static_cast<ByteSink&>(gatherer) : copier;
    Unshuffler unshuffler(whole_, layout_.element_size, unfiltered_sink);
    ByteSink& unfiltered = shuffled ? static_cast<ByteSink&>(unshuffler) : unfiltered_sink;
    CountingSink counted(unfiltered);
    const uint64_t data_bytes = record.stored_bytes - checksum_bytes;
    if (deflated) {
      ChunkInflater inflater(target_, stream_, window_, data_bytes, chunk_bytes, counted);
      pass_stored(record, data_bytes, summed, inflater);
      inflater.finish();
    } else {
      pass_stored(record, data_bytes, summed, counted);
    }
    if (counted.count != chunk_bytes) target_.refuse("is corrupt: its data cannot be read");
    if (shuffled) unshuffler.finish();
    if (grouped && ++group_members_ == group_size_) {
      // The group's chunks as one chunk as deep as the group.
      group_chunk_ = layout_.chunk;
      group_chunk_.back() = group_size_;
      ChunkCopier group_copier(target_, group_chunk_, group_origin_, converted_);
      group_copier.take(gathered_.data(), gathered_.size());
      group_members_ = 0;
    }
  }

  // The stored bytes from the file, in pieces; a checksummed chunk is read
  // whole and checked first.
  void pass_stored(const ChunkRecord& record, uint64_t data_bytes, bool summed, ByteSink& next) {
    if (summed) {
      summed_.resize(static_cast<size_t>(record.stored_bytes));
      read_file(record.address, summed_.data(), summed_.size());
      uint32_t stored_sum = 0;
      for (int i = 3; i >= 0; --i) stored_sum = (stored_sum << 8) | summed_[data_bytes + static_cast<size_t>(i)];
      const uint32_t sum = fletcher32(summed_.data(), static_cast<size_t>(data_bytes));
      // Writers before HDF5 1.6.3 stored it with each 16-bit half byte-swapped.
      const uint32_t swapped = ((sum & 0x00ff00ffu) << 8) | ((sum >> 8) & 0x00ff00ffu);
      if (stored_sum != sum && stored_sum != swapped) target_.refuse("is corrupt: a chunk of it fails its checksum");
      for (uint64_t done = 0; done < data_bytes; done += input_.size()) {
        next.take(summed_.data() + done, static_cast<size_t>(std::min<uint64_t>(input_.size(), data_bytes - done)));
      }
      return;
    }
    for (uint64_t done = 0; done < data_bytes;) {
      const size_t now = static_cast<size_t>(std::min<uint64_t>(input_.size(), data_bytes - done));
      read_file(record.address + done, input_.data(), now);
      next.take(input_.data(), now);
      done += now;
    }
  }

  void read_file(uint64_t offset, unsigned char* out, size_t n) {
    if (!file_.read_at(offset, out, n)) target_.refuse("is cut short: the file ends inside its data");
  }

  const InputFile& file_;
  const ReadTarget& target_;
  const Layout& layout_;
  z_stream stream_{};
  std::vector<unsigned char> input_, window_, summed_, whole_, converted_;
  // Chunks one element deep gathered in groups (ChunkGatherer).
  uint64_t group_most_ = 0;     // chunks a group may take; none below 2
  uint64_t group_size_ = 0;     // chunks the current group takes
  uint64_t group_members_ = 0;  // chunks it has taken
  std::vector<uint64_t> group_origin_, group_chunk_;
  std::vector<unsigned char> gathered_;
};

// The v5 code of a stored number type.
uint32_t stored_type_code(const Layout& layout) {
  if (layout.is_float) return layout.number_size == 4 ? MI_SINGLE : layout.number_size == 8 ? MI_DOUBLE : 0;
  switch (layout.number_size) {
    case 1: return layout.is_signed ? MI_INT8 : MI_UINT8;
    case 2: return layout.is_signed ? MI_INT16 : MI_UINT16;
    case 4: return layout.is_signed ? MI_INT32 : MI_UINT32;
    case 8: return layout.is_signed ? MI_INT64 : MI_UINT64;
    default: return 0;
  }
}

Answer kind_of(const std::string& message) { return static_cast<Answer>(static_cast<uint8_t>(message[0])); }

class Hdf5Reader : public MatReader {
 public:
  explicit Hdf5Reader(InputFile file);
  torch::Tensor read_values(size_t index) override;

 private:
  // The next message, which must be of one of the kinds `expected`; a
  // refusal is thrown in the file's words, anything else ends the reader.
  std::string answer(std::initializer_list<Answer> expected);
  // After a refusal of this side's own, the rest of the reader's answer.
  void skip_answer();
  void read_chunks(const ReadTarget& target, const Layout& layout);

  InputFile file_;
  std::unique_ptr<ReaderProcess> process_;
  std::vector<Hdf5Variable> listed_;  // per variable, as the reader listed it
  bool answering_ = false;            // a Read request's answer has not ended yet
};

std::string Hdf5Reader::answer(std::initializer_list<Answer> expected) {
  std::string message = process_->receive();
  const std::string& path = file_.path();
  const Answer kind = kind_of(message);
  if (kind == Answer::Done || kind == Answer::Refused) answering_ = false;
  if (std::find(expected.begin(), expected.end(), kind) != expected.end()) return message;
  if (kind != Answer::Refused) process_->fail();
  MessageReader in(message);
  RefusalKind refusal = RefusalKind::File;
  std::string name, problem;
  try {
    in.u8();
    refusal = static_cast<RefusalKind>(in.u8());
    name = in.text();
    problem = in.text();
    in.end();
  } catch (const ProtocolError&) {
    process_->fail();
  }
  // One line of the reader's words: printable, short, and there.
  const bool worded = !problem.empty() && problem.size() <= 4096 && printable(problem) == problem;
  switch (refusal) {
    case RefusalKind::NotMatFile: throw ValueError("'" + path + "' is not a readable MATLAB .mat file");
    case RefusalKind::File:
      if (worded) file_error(path, problem);
      break;
    case RefusalKind::Variable:
      if (worded) layout_error(path, name, problem);
      break;
    case RefusalKind::Unreadable: unreadable_variable(name, path);
  }
  process_->fail();
}

Hdf5Reader::Hdf5Reader(InputFile file) : file_(std::move(file)) {
  process_ = reader_for(file_);
  try {
    const std::string started_message = answer({Answer::Started});
    MessageReader started(started_message);
    started.u8();
    const bool filtered = started.flag();
    started.end();
    if (!filtered && !filter_warning_given.exchange(true)) {
      std::cout.flush();
      std::cerr << "Warning: this system refuses the system-call filter of the HDF5 reader; it reads v7.3 files in "
                   "a process of its own, under its limits, without it\n";
    }
    while (true) {
      const std::string message = answer({Answer::Variable, Answer::Listed});
      if (kind_of(message) == Answer::Listed) break;
      MessageReader in(message);
      in.u8();
      Hdf5Variable variable;
      variable.name = in.text();
      const uint32_t class_code = in.u32();
      variable.is_logical = in.flag();
      variable.is_complex = in.flag();
      const uint32_t rank = in.u32();
      if (class_code > MAT_C_OPAQUE || rank > kMaxRank) process_->fail();
      variable.class_type = static_cast<matio_classes>(class_code);
      variable.elements = 1;
      uint64_t largest_stride = 1;
      for (uint32_t i = 0; i < rank; ++i) {
        const uint64_t d = in.u64();
        if (!add_dimension(d, variable.elements, largest_stride)) process_->fail();
        variable.shape.push_back(static_cast<int64_t>(d));
      }
      in.end();
      // Each variable takes bytes of the file.
      if (listed_.size() >= file_.size()) process_->fail();
      variables.push_back(listed_variable(variable.name, variable.class_type, variable.is_logical, variable.shape,
                                          variable.is_complex));
      listed_.push_back(std::move(variable));
    }
    if (reader_hooks.probe) {
      // For tests: a call the confinement forbids; the reader does not survive it.
      process_->send(MessageWriter(static_cast<uint8_t>(Request::Probe))
                         .u32(static_cast<uint32_t>(std::max(reader_hooks.probe_target, 0))));
      answer({Answer::Done});
    }
  } catch (const ProtocolError&) {
    process_->fail();
  }
}

void Hdf5Reader::skip_answer() {
  while (answering_ && !process_->stopped()) {
    const Answer kind = kind_of(process_->receive());
    if (kind == Answer::Done || kind == Answer::Refused) answering_ = false;
  }
}

torch::Tensor Hdf5Reader::read_values(size_t index) {
  const Hdf5Variable& variable = listed_.at(index);
  const std::string& path = file_.path();
  const torch::ScalarType dtype = numeric_dtype(variable.class_type, variable.name);
  // Without dimensions there is nothing to read: matio counts no element.
  if (variable.shape.empty()) unreadable_variable(variable.name, path);
  if (variable.elements == 0) {
    torch::Tensor empty = torch::empty(variable.shape, dtype);
    return variable.is_logical ? empty.to(torch::kBool) : empty;
  }
  process_->send(MessageWriter(static_cast<uint8_t>(Request::Read)).u32(static_cast<uint32_t>(index)));
  answering_ = true;
  Layout layout;
  try {
    const std::string message = answer({Answer::Layout});
    MessageReader in(message);
    in.u8();
    layout = read_layout(in);
  } catch (const ProtocolError&) {
    process_->fail();
  }

  // The layout must describe the variable listed: its dimensions, a number
  // type, and exactly its elements' bytes.
  const std::vector<int64_t> reversed(variable.shape.rbegin(), variable.shape.rend());
  const uint32_t stored_type = stored_type_code(layout);
  bool agrees = layout.dims.size() == reversed.size() && stored_type != 0 &&
                layout.element_size >= layout.number_size &&
                layout.value_offset <= layout.element_size - layout.number_size &&
                (variable.is_complex || (layout.element_size == layout.number_size && layout.value_offset == 0));
  for (size_t i = 0; agrees && i < reversed.size(); ++i) agrees = layout.dims[i] == static_cast<uint64_t>(reversed[i]);
  uint64_t stored_bytes = 0;
  agrees = agrees && multiply(variable.elements, layout.element_size, stored_bytes);
  if (agrees && layout.storage == Storage::Chunked) {
    // Checked on that side too; a chunk layout it should have refused is nonsense.
    bool deflated = false;
    for (const Filter& filter : layout.filters) {
      deflated = deflated || filter.id == kFilterDeflate;
      if (filter.id == kFilterShuffle && filter.element_size != layout.element_size) agrees = false;
    }
    agrees = agrees && (layout.chunk_options & ~kChunkUnfilteredEdges) == 0 &&
             chunk_grid_problem(layout.dims, layout.chunk, layout.element_size).empty() &&
             pipeline_problem(layout.filters).empty() &&
             stored_bytes <= (deflated ? most_inflated_bytes(file_.size()) : file_.size());
  } else if (agrees) {
    // Contiguous data lies inside the file: that side checked it too.
    agrees = layout.stored_bytes == stored_bytes &&
             (layout.storage == Storage::Compact
                  ? stored_bytes <= 65536
                  : layout.address <= file_.size() && stored_bytes <= file_.size() - layout.address);
  }
  if (!agrees) process_->fail();

  // Allocated once, after the caller's checks of the header, and filled.
  torch::Tensor stored = torch::empty(reversed, dtype);
  const bool swap = layout.big_endian && layout.number_size > 1;
  // uint16, uint32 and uint64 are held in wider or other types (numeric_dtype).
  const bool widened_class = variable.class_type == MAT_C_UINT16 || variable.class_type == MAT_C_UINT32 ||
                             variable.class_type == MAT_C_UINT64;
  const ReadTarget target{path,
                          ConvertedVariable{path, variable.name, variable.shape, variable.class_type},
                          layout.dims,
                          stored_type,
                          swap,
                          layout.element_size,
                          layout.value_offset,
                          layout.number_size,
                          static_cast<unsigned char*>(stored.data_ptr()),
                          static_cast<size_t>(stored.element_size()),
                          stored_type == own_type_of_class(variable.class_type) && !widened_class && !swap &&
                              layout.element_size == layout.number_size};
  try {
    if (layout.storage == Storage::Chunked) {
      read_chunks(target, layout);
    } else {
      ChunkReader chunks(file_, target, layout);
      if (layout.storage == Storage::Contiguous) {
        chunks.read_contiguous();
      } else {
        const std::string message = answer({Answer::Compact});
        MessageReader in(message);
        in.u8();
        const std::string bytes = in.text();
        in.end();
        if (bytes.size() != stored_bytes) process_->fail();
        std::vector<unsigned char> scratch;
        ChunkCopier copier(target, layout.dims, std::vector<uint64_t>(layout.dims.size(), 0), scratch);
        copier.take(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      }
      answer({Answer::Done});
    }
  } catch (const ProtocolError&) {
    process_->fail();
  } catch (const ValueError&) {
    skip_answer();
    throw;
  }
  torch::Tensor values = column_major_view(stored, variable.shape.size());
  return variable.is_logical ? values.ne(0) : values;
}

// Each chunk of the grid as the reader names it, in the grid's order.
void Hdf5Reader::read_chunks(const ReadTarget& target, const Layout& layout) {
  ChunkGrid grid;
  chunk_grid(layout.dims, layout.chunk, grid);
  ChunkReader reader(file_, target, layout);
  std::vector<uint64_t> origin(layout.dims.size(), 0);
  uint64_t read = 0;
  while (true) {
    const std::string message = answer({Answer::Chunks, Answer::Done});
    if (kind_of(message) == Answer::Done) break;
    MessageReader in(message);
    in.u8();
    const uint32_t count = in.u32();
    if (count == 0 || count > kChunksPerMessage || count > grid.chunks - read) process_->fail();
    std::vector<ChunkRecord> records(count);
    for (ChunkRecord& record : records) {
      record.filter_mask = in.u32();
      record.address = in.u64();
      record.stored_bytes = in.u64();
    }
    in.end();
    for (const ChunkRecord& record : records) {
      reader.read(record, origin);
      ++read;
      for (size_t axis = origin.size(); axis-- > 0;) {
        origin[axis] += layout.chunk[axis];
        if (origin[axis] < layout.dims[axis]) break;
        origin[axis] = 0;
      }
    }
  }
  if (read != grid.chunks) process_->fail();
}

}  // namespace

std::string hdf5_reader_beside(const std::string& executable, const std::string& scene) {
  if (executable.empty() || executable[0] != '/') {
    throw FileNotFoundError(could_not_read(scene) +
                            "its HDF5 reader, velkor_hdf5_reader beside this program, cannot be found: this "
                            "program's own path cannot be read from /proc/self/exe");
  }
  return executable.substr(0, executable.rfind('/') + 1) + "velkor_hdf5_reader";
}

void set_hdf5_reader_hooks(const Hdf5ReaderHooks& hooks) {
  reader_hooks = hooks;
  filter_warning_given = false;
  const std::lock_guard<std::mutex> lock(spare_mutex);
  if (spare_owner == ::getpid()) delete spare;
  spare = nullptr;
}

std::unique_ptr<MatReader> open_hdf5_mat(InputFile file) { return std::make_unique<Hdf5Reader>(std::move(file)); }

}  // namespace detail
}  // namespace velkor
